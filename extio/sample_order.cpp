// The order of the two halves of each sample the host gets.
#include <bit>
#include <cstring>

#include "extio/plugin.h"

namespace extio {

// Whole words, so that the compilers make one vector rotation of many
// samples at a time: a block costs a small share of its copy out of the ring.
void swap_to_i_first(std::uint8_t* block, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t word;
    std::memcpy(&word, block + i * bytes_per_sample, sizeof word);
    word = std::rotl(word, 16);
    std::memcpy(block + i * bytes_per_sample, &word, sizeof word);
  }
}

}  // namespace extio
