#include "tools/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace tavik_rx {

namespace {

using steady = std::chrono::steady_clock;
constexpr auto progress_period = std::chrono::seconds(1);
// How soon a signal or a fault is seen.
constexpr auto poll_period = std::chrono::milliseconds(100);

// Atomics, not volatile: a signal may be handled on any thread of the
// process (a library thread too), and lock-free atomics are safe in a
// handler.
std::atomic<int> stop_signal{0};  // the last signal that asks to stop
std::atomic<int> interrupt_count{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The first signal ends the capture cleanly. One more may come with it
// (a signal to the process and to its group, as timeout sends), so only the
// third ends the program at once. SIGPIPE never does: it comes with every
// write to a closed pipe, standard error's too.
constexpr std::sig_atomic_t interrupts_to_abort = 3;

constexpr int caught_signals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
#ifdef SIGPIPE
    SIGPIPE,
#endif
};

#if !defined(_WIN32)
// Sent to the writer thread alone, and only while a signal has asked the
// capture to stop: it ends a write that waits for a reader taking nothing.
// Every other thread keeps it blocked, and its handler leaves out
// SA_RESTART, so the write returns EINTR instead of waiting on.
constexpr int writer_wake_signal = SIGUSR1;

extern "C" void on_writer_wake(int) {}
#endif

extern "C" void on_signal(int sig) {
  stop_signal = sig;
#ifdef SIGPIPE
  if (sig == SIGPIPE) {
    std::signal(sig, on_signal);  // where a handler runs only once
    return;
  }
#endif
  if (interrupt_count.load() < interrupts_to_abort) interrupt_count.fetch_add(1);
  if (interrupt_count.load() == interrupts_to_abort) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  } else {
    std::signal(sig, on_signal);
  }
}

// Receives the blocks on the plug-in's thread and queues them (the queue
// cuts the last one to the wanted count); it never waits for an output.
class block_router {
public:
  block_router(const capture_plan& plan, sample_queue& queue, host::sample_order order)
      : plan_(plan),
        queue_(queue),
        order_(order),
        settle_(std::chrono::duration_cast<steady::duration>(
                    std::chrono::duration<double>(plan.settle_seconds))
                    .count()) {}

  void take(const std::uint8_t* data, std::int32_t count) noexcept {
    if (count <= 0) return;
    const auto n = static_cast<std::uint64_t>(count);
    if (plan_.samples && queue_.kept() >= *plan_.samples) return;
    const std::int64_t now = steady::now().time_since_epoch().count();
    const std::uint64_t before = arrived_.load(std::memory_order_relaxed);
    if (before == 0) stream_at_.store(now);
    const std::uint64_t measured = measured_.load(std::memory_order_relaxed);
    if (measured == 0 && now - stream_at_.load(std::memory_order_relaxed) >= settle_) {
      measure_from_.store(queue_.kept());
      first_block_.store(n);
      first_at_.store(now);
    }
    if (first_block_.load(std::memory_order_relaxed) != 0) {  // measuring
      last_at_.store(now);
      measured_.store(measured + n);
    }
    queue_.push(data, static_cast<std::size_t>(n), order_);
    arrived_.store(before + n);
  }

  // Samples per second from the first block measured to the last: the
  // stream's own rate, without the time it took to start.
  double achieved_rate() const {
    const std::uint64_t samples = after_first();
    const double span = delivery_seconds();
    return samples > 0 && span > 0 ? static_cast<double>(samples) / span : 0;
  }
  // The samples that came after the first block measured, and the time they took.
  std::uint64_t after_first() const {
    const std::uint64_t samples = measured_.load(), first = first_block_.load();
    return samples > first ? samples - first : 0;
  }
  double delivery_seconds() const {
    return std::chrono::duration<double>(steady::duration(last_at_.load() - first_at_.load()))
        .count();
  }
  // How long the measure has run, once a block has come after its first.
  double seconds_measured(steady::time_point now) const {
    return std::chrono::duration<double>(now.time_since_epoch() -
                                         steady::duration(first_at_.load()))
        .count();
  }
  std::uint64_t arrived() const { return arrived_.load(); }  // kept or dropped
  // The samples kept before the first block measured.
  std::uint64_t measure_from() const { return measure_from_.load(); }

private:
  const capture_plan& plan_;
  sample_queue& queue_;
  const host::sample_order order_;
  const std::int64_t settle_;  // steady clock ticks from the stream's first block to the measure
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::int64_t> stream_at_{0};  // steady clock ticks: the stream's first block
  // The measure: from its first block (at first_at_) to the last, all
  // blocks from the first on.
  std::atomic<std::int64_t> first_at_{0};
  std::atomic<std::int64_t> last_at_{0};
  std::atomic<std::uint64_t> first_block_{0};  // samples in the first block measured
  std::atomic<std::uint64_t> measured_{0};
  std::atomic<std::uint64_t> measure_from_{0};
};

// Hands the queued samples to the consumers on a thread of its own until
// the queue is closed and drained, or a consumer gives up.
class sample_writer {
public:
  sample_writer(const capture_plan& plan, sample_queue& queue)
      : plan_(plan), queue_(queue), thread_([this] { run(); }) {}
  // The queue must be closed first, or the thread never ends.
  ~sample_writer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  sample_writer(const sample_writer&) = delete;
  sample_writer& operator=(const sample_writer&) = delete;

  // Waits until the writer has ended or has written `until` samples, or
  // the period has passed; true if it has ended.
  bool wait(steady::duration period, std::optional<std::uint64_t> until = {}) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, period, [&] { return ended_ || (until && written_ >= *until); });
    return ended_;
  }
  // Ends a write that waits on an output; the output then ends where it
  // stood. Called until the writer has ended, since a wake-up that comes
  // just before the write starts does not end it.
  void wake() {
#if !defined(_WIN32)
    pthread_kill(thread_.native_handle(), writer_wake_signal);
#endif
  }
  std::uint64_t written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  bool failed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failed_;
  }
  // Read once the thread has been joined.
  const std::string& error() const { return error_; }
  bool output_closed() const { return output_closed_; }

private:
  void run() {
#if !defined(_WIN32)
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, writer_wake_signal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
#endif
    constexpr auto wait = std::chrono::milliseconds(100);
    while (!queue_.drained()) {
      std::span<const std::uint8_t> bytes = queue_.front(wait);
      const std::size_t count = bytes.size() / bytes_per_sample;
      if (count == 0) continue;
      for (sample_consumer* c : plan_.consumers) {
        if (!c->take(bytes.data(), count)) {
          error_ = c->error();
          output_closed_ = c->closed_by_reader();
          queue_.close();  // what comes now is not lost to a slow output, only not wanted
          end(true);
          return;
        }
      }
      queue_.pop(count);
      {
        std::lock_guard<std::mutex> hold(lock_);
        written_ += count;
      }
      changed_.notify_all();
    }
    end(false);
  }

  void end(bool failed) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
      failed_ = failed;
    }
    changed_.notify_all();
  }

  const capture_plan& plan_;
  sample_queue& queue_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
  bool output_closed_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

// Routes the blocks to the router for the life of a capture, and stops the
// stream however the capture ends; then no more samples are queued.
class capture_scope {
public:
  capture_scope(receiver_session& receiver, block_router& router, sample_queue& queue)
      : receiver_(receiver), queue_(queue) {
    receiver_.recorder().set_sink(
        [&router](const std::uint8_t* data, std::int32_t count) { router.take(data, count); });
  }
  ~capture_scope() {
    receiver_.stop();  // the plug-in's thread has left the sink when this returns
    receiver_.recorder().set_sink(nullptr);
    queue_.close();
  }
  capture_scope(const capture_scope&) = delete;
  capture_scope& operator=(const capture_scope&) = delete;

private:
  receiver_session& receiver_;
  sample_queue& queue_;
};

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void print_progress(double elapsed, std::uint64_t samples, double rate) {
  std::fprintf(stderr, "tavik-rx: %6.1f s  %llu samples  %.2f MB  %.1f kS/s\n", elapsed,
               static_cast<unsigned long long>(samples),
               static_cast<double>(samples * bytes_per_sample) / 1e6, rate / 1e3);
}

// Tells of each gap once it is over (or the capture is), in order.
class gap_reporter {
public:
  void report(const std::vector<sample_gap>& gaps, std::uint64_t kept, bool all) {
    for (; told_ < gaps.size(); ++told_) {
      const sample_gap& g = gaps[told_];
      if (!all && kept == g.at) break;  // still growing
      std::fprintf(stderr, "tavik-rx: %llu samples lost at sample %llu: the output fell behind\n",
                   static_cast<unsigned long long>(g.samples),
                   static_cast<unsigned long long>(g.at));
    }
  }

private:
  std::size_t told_ = 0;
};

// Every gap, also one that opened after the last sample written (the output
// stalled, then a signal ended the capture): those are missing at the end of
// the recording, so they are marked there.
std::vector<sample_gap> gaps_in_recording(const std::vector<sample_gap>& gaps,
                                          std::uint64_t written) {
  std::vector<sample_gap> in = gaps;
  for (sample_gap& g : in) g.at = std::min(g.at, written);
  return in;
}

}  // namespace

void catch_interrupts() {
  for (int sig : caught_signals) std::signal(sig, on_signal);
#if !defined(_WIN32)
  // A file past the size limit then fails its write, which is told and ends
  // the run with its own exit code, instead of killing the process unheard.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction wake = {};
  wake.sa_handler = on_writer_wake;
  sigemptyset(&wake.sa_mask);
  sigaction(writer_wake_signal, &wake, nullptr);
  // Threads started from now on, the plug-in's too, inherit the block.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, writer_wake_signal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
#endif
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
#ifdef SIGPIPE
    case SIGPIPE: return "SIGPIPE";
#endif
    default: return "a signal";
  }
}

capture_result capture(receiver_session& receiver, const capture_plan& plan) {
  sample_queue queue(plan.queue_samples, plan.samples);
  block_router router(plan, queue, receiver.order());
  capture_result result;
  gap_reporter gaps_told;
  const auto timeout = std::chrono::duration<double>(plan.timeout_s);
  steady::time_point started;
  sample_writer writer(plan, queue);
  {
    capture_scope scope(receiver, router, queue);
    started = steady::now();
    receiver.start(plan.lo_hz);
    capture_state state{receiver.lo_hz(), {}};
    if (plan.on_change) result.error = plan.on_change(state);
    steady::time_point next_progress = started + progress_period;
    steady::time_point last_arrival = started;
    std::uint64_t last_arrived = 0;

    while (result.error.empty()) {
      writer.wait(poll_period, plan.samples);
      steady::time_point now = steady::now();
      if (const int sig = stop_signal.load(); sig != 0) {
        result.signal = sig;
        break;
      }
      if (writer.failed() || (plan.samples && writer.written() >= *plan.samples)) break;
      if (plan.stream_seconds && router.after_first() > 0 &&
          router.seconds_measured(now) >= *plan.stream_seconds)
        break;
      if (receiver.stream_fault()) {
        result.stream_fault = true;
        break;
      }
      if (std::uint64_t arrived = router.arrived(); arrived != last_arrived) {
        last_arrived = arrived;
        last_arrival = now;
      } else if (now - last_arrival > timeout) {
        result.stalled = true;
        break;
      }
      // A gap goes into the description once the samples before it are
      // written, so that it never points past the end of the data.
      if (std::vector<sample_gap> gaps = queue.gaps_within(writer.written()); gaps != state.gaps) {
        state.gaps = std::move(gaps);
        if (plan.on_change) result.error = plan.on_change(state);
      }
      gaps_told.report(state.gaps, queue.kept(), false);
      if (plan.progress && now >= next_progress) {
        print_progress(seconds_between(started, now), writer.written(), router.achieved_rate());
        next_progress += progress_period;
      }
    }
  }
  // The stream has stopped and the queue is closed: the writer writes what
  // is left, then ends; after a signal it waits on no output that takes
  // nothing.
  while (!writer.wait(poll_period))
    if (stop_signal.load() != 0) writer.wake();
  writer.join();
  result.seconds = seconds_between(started, steady::now());
  result.samples = writer.written();
  result.achieved_rate = router.achieved_rate();
  result.delivered = router.after_first();
  result.delivery_seconds = router.delivery_seconds();
  result.measure_from = router.measure_from();
  for (const sample_gap& g : queue.gaps())
    if (g.at > result.measure_from) result.dropped += g.samples;
  result.gaps = gaps_in_recording(queue.gaps(), result.samples);
  gaps_told.report(result.gaps, queue.kept(), true);
  if (writer.output_closed())
    result.output_closed = true;
  else if (!writer.error().empty() && result.error.empty())
    result.error = writer.error();
  return result;
}

}  // namespace tavik_rx
