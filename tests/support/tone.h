// Where a line sits in a block of complex samples: a test's view of the
// emulated scene, whose carriers repeat in a whole number of periods.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace test_support {

// The level in dBFS of one frequency in a whole number of the scene's periods.
inline double level_dbfs(const std::vector<std::complex<double>>& x, double offset_hz,
                         double rate) {
  // A turning phasor instead of a sine and cosine per sample: a search over
  // hundreds of bins stays quick under valgrind. It is set back to the exact
  // angle every 4096 samples, so rounding never adds up.
  std::complex<double> sum = 0;
  const double step = -2 * std::numbers::pi * offset_hz / rate;
  const std::complex<double> turn = std::polar(1.0, step);
  std::complex<double> phasor = 1;
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (n % 4096 == 0) phasor = std::polar(1.0, step * static_cast<double>(n));
    sum += x[n] * phasor;
    phasor *= turn;
  }
  return 20 * std::log10(std::abs(sum) / static_cast<double>(x.size()));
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
