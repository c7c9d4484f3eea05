// --list, and the receiver --serial names: the bridges that FTDI's D3XX
// library lists, and for each one no program holds, the serial number of
// the receiver behind it, read through a short open of the device library.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "d3xx/d3xx.h"
#include "platform/os.h"
#include "tavik/api/tavik.h"
#include "tools/commands.h"
#include "tools/process_streams.h"

namespace tavik_rx {

namespace {

// The libraries as the plug-in finds them: on Windows beside it, on Linux by
// the loader's search (libtavik.so.0 beside a build's plug-in, too).
std::string library_beside(const std::string& plugin, const char* file) {
#if defined(_WIN32)
  return text_of(path_of(plugin).parent_path() / file);
#else
  const std::filesystem::path beside = path_of(plugin).parent_path() / file;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return text_of(beside);
  return file;
#endif
}

#if defined(_WIN32)
constexpr const char* d3xx_file = TAVIK_RX_D3XX_FILE;
constexpr const char* device_library_file = TAVIK_RX_DEVICE_LIBRARY_FILE;
#else
constexpr const char* d3xx_file = "libftd3xx.so";
constexpr const char* device_library_file = "libtavik.so.0";
#endif

struct loaded {
  os::library* lib = nullptr;
  explicit loaded(const std::string& path) : lib(os::library_load(path.c_str())) {}
  ~loaded() {
    if (lib != nullptr) os::library_close(lib);
  }
  loaded(const loaded&) = delete;
  loaded& operator=(const loaded&) = delete;
};

template <typename Call>
Call symbol(os::library* lib, const char* name) {
  return reinterpret_cast<Call>(os::library_symbol(lib, name));
}

struct bridge {
  std::string serial;
  bool opened = false;
};

std::vector<bridge> list_bridges(const std::string& plugin) {
  loaded d3xx(library_beside(plugin, d3xx_file));
  if (d3xx.lib == nullptr)
    throw tool_failure(exit_code::no_receiver,
                       std::string("cannot load FTDI's D3XX library ") + d3xx_file + ": " +
                           os::library_error() +
                           "; install it from https://ftdichip.com/drivers/d3xx-drivers/");
  auto count_devices =
      symbol<decltype(&FT_CreateDeviceInfoList)>(d3xx.lib, "FT_CreateDeviceInfoList");
  auto get_list = symbol<decltype(&FT_GetDeviceInfoList)>(d3xx.lib, "FT_GetDeviceInfoList");
  if (count_devices == nullptr || get_list == nullptr)
    throw tool_failure(exit_code::no_receiver,
                       std::string(d3xx_file) + " lacks the D3XX calls that list the bridges");
  DWORD count = 0;
  if (count_devices(&count) != FT_OK || count == 0) return {};
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
  DWORD listed = count;
  if (get_list(nodes.data(), &listed) != FT_OK) return {};
  std::vector<bridge> out;
  for (DWORD i = 0; i < std::min(listed, count); ++i) {
    const FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
    out.push_back({std::string(n.SerialNumber, strnlen(n.SerialNumber, sizeof n.SerialNumber)),
                   (n.Flags & FT_FLAGS_OPENED) != 0});
  }
  return out;
}

}  // namespace

// The library reads which receiver to open from the environment at each
// open, and the plug-in whether to keep its settings file out.
void set_environment(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread of ours runs
  } else {
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
#endif
}

void choose_receiver(const options& o) {
  if (!o.serial.empty()) set_environment("TAVIK_SERIAL", o.serial);
}

exit_code run_list(const options& o, const run_context& ctx) {
  const std::string plugin = plugin_path(o, ctx);
  const std::vector<bridge> bridges = list_bridges(plugin);
  std::FILE* out = ctx.standard_output;
  if (bridges.empty()) {
    std::fprintf(out, "no receiver attached\n");
    std::fflush(out);
    return exit_code::no_receiver;
  }
  loaded device_library(library_beside(plugin, device_library_file));
  auto init = device_library.lib == nullptr
                  ? nullptr
                  : symbol<const sdr_api* (*)()>(device_library.lib, "tavik_init");
  const sdr_api* api = init != nullptr ? init() : nullptr;
  std::fprintf(out, "%-6s %-17s %-17s %s\n", "index", "bridge", "serial", "state");
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    std::string serial = "-";
    std::string state = "open in another program";
    if (!bridges[i].opened) {
      state = "free";
      set_environment("TAVIK_DEVICE_INDEX", std::to_string(i));
      sdr_handle* h = api != nullptr ? api->open(SDR_DEVICE_RECEIVER) : nullptr;
      set_environment("TAVIK_DEVICE_INDEX", "");
      if (h != nullptr) {
        serial = std::string(h->serial, strnlen(h->serial, sizeof h->serial));
        api->close(h);
      } else {
        state = "free, but it did not answer";
      }
    }
    std::fprintf(out, "%-6zu %-17s %-17s %s\n", i, bridges[i].serial.c_str(), serial.c_str(),
                 state.c_str());
  }
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw tool_failure(exit_code::output, "writing standard output failed");
  return exit_code::ok;
}

}  // namespace tavik_rx
