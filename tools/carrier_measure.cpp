#include "tools/carrier_measure.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tavik_rx {

namespace {

constexpr double two_pi = 2 * std::numbers::pi;
constexpr double full_scale = 32768.0;
// A carrier's main lobe in the Blackman-Harris window reaches this many bins
// either side of its peak; a weaker peak within it is the same carrier.
constexpr double main_lobe_bins = 4;
// The phase slope is fitted to this many pieces of the run.
constexpr std::size_t phase_pieces = 64;

// In place, radix 2; the size is a power of two.
void fft(std::vector<complex_sample>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    std::vector<complex_sample> twiddle(half);
    for (std::size_t k = 0; k < half; ++k)
      twiddle[k] = std::polar(1.0, -two_pi * static_cast<double>(k) / static_cast<double>(len));
    for (std::size_t start = 0; start < n; start += len)
      for (std::size_t k = 0; k < half; ++k) {
        const complex_sample a = x[start + k], b = x[start + k + half] * twiddle[k];
        x[start + k] = a + b;
        x[start + k + half] = a - b;
      }
  }
}

// Four-term Blackman-Harris: side lobes 92 dB down, so a strong carrier
// hides no weak one a few bins off.
std::vector<double> blackman_harris(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = two_pi * static_cast<double>(i) / static_cast<double>(n);
    w[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  }
  return w;
}

// The power spectrum of the windowed samples, zero-padded to `size`.
std::vector<double> power_spectrum(std::span<const complex_sample> samples,
                                   const std::vector<double>& window, std::size_t size) {
  std::vector<complex_sample> x(size);
  for (std::size_t i = 0; i < samples.size(); ++i) x[i] = samples[i] * window[i];
  fft(x);
  std::vector<double> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = std::norm(x[i]);
  return p;
}

// Bin j of a spectrum of p.size() points, j negative for negative offsets.
double bin(const std::vector<double>& p, long long j) {
  const auto n = static_cast<long long>(p.size());
  return p[static_cast<std::size_t>(((j % n) + n) % n)];
}

// Where the peak at bin j lies between its neighbours, in bins (a parabola
// through the three levels in dB).
double peak_position(const std::vector<double>& p, long long j) {
  const double a = std::log(bin(p, j - 1) + 1e-300), b = std::log(bin(p, j) + 1e-300),
               c = std::log(bin(p, j + 1) + 1e-300);
  const double curve = a - 2 * b + c;
  const double shift = curve < 0 ? 0.5 * (a - c) / curve : 0.0;
  return static_cast<double>(j) + std::clamp(shift, -0.5, 0.5);
}

double db(double ratio) { return 10 * std::log10(ratio); }

}  // namespace

void append_samples(const std::uint8_t* samples, std::size_t count,
                    std::vector<complex_sample>& out) {
  out.reserve(out.size() + count);
  for (std::size_t n = 0; n < count; ++n) {
    std::int16_t iq[2];
    std::memcpy(iq, samples + 4 * n, sizeof iq);
    out.emplace_back(iq[0] / full_scale, iq[1] / full_scale);
  }
}

std::vector<found_carrier> find_carriers(std::span<const complex_sample> samples, double rate_hz,
                                         std::size_t fft_size, double low_hz, double high_hz) {
  const std::vector<double> window = blackman_harris(fft_size);
  std::vector<double> average(fft_size, 0.0);
  const std::size_t frames = samples.size() / fft_size;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::vector<double> p =
        power_spectrum(samples.subspan(f * fft_size, fft_size), window, fft_size);
    for (std::size_t i = 0; i < fft_size; ++i) average[i] += p[i];
  }
  if (frames == 0) return {};
  // The median bin is the noise: carriers fill only a few bins of the band.
  std::vector<double> sorted = average;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(fft_size / 2), sorted.end());
  const double noise = std::max(sorted[fft_size / 2], 1e-300);

  const double bin_hz = rate_hz / static_cast<double>(fft_size);
  const auto first = static_cast<long long>(std::ceil(low_hz / bin_hz));
  const auto last = static_cast<long long>(std::floor(high_hz / bin_hz));
  struct peak {
    long long j;
    double power;
  };
  std::vector<peak> peaks;
  for (long long j = first; j <= last; ++j) {
    const double p = bin(average, j);
    if (p >= bin(average, j - 1) && p > bin(average, j + 1) && db(p / noise) >= carrier_detect_db)
      peaks.push_back({j, p});
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const peak& a, const peak& b) { return a.power > b.power; });
  std::vector<found_carrier> found;
  std::vector<long long> kept;
  for (const peak& p : peaks) {
    if (!kept.empty() && db(peaks.front().power / p.power) > carrier_side_lobe_db) break;
    const bool same = std::any_of(kept.begin(), kept.end(), [&](long long j) {
      return static_cast<double>(std::llabs(j - p.j)) <= main_lobe_bins;
    });
    if (same) continue;
    kept.push_back(p.j);
    found.push_back({peak_position(average, p.j) * bin_hz, db(p.power / noise)});
  }
  return found;
}

carrier_frequency measure_carrier(std::span<const complex_sample> samples, double rate_hz,
                                  double near_hz, double search_hz) {
  const std::size_t n = samples.size();
  // Zero-padded to twice the run: bins of half the run's resolution.
  const std::size_t size = std::bit_ceil(2 * n);
  const std::vector<double> p = power_spectrum(samples, blackman_harris(n), size);
  const double bin_hz = rate_hz / static_cast<double>(size);
  long long best = static_cast<long long>(std::llround(near_hz / bin_hz));
  for (auto j = static_cast<long long>(std::ceil((near_hz - search_hz) / bin_hz));
       j <= static_cast<long long>(std::floor((near_hz + search_hz) / bin_hz)); ++j)
    if (bin(p, j) > bin(p, best)) best = j;
  const double rough_hz = peak_position(p, best) * bin_hz;

  // The carrier brought down by the rough frequency turns by what is left:
  // the slope of its phase over the run, fitted to the phase of each piece
  // (each summed under a Hann window, which keeps out what lies further off).
  const std::size_t piece = n / phase_pieces;
  std::vector<double> times, phases;
  double unwrapped = 0;
  for (std::size_t s = 0; s < phase_pieces && piece > 1; ++s) {
    complex_sample sum = 0;
    for (std::size_t m = 0; m < piece; ++m) {
      const std::size_t i = s * piece + m;
      const double hann =
          0.5 - 0.5 * std::cos(two_pi * static_cast<double>(m) / static_cast<double>(piece));
      const double turn = std::fmod(rough_hz * static_cast<double>(i) / rate_hz, 1.0);
      sum += hann * samples[i] * std::polar(1.0, -two_pi * turn);
    }
    const double phase = std::arg(sum);
    // Each piece turns by less than half a turn from the last.
    unwrapped = phases.empty() ? phase : unwrapped + std::remainder(phase - unwrapped, two_pi);
    phases.push_back(unwrapped);
    times.push_back((static_cast<double>(s * piece) + static_cast<double>(piece) / 2) / rate_hz);
  }
  carrier_frequency result{rough_hz, 0};
  const auto count = static_cast<double>(phases.size());
  if (phases.size() < 3) return result;
  double t_mean = 0, phi_mean = 0;
  for (std::size_t s = 0; s < phases.size(); ++s) t_mean += times[s], phi_mean += phases[s];
  t_mean /= count;
  phi_mean /= count;
  double stt = 0, stp = 0;
  for (std::size_t s = 0; s < phases.size(); ++s) {
    stt += (times[s] - t_mean) * (times[s] - t_mean);
    stp += (times[s] - t_mean) * (phases[s] - phi_mean);
  }
  const double slope = stp / stt;  // radians per second
  double residual = 0;
  for (std::size_t s = 0; s < phases.size(); ++s) {
    const double r = phases[s] - phi_mean - slope * (times[s] - t_mean);
    residual += r * r;
  }
  result.offset_hz = rough_hz + slope / two_pi;
  result.standard_error_hz = std::sqrt(residual / (count - 2) / stt) / two_pi;
  return result;
}

double correction_ppm(double true_hz, double lo_hz, double offset_hz) {
  const double seen_hz = lo_hz + offset_hz;
  return (true_hz - seen_hz) / seen_hz * 1e6;
}

}  // namespace tavik_rx
