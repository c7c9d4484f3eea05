// A host as rude as the real ones: it calls exports from inside every kind of
// callback (a status call on its own thread, a block on streaming_thread,
// the watchdog's stop request after a fault), stops, closes and starts from
// there, races CloseHW against StartHW64 from two threads, and unloads the
// plug-in the moment CloseHW returns. Every call runs under a deadline, so a
// deadlock ends the test program instead of stalling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using test_support::captured_stdout;
using test_support::eventually;
using test_support::generous;
using test_support::receiver_state;

using exports = host::extio_exports;

constexpr std::int64_t lo_hz = 100'000'000;
constexpr std::int64_t above_range_hz = 12'400'000'001;
constexpr std::chrono::milliseconds call_deadline = std::chrono::minutes(2);

// Runs fn on a thread of its own and waits for it. A call that does not come
// back within the deadline is stuck in the plug-in and cannot be joined: the
// program ends there, naming it.
void within_deadline(const std::string& what, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread caller([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  if (!eventually([&] { return done->load(); }, call_deadline)) {
    std::fprintf(stderr, "deadlock: %s did not return\n", what.c_str());
    std::fflush(stderr);
    std::abort();
  }
  caller.join();
}

// ---------------------------------------------------------------------------
// The rude host's callback. It has no context argument, so its state is at
// file scope. A reaction, armed for one kind of call, runs once, inside the
// callback, with no lock of the host's held.

constexpr std::int32_t on_block = 0;
constexpr std::int32_t disarmed = -1;

struct rude_host {
  std::atomic<std::int32_t> armed{disarmed};  // a status code, or on_block
  std::function<void()> reaction;             // set before arming
  std::atomic<bool> reacted{false};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> blocks_at_reaction{0};
  std::mutex lock;
  std::vector<std::int32_t> statuses;

  void reset() {
    armed.store(disarmed);
    reaction = nullptr;
    reacted.store(false);
    blocks.store(0);
    blocks_at_reaction.store(0);
    std::lock_guard<std::mutex> hold(lock);
    statuses.clear();
  }

  std::size_t count_of(std::int32_t code) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), code));
  }
};
rude_host rude;

void rude_callback(std::int32_t count, std::int32_t status, float, void* data) {
  const bool block = count >= 0 && data != nullptr;
  if (block) {
    rude.blocks.fetch_add(1);
  } else {
    std::lock_guard<std::mutex> hold(rude.lock);
    rude.statuses.push_back(status);
  }
  std::int32_t want = block ? on_block : status;
  if (rude.armed.compare_exchange_strong(want, disarmed)) {
    rude.blocks_at_reaction.store(rude.blocks.load());
    rude.reaction();
    rude.reacted.store(true);
  }
}

// ---------------------------------------------------------------------------
// What the host does from inside the callback, and where the plug-in stands
// afterwards.

enum class after { unchanged, open, closed, streaming };

struct reaction_case {
  const char* name;
  void (*run)(const exports&);
  after from_streaming;  // where a streaming plug-in stands afterwards
  after from_closed;     // and one whose device the watchdog has just closed
};

void PrintTo(const reaction_case& c, std::ostream* os) { *os << c.name; }

void read_everything(const exports& f) {
  char description[1024];
  char value[1024];
  double rate = 0;
  float db = 0;
  char agc[8];
  f.GetHWLO();
  f.GetHWLO64();
  f.GetHWSR();
  f.GetStatus();
  f.ExtIoGetSrates(2, &rate);
  f.ExtIoGetActualSrateIdx();
  f.ExtIoGetBandwidth(2);
  f.GetAttenuators(3, &db);
  f.GetActualAttIdx();
  f.ExtIoGetMGCs(1, &db);
  f.ExtIoGetActualMgcIdx();
  f.ExtIoGetAGCs(0, agc);
  f.ExtIoGetActualAGCidx();
  f.ExtIoShowMGC(0);
  for (std::int32_t i = 0; i < 5; ++i) f.ExtIoGetSetting(i, description, value);
}

const reaction_case reaction_cases[] = {
    // What a host does on 101: read the LO back and tune to it again.
    {"RetuneToTheLoReadBack", [](const exports& f) { f.SetHWLO64(f.GetHWLO64()); },
     after::unchanged, after::closed},
    {"RetuneThrough32Bits", [](const exports& f) { f.SetHWLO(f.GetHWLO()); }, after::unchanged,
     after::closed},
    {"TuneOutOfRange", [](const exports& f) { f.SetHWLO64(above_range_hz); }, after::unchanged,
     after::closed},
    {"SelectRateAttenuatorGain",
     [](const exports& f) {
       f.ExtIoSetSrate(3);
       f.SetAttenuator(6);
       f.ExtIoSetMGC(1);
       f.ExtIoSetAGC(0);
     },
     after::unchanged, after::closed},
    {"ReadEverything", read_everything, after::unchanged, after::closed},
    {"SaveAndRestoreSettings",
     [](const exports& f) {
       // Every setting, as a host saves them: until one is refused.
       char description[1024];
       char value[1024];
       for (std::int32_t i = 0; i < 64 && f.ExtIoGetSetting(i, description, value) == 0; ++i)
         f.ExtIoSetSetting(i, value);
     },
     after::unchanged, after::closed},
    {"OpenHW", [](const exports& f) { f.OpenHW(); }, after::unchanged, after::closed},
    {"InitHW",
     [](const exports& f) {
       char name[16];
       char model[16];
       std::int32_t type = 0;
       f.InitHW(name, model, &type);
     },
     after::unchanged, after::open},
    {"StopHW", [](const exports& f) { f.StopHW(); }, after::open, after::closed},
    {"CloseHW", [](const exports& f) { f.CloseHW(); }, after::closed, after::closed},
    {"StartHW64", [](const exports& f) { f.StartHW64(lo_hz + 1000); }, after::streaming,
     after::streaming},
    {"StartHW", [](const exports& f) { f.StartHW(static_cast<extio_long>(lo_hz + 2000)); },
     after::streaming, after::streaming},
    {"StopHWThenStartHW64",
     [](const exports& f) {
       f.StopHW();
       f.StartHW64(lo_hz + 3000);
     },
     after::streaming, after::streaming},
    {"CloseHWThenStartHW64",
     [](const exports& f) {
       f.CloseHW();
       f.StartHW64(lo_hz + 4000);
     },
     after::streaming, after::streaming},
};

// Where the reaction runs.
enum class trigger {
  lo_clamped_by_set,    // status 101 from SetHWLO64, on the host's thread
  lo_clamped_by_start,  // status 101 from StartHW64, on the host's thread
  open_status,          // status 125 from OpenHW, on the host's thread
  block,                // a block on streaming_thread
  fault_stop_request,   // status 108 on watchdog_thread, the device closed after a fault
};

const char* trigger_name(trigger t) {
  switch (t) {
    case trigger::lo_clamped_by_set: return "LoClampedBySet";
    case trigger::lo_clamped_by_start: return "LoClampedByStart";
    case trigger::open_status: return "OpenStatus";
    case trigger::block: return "Block";
    case trigger::fault_stop_request: return "FaultStopRequest";
  }
  return "?";
}

void PrintTo(trigger t, std::ostream* os) { *os << trigger_name(t); }

class rude_fixture : public test_support::plugin_fixture {
protected:
  void SetUp() override {
    plugin_fixture::SetUp();
    rude.reset();
    fn.SetCallback(rude_callback);
  }

  void TearDown() override {
    within_deadline("CloseHW at the end", [&] { captured_stdout([&] { fn.CloseHW(); }); });
    rude.reset();
    plugin_fixture::TearDown();
  }

  void start_streaming() {
    init_hw();
    ASSERT_EQ(fn.StartHW64(lo_hz), 4096);
    ASSERT_TRUE(eventually([] { return rude.blocks.load() >= 2; }, generous));
  }

  void arm(std::int32_t on, void (*run)(const exports&)) {
    exports f = fn;
    rude.reaction = [f, run] { run(f); };
    rude.armed.store(on);
  }

  // Blocks keep coming, and not only what the library's ring still held.
  bool streams_on() {
    if (!eventually([] { return receiver_state().streaming; }, generous)) return false;
    std::uint64_t now = rude.blocks.load();
    return eventually([&] { return rude.blocks.load() >= now + 3; }, generous);
  }
};

class ReentrantExports : public rude_fixture,
                         public testing::WithParamInterface<std::tuple<trigger, reaction_case>> {};

TEST_P(ReentrantExports, FromInsideTheCallbackNeverDeadlock) {
  const auto [where, reaction] = GetParam();
  start_streaming();
  const std::string what = std::string(reaction.name) + " from " + trigger_name(where);

  after expected = reaction.from_streaming;
  switch (where) {
    case trigger::lo_clamped_by_set:
      arm(EXTIO_STATUS_LO_CHANGED, reaction.run);
      within_deadline(what, [&] { fn.SetHWLO64(above_range_hz); });
      break;
    case trigger::lo_clamped_by_start:
      arm(EXTIO_STATUS_LO_CHANGED, reaction.run);
      within_deadline(what, [&] { fn.StartHW64(-5); });
      break;
    case trigger::open_status:
      arm(EXTIO_STATUS_ATT_CHANGED, reaction.run);
      within_deadline(what, [&] { fn.OpenHW(); });
      break;
    case trigger::block: arm(on_block, reaction.run); break;
    case trigger::fault_stop_request:
      arm(EXTIO_STATUS_STOP_REQUESTED, reaction.run);
      captured_stdout([&] {
        sim_fail_next_stream_read();
        ASSERT_TRUE(eventually([] { return rude.reacted.load(); }, call_deadline));
        sim_fail_stream_read(0, false);
      });
      // The watchdog has closed the device before it asks the host to stop.
      expected = reaction.from_closed;
      break;
  }
  if (!eventually([] { return rude.reacted.load(); }, call_deadline)) {
    std::fprintf(stderr, "deadlock: %s never came back from the callback\n", what.c_str());
    std::fflush(stderr);
    std::abort();
  }
  if (expected == after::unchanged) expected = after::streaming;

  switch (expected) {
    case after::streaming: EXPECT_TRUE(streams_on()); break;
    case after::open:
      EXPECT_TRUE(eventually([] { return !receiver_state().streaming; }, generous));
      EXPECT_TRUE(fn.OpenHW());
      break;
    case after::closed:
      EXPECT_TRUE(eventually([] { return sim_get_call_counts().open_handles == 0; }, generous));
      EXPECT_FALSE(fn.OpenHW());
      break;
    case after::unchanged: break;
  }
  // A stop or close from a block callback ends the thread as soon as the
  // callback returns: no block follows (StopHW here waits for any thread).
  if (where == trigger::block && (expected == after::open || expected == after::closed)) {
    within_deadline("StopHW after " + what, [&] { fn.StopHW(); });
    EXPECT_EQ(rude.blocks.load(), rude.blocks_at_reaction.load());
  }
  EXPECT_LE(sim_get_call_counts().open_handles, 1u);
}

std::string case_name(const testing::TestParamInfo<std::tuple<trigger, reaction_case>>& info) {
  return std::string(trigger_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryCallbackAndReaction, ReentrantExports,
                         testing::Combine(testing::Values(trigger::lo_clamped_by_set,
                                                          trigger::lo_clamped_by_start,
                                                          trigger::open_status, trigger::block,
                                                          trigger::fault_stop_request),
                                          testing::ValuesIn(reaction_cases)),
                         case_name);

// ---------------------------------------------------------------------------

class RudeHost : public rude_fixture {
protected:
  // Loads the plug-in again after a round unloaded it, the callback set.
  void load_again() {
    std::string error;
    ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
    fn = plugin_.fn;
    rude.reset();
    fn.SetCallback(rude_callback);
  }
};

TEST_F(RudeHost, TheStopRequestAfterAFaultLetsTheHostStartAgainWithAWatchdog) {
  start_streaming();
  // As a host does on 108: stop, then start again, from inside the call.
  arm(EXTIO_STATUS_STOP_REQUESTED, [](const exports& f) {
    f.StopHW();
    f.StartHW64(lo_hz);
  });
  captured_stdout([&] {
    sim_fail_next_stream_read();
    ASSERT_TRUE(eventually([] { return rude.reacted.load(); }, call_deadline));
    sim_fail_stream_read(0, false);
  });
  EXPECT_EQ(rude.count_of(EXTIO_STATUS_STOP_REQUESTED), 1u);
  EXPECT_TRUE(streams_on());
  EXPECT_TRUE(fn.OpenHW());

  // The restarted stream has a watchdog of its own: a second fault closes
  // the device again and asks the host to stop again.
  captured_stdout([&] {
    sim_fail_next_stream_read();
    EXPECT_TRUE(
        eventually([] { return rude.count_of(EXTIO_STATUS_STOP_REQUESTED) == 2; }, call_deadline));
    EXPECT_TRUE(eventually([] { return sim_get_call_counts().open_handles == 0; }, generous));
    sim_fail_stream_read(0, false);
  });
  EXPECT_FALSE(fn.OpenHW());
}

TEST_F(RudeHost, CloseHWAgainstStartHW64FromTwoThreadsNeverHangs) {
  init_hw();
  std::atomic<bool> stop{false};
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  captured_stdout([&] {
    within_deadline("StartHW64 against CloseHW", [&] {
      std::thread starter([&] {
        while (!stop.load()) {
          fn.StartHW64(lo_hz + starts.fetch_add(1));
        }
      });
      std::thread closer([&] {
        while (std::chrono::steady_clock::now() < until || closes.load() < 20) {
          fn.CloseHW();
          closes.fetch_add(1);
        }
        stop.store(true);
      });
      closer.join();
      starter.join();
    });
    within_deadline("the last CloseHW", [&] { fn.CloseHW(); });
  });
  EXPECT_GE(closes.load(), 20);
  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  EXPECT_FALSE(fn.OpenHW());
}

// The host's habit: CloseHW, then unload at once. Any plug-in or library code
// still running then would crash the program.
TEST_F(RudeHost, UnloadRightAfterCloseHW) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(load_again());
    }
    init_hw();
    ASSERT_EQ(fn.StartHW64(lo_hz), 4096);
    ASSERT_TRUE(eventually([] { return rude.blocks.load() >= 1; }, generous));
    if (round % 3 == 1) {
      // A fault: the watchdog closes the device and asks the host to stop.
      captured_stdout([&] {
        sim_fail_next_stream_read();
        ASSERT_TRUE(eventually([] { return rude.count_of(EXTIO_STATUS_STOP_REQUESTED) == 1; },
                               call_deadline));
        sim_fail_stream_read(0, false);
      });
    } else if (round % 3 == 2) {
      // A block callback that tunes while the host closes.
      arm(on_block, [](const exports& f) { f.SetHWLO64(lo_hz + 5); });
    }
    within_deadline("CloseHW and unload", [&] {
      captured_stdout([&] { fn.CloseHW(); });
      host::unload(plugin_);
    });
    ASSERT_EQ(sim_get_call_counts().open_handles, 0u);
  }
  // TearDown closes and unloads the plug-in it loads; leave it one.
  std::string error;
  ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
  fn = plugin_.fn;
}

// What a thread that ended unjoined leaves behind on Linux: its stack stays
// mapped, though the thread is gone from the task list. Not counted under a
// sanitizer, whose own allocator maps more as the rounds go on (the thread
// sanitizer reports a thread never joined by itself).
std::optional<std::size_t> mapped_regions() {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
#else
  return std::nullopt;
#endif
}

std::optional<std::size_t> live_threads() {
#if defined(__linux__)
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
#else
  return std::nullopt;
#endif
}

// The host's habit: CloseHW from inside a block callback or the status call
// 108, then more of its own work there while another thread unloads the
// plug-in the moment CloseHW has returned. The thread the call came on still
// returns through the plug-in (the streaming thread also ends the watchdog):
// the unload must not pull the code away from under it, and nothing may be
// left behind, round after round (a sanitizer build also reports any thread
// never joined or let go).
TEST_F(RudeHost, CloseHWFromInsideACallbackThenUnloadAtOnceLeavesNoThreadBehind) {
  constexpr int warm_up_rounds = 3;
  constexpr int rounds = 12;
  static std::atomic<bool> closed{false};
  const std::optional<std::size_t> threads_before = live_threads();
  host::unload(plugin_);  // every round loads its own
  for (const std::int32_t where : {on_block, std::int32_t{EXTIO_STATUS_STOP_REQUESTED}}) {
    const bool on_fault = where == EXTIO_STATUS_STOP_REQUESTED;
    SCOPED_TRACE(on_fault ? "from 108" : "from a block");
    std::optional<std::size_t> regions_after_warm_up;
    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_NO_FATAL_FAILURE(load_again());
      closed.store(false);
      ASSERT_EQ(fn.StartHW64(lo_hz), 4096);
      ASSERT_TRUE(eventually([] { return rude.blocks.load() >= 1; }, generous));
      arm(where, [](const exports& f) {
        f.CloseHW();
        closed.store(true);
        // The host's own work after the call, on the plug-in's thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
      captured_stdout([&] {
        if (on_fault) sim_fail_next_stream_read();
        ASSERT_TRUE(eventually([] { return closed.load(); }, call_deadline));
        within_deadline("unload", [&] { host::unload(plugin_); });
        sim_fail_stream_read(0, false);
      });
      // The host's work may still go on after the unload, and a close from
      // a block is made once the callback has returned.
      ASSERT_TRUE(eventually([] { return rude.reacted.load(); }, call_deadline));
      ASSERT_TRUE(
          eventually([] { return sim_get_call_counts().open_handles == 0; }, call_deadline));
      // Counted where the unload itself joins the last thread (Linux).
      if (threads_before) {
        EXPECT_LE(live_threads(), threads_before) << "a thread outlived the unload";
      }
      if (round + 1 == warm_up_rounds) regions_after_warm_up = mapped_regions();
    }
    if (const std::optional<std::size_t> regions = mapped_regions();
        regions && regions_after_warm_up) {
      EXPECT_LT(*regions, *regions_after_warm_up + rounds / 2)
          << "a stack is left mapped for every round: " << *regions_after_warm_up
          << " regions, then " << *regions;
    }
  }
  // TearDown closes and unloads the plug-in it loads; leave it one.
  ASSERT_NO_FATAL_FAILURE(load_again());
}

// What four host threads and every callback do at once, for a while: each
// host thread makes the reactions above (starts, stops, closes, InitHW,
// retunes, settings) in a random order, and now and then a stream fault;
// blocks and status calls make them too, from inside the callback. Nothing
// may hang (every call is under the deadline), and the last CloseHW leaves
// no device open and no thread behind. TAVIK_STORM_SECONDS runs it longer.
std::atomic<const exports*> storm_exports{nullptr};
std::atomic<std::uint32_t> storm_calls{0};

void storm_callback(std::int32_t count, std::int32_t status, float, void* data) {
  const exports* f = storm_exports.load();
  if (f == nullptr) return;
  const bool block = count >= 0 && data != nullptr;
  // Every 7th block and every status call reacts.
  const std::uint32_t n = storm_calls.fetch_add(1);
  if (block && n % 7 != 0) return;
  if (!block && status == EXTIO_STATUS_LO_CHANGED && n % 2 != 0) return;  // no endless 101s
  reaction_cases[n % std::size(reaction_cases)].run(*f);
}

TEST_F(RudeHost, FourHostThreadsAndEveryCallbackStormTheLifecycle) {
  const char* seconds_text = std::getenv("TAVIK_STORM_SECONDS");
  const auto run_for = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 3);
  // A sanitizer starts a thread of its own with the program's first one.
  std::thread([] {}).join();
  const std::optional<std::size_t> threads_before = live_threads();
  const exports table = fn;
  storm_exports.store(&table);
  fn.SetCallback(storm_callback);
  std::atomic<std::uint32_t> calls{0};
  captured_stdout([&] {
    within_deadline("the storm", [&] {
      const auto until = std::chrono::steady_clock::now() + run_for;
      std::vector<std::thread> hosts;
      for (unsigned seed = 1; seed <= 4; ++seed) {
        hosts.emplace_back([&, seed] {
          std::minstd_rand pick(seed);
          // However slow the machine, enough calls of each side.
          while (std::chrono::steady_clock::now() < until || calls.load() < 100 ||
                 storm_calls.load() < 100) {
            const auto k = pick() % (std::size(reaction_cases) + 1);
            if (k == std::size(reaction_cases))
              sim_fail_next_stream_read();
            else
              reaction_cases[k].run(table);
            calls.fetch_add(1);
          }
        });
      }
      for (std::thread& t : hosts) t.join();
      sim_fail_stream_read(0, false);
    });
    // No reaction starts any more; one still running in a callback may
    // start again while the first CloseHW waits for its thread, which the
    // second closes.
    storm_exports.store(nullptr);
    within_deadline("the last CloseHW", [&] {
      fn.CloseHW();
      fn.CloseHW();
    });
  });
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  if (threads_before) {
    EXPECT_TRUE(eventually([&] { return live_threads() <= threads_before; }, generous));
  }
  std::printf("storm: %u host calls, %u callbacks\n", calls.load(), storm_calls.load());
}

// Every value a host reads while other threads set, restore, initialise and
// start: the sanitizer build sees any unguarded access, and no getter ever
// reports an index outside its list.
TEST_F(RudeHost, GettersAndSettingsRaceSettersInitAndStart) {
  init_hw();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  captured_stdout([&] {
    within_deadline("the racing host threads", [&] {
      std::vector<std::thread> threads;
      threads.emplace_back([&] {
        char description[1024];
        char value[1024];
        while (!stop.load()) {
          fn.GetHWLO();
          fn.GetHWLO64();
          fn.GetHWSR();
          std::int32_t att = fn.GetActualAttIdx();
          std::int32_t mgc = fn.ExtIoGetActualMgcIdx();
          std::int32_t rate = fn.ExtIoGetActualSrateIdx();
          if (att < 0 || att > 7 || mgc < 0 || mgc > 3 || rate < 0 || rate > 9) bad.fetch_add(1);
          for (std::int32_t i = 0; i < 64; ++i)
            if (fn.ExtIoGetSetting(i, description, value) != 0) break;
        }
      });
      threads.emplace_back([&] {
        // The settings up to the correction, which retunes an open receiver;
        // the receiver serial would keep InitHW from opening one.
        const char* texts[] = {"3",           "7",   "-5",      "2147483647", "625000", "40000000",
                               "12400000000", "2.5", "-199.99", "0.01",       "200"};
        for (std::uint32_t n = 0; !stop.load(); ++n)
          fn.ExtIoSetSetting(static_cast<std::int32_t>(n % 6), texts[n % std::size(texts)]);
      });
      threads.emplace_back([&] {
        for (std::int32_t n = 0; !stop.load(); ++n) {
          fn.SetHWLO64(lo_hz + n);
          fn.ExtIoSetSrate(2 + n % 8);
          fn.SetAttenuator(n % 8);
          fn.ExtIoSetMGC(n % 4);
        }
      });
      threads.emplace_back([&] {
        char name[16];
        char model[16];
        std::int32_t type = 0;
        for (int n = 0; n < 15; ++n) {
          fn.InitHW(name, model, &type);
          fn.StartHW64(lo_hz);
          if (n % 5 == 4) fn.StopHW();
        }
        stop.store(true);
      });
      for (auto& t : threads) t.join();
    });
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(fn.OpenHW());
}

}  // namespace
