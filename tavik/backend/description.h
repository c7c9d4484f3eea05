// The backend's constant description of the device: stream format, ranges and
// the sample-rate ladder. None of them reads the device or its context.
#pragma once

#include <cstdint>

#include "tavik/api/tavik.h"

namespace tavik {

inline constexpr std::uint32_t base_sample_rate_hz = 40'000'000;
inline constexpr std::uint16_t samples_per_block = 4096;
inline constexpr std::uint32_t bytes_per_sample = 4;  // format 0: complex int16

void get_stream_format(dev_ctx* ctx, stream_format* out);
void get_caps(dev_ctx* ctx, device_caps* out);
// 40 MHz divided by the ladder's divisor for the low 16 bits of index; 0 for
// the indices that have no entry (15 and up).
std::uint32_t sample_rate_at(dev_ctx* ctx, std::uint32_t index);

}  // namespace tavik
