// The averaged power spectrum of a capture: Hann-windowed FFTs of
// consecutive frames, their power averaged, in dB relative to full scale,
// and the strongest peaks in it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tools/sample_consumer.h"

namespace tavik_rx {

inline constexpr std::size_t default_fft_size = 4096;

// The bin that holds DC once a spectrum of n bins has DC in the middle.
constexpr std::size_t centre_bin(std::size_t n) { return n / 2; }

class spectrum_accumulator : public sample_consumer {
public:
  explicit spectrum_accumulator(std::size_t fft_size = default_fft_size);
  ~spectrum_accumulator() override;
  spectrum_accumulator(const spectrum_accumulator&) = delete;
  spectrum_accumulator& operator=(const spectrum_accumulator&) = delete;

  bool take(const std::uint8_t* samples, std::size_t count) noexcept override;

  std::size_t fft_size() const;
  std::size_t frames() const;  // whole frames averaged; a partial last frame is left out
  // Averaged level per bin in dBFS, DC in the middle: bin k lies at
  // (k - N/2) x rate / N from the LO. A full-scale complex tone on a bin
  // shows at 0 dBFS. Empty before the first whole frame.
  std::vector<double> levels_dbfs() const;

private:
  struct transform;
  std::unique_ptr<transform> t_;
};

struct spectrum_peak {
  double offset_hz;  // from the LO
  double level_dbfs;
};

// Up to max_peaks local maxima standing well above the noise floor,
// strongest first, their frequency refined between bins.
std::vector<spectrum_peak> strongest_peaks(const std::vector<double>& levels, double sample_rate_hz,
                                           std::size_t max_peaks);

// The median level: the noise floor when carriers occupy few bins.
double noise_floor_dbfs(const std::vector<double>& levels);

}  // namespace tavik_rx
