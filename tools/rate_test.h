// --test-rates: every rate of the receiver's ladder streamed in turn, its
// samples counted against the rate's worth over the time they took, so that
// what the receiver loses shows as a shortfall. Nothing is recorded.
#pragma once

#include <cstdint>
#include <optional>

namespace tavik_rx {

// How long each rate streams before its measure starts. A stream that took
// long to start first hands over what the receiver made meanwhile (tens of
// ms of samples, at once), which the measure would count as more than the
// rate and so hide a loss.
inline constexpr double rate_settle_s = 0.25;

// How far a run may fall short at its two ends and still be whole, in
// seconds of samples: the plug-in hands a block over up to one of its 25 ms
// pauses late, at the first block as at the last.
inline constexpr double rate_edge_allowance_s = 0.05;

// What one rate's run delivered, measured from the arrival of its first
// block after the settling time to the last one's.
struct rate_run {
  double rate_hz = 0;
  std::uint64_t delivered = 0;  // the samples after the first block, kept or dropped by tavik-rx
  double seconds = 0;           // from the first block to the last
  std::uint64_t dropped = 0;    // of them, lost in tavik-rx's own buffer
  // With --check-counter: the samples the counter jumped over in that time.
  std::optional<std::uint64_t> counter_skipped;
};

struct rate_verdict {
  double due = 0;                  // the rate's worth over the run's time
  std::uint64_t short_by = 0;      // samples below that
  std::uint64_t counter_lost = 0;  // skipped by the counter beyond tavik-rx's own drops
  std::uint64_t lost = 0;          // what the receiver lost, as far as the run tells
  bool whole = true;
};

// A run is whole when it falls short by no more than the edge allowance and
// the counter, when checked, skipped no more than tavik-rx itself dropped.
rate_verdict judge(const rate_run& run);

}  // namespace tavik_rx
