#include "tools/capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace tavik_rx {

namespace {

using steady = std::chrono::steady_clock;
constexpr auto progress_period = std::chrono::seconds(1);
constexpr auto poll_period = std::chrono::milliseconds(100);  // how soon Ctrl-C is seen

volatile std::sig_atomic_t interrupt_count = 0;
// The first Ctrl-C ends the capture cleanly. One more may come with it
// (a signal to the process and to its group, as timeout sends), so only the
// third ends the program at once.
constexpr std::sig_atomic_t interrupts_to_abort = 3;

extern "C" void on_interrupt(int) {
  if (interrupt_count < interrupts_to_abort) interrupt_count = interrupt_count + 1;
  if (interrupt_count == interrupts_to_abort) std::signal(SIGINT, SIG_DFL);
  else std::signal(SIGINT, on_interrupt);  // where a handler runs only once
}

// Receives the blocks on the plug-in's thread, cuts the last one to the
// wanted count and passes them on. The main thread only reads the counters
// while blocks flow; it reads `error_` once the stream has stopped.
class block_router {
public:
  explicit block_router(const capture_plan& plan) : plan_(plan) {}

  void take(const std::uint8_t* data, std::int32_t count) noexcept {
    if (done_.load() || count <= 0) return;
    std::uint64_t have = samples_.load(std::memory_order_relaxed);
    std::uint64_t n = static_cast<std::uint64_t>(count);
    if (plan_.samples) n = std::min(n, *plan_.samples - have);
    for (sample_consumer* c : plan_.consumers) {
      if (!c->take(data, static_cast<std::size_t>(n))) {
        error_ = c->error();
        finish();
        return;
      }
    }
    std::int64_t now = steady::now().time_since_epoch().count();
    if (have == 0) {
      first_block_.store(n);
      first_at_.store(now);
    }
    last_at_.store(now);
    samples_.store(have + n);
    if (plan_.samples && have + n >= *plan_.samples) finish();
  }

  // Samples per second from the first block to the last: the stream's own
  // rate, without the time it took to start.
  double achieved_rate() const {
    std::uint64_t samples = samples_.load(), first = first_block_.load();
    auto span = std::chrono::duration<double>(steady::duration(last_at_.load() - first_at_.load())).count();
    return samples > first && span > 0 ? static_cast<double>(samples - first) / span : 0;
  }

  bool done() const { return done_.load(); }
  std::uint64_t samples() const { return samples_.load(); }
  const std::string& error() const { return error_; }

  // Waits until the capture is complete or the period has passed.
  void wait(steady::duration period) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, period, [&] { return done_.load(); });
  }

private:
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_.store(true);
    }
    changed_.notify_all();
  }

  const capture_plan& plan_;
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<std::int64_t> first_at_{0};  // steady clock ticks
  std::atomic<std::int64_t> last_at_{0};
  std::atomic<std::uint64_t> first_block_{0};  // samples in the first block
  std::atomic<bool> done_{false};
  std::string error_;
  std::mutex lock_;
  std::condition_variable changed_;
};

// Routes the blocks to the router for the life of a capture, and stops the
// stream however the capture ends.
class capture_scope {
public:
  capture_scope(receiver_session& receiver, block_router& router) : receiver_(receiver) {
    receiver_.recorder().set_sink(
        [&router](const std::uint8_t* data, std::int32_t count) { router.take(data, count); });
  }
  ~capture_scope() {
    receiver_.stop();  // the plug-in's thread has left the sink when this returns
    receiver_.recorder().set_sink(nullptr);
  }
  capture_scope(const capture_scope&) = delete;
  capture_scope& operator=(const capture_scope&) = delete;

private:
  receiver_session& receiver_;
};

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void print_progress(double elapsed, std::uint64_t samples, double rate) {
  std::fprintf(stderr, "tavik-rx: %6.1f s  %llu samples  %.2f MB  %.1f kS/s\n", elapsed,
               static_cast<unsigned long long>(samples),
               static_cast<double>(samples * bytes_per_sample) / 1e6, rate / 1e3);
}

}  // namespace

void catch_interrupts() { std::signal(SIGINT, on_interrupt); }

capture_result capture(receiver_session& receiver, const capture_plan& plan) {
  block_router router(plan);
  capture_result result;
  const auto timeout = std::chrono::duration<double>(plan.timeout_s);
  steady::time_point started;
  {
    capture_scope scope(receiver, router);
    started = steady::now();
    receiver.start(plan.lo_hz);
    steady::time_point next_progress = started + progress_period;
    steady::time_point last_arrival = started;
    std::uint64_t last_count = 0;

    while (!router.done()) {
      router.wait(poll_period);
      steady::time_point now = steady::now();
      std::uint64_t count = router.samples();
      if (interrupt_count > 0) {
        result.interrupted = true;
        break;
      }
      if (count != last_count) {
        last_count = count;
        last_arrival = now;
      } else if (now - last_arrival > timeout) {
        result.stalled = true;
        break;
      }
      if (now >= next_progress && !router.done()) {
        print_progress(seconds_between(started, now), count, router.achieved_rate());
        next_progress += progress_period;
      }
    }
  }
  result.seconds = seconds_between(started, steady::now());

  result.samples = router.samples();
  result.achieved_rate = router.achieved_rate();
  result.error = router.error();
  return result;
}

}  // namespace tavik_rx
