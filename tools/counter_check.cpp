#include "tools/counter_check.h"

namespace tavik_rx {

bool counter_check::take(const std::uint8_t* samples, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = samples + i * bytes_per_sample;
    std::uint32_t value = std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 |
                          std::uint32_t{s[2]} << 16 | std::uint32_t{s[3]} << 24;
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
