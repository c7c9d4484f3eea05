// The one place the library's diagnostics leave it.
#include "tavik/base/console.h"

#include <cstdarg>
#include <cstdio>

#if defined(TAVIK_CONSOLE_SINK)
#include <atomic>
#endif

namespace tavik {

#if defined(TAVIK_CONSOLE_SINK)

namespace {

// Longer lines are cut; the library's longest (the device list's) is far shorter.
constexpr int longest_line = 512;

constinit std::atomic<console_sink> current_sink{nullptr};

}  // namespace

void console_set_sink(console_sink sink) { current_sink.store(sink); }

void console_print(const char* format, ...) {
  const console_sink sink = current_sink.load();
  if (sink == nullptr) return;
  char line[longest_line];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

#else

void console_print(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

#endif

}  // namespace tavik
