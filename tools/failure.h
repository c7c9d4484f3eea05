// The tool's exit codes and the one error type that carries them up to main.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace tavik_rx {

enum class exit_code : int {
  ok = 0,
  failed = 1,       // the capture ended early: a stream fault, or the receiver stopped delivering
  usage = 2,        // bad arguments, or a value the receiver does not offer
  plugin = 3,       // the plug-in cannot be loaded or lacks ExtIO exports
  no_receiver = 4,  // the plug-in found no receiver
  output = 5,       // an output cannot be created or written
  counter_broken = 6,  // the counter pattern broke: samples were lost on the way
  samples_lost = 7,    // the outputs fell behind and tavik-rx dropped samples
  rate_short = 8,      // --test-rates: a rate delivered less than its worth
  no_carrier = 9,      // --measure-ppm: no carrier to measure (none, several, or one too weak)
};

// Thrown on the host's side only, never through the plug-in's callback.
class tool_failure : public std::runtime_error {
public:
  tool_failure(exit_code code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  exit_code code() const { return code_; }

private:
  exit_code code_;
};

// The text for an errno value. The writer thread and the main thread may both
// report a failure at once, and strerror's buffer is shared on POSIX systems
// (the Windows C runtime keeps one per thread).
inline std::string error_text(int error) {
#ifdef _WIN32
  return std::strerror(error);  // NOLINT(concurrency-mt-unsafe)
#else
  char buffer[256] = {};
  // glibc's strerror_r returns the text, which may not be in the buffer; the
  // XSI one returns 0 and fills the buffer.
  struct pick {
    const char* text;
    pick(const char* result, const char*) : text(result) {}
    pick(int result, const char* filled) : text(result == 0 ? filled : "unknown error") {}
  };
  return pick(strerror_r(error, buffer, sizeof buffer), buffer).text;
#endif
}

}  // namespace tavik_rx
