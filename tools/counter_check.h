// Checks the emulated receiver's counter pattern (pattern/counter_pattern.h)
// over a whole capture, so that any sample lost, repeated or reordered
// between the receiver and the file shows as a break.
#pragma once

#include <cstdint>
#include <vector>

#include "host/extio_host.h"
#include "pattern/counter_pattern.h"
#include "tools/sample_consumer.h"

namespace tavik_rx {

class counter_check : public sample_consumer {
public:
  // The pattern is counted in the words the receiver sent: when they came Q
  // first, the halves swapped to I/Q are swapped back before the check.
  // With `keep_jumps`, every forward jump is kept, so that skipped_after()
  // can count part of a capture (memory grows with the jumps: for short runs).
  explicit counter_check(host::sample_order sent = host::sample_order::i_first,
                         bool keep_jumps = false)
      : pattern_(sent == host::sample_order::q_first ? counter_pattern::halves::swapped
                                                     : counter_pattern::halves::as_sent),
        keep_jumps_(keep_jumps) {}
  bool take(const std::uint8_t* samples, std::size_t count) noexcept override;

  std::uint64_t samples() const { return samples_; }
  std::uint64_t breaks() const { return breaks_; }
  // Samples the counter jumped forward over: those lost on the way.
  std::uint64_t skipped() const { return skipped_; }
  // Those skipped at sample numbers above `at` (with keep_jumps).
  std::uint64_t skipped_after(std::uint64_t at) const;
  // The first break: its sample number in the capture, what was due and what came.
  std::uint64_t first_break_at() const { return first_break_at_; }
  std::uint32_t first_expected() const { return first_expected_; }
  std::uint32_t first_found() const { return first_found_; }

private:
  counter_pattern::tracker pattern_;
  std::uint64_t samples_ = 0;
  std::uint64_t breaks_ = 0;
  std::uint64_t skipped_ = 0;
  struct jump {
    std::uint64_t at;  // the sample number in the capture where the counter jumped
    std::uint64_t samples;
  };
  bool keep_jumps_;
  std::vector<jump> jumps_;

  void count_jump(std::uint64_t at, std::uint32_t samples);
  std::uint64_t first_break_at_ = 0;
  std::uint32_t first_expected_ = 0;
  std::uint32_t first_found_ = 0;
};

}  // namespace tavik_rx
