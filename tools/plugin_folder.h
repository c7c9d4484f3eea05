// What tavik-rx can tell about the Tavik plug-in's folder on Windows, where
// the plug-in and the device library must sit together and be of the
// program's width, and FTDI's D3XX DLL is found by the system's search (in
// the system folder, where its driver puts it) unless one lies beside them:
// when the plug-in cannot be loaded, or cannot load the libraries behind it,
// the first file that is missing or wrong names the fault.
#pragma once

#include <cstddef>
#include <cstdint>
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
// or is a DLL of another width than `bits` (32 or 64), in words: "tavik.dll
// is missing from its folder". Only the first `required` must be there; a
// later one is checked when it is. Empty when each is a DLL of that width.
std::string first_folder_problem(const std::filesystem::path& folder,
                                 const std::vector<std::string>& files, int bits,
                                 std::size_t required = SIZE_MAX);

// The files that belong beside the plug-in at `plugin_path` (UTF-8), the
// plug-in first and FTDI's D3XX DLL last, or none when it is not the Tavik
// plug-in (another ExtIO plug-in, or a system whose libraries find their
// own dependencies). All but the last must be there.
std::vector<std::string> plugin_companions(const std::string& plugin_path);
inline constexpr std::size_t companions_required = 2;

// When FTDI's D3XX DLL is neither beside the plug-in in `folder` nor found by
// the system's search, in words; else empty.
std::string d3xx_dll_problem(const std::filesystem::path& folder);

// "ExtIO_tavik.dll and tavik.dll (64-bit, as tavik-rx.exe is) must sit
// together in one folder, and FTDI's FTD3XX.dll ...".
std::string companions_rule();

}  // namespace tavik_rx
