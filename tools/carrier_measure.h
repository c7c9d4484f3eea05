// Finding a carrier in the receiver's samples and measuring its frequency:
// the arithmetic of --measure-ppm, apart from the receiver.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik_rx {

using complex_sample = std::complex<double>;  // I + jQ, full scale 1

// Complex int16 I/Q samples, as consumers take them, scaled to full scale 1.
void append_samples(const std::uint8_t* samples, std::size_t count,
                    std::vector<complex_sample>& out);

// A carrier counts when it stands this far above the noise in the search's
// spectrum, and can be measured when it stands this far above it.
inline constexpr double carrier_detect_db = 10.0;
inline constexpr double carrier_measure_db = 25.0;
// A weaker peak this far below the strongest may be the strongest one's
// window seen far off (its side lobes lie 92 dB down), not a carrier.
inline constexpr double carrier_side_lobe_db = 80.0;

struct found_carrier {
  double offset_hz = 0;       // from the LO
  double above_noise_db = 0;  // its bin over the median bin
};

// The carriers standing carrier_detect_db above the noise between low_hz and
// high_hz from the LO, strongest first, in the power spectrum of `samples`
// averaged over frames of fft_size points (a power of two).
std::vector<found_carrier> find_carriers(std::span<const complex_sample> samples, double rate_hz,
                                         std::size_t fft_size, double low_hz, double high_hz);

struct carrier_frequency {
  double offset_hz = 0;          // from the LO, over the whole run
  double standard_error_hz = 0;  // of that, from how the phase strays about its line
};

// The frequency of the one carrier within search_hz of near_hz: the peak of
// the whole run's spectrum, then the slope of the carrier's phase over the
// run.
carrier_frequency measure_carrier(std::span<const complex_sample> samples, double rate_hz,
                                  double near_hz, double search_hz);

// The correction that puts the carrier on its true frequency: the receiver,
// told lo_hz, saw at offset_hz a carrier that lies at true_hz. Its sample
// clock runs from the same reference as its LO, so the offset it measures is
// off by as much as the LO is.
double correction_ppm(double true_hz, double lo_hz, double offset_hz);

}  // namespace tavik_rx
