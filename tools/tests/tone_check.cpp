// Checks where carriers lie in a recording of I/Q samples (ci16_le):
//   tone_check FILE RATE OFFSET:MIN:MAX ...
// prints each offset's level and exits 1 unless every level is within its
// bounds (dBFS), 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/tone.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tone_check FILE RATE OFFSET:MIN:MAX ...\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  const double rate = std::atof(argv[2]);
  const std::size_t samples = bytes.size() / 4;
  if (samples == 0 || rate <= 0) {
    std::fprintf(stderr, "%s: no samples, or no rate\n", argv[1]);
    return 2;
  }
  const auto x = test_support::complex_samples(bytes.data(), samples);
  int status = 0;
  for (int a = 3; a < argc; ++a) {
    double offset = 0, min = 0, max = 0;
    if (std::sscanf(argv[a], "%lf:%lf:%lf", &offset, &min, &max) != 3) {
      std::fprintf(stderr, "bad tone %s\n", argv[a]);
      return 2;
    }
    const double level = test_support::level_dbfs(x, offset, rate, test_support::tone_window::hann);
    const bool ok = level >= min && level <= max;
    std::printf("%+.0f Hz: %.1f dBFS (%s %.1f to %.1f)\n", offset, level,
                ok ? "within" : "NOT within", min, max);
    if (!ok) status = 1;
  }
  return status;
}
