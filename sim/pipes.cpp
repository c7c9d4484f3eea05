// Transfers on the three pipes. Reads wait on the emulator's condition
// variable with a deadline; every event that can end a wait signals it.
#include <algorithm>
#include <cstring>

#include "sim/emulator.h"

namespace sim {

namespace {

void wait_until(emulator& e, std::unique_lock<state_lock>& held, steady::time_point until) {
  if (until == steady::time_point::max())
    e.changed.wait(held);
  else
    e.changed.wait_until(held, until);
}

// Hands the next `length` stream bytes to this read. The range is taken under
// the lock, so concurrent readers get disjoint parts of one continuous stream;
// the bytes are generated after the lock is released. Under the timing model
// the pieces skip what the device dropped.
FT_STATUS deliver_stream(emulator& e, receiver& rx, std::unique_lock<state_lock>& held,
                         UCHAR* buffer, std::size_t length, ULONG* received,
                         timed_read* call = nullptr) {
  std::vector<stream_range> ranges;
  if (call != nullptr) {
    ranges = timing_take(rx, *call, length, stream_now(rx));
  } else {
    ranges.push_back({rx.stream.position, length});
    rx.stream.position += length;
  }
  rx.bytes_delivered += length;
  write_status_if_due(e, rx, steady::now());
  stream_fill fill = prepare_fill(e, rx);
  held.unlock();
  write_stream(e, held, fill, ranges, buffer);
  *received = static_cast<ULONG>(length);
  return FT_OK;
}

}  // namespace

steady::time_point stream_now(receiver& rx) {
  return timing_applies(rx) ? timing_now(rx) : steady::now();
}

void stream_wait(emulator& e, receiver& rx, std::unique_lock<state_lock>& held,
                 steady::time_point until) {
  if (!timing_applies(rx) || until == steady::time_point::max()) {
    wait_until(e, held, until);
    return;
  }
  if (timing_pay_owed(rx, until)) return;
  e.changed.wait_until(held, until);
  if (timing_applies(rx)) timing_woke(rx, until);
}

void hold_for_hiccup(emulator& e, receiver& rx, std::unique_lock<state_lock>& held) {
  for (;;) {
    const hiccup& h = rx.hiccup;
    if (h.hold.count() == 0 || h.every.count() == 0 || !rx.stream.running) return;
    const steady::time_point now = stream_now(rx);
    if (now < h.origin) return;
    // The hold closes each period, so a stream starts with a period free.
    const steady::duration phase = (now - h.origin) % h.every;
    if (phase < h.every - h.hold) return;
    stream_wait(e, rx, held, now + (h.every - phase));
  }
}

bool stream_read_numbered_to_fail(const emulator& e) {
  // Numbered as sim_call_counts counts them: reads on dead handles count too.
  const std::uint32_t nth = e.calls.read_stream_pipe;
  const faults& f = e.fail;
  return f.stream_nth != 0 && (nth == f.stream_nth || (f.stream_and_after && nth > f.stream_nth));
}

bool take_next_stream_fault(emulator& e) {
  if (!e.fail.stream_next) return false;
  e.fail.stream_next = false;
  return true;
}

bool stream_read_fails(emulator& e) {
  return stream_read_numbered_to_fail(e) || take_next_stream_fault(e);
}

stream_fill prepare_fill(emulator& e, const receiver& rx) {
  stream_fill f;
  f.content = rx.content;
  f.wanted = current_scene_settings(rx);
  if (f.content == SIM_CONTENT_SCENE) {
    f.scene = kept_scene(e, f.wanted);
    f.basis = e.basis;
  }
  return f;
}

void write_stream(emulator& e, std::unique_lock<state_lock>& held, stream_fill& f,
                  const std::vector<stream_range>& ranges, UCHAR* out) {
  if (f.content == SIM_CONTENT_SCENE && f.scene == nullptr) {
    if (f.basis == nullptr) f.basis = make_scene_basis();
    f.scene = make_scene(*f.basis, f.wanted);
    held.lock();
    // Another reader may have made a basis meanwhile: they are all alike.
    if (e.basis == nullptr) e.basis = f.basis;
    keep_scene(e, f.scene);
    held.unlock();
  }
  for (const stream_range& r : ranges) {
    const auto piece = static_cast<std::size_t>(r.length);
    if (f.content == SIM_CONTENT_COUNTER)
      fill_counter(r.from, out, piece);
    else
      fill_scene(*f.scene, r.from, out, piece);
    out += piece;
  }
}

std::uint32_t pipe_timeout_ms(const emulator& e, const handle& h, int pipe) {
  return h.timeouts_ms[static_cast<std::size_t>(pipe)].value_or(e.timeout_ms);
}

read_wait wait_for_pipe(const emulator& e, const handle& h, int pipe) {
  const std::uint32_t ms = pipe_timeout_ms(e, h, pipe);
  // A pipe timeout of 0 means no limit, as in FTDI's driver.
  if (ms == 0) return {steady::time_point::max(), false};
  return {steady::now() + std::chrono::milliseconds(ms), false};
}

read_wait wait_for_call(std::uint32_t timeout_ms) {
  return {steady::now() + std::chrono::milliseconds(timeout_ms), timeout_ms == 0};
}

void note_call_timeout(emulator& e, int pipe, std::uint32_t timeout_ms) {
  sim_pipe_timeouts& t = e.timed_calls[static_cast<std::size_t>(pipe)];
  t.shortest_call_ms = t.calls == 0 ? timeout_ms : std::min(t.shortest_call_ms, timeout_ms);
  t.last_call_ms = timeout_ms;
  ++t.calls;
}

FT_STATUS write_command_pipe(emulator& e, receiver& rx, const UCHAR* data, ULONG length,
                             ULONG* sent) {
  *sent = 0;
  if (e.fail.pipe_write) return FT_IO_ERROR;
  receive_packet(e, rx, data, length);
  *sent = length;
  e.changed.notify_all();
  return FT_OK;
}

FT_STATUS read_reply_pipe(emulator& e, std::unique_lock<state_lock>& held,
                          const std::shared_ptr<handle>& h, read_wait wait, UCHAR* buffer,
                          ULONG length, ULONG* received) {
  receiver& rx = receiver_of(e, *h);
  ULONG& got = *received;
  got = 0;
  const bool collects = reads_collect_past_short_transfers(e, wait);
  const steady::time_point deadline = wait.deadline;
  const std::uint32_t& aborts = h->aborts[pipe_index(reply_pipe)];
  const std::uint32_t aborts_at_start = aborts;
  const std::uint32_t resets = e.resets;
  bool timing_out = false;  // this read is one a late reply lets time out
  for (;;) {
    if (e.resets != resets) return FT_INVALID_HANDLE;
    if (h->unplugged) return FT_IO_ERROR;
    if (aborts != aborts_at_start || h->closed) return FT_OPERATION_ABORTED;
    if (!timing_out) {
      if (!rx.scripted.empty() && got == 0) {
        const scripted_read r = std::move(rx.scripted.front());
        rx.scripted.pop_front();
        if (r.status != FT_OK) return r.status;
        const std::size_t n = std::min<std::size_t>(length, r.bytes.size());
        if (n != 0) std::memcpy(buffer, r.bytes.data(), n);
        got = static_cast<ULONG>(n);
        return FT_OK;
      }
      if (rx.late_reads > 0 && got == 0) {
        --rx.late_reads;
        timing_out = true;
      } else if (!rx.replies.empty()) {
        // One transfer per read, like a USB short packet; a reader that asks
        // for less gets the rest with its next read.
        const std::vector<std::uint8_t>& transfer = rx.replies.front();
        const std::size_t n =
            std::min<std::size_t>(length - got, transfer.size() - rx.reply_offset);
        std::memcpy(buffer + got, transfer.data() + rx.reply_offset, n);
        rx.reply_offset += n;
        if (rx.reply_offset == transfer.size()) {
          rx.replies.pop_front();
          rx.reply_offset = 0;
        }
        got += static_cast<ULONG>(n);
        if (!collects || got == length) return FT_OK;
        continue;  // 1.1: on to the next transfer, or wait for one
      }
    }
    if (steady::now() >= deadline) return FT_TIMEOUT;
    wait_until(e, held, deadline);
  }
}

FT_STATUS read_stream_pipe(emulator& e, std::unique_lock<state_lock>& held,
                           const std::shared_ptr<handle>& h, read_wait wait, UCHAR* buffer,
                           ULONG length, ULONG* received) {
  receiver& rx = receiver_of(e, *h);
  *received = 0;
  const bool collects = reads_collect_past_short_transfers(e, wait);
  if (stream_read_fails(e)) return FT_IO_ERROR;
  const std::uint32_t& aborts = h->aborts[pipe_index(stream_pipe)];
  const std::uint32_t aborts_at_start = aborts;
  const std::uint32_t resets = e.resets;
  const std::uint32_t stops = rx.stream.stops;
  hold_for_hiccup(e, rx, held);
  const bool timed = timing_applies(rx);
  // The deadline on the stream's clock, which may run behind.
  steady::time_point deadline = wait.deadline;
  if (deadline != steady::time_point::max()) deadline -= steady::now() - stream_now(rx);
  timed_read call{};
  if (timed) call = timing_begin_read(rx, stream_now(rx), length);
  timed_read* const timed_call = timed ? &call : nullptr;
  // Every way out but a delivery leaves with the lock held: the read stops draining the device.
  struct end_of_read {
    emulator& e;
    receiver& rx;
    timed_read& call;
    std::uint32_t resets;
    ~end_of_read() {
      if (call.pending && e.resets == resets) timing_end_read(rx, call);
    }
  } ending{e, rx, call, e.resets};
  for (;;) {
    if (e.resets != resets) return FT_INVALID_HANDLE;
    if (h->unplugged) return FT_IO_ERROR;
    if (aborts != aborts_at_start) return FT_OPERATION_ABORTED;

    const steady::time_point now = stream_now(rx);
    const bool stopped = rx.stream.stops != stops;
    std::uint64_t limit = rx.stream.position;  // this read may take the bytes up to here
    bool ends = h->closed;
    if (collects) {
      // A stop does not end a 1.1 read, and a stream started again feeds it.
      if (rx.stream.running)
        limit = produced_bytes(rx, now);
      else if (stopped)
        limit = rx.stream.stop_limit;
    } else if (stopped) {
      limit = rx.stream.stop_limit;
      ends = true;
    } else if (rx.stream.running) {
      limit = produced_bytes(rx, now);
    }
    std::uint64_t available = limit - std::min(limit, rx.stream.position);
    steady::time_point timed_wake{};
    bool through = true;  // the bus has carried a full read's bytes by now
    if (timed) {
      // A stop or a close ends the read with what the device holds.
      if (ends && !call.pending) call.ready = call.pending_at = std::min(call.pending_at, now);
      available = timing_available(rx, call, now);
      timed_wake = timing_wake(rx, call, length);
      through = now >= timed_wake;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
    // A read that may not wait takes what is there, if anything is.
    if (ends || (available >= length && through) || (wait.at_once && available > 0))
      return deliver_stream(e, rx, held, buffer, take, received, timed_call);
    if (now >= deadline) {
      if (!collects || take == 0) return FT_TIMEOUT;
      deliver_stream(e, rx, held, buffer, take, received, timed_call);
      return FT_TIMEOUT;
    }

    steady::time_point wake = deadline;
    if (timed)
      wake = std::min(wake, timed_wake);
    else if (rx.stream.running)
      wake = std::min(wake, wake_for_bytes(rx, rx.stream.position + length));
    stream_wait(e, rx, held, wake);
  }
}

}  // namespace sim
