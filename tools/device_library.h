// The device library behind the plug-in, for what the plug-in's exports do
// not tell: the attached bridges, whether FTDI's D3XX library can be used,
// and where the library's console lines go.
#pragma once

#include <string>

#include "tavik/api/tavik.h"

namespace os {
struct library;
}

namespace tavik_rx {

// Loads the device library the plug-in at plugin_path uses, the same instance
// as the plug-in's: on Windows tavik.dll from the plug-in's folder (where the
// plug-in loads it from), elsewhere libtavik.so.0 beside a build's plug-in,
// else as the loader finds it (as the plug-in's own dependency is found).
// Each call is null when the library cannot be loaded or lacks it. The
// library stays loaded while the object lives, and its lines keep the
// route chosen here until then.
class device_library {
public:
  explicit device_library(const std::string& plugin_path);
  ~device_library();
  device_library(const device_library&) = delete;
  device_library& operator=(const device_library&) = delete;

  // The library's console lines to standard error, or dropped; either way
  // never on standard output, which is the report's or the samples'.
  void show_lines(bool shown) const;

  decltype(&tavik_list_bridges) list_bridges = nullptr;
  decltype(&tavik_get_d3xx_status) get_d3xx_status = nullptr;
  decltype(&tavik_get_info) get_info = nullptr;

private:
  os::library* lib_ = nullptr;
  decltype(&tavik_set_log_fn) set_log_fn_ = nullptr;
};

// What a user can do about a D3XX library that cannot be used, as the
// library's status tells it: which file, why, and where FTDI's comes from.
std::string d3xx_unusable_text(const tavik_d3xx_status& status);

}  // namespace tavik_rx
