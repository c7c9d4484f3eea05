/*
 * Averages the power of windowed FFT frames and finds the carriers in the result. take() fills one
 * frame sample by sample, and each full frame is transformed and added to power_sum, so a frame
 * may span several calls. levels_dbfs() divides by the frame count only when asked and leaves the
 * sums alone, so more samples can follow. strongest_peaks() works on those levels, with their
 * median as the noise floor.
 */
#include "tools/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavik_rx {

namespace {
constexpr double full_scale = 32768.0;
constexpr double min_power = 1e-30;          // keeps log10 finite for an empty bin
constexpr double peak_prominence_db = 15.0;  // above the noise floor
// A peak is the highest within n/128 bins (32 of 4096).
constexpr std::size_t peak_guard_fraction = 128;

// The low byte comes first: 0x00 0x80 gives 0x8000, which is -32768 once signed.
std::int16_t le16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}
}  // namespace

struct spectrum_accumulator::transform {
  std::size_t n;
  fftwf_complex* in;
  fftwf_complex* out;
  fftwf_plan plan;
  std::vector<float> window;
  double window_sum = 0;
  std::vector<double> power_sum;
  std::size_t fill = 0;
  std::size_t frames = 0;

  explicit transform(std::size_t size)
      : n(size),
        in(fftwf_alloc_complex(size)),
        out(fftwf_alloc_complex(size)),
        plan(fftwf_plan_dft_1d(static_cast<int>(size), in, out, FFTW_FORWARD, FFTW_ESTIMATE)),
        window(size),
        power_sum(size, 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      // Dividing by n and not n - 1 makes the window periodic; its sum is then n/2, or 2048 for
      // 4096 points.
      double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                      static_cast<double>(n));
      window[i] = static_cast<float>(w);
      window_sum += w;
    }
  }
  ~transform() {
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
  transform(const transform&) = delete;
  transform& operator=(const transform&) = delete;

  void frame_done() {
    fftwf_execute(plan);
    for (std::size_t k = 0; k < n; ++k) {
      double re = out[k][0], im = out[k][1];
      // For n = 4096, k = 0 (DC) goes to bin 2048, k = 2048 to bin 0 and k = 4095 to bin 2047,
      // just below DC.
      power_sum[(k + centre_bin(n)) % n] += re * re + im * im;  // DC to the middle
    }
    ++frames;
    fill = 0;
  }
};

spectrum_accumulator::spectrum_accumulator(std::size_t fft_size)
    : t_(std::make_unique<transform>(fft_size)) {}

spectrum_accumulator::~spectrum_accumulator() = default;

std::size_t spectrum_accumulator::fft_size() const { return t_->n; }
std::size_t spectrum_accumulator::frames() const { return t_->frames; }

bool spectrum_accumulator::take(const std::uint8_t* samples, std::size_t count) noexcept {
  transform& t = *t_;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = samples + i * bytes_per_sample;
    float w = t.window[t.fill];
    t.in[t.fill][0] = w * static_cast<float>(le16(s));
    t.in[t.fill][1] = w * static_cast<float>(le16(s + 2));
    if (++t.fill == t.n) t.frame_done();
  }
  return true;
}

std::vector<double> spectrum_accumulator::levels_dbfs() const {
  const transform& t = *t_;
  if (t.frames == 0) return {};
  // A full-scale complex tone on a bin adds up to this magnitude, so its power divided by the
  // square is 1, or 0 dBFS.
  double reference = full_scale * t.window_sum;
  double scale = 1.0 / (static_cast<double>(t.frames) * reference * reference);
  std::vector<double> levels(t.n);
  for (std::size_t k = 0; k < t.n; ++k)
    levels[k] = 10.0 * std::log10(std::max(t.power_sum[k] * scale, min_power));
  return levels;
}

double noise_floor_dbfs(const std::vector<double>& levels) {
  if (levels.empty()) return 0;
  std::vector<double> sorted = levels;
  // With an even number of bins this is the upper of the two middle values.
  auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

std::vector<spectrum_peak> strongest_peaks(const std::vector<double>& levels, double sample_rate_hz,
                                           std::size_t max_peaks) {
  const std::size_t n = levels.size();
  if (n < 3) return {};
  const double threshold = noise_floor_dbfs(levels) + peak_prominence_db;
  const std::size_t guard = std::max<std::size_t>(2, n / peak_guard_fraction);
  // A peak is the highest bin within `guard` bins on either side (the first
  // of equals), which leaves out the window's sidelobes around a carrier.
  std::vector<std::size_t> chosen;
  // The two end bins are left out because the parabola below needs a neighbour on each side.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (levels[k] <= threshold) continue;
    // k is unsigned, so the lower edge is tested before subtracting; near bin 0 it would wrap.
    std::size_t from = k > guard ? k - guard : 0, to = std::min(n - 1, k + guard);
    bool highest = true;
    for (std::size_t j = from; j <= to && highest; ++j)
      highest = j < k ? levels[j] < levels[k] : levels[j] <= levels[k];
    if (highest) chosen.push_back(k);
  }
  std::sort(chosen.begin(), chosen.end(),
            [&](std::size_t a, std::size_t b) { return levels[a] > levels[b]; });
  if (chosen.size() > max_peaks) chosen.resize(max_peaks);

  std::vector<spectrum_peak> peaks;
  const double bin_hz = sample_rate_hz / static_cast<double>(n);
  for (std::size_t k : chosen) {
    // A parabola through the three bins around the maximum (in dB) places
    // the peak between bins and recovers most of the window's scalloping.
    double a = levels[k - 1], b = levels[k], c = levels[k + 1];
    double curvature = a - 2 * b + c;
    // With a = -26, b = -20 and c = -22 the curvature is -8 and delta 0.25: the peak lies a
    // quarter bin above k, at -19.75 dB.
    double delta = curvature < 0 ? 0.5 * (a - c) / curvature : 0.0;
    double bin = static_cast<double>(k) + delta - static_cast<double>(centre_bin(n));
    peaks.push_back({bin * bin_hz, b - 0.25 * (a - c) * delta});
  }
  return peaks;
}

}  // namespace tavik_rx
