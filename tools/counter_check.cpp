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
  // A block that broke inside and moved only forward lost inner_jump()
  // samples; where inside, only the first break tells.
  if (counter_pattern::is_loss(f.jump)) count_jump(samples_, f.jump);
  if (counter_pattern::is_loss(f.inner_jump()))
    count_jump(samples_ + (f.jump == 0 ? f.first_break : 1), f.inner_jump());
  samples_ += count;
  return true;
}

void counter_check::count_jump(std::uint64_t at, std::uint32_t samples) {
  skipped_ += samples;
  if (keep_jumps_) jumps_.push_back({at, samples});
}

std::uint64_t counter_check::skipped_after(std::uint64_t at) const {
  std::uint64_t n = 0;
  for (const jump& j : jumps_)
    if (j.at > at) n += j.samples;
  return n;
}

}  // namespace tavik_rx
