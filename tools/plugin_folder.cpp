/*
 * Finds out why a plug-in's folder may keep it from loading, by reading file headers rather than
 * loading the files beside it. plugin_companions gives the names to check, first_folder_problem
 * runs each through read_module_kind and stops at the first fault, and d3xx_dll_problem then
 * covers the one library that may lie elsewhere. An empty string means no fault was found, and an
 * empty list of names means there is nothing to check. Outside Windows both the list and the D3XX
 * answer are empty.
 */
#include "tools/plugin_folder.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/os.h"
#include "tools/process_streams.h"

namespace tavik_rx {

namespace {

constexpr std::uint16_t machine_x86 = 0x014c;
constexpr std::uint16_t machine_x64 = 0x8664;
constexpr std::streamoff pe_offset_field =
    0x3c;  // where the DOS header keeps the PE header's offset

// Starts at the last byte, the most significant: 0x64 0x86 gives 0x86, then 0x8664. A count above
// 4 would push the high bytes out of the 32 bits.
std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

std::string width_text(int bits) { return std::to_string(bits) + "-bit"; }

// What Windows reports as its error 193, told for the one file.
std::string wrong_width(const std::string& name, int found, int wanted) {
  return name + " in its folder is a " + width_text(found) + " DLL, which a " + width_text(wanted) +
         " program cannot load";
}

}  // namespace

module_kind read_module_kind(const std::filesystem::path& file) {
  std::error_code ec;
  // With the error code this does not throw: a directory, or a path that cannot be queried, counts
  // as missing too.
  if (!std::filesystem::is_regular_file(file, ec)) return module_kind::missing;
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> offset{};
  std::array<unsigned char, 6> header{};  // "PE\0\0" and the machine
  std::array<unsigned char, 2> dos{};
  if (!in.read(reinterpret_cast<char*>(dos.data()), dos.size()) || dos[0] != 'M' || dos[1] != 'Z')
    return module_kind::not_a_module;
  // The field takes bytes 60 to 63, so a file shorter than 64 bytes ends here as not_a_module.
  if (!in.seekg(pe_offset_field) || !in.read(reinterpret_cast<char*>(offset.data()), offset.size()))
    return module_kind::not_a_module;
  // The offset comes from the file and may point anywhere; past the end, the read below fails and
  // the file is not_a_module.
  in.seekg(static_cast<std::streamoff>(little_endian(offset.data(), 4)));
  if (!in || !in.read(reinterpret_cast<char*>(header.data()), header.size()) || header[0] != 'P' ||
      header[1] != 'E' || header[2] != 0 || header[3] != 0)
    return module_kind::not_a_module;
  switch (little_endian(header.data() + 4, 2)) {
    case machine_x86: return module_kind::x86;
    case machine_x64: return module_kind::x64;
    default: return module_kind::other_machine;
  }
}

std::string first_folder_problem(const std::filesystem::path& folder,
                                 const std::vector<std::string>& files, int bits,
                                 std::size_t required) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    switch (read_module_kind(folder / path_of(name))) {
      case module_kind::missing:
        // With plugin_companions' three names and companions_required at 2, the third, at index 2,
        // may be absent; receiver_session::folder_problem then asks d3xx_dll_problem about it.
        if (i < required) return name + " is missing from its folder";
        break;
      case module_kind::not_a_module: return name + " in its folder is not a DLL";
      case module_kind::other_machine:
        return name + " in its folder is a DLL for another kind of processor";
      case module_kind::x86:
        if (bits != 32) return wrong_width(name, 32, bits);
        break;
      case module_kind::x64:
        if (bits != 64) return wrong_width(name, 64, bits);
        break;
    }
  }
  return {};
}

std::vector<std::string> plugin_companions(const std::string& plugin_path) {
#ifdef _WIN32
  // Windows names files without regard to case.
  std::wstring name = path_of(plugin_path).filename().wstring();
  std::wstring ours = path_of(TAVIK_RX_PLUGIN_FILE).wstring();
  auto lower = [](std::wstring s) {
    for (wchar_t& c : s)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
  };
  // The folder was dropped above, so only the file name decides, with A to Z folded.
  if (lower(name) != lower(ours)) return {};
  return {TAVIK_RX_PLUGIN_FILE, TAVIK_RX_DEVICE_LIBRARY_FILE, TAVIK_RX_D3XX_FILE};
#else
  // The plug-in links the device library at load time, which the loader's
  // own message names, and the D3XX library is found by the system's search.
  (void)plugin_path;
  return {};
#endif
}

std::string d3xx_dll_problem(const std::filesystem::path& folder) {
#ifdef _WIN32
  // A copy of any kind ends the search here, since first_folder_problem is what judges its width.
  if (read_module_kind(folder / path_of(TAVIK_RX_D3XX_FILE)) != module_kind::missing) return {};
  // By name, as tavik.dll's import is found: the system folder, then PATH.
  if (os::library* lib = os::library_load(TAVIK_RX_D3XX_FILE)) {
    // The load only tests whether the library can be found, so the handle is given back at once.
    os::library_close(lib);
    return {};
  }
  return std::string("FTDI's ") + TAVIK_RX_D3XX_FILE +
         " is not installed (FTDI's D3XX driver puts it in the system folder)";
#else
  (void)folder;
  return {};
#endif
}

std::string companions_rule() {
  return std::string(TAVIK_RX_PLUGIN_FILE) + " and " + TAVIK_RX_DEVICE_LIBRARY_FILE + " (" +
         width_text(program_bits) +
         ", as tavik-rx.exe is) must sit together in one folder, and FTDI's " + TAVIK_RX_D3XX_FILE +
         " must be installed with FTDI's D3XX driver";
}

}  // namespace tavik_rx
