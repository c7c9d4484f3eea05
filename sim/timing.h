// The timing model: what a real receiver behind a real FT601 does to a
// reader that is late. Off (SIM_TIMING_IDEAL), a read costs nothing and a
// slow reader is served late; on, each pipe call costs time, the bus has a
// ceiling, and the receiver fills a device buffer of fixed size at its rate
// whether or not a read is pending, dropping the samples that do not fit.
// It applies to real-time pacing only.
//
// The model keeps its own clock, which runs behind the steady clock by the
// time it owes the stream's callers: a real D3XX call is woken by its
// transfer, but the emulator's waits end on a timer, late by the machine's
// timer slack (or by whole milliseconds under Windows). The lateness of a
// wait is owed and the model's clock stands still through it; later waits
// pay the debt first, moving the clock on without a sleep. So the figures
// do not depend on how precisely the machine sleeps, and the model's clock
// never runs ahead of the steady one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/sim_control.h"

namespace sim {

struct receiver;
using steady = std::chrono::steady_clock;

// Samples the receiver made that never reached the bridge: `bytes` of the
// stream from byte `at` on. The counter pattern jumps over them.
struct stream_gap {
  std::uint64_t at;
  std::uint64_t bytes;
};

// What the device holds between reads. The bytes from the stream position
// on, `level` of them once the gaps ahead are skipped, are waiting; the
// receiver's output up to stream byte `accepted` (at `accounted`) is counted.
struct device_buffer {
  std::uint64_t accepted = 0;
  steady::time_point accounted{};
  std::uint64_t level = 0;
  std::deque<stream_gap> gaps;     // ahead of the position, oldest first
  steady::time_point bus_free{};   // the bus is busy with earlier transfers until then
  std::uint64_t requested = 0;     // bytes that pending reads still take as they come
  std::uint64_t lost_samples = 0;  // since sim_reset
};

struct timing_state {
  sim_timing model = SIM_TIMING_IDEAL;
  std::uint32_t receiver_buffer_bytes = SIM_DEFAULT_RECEIVER_BUFFER;
  device_buffer buffer;
  steady::duration owed{};          // the model's clock is this far behind the steady one
  steady::time_point model_seen{};  // the latest model time handed out: it never goes back
};

// One stream read under the model, from its call on.
struct timed_read {
  steady::time_point ready;       // the call's own cost is paid by then
  steady::time_point pending_at;  // from then on a request drains the device
  steady::time_point not_before;  // no call ends sooner after it began
  std::uint64_t length;
  bool pending = false;
};

// The functions below expect the emulator's lock held; each looks at one
// receiver's stream.
bool timing_applies(const receiver& rx);
// The model's clock.
steady::time_point timing_now(receiver& rx);
// Pays what is owed towards a wait until `until` (model time); true when
// that covers the whole wait. Otherwise nothing is owed any more and the
// wait takes until the steady clock shows `until`.
bool timing_pay_owed(receiver& rx, steady::time_point until);
// A wait for `until` ended: what it overslept is owed.
void timing_woke(receiver& rx, steady::time_point until);
// The device empty, its receiver's output counted from the stream position now.
void timing_start(receiver& rx, steady::time_point now);
// Counts the receiver's output up to `t`, dropping what does not fit.
void timing_account(receiver& rx, steady::time_point t);
timed_read timing_begin_read(receiver& rx, steady::time_point now, std::uint64_t length);
// A read that ends without taking bytes no longer drains the device.
void timing_end_read(receiver& rx, timed_read& r);
// Bytes a read that is pending may take at `now`, once its cost is paid.
std::uint64_t timing_available(receiver& rx, timed_read& r, steady::time_point now);
// When this read can have `length` bytes: its cost paid, the bytes made, the bus through.
steady::time_point timing_wake(const receiver& rx, const timed_read& r, std::uint64_t length);
// A piece of the stream handed to a reader.
struct stream_range {
  std::uint64_t from;
  std::uint64_t length;
};
// Takes `take` bytes for a read at `now`, moves the stream position past
// them and the gaps they span, and returns the pieces of the stream they are.
std::vector<stream_range> timing_take(receiver& rx, timed_read& r, std::uint64_t take,
                                      steady::time_point now);

}  // namespace sim
