// The library's console lines go to SoapySDR's logger, never to the host
// program's standard output (which may carry samples): the library's
// warnings as warnings, the rest as debug messages, and a line repeated
// within a second counted rather than logged again.
#pragma once

#include <SoapySDR/Logger.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik_soapy {

// Logs the count of repeats still held back.
void flush_library_console();

// The level a line of the library's given level is logged at.
SoapySDRLogLevel library_line_level(int tavik_level);

// One line as it is logged.
struct logged_line {
  SoapySDRLogLevel level;
  std::string text;
  bool operator==(const logged_line&) const = default;
};

// Turns the library's lines into what is logged: the first of a line at
// once; then, while it keeps coming, about once a second and when it stops
// (a flush, or its next arrival after a quiet second) one line with the count
// of the repeats in between, at the line's own level. Lines that alternate
// (the ring's two lines on every drop) are each counted on their own.
class repeat_summary {
public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration window = std::chrono::seconds(1);
  // Distinct lines followed at once; the one least recently logged makes room.
  static constexpr std::size_t followed_lines = 8;

  // What to log for a line (a line ending is dropped) arriving at `now`.
  std::vector<logged_line> line(SoapySDRLogLevel level, const std::string& text,
                                clock::time_point now);
  // What is still held back.
  std::vector<logged_line> flush();

private:
  struct followed {
    logged_line line;
    clock::time_point logged;  // when it or its count was last logged
    unsigned repeats = 0;      // since then
  };
  static logged_line summary(const followed& f);

  std::vector<followed> lines_;
};

}  // namespace tavik_soapy
