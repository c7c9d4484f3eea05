// What tavik-rx can tell about the Tavik plug-in's folder on Windows, where
// the plug-in, the device library and FTDI's D3XX DLL must sit together and
// be of the program's width: when the plug-in cannot be loaded, or cannot
// load the libraries behind it, the first file that is missing or wrong
// names the fault.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavik_rx {

// The width of this program, which its DLLs must share.
inline constexpr int program_bits = sizeof(void*) * 8;

// What a file is, read from its PE header.
enum class module_kind { missing, not_a_module, x86, x64, other_machine };
module_kind read_module_kind(const std::filesystem::path& file);

// The first of `files` in `folder`, in order, that is missing, is no DLL,
// or is a DLL of another width than `bits` (32 or 64), in words: "FTD3XX.dll
// is missing from its folder". Empty when each is a DLL of that width.
std::string first_folder_problem(const std::filesystem::path& folder,
                                 const std::vector<std::string>& files, int bits);

// The files that must sit beside the plug-in at `plugin_path` (UTF-8),
// the plug-in first, or none when it is not the Tavik plug-in (another
// ExtIO plug-in, or a system whose libraries find their own dependencies).
std::vector<std::string> plugin_companions(const std::string& plugin_path);

// "ExtIO_tavik.dll, tavik.dll and FTDI's FTD3XX.dll (64-bit, as tavik-rx.exe
// is) must sit together in one folder".
std::string companions_rule();

}  // namespace tavik_rx
