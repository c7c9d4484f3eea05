#include "tools/device_library.h"

#include <cstring>
#include <filesystem>

#include "platform/os.h"
#include "tools/process_streams.h"

namespace tavik_rx {

namespace {

#if defined(_WIN32)
constexpr const char* device_library_file = TAVIK_RX_DEVICE_LIBRARY_FILE;
#else
constexpr const char* device_library_file = "libtavik.so.0";
#endif

std::string device_library_path(const std::string& plugin) {
  const std::filesystem::path beside = path_of(plugin).parent_path() / device_library_file;
#if defined(_WIN32)
  return text_of(beside);
#else
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return text_of(beside);
  return device_library_file;
#endif
}

template <typename Call>
Call symbol(os::library* lib, const char* name) {
  return lib != nullptr ? reinterpret_cast<Call>(os::library_symbol(lib, name)) : nullptr;
}

// Any of the library's threads may call these, several at once: one line is
// one write, whole.
void line_to_stderr(void* /*user*/, int /*level*/, const char* text) {
  write_text(stderr, std::string(text) + "\n");
}
void line_dropped(void* /*user*/, int /*level*/, const char* /*text*/) {}

}  // namespace

device_library::device_library(const std::string& plugin_path)
    : lib_(os::library_load(device_library_path(plugin_path).c_str())) {
  list_bridges = symbol<decltype(&tavik_list_bridges)>(lib_, "tavik_list_bridges");
  get_d3xx_status = symbol<decltype(&tavik_get_d3xx_status)>(lib_, "tavik_get_d3xx_status");
  get_info = symbol<decltype(&tavik_get_info)>(lib_, "tavik_get_info");
  set_log_fn_ = symbol<decltype(&tavik_set_log_fn)>(lib_, "tavik_set_log_fn");
}

// The functions set are tavik-rx's own, which outlive the library: nothing
// to take back before letting it go.
device_library::~device_library() {
  if (lib_ != nullptr) os::library_close(lib_);
}

std::string d3xx_unusable_text(const tavik_d3xx_status& status) {
  const std::string file(status.file, strnlen(status.file, sizeof status.file));
  const std::string reason(status.reason, strnlen(status.reason, sizeof status.reason));
#if defined(_WIN32)
  // FTDI's driver puts its DLL where Windows finds it; the plug-in's folder
  // holds none of its own.
  const std::string install = "; install FTDI's D3XX driver from " TAVIK_D3XX_DOWNLOAD_URL;
  const std::string reinstall = "; install FTDI's D3XX driver anew from " TAVIK_D3XX_DOWNLOAD_URL;
#else
  const std::string install =
      "; install the D3XX driver for Linux from " TAVIK_D3XX_DOWNLOAD_URL " (then run ldconfig)";
  const std::string reinstall =
      "; install the D3XX driver for Linux anew from " TAVIK_D3XX_DOWNLOAD_URL
      " (then run ldconfig)";
#endif
  if (status.not_found != 0) return "FTDI's D3XX library " + file + " is not installed" + install;
  return "FTDI's D3XX library " + file + " cannot be used (" + reason + ")" + reinstall;
}

void device_library::show_lines(bool shown) const {
  if (set_log_fn_ != nullptr) set_log_fn_(shown ? line_to_stderr : line_dropped, nullptr);
}

}  // namespace tavik_rx
