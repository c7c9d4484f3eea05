#include "tools/counter_check.h"

#include "tavik/codec/codec.h"

namespace tavik_rx {

bool counter_check::take(const std::uint8_t* samples, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value = tavik::load_u32_le(samples + i * bytes_per_sample);
    if (swapped_) value = (value >> 16) | (value << 16);
    if (samples_ > 0 && value != next_) {
      if (breaks_ == 0) {
        first_break_at_ = samples_;
        first_expected_ = next_;
        first_found_ = value;
      }
      ++breaks_;
    }
    next_ = value + 1;
    ++samples_;
  }
  return true;
}

}  // namespace tavik_rx
