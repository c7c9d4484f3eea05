/* The public header must compile as C: the plug-in's side of the interface
 * may be written in either language. */
#include "tavik/api/tavik.h"

_Static_assert(sizeof(sdr_api) == 23 * sizeof(void*), "sdr_api has 23 slots");
_Static_assert(sizeof(device_caps) == 88, "device_caps layout");
_Static_assert(sizeof(tavik_info) == 48 && offsetof(tavik_info, d3xx_emulated) == 28 &&
                   offsetof(tavik_info, stream_bytes) == 32,
               "tavik_info layout");

size_t c_header_sdr_handle_size(void) { return sizeof(sdr_handle); }
