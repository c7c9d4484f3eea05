// Queued (overlapped) reads on the stream pipe. The emulator runs no thread
// of its own, so a queue moves on whenever a call looks at it: serve plays it
// forward to the present one event at a time, in the order the events fell
// (a request handed to the bus, its end, its timeout), so that what a caller
// finds is what a device working all along would have done.
//
// Choices where the vendor's guide is silent: a request's pipe timeout runs
// from its turn (the request before it ended), and when it passes the
// request ends with FT_TIMEOUT and what it has; a short transfer ends a
// request in every generation of the Linux library (collecting past it is
// what the synchronous read does); a failed request halts the pipe, as a
// USB pipe halts after an error, so those behind it stay pending until
// FT_AbortPipe.
#include <algorithm>

#include "sim/emulator.h"

namespace sim {

namespace {

constexpr steady::time_point never = steady::time_point::max();

// Bytes the stream holds for the first request at `t`, outside the timing model.
std::uint64_t untimed_available(const receiver& rx, steady::time_point t) {
  if (!rx.stream.running) return 0;
  const std::uint64_t limit = produced_bytes(rx, t);
  return limit - std::min(limit, rx.stream.position);
}

// What the device holds for the first request at `now`, which a stop, a
// close or an abort hands over at once.
std::uint64_t available_now(receiver& rx, request& r, steady::time_point now) {
  if (!r.timed) return untimed_available(rx, now);
  if (!r.timing.pending) r.timing.ready = r.timing.pending_at = std::min(r.timing.pending_at, now);
  return timing_available(rx, r.timing, now);
}

void take(emulator& e, receiver& rx, request& r, std::uint64_t bytes, steady::time_point t) {
  bytes = std::min<std::uint64_t>(bytes, r.length);
  if (r.timed) {
    r.ranges = timing_take(rx, r.timing, bytes, t);
  } else {
    r.ranges.assign(1, {rx.stream.position, bytes});
    rx.stream.position += bytes;
  }
  r.taken = bytes;
  rx.bytes_delivered += bytes;
  write_status_if_due(e, rx, t);
  r.fill = prepare_fill(e, rx);
}

void finish(emulator& e, handle& h, FT_STATUS status, steady::time_point t) {
  request& r = *h.queued.front();
  if (r.timed) timing_end_read(receiver_of(e, h), r.timing);
  r.status = status;
  h.last_end = t;
  h.queued.pop_front();
  e.changed.notify_all();
}

enum class event_kind { none, handed, full, timeout };

struct queue_event {
  event_kind kind = event_kind::none;
  steady::time_point at = never;
  request* handed = nullptr;  // for event_kind::handed
};

// The next thing to happen on a queue whose first request has had its turn.
queue_event next_event(const receiver& rx, const handle& h) {
  queue_event next;
  if (h.queued.empty() || h.halted) return next;
  const request& first = *h.queued.front();
  // Under the timing model a request drains the device once its call's cost
  // is paid, whether or not its turn has come; they are handed over in order.
  for (const std::shared_ptr<request>& q : h.queued) {
    if (!q->timed || q->timing.pending) continue;
    next = {event_kind::handed, q->timing.ready, q.get()};
    break;
  }
  steady::time_point full = never;
  if (first.timed) {
    if (first.timing.pending) full = timing_wake(rx, first.timing, first.length);
  } else if (rx.stream.running) {
    full = rx.pacing == SIM_PACING_UNTHROTTLED
               ? first.turn_at
               : std::max(first.turn_at, time_of_bytes(rx, rx.stream.position + first.length));
  }
  if (full < next.at) next = {event_kind::full, full, nullptr};
  if (first.deadline < next.at) next = {event_kind::timeout, first.deadline, nullptr};
  return next;
}

void serve(emulator& e, handle& h, steady::time_point now) {
  receiver& rx = receiver_of(e, h);
  while (!h.queued.empty() && !h.halted) {
    request& r = *h.queued.front();
    if (!r.has_turn) {
      r.has_turn = true;
      r.turn_at = std::max(r.queued_at, h.last_end);
      const std::uint32_t ms = pipe_timeout_ms(e, h, pipe_index(stream_pipe));
      r.deadline = ms == 0 ? never : r.turn_at + std::chrono::milliseconds(ms);
      // The next read's fault falls on the first request whose turn comes,
      // not on one a stop aborts before.
      if (r.fails || take_next_stream_fault(e)) {
        finish(e, h, FT_IO_ERROR, r.turn_at);
        h.halted = true;
        return;
      }
    }
    const queue_event next = next_event(rx, h);
    if (next.at > now) return;
    switch (next.kind) {
      case event_kind::handed: timing_available(rx, next.handed->timing, next.at); break;
      case event_kind::full:
        take(e, rx, r, r.length, next.at);
        finish(e, h, FT_OK, next.at);
        break;
      case event_kind::timeout: {
        const std::uint64_t held =
            r.timed ? (r.timing.pending ? timing_available(rx, r.timing, next.at) : 0)
                    : untimed_available(rx, next.at);
        take(e, rx, r, held, next.at);
        finish(e, h, FT_TIMEOUT, next.at);
        break;
      }
      case event_kind::none: return;
    }
  }
}

}  // namespace

FT_STATUS queue_stream_read(emulator& e, const std::shared_ptr<handle>& h,
                            const std::shared_ptr<request>& r, UCHAR* buffer, ULONG length) {
  if (r->status == FT_IO_PENDING) return FT_INVALID_PARAMETER;  // the record is in use
  receiver& rx = receiver_of(e, *h);
  const steady::time_point now = stream_now(rx);
  // Those queued before it take what came before it.
  serve(e, *h, now);
  *r = request{};
  r->owner = h;
  r->buffer = buffer;
  r->length = length;
  r->status = FT_IO_PENDING;
  r->fails = stream_read_numbered_to_fail(e);
  r->timed = timing_applies(rx);
  if (r->timed) r->timing = timing_begin_read(rx, now, length);
  r->queued_at = now;
  h->queued.push_back(r);
  // On an idle pipe its turn comes at once.
  serve(e, *h, now);
  return FT_IO_PENDING;
}

void serve_queues(emulator& e, receiver& rx, steady::time_point now) {
  for (auto& [value, h] : e.handles)
    if (h->device_index == rx.index) serve(e, *h, now);
}

void end_queued_at_stop(emulator& e, receiver& rx) {
  const steady::time_point now = stream_now(rx);
  serve_queues(e, rx, now);
  for (auto& [value, h] : e.handles) {
    if (h->device_index != rx.index || h->queued.empty() || h->halted) continue;
    request& r = *h->queued.front();
    take(e, rx, r, available_now(rx, r, now), now);
    finish(e, *h, FT_OK, now);
  }
}

void end_queue(emulator& e, handle& h, FT_STATUS status, bool first_takes) {
  receiver& rx = receiver_of(e, h);
  const steady::time_point now = stream_now(rx);
  if (first_takes && !h.queued.empty() && !h.halted) {
    request& r = *h.queued.front();
    take(e, rx, r, available_now(rx, r, now), now);
    finish(e, h, status, now);
  }
  while (!h.queued.empty()) finish(e, h, status, now);
  h.halted = false;
}

void withdraw_request(emulator& e, const std::shared_ptr<request>& r) {
  if (r->status != FT_IO_PENDING) return;
  handle& h = *r->owner;
  std::erase(h.queued, r);
  if (r->timed) timing_end_read(receiver_of(e, h), r->timing);
  r->status = FT_OPERATION_ABORTED;
  e.changed.notify_all();
}

FT_STATUS request_result(emulator& e, std::unique_lock<state_lock>& held,
                         const std::shared_ptr<request>& r, ULONG* transferred, bool wait) {
  *transferred = 0;
  receiver& rx = receiver_of(e, *r->owner);
  if (r->status == FT_IO_PENDING) hold_for_hiccup(e, rx, held);
  while (r->status == FT_IO_PENDING) {
    // Whatever ended it, its handle is there: a close or a reset ends it first.
    handle& h = *r->owner;
    serve(e, h, stream_now(rx));
    if (r->status != FT_IO_PENDING) break;
    if (!wait) return FT_IO_INCOMPLETE;
    stream_wait(e, rx, held, next_event(rx, h).at);
  }
  if (!r->written) {
    r->written = true;
    if (r->taken > 0) {
      stream_fill fill = r->fill;
      const std::vector<stream_range> ranges = r->ranges;
      UCHAR* const buffer = r->buffer;
      held.unlock();
      write_stream(e, held, fill, ranges, buffer);
      held.lock();
    }
  }
  *transferred = static_cast<ULONG>(r->taken);
  return r->status;
}

}  // namespace sim
