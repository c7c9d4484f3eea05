// The order of the two halves of each sample the host gets.
#include <bit>
#include <cstring>

#include "extio/plugin.h"

namespace extio {

namespace {

void swap_one(std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  word = std::rotl(word, 16);
  std::memcpy(at, &word, sizeof word);
}

}  // namespace

// In chunks of a fixed length, so that the compilers make vector rotations
// of many samples at a time at -O2 (gcc only does so for a trip count that
// leaves no remainder): a block then costs far less than its copy out of the
// ring.
void swap_to_i_first(std::uint8_t* block, std::size_t samples) {
  constexpr std::size_t chunk = 64;
  std::size_t i = 0;
  for (; i + chunk <= samples; i += chunk)
    for (std::size_t j = 0; j < chunk; ++j) swap_one(block + (i + j) * bytes_per_sample);
  for (; i < samples; ++i) swap_one(block + i * bytes_per_sample);
}

}  // namespace extio
