// A long run of host cycles against the emulated receiver, with faults the
// emulator offers injected at points a seeded generator picks. Each cycle
// opens the device when it is closed, starts it at a chosen LO, lets a second
// host thread work the controls while blocks flow, stops it and sometimes
// closes it. After each step the plug-in must be in the state its exports
// report, no thread of it may outlive a stop or a close, and the counter
// pattern must arrive unbroken and in order.
//
//   TAVIK_SOAK_CYCLES=n   cycles to run (default below, sized for one ctest entry)
//   TAVIK_SOAK_SEED=s     the generator's seed; the same seed makes the same choices
//
// The seed fixes every cycle's choices, not the threads' timing: a rerun
// repeats the choices, not every interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3xx/d3xx.h"
#include "pattern/counter_pattern.h"
#include "support/plugin_fixture.h"
#include "tavik/api/receiver_profile.h"

namespace {

using test_support::eventually;
using test_support::generous;

// Two rounds of every fault kind: well under a minute for one ctest entry,
// even under ThreadSanitizer or wine on a loaded two-core machine.
constexpr std::uint64_t default_cycles = 32;
constexpr std::uint64_t default_seed = 0x7A5E441D;

constexpr std::int32_t block_samples = 4096;
constexpr std::uint32_t block_bytes = block_samples * tavik::bytes_per_sample;
// The library's sample ring holds exactly this many blocks.
constexpr std::uint64_t ring_blocks = tavik::sample_buffer_size / block_bytes;
static_assert(tavik::sample_buffer_size % block_bytes == 0 &&
              tavik::stream_read_size == block_bytes);

// Stream reads must fill within the pipe timeout at the lowest rate (a
// block of 4096 samples at 39 kHz takes 105 ms) behind the commands queued
// before the start. Opens that are to fail for want of a reply try the
// reply pipe 101 times, so they run with a short one.
constexpr std::uint32_t stream_timeout_ms = 1000;
constexpr std::uint32_t lost_reply_timeout_ms = 10;
constexpr std::uint32_t late_reply_timeout_ms = 100;

constexpr std::chrono::seconds stop_deadline{30};
constexpr std::chrono::seconds call_deadline{60};

constexpr const char* stream_failure_line = "error: can not read data from device!";
constexpr const char* expected_name = "tavik_441_7";
constexpr const char* expected_model = "7a5e00c0ffee441";  // the serial number's first 15 digits

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// splitmix64: small, and the same sequence on every platform and compiler.
class soak_random {
public:
  explicit soak_random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  std::int32_t between(std::int32_t low, std::int32_t high) {
    const auto span = static_cast<std::uint64_t>(std::int64_t{high} - low + 1);
    return static_cast<std::int32_t>(low + static_cast<std::int64_t>(next() % span));
  }
  bool one_in(std::uint32_t n) { return below(n) == 0; }

private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------------------
// Faults and where they strike.

enum class fault {
  none,
  create,       // every FT_Create fails
  create_from,  // FT_Create fails from the open's first or second call on
  device_list,
  device_count_slow,  // a few failed counts, which the open retries past
  device_count_fail,  // more failed counts than the open retries
  config_read,
  config_write,  // harmless once the chip holds the receiver's configuration
  reply_none,
  reply_late,
  reply_garbage,  // found only at a word boundary
  reply_failure,  // one failed read of the reply pipe, which the open retries past
  pipe_write,
  stream_once,
  stream_from,
  unplug,
};

constexpr fault all_faults[] = {
    fault::none,
    fault::create,
    fault::create_from,
    fault::device_list,
    fault::device_count_slow,
    fault::device_count_fail,
    fault::config_read,
    fault::config_write,
    fault::reply_none,
    fault::reply_late,
    fault::reply_garbage,
    fault::reply_failure,
    fault::pipe_write,
    fault::stream_once,
    fault::stream_from,
    fault::unplug,
};
constexpr std::size_t fault_kinds = std::size(all_faults);

const char* fault_name(fault f) {
  switch (f) {
    case fault::none: return "none";
    case fault::create: return "create";
    case fault::create_from: return "create_from";
    case fault::device_list: return "device_list";
    case fault::device_count_slow: return "device_count_slow";
    case fault::device_count_fail: return "device_count_fail";
    case fault::config_read: return "config_read";
    case fault::config_write: return "config_write";
    case fault::reply_none: return "reply_none";
    case fault::reply_late: return "reply_late";
    case fault::reply_garbage: return "reply_garbage";
    case fault::reply_failure: return "reply_failure";
    case fault::pipe_write: return "pipe_write";
    case fault::stream_once: return "stream_once";
    case fault::stream_from: return "stream_from";
    case fault::unplug: return "unplug";
  }
  return "?";
}

enum class strike { before_open, before_start, while_streaming, before_stop };

bool stream_side(fault f) {
  return f == fault::pipe_write || f == fault::stream_once || f == fault::stream_from ||
         f == fault::unplug;
}

// Every kind once per round, in an order the generator shuffles, so that a
// short run still meets each of them.
class fault_deck {
public:
  fault draw(soak_random& rng) {
    if (at_ == fault_kinds) {
      std::copy(std::begin(all_faults), std::end(all_faults), order_.begin());
      for (std::size_t i = fault_kinds - 1; i > 0; --i)
        std::swap(order_[i], order_[rng.below(static_cast<std::uint32_t>(i + 1))]);
      at_ = 0;
    }
    return order_[at_++];
  }

private:
  std::array<fault, fault_kinds> order_{};
  std::size_t at_ = fault_kinds;
};

// ---------------------------------------------------------------------------
// The counter pattern, checked on the plug-in's streaming thread.

// Within a block each sample is the one before plus one. Between blocks the
// counter only moves forward (modulo 2^32: it wraps in long runs), and a
// jump needs a reason: the device was opened anew, so what the old ring held
// is gone; or the ring was full, which takes a whole ring of blocks read out
// of it before the first block after the loss. A failed read takes nothing
// from the stream, and a stop and start keep the ring.
struct pattern_check {
  std::atomic<bool> new_ring{true};  // set by the host thread before a start that opens

  // The streaming thread's own.
  counter_pattern::tracker pattern;
  std::uint64_t blocks_from_ring = 0;

  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> broken_blocks{0};
  std::atomic<std::uint64_t> wrong_sizes{0};
  std::atomic<std::uint64_t> backward_steps{0};
  std::atomic<std::uint64_t> unexplained_jumps{0};
  std::atomic<std::uint64_t> reopen_jumps{0};
  std::atomic<std::uint64_t> full_ring_jumps{0};

  void take(const std::uint8_t* data, std::int32_t count) {
    blocks.fetch_add(1);
    if (count != block_samples) {
      wrong_sizes.fetch_add(1);
      return;
    }
    const auto f = pattern.walk(data, block_samples);
    if (f.breaks != 0) broken_blocks.fetch_add(1);

    const bool reopened = new_ring.exchange(false);
    if (reopened) blocks_from_ring = 0;
    if (counter_pattern::is_corruption(f.jump)) {
      backward_steps.fetch_add(1);
    } else if (counter_pattern::is_loss(f.jump)) {
      if (reopened)
        reopen_jumps.fetch_add(1);
      else if (blocks_from_ring >= ring_blocks)
        full_ring_jumps.fetch_add(1);
      else
        unexplained_jumps.fetch_add(1);
    }
    ++blocks_from_ring;
  }

  std::uint64_t failures() const {
    return broken_blocks.load() + wrong_sizes.load() + backward_steps.load() +
           unexplained_jumps.load();
  }
};

// ---------------------------------------------------------------------------
// A host call that does not come back is a deadlock: the stuck thread cannot
// be joined, so the program ends there with the cycle and the seed.

class hang_guard {
public:
  explicit hang_guard(std::string rerun) : rerun_(std::move(rerun)), thread_([this] { watch(); }) {}
  hang_guard(const hang_guard&) = delete;
  hang_guard& operator=(const hang_guard&) = delete;
  ~hang_guard() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  template <typename Fn>
  void call(const char* what, std::uint64_t cycle, std::chrono::seconds deadline, Fn&& fn) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      what_ = what;
      cycle_ = cycle;
      limit_ = deadline;
      until_ = std::chrono::steady_clock::now() + deadline;
      armed_ = true;
    }
    fn();
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = false;
  }

private:
  void watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!quit_) {
      if (armed_ && std::chrono::steady_clock::now() > until_) {
        std::fprintf(stderr, "soak: cycle %llu: %s did not return within %lld s: deadlock\n%s\n",
                     static_cast<unsigned long long>(cycle_), what_,
                     static_cast<long long>(limit_.count()), rerun_.c_str());
        std::fflush(stderr);
        std::abort();
      }
      changed_.wait_for(hold, std::chrono::milliseconds(100));
    }
  }

  std::string rerun_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool quit_ = false;
  const char* what_ = "";
  std::uint64_t cycle_ = 0;
  std::chrono::seconds limit_{0};
  std::chrono::steady_clock::time_point until_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The host's values as the exports must report them. Only one host thread at
// a time changes them: the controls thread while it runs, the main thread
// otherwise.

struct host_values {
  std::int64_t lo = 0;
  std::int32_t rate = 0;
  std::int32_t rate_index = 0;
  std::int32_t att_index = 0;
  std::int32_t mgc_index = 0;
  // Restored since the last InitHW, which keeps them.
  bool rate_restored = false;
  bool att_restored = false;
  bool mgc_restored = false;

  // What an InitHW leaves, whether it opens the device or not.
  void after_init(const std::vector<std::int32_t>& rates) {
    if (!rate_restored) {
      rate = rates[5];
      rate_index = 5;
    }
    if (!att_restored) att_index = 5;
    if (!mgc_restored) mgc_index = 2;
    rate_restored = att_restored = mgc_restored = false;
  }
};

// What the device offers, read once at the start.
struct device_lists {
  std::vector<std::int32_t> rates;
  std::int32_t attenuators = 0;
  std::int32_t gains = 0;
  std::int64_t lo_max = 0;
};

std::string mismatch(const char* what, long long got, long long want) {
  return std::string(what) + " gives " + std::to_string(got) + ", expected " + std::to_string(want);
}

// Every getter against the values; what disagrees, or nothing.
std::string compare_getters(const host::extio_exports& f, const host_values& v) {
  std::string out;
  auto expect = [&](const char* what, long long got, long long want) {
    if (got != want) out += (out.empty() ? "" : "; ") + mismatch(what, got, want);
  };
  expect("GetHWLO64", f.GetHWLO64(), v.lo);
  // A C long: all of the LO on Linux, its low 32 bits on Windows.
  expect(
      "GetHWLO", f.GetHWLO(),
      sizeof(extio_long) == 8 ? v.lo : static_cast<std::int32_t>(static_cast<std::uint64_t>(v.lo)));
  expect("GetHWSR", f.GetHWSR(), v.rate);
  expect("ExtIoGetActualSrateIdx", f.ExtIoGetActualSrateIdx(), v.rate_index);
  expect("GetActualAttIdx", f.GetActualAttIdx(), v.att_index);
  expect("ExtIoGetActualMgcIdx", f.ExtIoGetActualMgcIdx(), v.mgc_index);
  expect("GetStatus", f.GetStatus(), 0);
  const long long settings[] = {v.lo, v.rate, v.att_index, v.mgc_index, v.rate_index};
  for (std::int32_t k = 0; k < 5; ++k) {
    char description[1024];
    char value[1024];
    if (f.ExtIoGetSetting(k, description, value) != 0) {
      out +=
          (out.empty() ? "" : "; ") + std::string("ExtIoGetSetting refused ") + std::to_string(k);
      continue;
    }
    if (std::to_string(settings[k]) != value)
      out += (out.empty() ? "" : "; ") + std::string("setting ") + description + " is " + value +
             ", expected " + std::to_string(settings[k]);
  }
  return out;
}

// One host thread working the controls: each call's result must be one the
// export may give, and the getters must agree with what was set.
struct controls_run {
  const host::extio_exports* f;
  const device_lists* lists;
  host_values* values;
  soak_random rng;
  int calls;
  std::atomic<int> done{0};
  std::vector<std::string> errors;

  void fail(const std::string& what) {
    if (errors.size() < 8) errors.push_back(what);
  }

  void one_call() {
    host_values& v = *values;
    switch (rng.below(8)) {
      case 0: {
        // Now and then above the top of the range: clamped with a device,
        // kept as asked without one.
        std::int64_t lo =
            static_cast<std::int64_t>(rng.next() % static_cast<std::uint64_t>(lists->lo_max));
        if (rng.one_in(4))
          lo = lists->lo_max + 1 + static_cast<std::int64_t>(rng.below(1'000'000'000));
        std::int64_t r = f->SetHWLO64(lo);
        if (r != 0 && !(lo > lists->lo_max && r == lists->lo_max))
          fail(mismatch("SetHWLO64", r, 0));
        v.lo = r != 0 ? r : lo;
        break;
      }
      case 1: {
        std::int32_t lo = static_cast<std::int32_t>(rng.below(0x7FFFFFFF));
        if (std::int32_t r = f->SetHWLO(lo); r != 0) fail(mismatch("SetHWLO", r, 0));
        v.lo = lo;
        break;
      }
      case 2: {
        // Mostly the rates the stream can carry in real time everywhere.
        std::int32_t count = static_cast<std::int32_t>(lists->rates.size());
        std::int32_t i = rng.one_in(4) ? rng.between(-1, count) : rng.between(2, count - 1);
        std::int32_t r = f->ExtIoSetSrate(i);
        if (r != 0 && r != 1) fail(mismatch("ExtIoSetSrate", r, 0));
        if (r == 0 && (i < 0 || i >= count)) fail(mismatch("ExtIoSetSrate out of the list", r, 1));
        if (r == 0 && i >= 0 && i < count) {
          v.rate = lists->rates[static_cast<std::size_t>(i)];
          v.rate_index = i;
        }
        break;
      }
      case 3: {
        std::int32_t i = rng.between(-1, lists->attenuators);
        std::int32_t r = f->SetAttenuator(i);
        if (r != 0 && r != 1) fail(mismatch("SetAttenuator", r, 0));
        // -1 repeats "nothing applied yet", which a closed device has.
        if (r == 0 && (i < -1 || i >= lists->attenuators))
          fail(mismatch("SetAttenuator out of the list", r, 1));
        if (r == 0 && i >= 0) v.att_index = i;
        break;
      }
      case 4: {
        std::int32_t i = rng.between(-1, lists->gains);
        std::int32_t r = f->ExtIoSetMGC(i);
        if (r != 0 && r != 1) fail(mismatch("ExtIoSetMGC", r, 0));
        if (r == 0 && (i < -1 || i >= lists->gains))
          fail(mismatch("ExtIoSetMGC out of the list", r, 1));
        if (r == 0 && i >= 0) v.mgc_index = i;
        break;
      }
      case 5: {
        // What a host restores from its saved settings. The LO stays in the
        // tuning range: an open device would clamp it, a closed one not, and
        // a fault may close it at any time.
        std::int32_t k = rng.between(0, 4);
        long long value = 0;
        switch (k) {
          case 0:
            value = static_cast<long long>(rng.next() %
                                           (static_cast<std::uint64_t>(lists->lo_max) + 1));
            break;
          case 1:
            value = lists->rates[rng.below(static_cast<std::uint32_t>(lists->rates.size()))];
            break;
          case 2: value = rng.between(0, lists->attenuators - 1); break;
          case 3: value = rng.between(0, lists->gains - 1); break;
          default:
            value = rng.between(0, static_cast<std::int32_t>(lists->rates.size()) - 1);
            break;
        }
        f->ExtIoSetSetting(k, std::to_string(value).c_str());
        // The rate and its index are restored together.
        switch (k) {
          case 0: v.lo = value; break;
          case 1:
            v.rate = static_cast<std::int32_t>(value);
            v.rate_index = static_cast<std::int32_t>(
                std::find(lists->rates.begin(), lists->rates.end(), v.rate) - lists->rates.begin());
            v.rate_restored = true;
            break;
          case 2:
            v.att_index = static_cast<std::int32_t>(value);
            v.att_restored = true;
            break;
          case 3:
            v.mgc_index = static_cast<std::int32_t>(value);
            v.mgc_restored = true;
            break;
          default:
            v.rate_index = static_cast<std::int32_t>(value);
            v.rate = lists->rates[static_cast<std::size_t>(v.rate_index)];
            v.rate_restored = true;
            break;
        }
        break;
      }
      case 6: {
        if (std::string wrong = compare_getters(*f, v); !wrong.empty()) fail(wrong);
        break;
      }
      default: {
        // The lists answer from the device, or refuse without one.
        std::int32_t count = static_cast<std::int32_t>(lists->rates.size());
        std::int32_t i = rng.between(0, count - 1);
        double rate = 0;
        if (f->ExtIoGetSrates(i, &rate) == 0 && rate != lists->rates[static_cast<std::size_t>(i)])
          fail("ExtIoGetSrates(" + std::to_string(i) + ") gives " + std::to_string(rate));
        float db = 0;
        std::int32_t a = f->GetAttenuators(rng.between(0, lists->attenuators - 1), &db);
        if (a != 0 && a != 1) fail(mismatch("GetAttenuators", a, 0));
        std::int32_t g = f->ExtIoGetMGCs(rng.between(0, lists->gains - 1), &db);
        if (g != 0 && g != 1) fail(mismatch("ExtIoGetMGCs", g, 0));
        break;
      }
    }
  }

  void run() {
    for (int i = 0; i < calls; ++i) {
      one_call();
      done.fetch_add(1);
      // Paced so that the command queue, which the library drains one
      // packet every 10 ms, stays short.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng.below(3)));
    }
  }
};

// ---------------------------------------------------------------------------

struct soak_counts {
  std::array<std::uint64_t, fault_kinds> injected{};
  std::uint64_t cycles = 0;
  std::uint64_t stream_failures = 0;  // segments in which a stream read failed
  std::uint64_t watchdog_closes = 0;
  std::uint64_t host_closes = 0;
  std::uint64_t failed_opens = 0;
  std::uint64_t restarts = 0;
  std::uint64_t unthrottled_cycles = 0;
};

class Soak : public test_support::plugin_fixture {
protected:
  void SetUp() override {
    plugin_fixture::SetUp();
    if (HasFatalFailure()) return;
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_pipe_timeout_ms(stream_timeout_ms);
    recorder_.set_sink(
        [this](const std::uint8_t* data, std::int32_t count) { pattern_.take(data, count); });
    install_recorder();
  }

  // The test's own checks: gtest's messages go to standard output, which
  // the run captures, so each failure is also told on standard error.
  void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "soak: cycle %llu (%s): %s\n", static_cast<unsigned long long>(cycle_),
                 cycle_label_.c_str(), what.c_str());
    std::fflush(stderr);
    ADD_FAILURE() << "cycle " << cycle_ << " (" << cycle_label_ << "): " << what;
  }

  // What the library printed since the last call; capture goes on.
  std::string take_output() {
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  }

  static std::uint32_t open_handles() { return sim_get_call_counts().open_handles; }
  static std::uint32_t stream_reads() { return sim_get_call_counts().read_stream_pipe; }
  // The stream is read with queued requests (the emulator has the calls for them).
  static constexpr std::uint32_t reads_after_a_failure = tavik::stream_queue_depth;
  bool plugin_open() { return fn.OpenHW(); }

  // The device as the plug-in reports it and as the emulator sees it.
  void check_open_state(bool open, const char* when) {
    bool reported = plugin_open();
    std::uint32_t handles = open_handles();
    check(reported == open && handles == (open ? 1u : 0u),
          std::string(when) + ": OpenHW gives " + (reported ? "open" : "closed") + " with " +
              std::to_string(handles) + " handles open, expected " + (open ? "open" : "closed"));
  }

  // Nothing streams while the plug-in is stopped or closed: no block and no
  // stream read since the last stop or close. Checked just before the next
  // start, after whatever the cycle did in between (an open takes a while).
  void record_quiet_point() {
    quiet_blocks_ = pattern_.blocks.load();
    quiet_reads_ = stream_reads();
  }
  void check_still_quiet(const char* since) {
    std::uint64_t blocks = pattern_.blocks.load();
    std::uint32_t reads = stream_reads();
    check(blocks == quiet_blocks_,
          std::to_string(blocks - quiet_blocks_) + " blocks arrived after " + since);
    check(reads == quiet_reads_,
          std::to_string(reads - quiet_reads_) + " stream reads after " + since);
  }

  void read_device_lists() {
    bool ok = false;
    test_support::captured_stdout([&] {
      ok = fn.InitHW(name_, model_, &hw_type_);
      for (std::int32_t i = 0;; ++i) {
        double rate = 0;
        if (fn.ExtIoGetSrates(i, &rate) != 0) break;
        lists_.rates.push_back(static_cast<std::int32_t>(rate));
      }
      float db = 0;
      while (fn.GetAttenuators(lists_.attenuators, &db) == 0) ++lists_.attenuators;
      while (fn.ExtIoGetMGCs(lists_.gains, &db) == 0) ++lists_.gains;
      lists_.lo_max = fn.SetHWLO64(std::numeric_limits<std::int64_t>::max());
      fn.CloseHW();
    });
    ASSERT_TRUE(ok && !lists_.rates.empty() && lists_.attenuators > 0 && lists_.gains > 0 &&
                lists_.lo_max > 0);
    values_.lo = lists_.lo_max;
    values_.rate = lists_.rates[5];
    values_.rate_index = 5;
    values_.att_index = 5;
    values_.mgc_index = 2;
  }

  void run_cycle(soak_random& rng, hang_guard& guard);
  bool open_with_fault(fault f, strike s, soak_random& rng, hang_guard& guard);
  void inject_stream_fault(fault f, std::uint32_t reads_ahead);
  bool start(soak_random& rng, hang_guard& guard, bool first_of_cycle);
  void end_segment(bool opened);

  pattern_check pattern_;
  device_lists lists_;
  host_values values_;
  soak_counts counts_;
  std::uint64_t cycle_ = 0;
  std::uint64_t quiet_blocks_ = 0;
  std::uint32_t quiet_reads_ = 0;
  std::uint32_t creates_at_start_ = 0;
  std::uint32_t stream_fault_nth_ = 0;  // the stream read an injected fault fails, 0: none
  bool unplugged_ = false;
  // A stream-side fault was injected since the device was last seen opened
  // or closed: its stream may fail, and it may deliver nothing.
  bool device_faulted_ = false;
  fault_deck deck_;
  std::string cycle_label_;  // the cycle's fault and where it strikes
};

// Injects one of the faults that strike an open (and the stream-side ones
// whose strike is the open), calls InitHW and checks that it opened exactly
// when it should have. Clears the fault afterwards.
bool Soak::open_with_fault(fault f, strike s, soak_random& rng, hang_guard& guard) {
  bool expect_open = true;
  std::uint32_t timeout = stream_timeout_ms;
  const std::uint32_t creates = sim_get_call_counts().create;
  switch (f) {
    case fault::create:
      sim_fail_create(true);
      expect_open = false;
      break;
    case fault::create_from:
      sim_fail_create_from(creates + 1 + rng.below(2));
      expect_open = false;
      break;
    case fault::device_list:
      sim_fail_device_list(true);
      expect_open = false;
      break;
    case fault::device_count_slow: sim_fail_device_count(1 + rng.below(8)); break;
    case fault::device_count_fail:
      sim_fail_device_count(100);
      expect_open = false;
      break;
    case fault::config_read:
      sim_fail_config_read(true);
      expect_open = false;
      break;
    case fault::config_write:
      sim_fail_config_write(true);
      expect_open = sim_chip_config_writes(0) > 0;
      break;
    case fault::reply_none:
      sim_set_reply_mode(SIM_REPLY_NONE, 0);
      expect_open = false;
      timeout = lost_reply_timeout_ms;
      break;
    case fault::reply_late:
      sim_set_reply_mode(SIM_REPLY_LATE, 1 + rng.below(5));
      timeout = late_reply_timeout_ms;
      break;
    case fault::reply_garbage: {
      std::uint32_t garbage = rng.below(1200);
      sim_set_reply_mode(SIM_REPLY_GARBAGE, garbage);
      expect_open = garbage % 4 == 0;
      if (!expect_open) timeout = lost_reply_timeout_ms;
      break;
    }
    case fault::reply_failure: sim_queue_reply_failure(FT_IO_ERROR); break;
    case fault::pipe_write:
      if (s == strike::before_open) {
        sim_fail_pipe_write(true);
        expect_open = false;
        timeout = lost_reply_timeout_ms;
      }
      break;
    case fault::unplug:
      if (s == strike::before_open) {
        sim_unplug();
        expect_open = false;
      }
      break;
    default: break;
  }
  sim_set_pipe_timeout_ms(timeout);

  char name[16];
  char model[16];
  std::int32_t type = -1;
  bool result = false;
  guard.call("InitHW", cycle_, call_deadline, [&] { result = fn.InitHW(name, model, &type); });
  check(result, "InitHW gives false");
  values_.after_init(lists_.rates);
  check_open_state(expect_open, (std::string("InitHW with fault ") + fault_name(f)).c_str());

  sim_fail_create(false);
  sim_fail_create_from(0);
  sim_fail_device_list(false);
  sim_fail_device_count(0);
  sim_fail_config_read(false);
  sim_fail_config_write(false);
  sim_set_reply_mode(SIM_REPLY_NORMAL, 0);
  sim_fail_pipe_write(false);
  sim_set_device_count(1);
  sim_set_pipe_timeout_ms(stream_timeout_ms);

  bool opened = plugin_open();
  if (!opened) {
    ++counts_.failed_opens;
    return false;
  }
  // The serial number came from the receiver's reply, not from noise before it.
  check(std::string(name, strnlen(name, 16)) == expected_name &&
            std::string(model, strnlen(model, 16)) == expected_model && type == EXTIO_HW_INT16,
        "InitHW wrote name " + std::string(name, strnlen(name, 16)) + ", model " +
            std::string(model, strnlen(model, 16)) + ", type " + std::to_string(type));
  return true;
}

void Soak::inject_stream_fault(fault f, std::uint32_t reads_ahead) {
  device_faulted_ = true;
  switch (f) {
    case fault::stream_once:
    case fault::stream_from:
      stream_fault_nth_ = stream_reads() + 1 + reads_ahead;
      sim_fail_stream_read(stream_fault_nth_, f == fault::stream_from);
      break;
    case fault::pipe_write: sim_fail_pipe_write(true); break;
    case fault::unplug:
      sim_unplug();
      unplugged_ = true;
      break;
    default: break;
  }
}

// A start at a chosen LO, after checking that nothing streamed since the last
// stop or close. A start that opens, or one on a device opened anew since the
// last start, begins a new ring.
bool Soak::start(soak_random& rng, hang_guard& guard, bool first_of_cycle) {
  check_still_quiet(first_of_cycle ? "the last stop or close" : "the stop");
  if (!plugin_open() || sim_get_call_counts().create != creates_at_start_)
    pattern_.new_ring.store(true);
  const bool wide = rng.one_in(2);
  std::int64_t lo =
      wide ? static_cast<std::int64_t>(rng.next() %
                                       static_cast<std::uint64_t>(lists_.lo_max + 1'000'000'000))
           : rng.between(0, 0x7FFFFFFF);
  std::int64_t result = 0;
  guard.call("StartHW", cycle_, call_deadline,
             [&] { result = wide ? fn.StartHW64(lo) : fn.StartHW(static_cast<std::int32_t>(lo)); });
  check(result == block_samples, mismatch(wide ? "StartHW64" : "StartHW", result, block_samples));
  if (result == block_samples) values_.lo = std::min(lo, lists_.lo_max);
  creates_at_start_ = sim_get_call_counts().create;
  return result == block_samples;
}

// After a stop: the device is closed if and only if a stream read failed
// since the start, since then the watchdog must close it; otherwise it is
// still open. The library's stream thread has ended, so neither can change.
void Soak::end_segment(bool opened) {
  const std::string out = take_output();
  const bool read_failed = out.find(stream_failure_line) != std::string::npos;
  // A queued request fails once its turn comes, and a stop can abort it
  // before: it has had its turn for sure once a queue's depth of requests
  // was made after it.
  if (stream_fault_nth_ != 0 && stream_reads() >= stream_fault_nth_ + reads_after_a_failure)
    check(read_failed, "stream read " + std::to_string(stream_fault_nth_) +
                           " failed without a word from the library");
  if (!device_faulted_) check(!read_failed, "a stream read failed with no fault injected");
  if (read_failed) {
    ++counts_.stream_failures;
    bool closed = eventually([&] { return !plugin_open() && open_handles() == 0; }, generous);
    check(closed, "the watchdog did not close the device after a failed stream read");
    if (opened && closed) ++counts_.watchdog_closes;
    device_faulted_ = false;
  } else {
    check_open_state(opened, "after StopHW");
  }
  sim_fail_stream_read(0, false);
  stream_fault_nth_ = 0;
  sim_fail_pipe_write(false);
  if (unplugged_) {
    sim_set_device_count(1);
    unplugged_ = false;
  }
  record_quiet_point();
}

void Soak::run_cycle(soak_random& rng, hang_guard& guard) {
  const fault f = deck_.draw(rng);
  strike s = strike::before_open;
  if (stream_side(f)) {
    constexpr strike stream_strikes[] = {strike::before_start, strike::while_streaming,
                                         strike::before_stop};
    s = (f == fault::pipe_write || f == fault::unplug) && rng.one_in(4)
            ? strike::before_open
            : stream_strikes[rng.below(3)];
  }
  ++counts_.injected[static_cast<std::size_t>(f)];
  constexpr const char* strike_names[] = {"before the open", "before the start", "while streaming",
                                          "before the stop"};
  cycle_label_ = std::string(fault_name(f)) + " " + strike_names[static_cast<int>(s)];

  const bool unthrottled = rng.one_in(8);
  counts_.unthrottled_cycles += unthrottled ? 1 : 0;
  sim_set_pacing(unthrottled ? SIM_PACING_UNTHROTTLED : SIM_PACING_REALTIME);

  // Faults that strike an open need a closed device.
  if (s == strike::before_open && plugin_open()) {
    guard.call("CloseHW", cycle_, stop_deadline, [&] { fn.CloseHW(); });
    ++counts_.host_closes;
    check_open_state(false, "CloseHW before the open");
    device_faulted_ = false;
    record_quiet_point();
  }
  if (!plugin_open()) {
    device_faulted_ = false;
    open_with_fault(s == strike::before_open ? f : fault::none, s, rng, guard);
  }
  if (plugin_open() && rng.one_in(3)) {
    std::int32_t i = rng.between(2, static_cast<std::int32_t>(lists_.rates.size()) - 1);
    check(fn.ExtIoSetSrate(i) == 0, "ExtIoSetSrate refused with a device");
    values_.rate = lists_.rates[static_cast<std::size_t>(i)];
    values_.rate_index = i;
  }

  // One or two runs of start, controls and stop; an unthrottled cycle always
  // restarts and reads out more than a ring, so that a full ring is met.
  const int segments = unthrottled || rng.one_in(4) ? 2 : 1;
  for (int segment = 0; segment < segments; ++segment) {
    const bool first = segment == 0;
    const std::uint32_t reads_ahead = rng.below(6);
    if (!plugin_open()) device_faulted_ = false;  // the start opens a device of its own
    if (first && s == strike::before_start) inject_stream_fault(f, reads_ahead);
    if (!first) ++counts_.restarts;
    const bool opened = start(rng, guard, first);

    if (opened && !device_faulted_) {
      std::uint64_t want = unthrottled && !first ? ring_blocks + 100 : 2 + rng.below(8);
      std::uint64_t from = pattern_.blocks.load();
      check(eventually([&] { return pattern_.blocks.load() >= from + want; }, generous),
            "no " + std::to_string(want) + " blocks within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(generous).count()) +
                " s");
    }

    controls_run controls{
        &fn, &lists_, &values_, soak_random(rng.next()), 4 + static_cast<int>(rng.below(13)),
        {},  {}};
    const int strike_after =
        static_cast<int>(rng.below(static_cast<std::uint32_t>(controls.calls)));
    const bool overlap_stop = rng.one_in(2);
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      controls.run();
      finished.store(true);
    });
    if (first && s == strike::while_streaming) {
      eventually([&] { return controls.done.load() >= strike_after || finished.load(); }, generous);
      inject_stream_fault(f, reads_ahead);
    }
    auto join = [&] {
      guard.call("a control call", cycle_, call_deadline, [&] {
        while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      worker.join();
    };
    if (!overlap_stop) join();
    if (first && s == strike::before_stop) inject_stream_fault(f, reads_ahead);
    guard.call("StopHW", cycle_, stop_deadline, [&] { fn.StopHW(); });
    if (overlap_stop) join();
    for (const std::string& e : controls.errors) check(false, e);
    end_segment(opened);
  }

  const std::string wrong = compare_getters(fn, values_);
  check(wrong.empty(), "after the cycle: " + wrong);

  if (rng.one_in(2)) {
    guard.call("CloseHW", cycle_, stop_deadline, [&] { fn.CloseHW(); });
    ++counts_.host_closes;
    check_open_state(false, "after CloseHW");
    device_faulted_ = false;
    record_quiet_point();
  }
}

TEST_F(Soak, CyclesWithFaultsKeepThePluginConsistentAndTheStreamInOrder) {
  ASSERT_NO_FATAL_FAILURE(read_device_lists());
  const std::uint64_t cycles = env_number("TAVIK_SOAK_CYCLES", default_cycles);
  const std::uint64_t seed = env_number("TAVIK_SOAK_SEED", default_seed);
  const std::string rerun = "soak: rerun with TAVIK_SOAK_SEED=" + std::to_string(seed) +
                            " TAVIK_SOAK_CYCLES=" + std::to_string(cycles);
  std::printf("soak: seed %llu, %llu cycles\n%s\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cycles), rerun.c_str());
  std::fflush(stdout);

  soak_random rng(seed);
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t failed_cycle = 0;
  bool failed = false;
  {
    hang_guard guard(rerun);
    testing::internal::CaptureStdout();
    record_quiet_point();
    const std::uint64_t progress_every = std::max<std::uint64_t>(1, cycles / 10);
    for (cycle_ = 0; cycle_ < cycles && !failed; ++cycle_) {
      // A generator of its own per cycle: what one cycle draws depends on
      // how its faults played out, and must not shift the next cycle's.
      soak_random cycle_rng(rng.next());
      run_cycle(cycle_rng, guard);
      ++counts_.cycles;
      if (HasFailure() || pattern_.failures() != 0) {
        failed = true;
        failed_cycle = cycle_;
      }
      if ((cycle_ + 1) % progress_every == 0) {
        std::fprintf(stderr, "soak: %llu/%llu cycles\n",
                     static_cast<unsigned long long>(cycle_ + 1),
                     static_cast<unsigned long long>(cycles));
      }
    }
    // A thread that outlived the last close would stream during an open.
    guard.call("CloseHW", cycle_, stop_deadline, [&] { fn.CloseHW(); });
    record_quiet_point();
    guard.call("InitHW", cycle_, call_deadline, [&] { fn.InitHW(name_, model_, &hw_type_); });
    check_still_quiet("the last close");
    guard.call("CloseHW", cycle_, stop_deadline, [&] { fn.CloseHW(); });
    check_open_state(false, "at the end");
    testing::internal::GetCapturedStdout();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  EXPECT_EQ(pattern_.broken_blocks.load(), 0u) << "blocks whose samples do not run on by one";
  EXPECT_EQ(pattern_.wrong_sizes.load(), 0u) << "blocks of another size than " << block_samples;
  EXPECT_EQ(pattern_.backward_steps.load(), 0u) << "blocks repeated or out of order";
  EXPECT_EQ(pattern_.unexplained_jumps.load(), 0u)
      << "samples lost with no reopen and no full ring";

  std::string injected;
  for (std::size_t i = 0; i < fault_kinds; ++i)
    injected += std::string(i == 0 ? "" : ", ") + fault_name(all_faults[i]) + " " +
                std::to_string(counts_.injected[i]);
  std::printf("soak: %llu cycles in %.1f s, seed %llu\n",
              static_cast<unsigned long long>(counts_.cycles), seconds,
              static_cast<unsigned long long>(seed));
  std::printf("soak: faults injected: %s\n", injected.c_str());
  std::printf(
      "soak: opens failed as injected %llu, stream reads failed in %llu runs, watchdog closes "
      "%llu, "
      "host closes %llu, restarts %llu, unthrottled cycles %llu\n",
      static_cast<unsigned long long>(counts_.failed_opens),
      static_cast<unsigned long long>(counts_.stream_failures),
      static_cast<unsigned long long>(counts_.watchdog_closes),
      static_cast<unsigned long long>(counts_.host_closes),
      static_cast<unsigned long long>(counts_.restarts),
      static_cast<unsigned long long>(counts_.unthrottled_cycles));
  std::printf("soak: blocks %llu, jumps after a reopen %llu, after a full ring %llu\n",
              static_cast<unsigned long long>(pattern_.blocks.load()),
              static_cast<unsigned long long>(pattern_.reopen_jumps.load()),
              static_cast<unsigned long long>(pattern_.full_ring_jumps.load()));
  if (failed) {
    std::printf("soak: failures: 1 (cycle %llu)\n%s\n",
                static_cast<unsigned long long>(failed_cycle), rerun.c_str());
  } else {
    std::printf("soak: failures: 0\n");
  }
  std::fflush(stdout);
}

}  // namespace
