// The D3XX calls the transport makes, all through one table. On Windows they
// are tavik.dll's imports. On Linux libftd3xx is opened when a call is first
// needed, so that the library, and every program or module that links it,
// loads and runs on a machine without FTDI's library and there finds no
// receiver.
#pragma once

#include <cstddef>
#include <iterator>

#include "d3xx/d3xx.h"
#include "tavik/api/tavik.h"

namespace tavik {

struct d3xx_calls {
  decltype(&FT_Create) create;
  decltype(&FT_Close) close;
  decltype(&FT_CreateDeviceInfoList) create_device_info_list;
  decltype(&FT_GetDeviceInfoList) get_device_info_list;
  decltype(&FT_GetDriverVersion) get_driver_version;
  decltype(&FT_GetLibraryVersion) get_library_version;
  decltype(&FT_GetChipConfiguration) get_chip_configuration;
  decltype(&FT_SetChipConfiguration) set_chip_configuration;
  decltype(&FT_SetPipeTimeout) set_pipe_timeout;
  decltype(&FT_WritePipe) write_pipe;
  decltype(&FT_ReadPipe) read_pipe;
  decltype(&FT_AbortPipe) abort_pipe;  // the last of d3xx_receiver_calls
  // The queued requests' calls: null, all four, where the library lacks one.
  decltype(&FT_InitializeOverlapped) initialize_overlapped;
  decltype(&FT_ReleaseOverlapped) release_overlapped;
  decltype(&FT_GetOverlappedResult) get_overlapped_result;
#if !defined(_WIN32)
  decltype(&FT_ReadPipeAsync) read_pipe_async;
  // Null but in a library that stands in for FTDI's (d3xx_emulated_call).
  d3xx_emulated_fn emulated;
#endif
};

static_assert(offsetof(d3xx_calls, initialize_overlapped) ==
                  std::size(d3xx_receiver_calls) * sizeof(void*),
              "the calls a receiver needs come first, one for each name");

// FTDI's D3XX library as the system's loader finds it by name (its search
// path, then the run path of the library that asks): libftd3xx.so, or the
// library the build was told to use instead.
extern const char d3xx_library_name[];

// Why the library cannot be used, in words that name the file.
struct d3xx_failure {
  bool not_found;  // no such library where the loader looks; else one that is there is unusable
  char text[512];  // the loader's words, or the file found and the calls it lacks
};

// The calls, or null while the library cannot be loaded or lacks one of the
// first twelve, *why then (when given) saying so; each call that gets null
// tries again, so a library installed while a program runs is found at its
// next open. Thread-safe.
const d3xx_calls* d3xx(d3xx_failure* why = nullptr);

// A device handle made and given back: the library stays loaded while one is
// open, also when the code that loaded it is unloaded.
// Whether the library the calls come from is one that stands in for FTDI's:
// it exports d3xx_emulated_call. False while none can be loaded. Thread-safe.
bool d3xx_emulated();

void d3xx_device_opened();
void d3xx_device_closed();

}  // namespace tavik
