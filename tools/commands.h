// What tavik-rx does with its options: report the receiver, or record from it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "tools/failure.h"
#include "tools/options.h"
#include "tools/receiver_session.h"

namespace tavik_rx {

// Where the program is and where its results go.
struct run_context {
  std::string executable_dir;
  std::FILE* standard_output = nullptr;  // the --info report and the samples of -r -
};

// All three throw tool_failure for what stops them before they are done.
exit_code run_info(const options& o, const run_context& ctx);
exit_code run_capture(const options& o, const run_context& ctx);
exit_code run_rate_test(const options& o, const run_context& ctx);    // in rate_test.cpp
exit_code run_measure_ppm(const options& o, const run_context& ctx);  // in measure_ppm.cpp
// In receiver_list.cpp: --list.
exit_code run_list(const options& o, const run_context& ctx);
// Sets a variable of tavik-rx's own environment, or with "" removes it,
// before any thread of its own runs.
void set_environment(const char* name, const std::string& value);

// Loads the plug-in and opens the receiver the options name, with their
// correction (none: the plug-in's is set to 0).
void open_receiver(receiver_session& receiver, const options& o, const run_context& ctx);

// The plug-in to load: --plugin, else ExtIO_tavik next to the executable or
// in ../lib beside its directory.
std::string plugin_path(const options& o, const run_context& ctx);

// tavik-rx's own buffer at `rate`: --buffer, else a second's worth, at
// least min_buffer_samples.
std::size_t queue_samples_for(const options& o, double rate);

// A message on standard error, "tavik-rx: " first.
void say(const std::string& line);
// A number as printf's `fmt` writes it.
std::string number(double v, const char* fmt = "%.10g");

}  // namespace tavik_rx
