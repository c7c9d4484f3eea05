// The timing model of sim/timing.h.
#include "sim/timing.h"

#include <algorithm>

#include "sim/emulator.h"

namespace sim {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The figures come from public measurements of an FT601 through D3XX on
// Windows (taken on writes; reads behave alike): blocking calls carry
// 25 MB/s at 8 KiB, 102 MB/s at 32 KiB, 146 MB/s at 64 KiB and 327 MB/s at
// 1 MiB; four queued requests 205 MB/s at 64 KiB and 366 MB/s at 1 MiB; the
// bus tops out near 374 MB/s.
//
// The bus ceiling, with 4 KB bursts.
constexpr double bus_bytes_per_second = 374e6;
// A blocking call: a gap in which no request is pending, then its bytes at
// the bus's pace. 253 us puts 32 KiB at 96 MB/s, 64 KiB at 153 MB/s and
// 1 MiB at 343 MB/s (the figures are not quite linear in the length; this
// splits the difference between 32 and 64 KiB).
constexpr microseconds windows_call_gap{253};
// A call never takes less, whatever its length: 8 KiB and 32 KiB take
// almost the same time (328 and 321 us); 325 us puts 8 KiB at 25 MB/s.
constexpr microseconds windows_shortest_call{325};
// Each queued request still costs its gap, but the requests queued behind
// it are pending meanwhile and keep the device draining: only this much of
// it shows on the bus, between one request's end and the next one's start.
// It puts four requests of 64 KiB at 205 MB/s and of 1 MiB at 356 MB/s.
constexpr microseconds windows_queued_turnaround{145};
// libftd3xx on Linux keeps its own requests in flight, 8 of 32 KiB by
// default, so the bus drains the device while the caller is away; a call
// only hands over what they brought (tens of microseconds: our estimate).
constexpr microseconds linux_call_cost{20};
constexpr std::uint64_t linux_read_ahead_bytes = 8 * 32768;
// The chip's FIFO, 16 kB; it stops taking data when full and drops none
// itself, so it is the receiver's buffer behind it that overflows.
constexpr std::uint64_t chip_fifo_bytes = 16384;
// Lateness owed beyond this is a host that was away, not a timer's slack.
constexpr milliseconds most_owed{100};

struct model_figures {
  microseconds call_gap;
  microseconds shortest_call;
  microseconds turnaround;  // the bus idles this long between two requests
  bool drains_during_call;
  std::uint64_t read_ahead_bytes;  // host-side buffers the bus fills on its own
};

model_figures figures(sim_timing model) {
  if (model == SIM_TIMING_LINUX)
    return {linux_call_cost, microseconds{0}, microseconds{0}, true, linux_read_ahead_bytes};
  return {windows_call_gap, windows_shortest_call, windows_queued_turnaround, false, 0};
}

// What the device side holds before the receiver's samples are lost.
std::uint64_t capacity(const receiver& rx) {
  return chip_fifo_bytes + rx.timing.receiver_buffer_bytes +
         figures(rx.timing.model).read_ahead_bytes;
}

// Stream bytes the receiver has made by `t` since the stream's epoch.
std::uint64_t made_by(const receiver& rx, steady::time_point t) {
  const double seconds = std::chrono::duration<double>(t - rx.stream.epoch).count();
  const auto samples = static_cast<std::uint64_t>(std::max(0.0, seconds) * pacing_rate(rx));
  return rx.stream.bytes_at_epoch + samples * bytes_per_sample;
}

std::uint64_t made_between(const receiver& rx, steady::time_point from, steady::time_point to) {
  if (!rx.stream.running || to <= from) return 0;
  return made_by(rx, to) - std::min(made_by(rx, to), made_by(rx, from));
}

std::uint64_t whole_samples_up(std::uint64_t bytes) {
  return (bytes + bytes_per_sample - 1) / bytes_per_sample * bytes_per_sample;
}

// The newest `lost` bytes of the receiver's output up to `accepted` never
// reached the bridge.
void drop_newest(device_buffer& b, std::uint64_t lost) {
  if (lost == 0) return;
  const std::uint64_t at = b.accepted - lost;
  if (!b.gaps.empty() && b.gaps.back().at + b.gaps.back().bytes == at)
    b.gaps.back().bytes += lost;
  else
    b.gaps.push_back({at, lost});
  b.lost_samples += lost / bytes_per_sample;
}

steady::duration bus_time(std::uint64_t bytes) {
  return std::chrono::duration_cast<steady::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / bus_bytes_per_second));
}

}  // namespace

bool timing_applies(const receiver& rx) {
  return rx.timing.model != SIM_TIMING_IDEAL && rx.pacing == SIM_PACING_REALTIME;
}

steady::time_point timing_now(receiver& rx) {
  timing_state& t = rx.timing;
  t.model_seen = std::max(t.model_seen, steady::now() - t.owed);
  return t.model_seen;
}

bool timing_pay_owed(receiver& rx, steady::time_point until) {
  timing_state& t = rx.timing;
  const steady::time_point now = timing_now(rx);
  if (until <= now) return true;
  const steady::duration paid = std::min(t.owed, until - now);
  t.owed -= paid;
  t.model_seen = now + paid;
  return t.model_seen >= until;
}

void timing_woke(receiver& rx, steady::time_point until) {
  timing_state& t = rx.timing;
  const steady::time_point woke = steady::now();
  // The model's clock stands at the planned end, or where another caller saw it since.
  const steady::time_point at = std::max(until, t.model_seen);
  if (woke <= at) return;
  t.owed = std::min<steady::duration>(woke - at, most_owed);
  timing_now(rx);
}

void timing_start(receiver& rx, steady::time_point now) {
  device_buffer& b = rx.timing.buffer;
  b.accepted = rx.stream.position;
  b.accounted = now;
  b.level = 0;
  b.gaps.clear();
  b.bus_free = now;
}

void timing_account(receiver& rx, steady::time_point t) {
  device_buffer& b = rx.timing.buffer;
  if (t <= b.accounted) return;
  const std::uint64_t made = made_between(rx, b.accounted, t);
  b.accounted = t;
  b.accepted += made;
  // A pending read takes the bytes as they come, so they need no room.
  const std::uint64_t holds = capacity(rx) + b.requested;
  const std::uint64_t room = holds - std::min(holds, b.level);
  const std::uint64_t lost = made > room ? whole_samples_up(made - room) : 0;
  b.level += made - lost;
  drop_newest(b, lost);
}

timed_read timing_begin_read(receiver& rx, steady::time_point now, std::uint64_t length) {
  const model_figures f = figures(rx.timing.model);
  timed_read r;
  r.ready = now + f.call_gap;
  r.pending_at = f.drains_during_call ? now : r.ready;
  r.not_before = now + f.shortest_call;
  r.length = length;
  return r;
}

void timing_end_read(receiver& rx, timed_read& r) {
  if (!r.pending) return;
  r.pending = false;
  rx.timing.buffer.requested -= std::min(rx.timing.buffer.requested, r.length);
}

std::uint64_t timing_available(receiver& rx, timed_read& r, steady::time_point now) {
  if (now < r.ready) return 0;
  if (!r.pending) {
    // Up to here nothing drained the device; from here on the request does.
    timing_account(rx, r.pending_at);
    r.pending = true;
    rx.timing.buffer.requested += r.length;
  }
  const device_buffer& b = rx.timing.buffer;
  return b.level + made_between(rx, b.accounted, now);
}

steady::time_point timing_wake(const receiver& rx, const timed_read& r, std::uint64_t length) {
  if (!r.pending) return r.ready;
  const device_buffer& b = rx.timing.buffer;
  steady::time_point made = b.accounted;
  if (length > b.level) {
    if (!rx.stream.running) return steady::time_point::max();
    made = std::max(made, time_of_bytes(rx, made_by(rx, b.accounted) + (length - b.level)));
  }
  return std::max({made, std::max(r.pending_at, b.bus_free) + bus_time(length), r.not_before});
}

std::vector<stream_range> timing_take(receiver& rx, timed_read& r, std::uint64_t take,
                                      steady::time_point now) {
  device_buffer& b = rx.timing.buffer;
  timing_end_read(rx, r);
  const std::uint64_t made = made_between(rx, b.accounted, now);
  b.accounted = std::max(b.accounted, now);
  b.accepted += made;
  // The read takes its bytes first; what is left must fit.
  const std::uint64_t left = b.level + made - std::min(b.level + made, take);
  const std::uint64_t holds = capacity(rx) + b.requested;  // other reads still pending
  const std::uint64_t lost = left > holds ? whole_samples_up(left - holds) : 0;
  b.level = left - std::min(left, lost);
  drop_newest(b, lost);
  b.bus_free = std::max(b.bus_free, now) + figures(rx.timing.model).turnaround;

  std::vector<stream_range> ranges;
  std::uint64_t& position = rx.stream.position;
  while (take > 0) {
    std::uint64_t piece = take;
    if (!b.gaps.empty()) piece = std::min(piece, b.gaps.front().at - position);
    if (piece > 0) ranges.push_back({position, piece});
    position += piece;
    take -= piece;
    if (!b.gaps.empty() && position == b.gaps.front().at) {
      position += b.gaps.front().bytes;
      b.gaps.pop_front();
    }
  }
  return ranges;
}

}  // namespace sim
