// The library's diagnostics: one printf-style line at a time. The library's
// own builds print each line on standard output, flushed at once so that a
// host's log shows it as it happens. A build with TAVIK_CONSOLE_SINK defined
// (the SoapySDR module's own copy, whose host program may carry samples on
// its standard output) hands each line to a sink instead.
#pragma once

#if defined(__MINGW32__)
#include <cstdio>  // MinGW's own printf flavour, named by __MINGW_PRINTF_FORMAT
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TAVIK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace tavik {

void console_print(const char* format, ...) TAVIK_PRINTF_FORMAT(1, 2);

#if defined(TAVIK_CONSOLE_SINK)
// Receives each line as printed, its line ending included; may be called
// from any of the library's threads at once.
using console_sink = void (*)(const char* line);
// Lines printed while no sink is set are dropped.
void console_set_sink(console_sink sink);
#endif

}  // namespace tavik
