// The averaged spectrum as a PNG picture with labelled axes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/spectrum.h"

namespace tavik_rx {

struct spectrum_picture {
  std::uint64_t lo_hz = 0;
  double sample_rate_hz = 0;
  std::size_t frames = 0;            // FFTs averaged
  std::vector<double> levels_dbfs;   // DC in the middle, as spectrum_accumulator gives them
  std::vector<spectrum_peak> peaks;  // marked and labelled
};

// Draws the picture into path; throws tool_failure(output) if it cannot be written.
void write_spectrum_png(const std::string& path, const spectrum_picture& p);

}  // namespace tavik_rx
