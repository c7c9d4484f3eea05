// What tavik-rx does with its options: report the receiver, or record from it.
#pragma once

#include <cstdio>
#include <string>

#include "tools/failure.h"
#include "tools/options.h"

namespace tavik_rx {

// Where the program is and where its results go.
struct run_context {
  std::string executable_dir;
  std::FILE* standard_output = nullptr;  // the --info report and the samples of -r -
};

// Both throw tool_failure for what stops them before they are done.
exit_code run_info(const options& o, const run_context& ctx);
exit_code run_capture(const options& o, const run_context& ctx);

// The plug-in to load: --plugin, else ExtIO_tavik next to the executable or
// in ../lib beside its directory.
std::string plugin_path(const options& o, const run_context& ctx);

}  // namespace tavik_rx
