// The library's diagnostics: one printf-style line at a time, each call
// printing whole lines that end in "\n" or "\r\n". A line goes to the
// program's log function (tavik_set_log_fn) when one is set, split into its
// lines without their ends; else to the stream TAVIK_LOG names, standard
// output by default, byte for byte as formatted and flushed at once so that a
// host's log shows it as it happens.
#pragma once

#if defined(__MINGW32__)
#include <cstdio>  // MinGW's own printf flavour, named by __MINGW_PRINTF_FORMAT
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace tavik {

// What the library did: TAVIK_LOG_INFO.
void console_info(const char* format, ...) TAVIK_PRINTF_FORMAT(1, 2);
// Something failed or was lost: TAVIK_LOG_WARNING.
void console_warning(const char* format, ...) TAVIK_PRINTF_FORMAT(1, 2);

// For the life of the outermost one on a thread, the lines that thread prints
// reach the program's log function only as it ends: a scope that holds a
// lock which a call through the table could need holds its lines as well, so
// the function can make that call. The streams get every line at once.
class console_hold {
public:
  console_hold();
  ~console_hold();
  console_hold(const console_hold&) = delete;
  console_hold& operator=(const console_hold&) = delete;

private:
  struct held_lines* held_;  // this thread's, or null for an inner hold
};

}  // namespace tavik
