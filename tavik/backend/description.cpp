#include "tavik/backend/description.h"

namespace tavik {

void get_stream_format(dev_ctx*, stream_format* out) {
  out->format_code = SDR_FORMAT_INT16;
  out->samples_per_block = samples_per_block;
}

void get_caps(dev_ctx*, device_caps* out) {
  out->caps_flag = 1;
  out->frequency_range = frequency_range;
  out->sample_rate_range = sample_rate_range;
  out->attenuator_range = attenuator_range;
  out->gain_range = gain_range;
  out->aux_range = aux_range;
}

std::uint32_t sample_rate_at(dev_ctx*, std::uint32_t index) {
  // The divisor is computed in 16 bits: index 1 halves the rate, every
  // further index doubles the divisor with one extra doubling from 4 on (so
  // there is no 10 MHz entry), and from index 15 on it overflows to 0.
  auto n = static_cast<std::uint16_t>(index);
  std::uint16_t divisor = 1;
  if (n != 0) {
    for (std::uint32_t i = 0; i < n && divisor != 0; ++i)
      divisor = static_cast<std::uint16_t>(divisor * 2);
    if (divisor >= 4) divisor = static_cast<std::uint16_t>(divisor * 2);
  }
  return divisor == 0 ? 0 : base_sample_rate_hz / divisor;
}

}  // namespace tavik
