// The library's console lines go to SoapySDR's logger, never to the host
// program's standard output (which may carry samples): error lines as
// warnings, the rest as debug messages, and a line repeated within a second
// counted rather than logged again.
#pragma once

#include <SoapySDR/Logger.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik_soapy {

// Points the library's console at SoapySDR's logger; call before the
// library's first use (it prints as it starts).
void route_library_console();
// Logs the count of repeats still held back.
void flush_library_console();

// The level a library line is logged at.
SoapySDRLogLevel library_line_level(const std::string& line);

// Turns the library's lines into what is logged: the first of a run of equal
// lines at once, then, about once a second while the run lasts and when it
// ends, one line with the count of the repeats in between.
class repeat_summary {
public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration window = std::chrono::seconds(1);

  // What to log for a line (its line ending is dropped) arriving at `now`.
  std::vector<std::string> line(const std::string& text, clock::time_point now);
  // What is still held back.
  std::vector<std::string> flush();

private:
  std::string summary() const;

  std::string last_;
  clock::time_point last_logged_{};
  unsigned repeats_ = 0;  // of last_, since it was last logged
};

}  // namespace tavik_soapy
