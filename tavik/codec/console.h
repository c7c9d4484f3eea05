// The library's diagnostics: one printf-style line at a time on standard
// output, flushed at once so that a host's log shows each line as it happens.
#pragma once

#if defined(__MINGW32__)
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace tavik {

void console_print(const char* format, ...) TAVIK_PRINTF_FORMAT(1, 2);

}  // namespace tavik
