// The level of one tone in complex int16 samples (I then Q), for tests that
// check where the emulated receiver's carriers land.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace test_tone {

// dBFS of the component at offset_hz: a Hann-windowed DFT evaluated at that
// very frequency, so a full-scale complex tone there shows at 0 dBFS and
// one at the mirrored offset at the noise's level.
inline double level_dbfs(const std::uint8_t* samples, std::size_t count, double rate_hz,
                         double offset_hz) {
  double re = 0, im = 0, window_sum = 0;
  for (std::size_t n = 0; n < count; ++n) {
    std::int16_t i = 0, q = 0;
    std::memcpy(&i, samples + n * 4, 2);
    std::memcpy(&q, samples + n * 4 + 2, 2);
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                          static_cast<double>(count));
    const double phase = -2 * std::numbers::pi * offset_hz * static_cast<double>(n) / rate_hz;
    const double c = std::cos(phase), s = std::sin(phase);
    re += w * (i * c - q * s);
    im += w * (i * s + q * c);
    window_sum += w;
  }
  const double magnitude = std::hypot(re, im) / (32768.0 * window_sum);
  return 20 * std::log10(std::max(magnitude, 1e-12));
}

}  // namespace test_tone
