// A host whose callback stalls until the library's sample ring has filled:
// the library goes on reading the stream and drops what does not fit, and
// once the host returns, its blocks carry on from what the ring held, with
// the drop showing as a forward jump of the counter pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pattern/counter_pattern.h"
#include "support/plugin_fixture.h"
#include "tavik/api/receiver_profile.h"

namespace {

using test_support::captured_stdout;
using test_support::eventually;
using test_support::generous;

constexpr std::int32_t block_samples = 4096;
constexpr std::uint64_t block_bytes = block_samples * tavik::bytes_per_sample;
constexpr std::int32_t rate_5_mhz = 2;  // 20 MB/s: the ring is full within a second
constexpr std::uint64_t stalled_block = 8;
// How far the library must read past a full ring before the host returns.
constexpr std::uint64_t overrun_bytes = 100 * tavik::stream_read_size;

// The host's callback, on the plug-in's streaming thread: checks the counter
// pattern of every block and stalls in one of them until the test lets go.
struct slow_host {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<bool> stalled{false};
  std::atomic<std::uint64_t> breaks_in_block{0};  // a sample not one above the one before
  std::atomic<std::uint64_t> not_forward{0};      // a block that repeats or goes back
  std::atomic<std::uint64_t> skipped{0};          // samples jumped over between blocks
  std::atomic<std::uint64_t> skipped_after_stall{0};

  std::mutex lock;
  std::condition_variable changed;
  bool released = false;

  counter_pattern::tracker pattern;  // only the streaming thread's

  void take(const std::uint8_t* data, std::int32_t count) {
    const auto f = pattern.walk(data, static_cast<std::size_t>(count));
    if (counter_pattern::is_corruption(f.jump)) not_forward.fetch_add(1);
    if (counter_pattern::is_loss(f.jump)) {
      skipped.fetch_add(f.jump);
      if (stalled.load()) skipped_after_stall.fetch_add(f.jump);
    }
    if (f.breaks != 0) breaks_in_block.fetch_add(f.breaks);

    if (blocks.fetch_add(1) + 1 == stalled_block) {
      stalled.store(true);
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return released; });
    }
  }

  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    changed.notify_all();
  }
};

class SlowHost : public test_support::plugin_fixture {};

TEST_F(SlowHost, StreamingOutlastsAStalledCallbackAndResumesPastTheDrop) {
  sim_set_content(SIM_CONTENT_COUNTER);
  // Shared with the streaming thread, which may outlive this body.
  auto host = std::make_shared<slow_host>();
  recorder_.set_sink(
      [host](const std::uint8_t* data, std::int32_t count) { host->take(data, count); });
  install_recorder();
  // However this body ends, the callback is let go, or the fixture's CloseHW
  // would wait for the streaming thread for ever.
  struct release_on_exit {
    slow_host& h;
    ~release_on_exit() { h.release(); }
  } release_guard{*host};

  bool overran = false;
  bool dropped = false;
  bool resumed = false;
  std::uint64_t delivered = 0;
  std::uint32_t open_after_run = 0;
  std::string out = captured_stdout([&] {
    ASSERT_TRUE(fn.InitHW(name_, model_, &hw_type_));
    ASSERT_EQ(fn.ExtIoSetSrate(rate_5_mhz), 0);
    ASSERT_EQ(fn.StartHW64(100'000'000), block_samples);
    ASSERT_TRUE(eventually([&] { return host->stalled.load(); }, generous));

    // Nothing leaves the ring while the callback stalls, and the host has
    // taken no more than had been delivered: once a ring's worth more
    // arrives, the ring was full and the library kept on reading.
    const std::uint64_t at_stall = sim_stream_bytes_delivered();
    overran = eventually(
        [&] {
          return sim_stream_bytes_delivered() >=
                 at_stall + tavik::sample_buffer_size + overrun_bytes;
        },
        generous);
    host->release();

    // Only the one read in flight when the ring filled may still be stored,
    // so the rest of the overrun must show as a jump once the host has read
    // through the ring's backlog; after it, blocks keep coming.
    dropped = eventually(
        [&] {
          return host->skipped_after_stall.load() * tavik::bytes_per_sample >=
                 overrun_bytes - tavik::stream_read_size;
        },
        generous);
    resumed = recorder_.wait_blocks(host->blocks.load() + 50, generous);
    fn.StopHW();
    delivered = sim_stream_bytes_delivered();
    open_after_run = sim_get_call_counts().open_handles;
  });
  EXPECT_TRUE(overran) << "the library stopped reading while the host stalled";
  EXPECT_TRUE(dropped) << "skipped after the stall: " << host->skipped_after_stall.load()
                       << " samples";
  EXPECT_TRUE(resumed) << "no blocks after the drop";
  EXPECT_NE(out.find("ring buffer is not enough!\n"), std::string::npos);
  EXPECT_NE(out.find("ring buffer is full!\n"), std::string::npos);
  EXPECT_EQ(open_after_run, 1u) << "a full ring is no device fault";

  EXPECT_EQ(host->breaks_in_block.load(), 0u);
  EXPECT_EQ(host->not_forward.load(), 0u);
  // The ring invents nothing: the host cannot skip more than was delivered
  // and never handed to it.
  EXPECT_LE(host->skipped.load() * tavik::bytes_per_sample,
            delivered - host->blocks.load() * block_bytes);
}

}  // namespace
