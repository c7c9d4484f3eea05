#include "tools/counter_check.h"

namespace tavik_rx {

bool counter_check::take(const std::uint8_t* samples, std::size_t count) noexcept {
  const counter_pattern::block_facts f = pattern_.walk(samples, count);
  if (breaks_ == 0 && f.first_break != counter_pattern::no_break) {
    first_break_at_ = samples_ + f.first_break;
    first_expected_ = f.expected;
    first_found_ = f.found;
  }
  breaks_ += f.out_of_step();
  samples_ += count;
  return true;
}

}  // namespace tavik_rx
