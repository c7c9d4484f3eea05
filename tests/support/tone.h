// Where a line sits in a block of complex samples: a test's view of the
// emulated scene's carriers, for every test and checker that looks for them.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace test_support {

// A block of samples holds either a whole number of the scene's periods
// (no window: a line falls on one bin exactly) or any stretch of the stream
// (Hann: a line's leakage stays near it, so its mirror shows at the noise's level).
enum class tone_window { none, hann };

// The level in dBFS of one frequency: a full-scale complex tone there gives
// 0 dBFS.
inline double level_dbfs(const std::vector<std::complex<double>>& x, double offset_hz, double rate,
                         tone_window window = tone_window::none) {
  // A turning phasor instead of a sine and cosine per sample: a search over
  // hundreds of bins stays quick under valgrind. It is set back to the exact
  // angle every 4096 samples, so rounding never adds up.
  std::complex<double> sum = 0;
  double weight_sum = 0;
  const double step = -2 * std::numbers::pi * offset_hz / rate;
  const std::complex<double> turn = std::polar(1.0, step);
  std::complex<double> phasor = 1;
  const double count = static_cast<double>(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (n % 4096 == 0) phasor = std::polar(1.0, step * static_cast<double>(n));
    const double w =
        window == tone_window::none
            ? 1.0
            : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / count);
    sum += w * x[n] * phasor;
    weight_sum += w;
    phasor *= turn;
  }
  return 20 * std::log10(std::max(std::abs(sum) / weight_sum, 1e-12));
}

// Complex samples at full scale 1 from count samples of little-endian int16
// pairs, I then Q (as a recording or the host's callback holds them).
inline std::vector<std::complex<double>> complex_samples(const std::uint8_t* bytes,
                                                         std::size_t count) {
  std::vector<std::complex<double>> x(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::int16_t i = 0, q = 0;
    std::memcpy(&i, bytes + n * 4, 2);
    std::memcpy(&q, bytes + n * 4 + 2, 2);
    x[n] = {i / 32768.0, q / 32768.0};
  }
  return x;
}

// The offset from the LO of the strongest line within 1 kHz of near_hz, on
// the grid of the scene's bins (x is one period).
inline double strongest_offset(const std::vector<std::complex<double>>& x, double near_hz,
                               double rate) {
  const double bin_hz = rate / static_cast<double>(x.size());
  const double first = std::round((near_hz - 1000) / bin_hz),
               last = std::round((near_hz + 1000) / bin_hz);
  double best_hz = near_hz, best_db = -1e9;
  for (double bin = first; bin <= last; ++bin) {
    const double db = level_dbfs(x, bin * bin_hz, rate);
    if (db > best_db) best_db = db, best_hz = bin * bin_hz;
  }
  return best_hz;
}

}  // namespace test_support
