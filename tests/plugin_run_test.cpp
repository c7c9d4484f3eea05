// The plug-in as a host runs it: initialise, open, start, receive blocks,
// stop, close; the counter pattern through the whole stack; and the
// watchdog's answer to a device fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/plugin_fixture.h"
#include "support/tone.h"

namespace {

using test_support::counter_sink;

using test_support::captured_stdout;
using test_support::eventually;
using test_support::generous;
using test_support::payload_value;
using test_support::received_codes;
using test_support::received_packets;

class PluginRun : public test_support::plugin_fixture {};

TEST_F(PluginRun, TypicalRunFromInitToClose) {
  install_recorder();
  bool ok = false;
  std::string out = init_hw(&ok);
  EXPECT_TRUE(ok);
  const std::string head = "It is little endian arch\nlooking for mq4417...\nDriver version:";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(std::string(name_, 16), std::string("tavik_441_7") + std::string(5, '\0'));
  EXPECT_EQ(std::string(model_, 16), std::string("7a5e00c0ffee441") + '\0');  // 15 digits
  EXPECT_EQ(hw_type_, 3);

  EXPECT_TRUE(fn.OpenHW());
  EXPECT_EQ(recorder_.status_codes(),
            (std::vector<std::int32_t>{EXTIO_STATUS_ATT_CHANGED, EXTIO_STATUS_Q_FIRST}));

  EXPECT_EQ(fn.StartHW64(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(5, generous));
  fn.StopHW();
  // StopHW returns once its stop packet has reached the receiver, so the
  // goodbye that CloseHW writes straight to the pipe comes after it.
  EXPECT_EQ(received_codes().back(), test_support::cmd_stop);
  captured_stdout([&] { fn.CloseHW(); });

  auto calls = recorder_.block_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 4096);
  EXPECT_EQ(calls[0].status, 0);
  EXPECT_EQ(calls[0].value, 0.0f);
  EXPECT_NE(calls[0].data, nullptr);
  EXPECT_TRUE(recorder_.blocks_uniform()) << "every block: 4096, 0, 0.0, the same buffer";

  // What the receiver got: hello, serial, the defaults, tune, start, stop,
  // the second stop that CloseHW makes, goodbye.
  const auto packets = received_packets();
  const auto codes = received_codes();
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{9, 65, 5, 3, 8, 4, 2, 6, 7, 7, 10}));
  ASSERT_EQ(packets.size(), 11u);
  EXPECT_EQ(payload_value(packets[2], 4), 625'000u);
  EXPECT_EQ(payload_value(packets[3], 1), 20u);    // attenuation 20
  EXPECT_EQ(payload_value(packets[4], 1), 0x01u);  // gain stage 40
  EXPECT_EQ(payload_value(packets[5], 1), 20u);    // gain 20
  EXPECT_EQ(payload_value(packets[6], 8), 100'000'000u);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

// A tuning knob or a mouse wheel: hundreds of SetHWLO64 calls at once,
// before the start and while streaming. Blocks come without a fault, the
// receiver ends at the last frequency asked, and StopHW leaves it stopped.
TEST_F(PluginRun, BurstsOfRetunesBeforeTheStartAndWhileStreaming) {
  install_recorder();
  init_hw();
  ASSERT_TRUE(fn.OpenHW());
  for (std::int64_t i = 0; i < 500; ++i) fn.SetHWLO64(100'000'000 + i * 1000);
  EXPECT_EQ(fn.StartHW64(fn.GetHWLO64()), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(20, generous)) << "no blocks after the burst";
  for (std::int64_t i = 0; i < 500; ++i) fn.SetHWLO64(200'000'000 + i * 1000);
  fn.StopHW();
  sim_receiver_state rx{};
  sim_get_receiver_state(&rx);
  EXPECT_FALSE(rx.streaming) << "the receiver streams on after StopHW";
  EXPECT_EQ(rx.frequency_hz, 200'499'000u);
  EXPECT_EQ(fn.GetHWLO64(), 200'499'000);
  const std::vector<std::int32_t> codes = recorder_.status_codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), EXTIO_STATUS_STOP_REQUESTED), 0);
}

TEST_F(PluginRun, CounterPatternContinuesThroughEveryBlockAndAcrossARestart) {
  sim_set_content(SIM_CONTENT_COUNTER);
  // Shared with the streaming thread, which may outlive this body if an
  // assertion ends it early.
  auto sink = std::make_shared<counter_sink>();
  recorder_.set_sink(
      [sink](const std::uint8_t* data, std::int32_t count) { sink->take(data, count); });
  install_recorder();
  init_hw();
  ASSERT_EQ(fn.ExtIoSetSrate(3), 0);  // 2.5 MS/s
  ASSERT_EQ(fn.StartHW(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(60, generous));
  fn.StopHW();
  // What the ring still holds comes first after the restart.
  std::uint64_t before = recorder_.block_count();
  ASSERT_EQ(fn.StartHW(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(before + 60, generous));
  fn.StopHW();
  EXPECT_EQ(sink->breaks.load(), 0u);
  EXPECT_EQ(sink->samples.load(), recorder_.block_count() * 4096);
}

TEST_F(PluginRun, WatchdogClosesAFaultyDeviceAndStartReopensIt) {
  install_recorder();
  init_hw();
  ASSERT_TRUE(fn.OpenHW());
  ASSERT_EQ(fn.StartHW64(433'920'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(2, generous));
  const void* buffer = recorder_.block_calls(1)[0].data;

  std::string out = captured_stdout([&] {
    sim_fail_next_stream_read();
    EXPECT_TRUE(eventually([&] { return sim_get_call_counts().open_handles == 0; }, generous));
  });
  EXPECT_NE(out.find("error: can not read data from device!->4\r\n"), std::string::npos);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(fn.GetHWLO64(), 433'920'000);
  EXPECT_EQ(fn.GetStatus(), 0);
  auto codes = received_codes();
  EXPECT_EQ(codes.back(), 10u) << "the watchdog closed the device";

  // A new start opens the device again, tells it the rate, attenuator and
  // gain the plug-in reports (the receiver may have been reset), and streams
  // into the same buffer.
  sim_fail_stream_read(0, false);
  std::uint64_t before = recorder_.block_count();
  std::size_t packets_before = codes.size();
  captured_stdout([&] { EXPECT_EQ(fn.StartHW(433'920'000), 4096); });
  ASSERT_TRUE(recorder_.wait_blocks(before + 3, generous));
  EXPECT_TRUE(recorder_.blocks_uniform());
  EXPECT_EQ(recorder_.block_calls(1)[0].data, buffer);
  fn.StopHW();
  // The command thread sends one packet per 10 ms: wait for all of them, the stop last.
  const std::vector<std::uint32_t> reopened{9, 65, 5, 3, 8, 4, 2, 6, 7};
  ASSERT_TRUE(received(static_cast<std::uint32_t>(packets_before + reopened.size())));
  codes = received_codes();
  EXPECT_EQ(
      std::vector<std::uint32_t>(codes.begin() + static_cast<long>(packets_before), codes.end()),
      reopened);
}

TEST_F(PluginRun, CallbackMayTuneWhileTheHostStopsOrTheWatchdogCloses) {
  // A host that retunes from inside its callback must not deadlock against a
  // stop, nor against the watchdog's close after a fault.
  auto tunes = std::make_shared<std::atomic<std::int64_t>>(0);
  auto set_lo = fn.SetHWLO64;
  // Every other tuning is clamped, so its status call 101 comes back into
  // the host from inside the block callback.
  recorder_.set_sink([tunes, set_lo](const std::uint8_t*, std::int32_t) {
    std::int64_t n = tunes->fetch_add(1);
    set_lo(n % 2 == 0 ? 100'000'000 + n : 12'400'000'001 + n);
  });
  install_recorder();
  init_hw();
  ASSERT_EQ(fn.ExtIoSetSrate(3), 0);
  ASSERT_EQ(fn.StartHW64(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(20, generous));
  fn.StopHW();
  EXPECT_GE(tunes->load(), 20);
  auto statuses = recorder_.status_codes();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), EXTIO_STATUS_LO_CHANGED), 10);

  ASSERT_EQ(fn.StartHW64(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(recorder_.block_count() + 10, generous));
  captured_stdout([&] {
    sim_fail_next_stream_read();
    EXPECT_TRUE(eventually([&] { return sim_get_call_counts().open_handles == 0; }, generous));
  });
  EXPECT_FALSE(fn.OpenHW());
}

}  // namespace

// A receiver whose reference runs 2.5 ppm fast shows the 100.000 MHz carrier
// 250 Hz low at 100.05 MHz; the correction setting, restored while streaming,
// puts it back within 10 Hz of -50 kHz, and it stays where it belongs after a
// retune and a rate change. Measured from the blocks the host gets: what was
// on its way before a change may still come first (more of it on a slow
// machine), so each check takes windows until one shows the line where it
// belongs, or a generous deadline passes.
TEST_F(PluginRun, ACorrectedReceiverShowsTheCarrierWhereItBelongs) {
  constexpr std::size_t period = 65536;  // the scene's period: whole bins
  struct capture {
    std::mutex lock;
    std::vector<std::complex<double>> x;
  };
  auto samples = std::make_shared<capture>();
  recorder_.set_sink([samples](const std::uint8_t* data, std::int32_t count) {
    std::lock_guard<std::mutex> hold(samples->lock);
    for (std::int32_t k = 0; k < count && samples->x.size() < period; ++k) {
      std::int16_t q = 0, i = 0;  // Q first, then I
      std::memcpy(&q, data + 4 * k, 2);
      std::memcpy(&i, data + 4 * k + 2, 2);
      samples->x.emplace_back(i / 32768.0, q / 32768.0);
    }
  });
  // The line nearest near_hz in the next window, until it lies within 10 Hz
  // of want_hz; the last one found.
  const auto carrier_offset = [&](double want_hz, double near_hz, double rate) {
    double found = 0;
    eventually([&] {
      {
        std::lock_guard<std::mutex> hold(samples->lock);
        samples->x.clear();
      }
      if (!eventually([&] {
            std::lock_guard<std::mutex> hold(samples->lock);
            return samples->x.size() == period;
          }))
        return true;  // no blocks: the check below fails
      std::lock_guard<std::mutex> hold(samples->lock);
      found = test_support::strongest_offset(samples->x, near_hz, rate);
      return std::abs(found - want_hz) <= 10;
    });
    return found;
  };
  const auto sent_hz = [] {
    sim_receiver_state rx{};
    sim_get_receiver_state(&rx);
    return rx.frequency_hz;
  };
  sim_set_reference_ppm(2.5);
  install_recorder();
  init_hw();
  ASSERT_TRUE(fn.OpenHW());
  ASSERT_EQ(fn.StartHW64(100'050'000), 4096);
  ASSERT_TRUE(eventually([&] { return sent_hz() == 100'050'000u; }));
  EXPECT_NEAR(carrier_offset(-50'250, -50'000, 625'000), -50'250, 10) << "uncorrected";

  fn.ExtIoSetSetting(5, "2.5");
  ASSERT_TRUE(eventually([&] { return sent_hz() == 100'049'750u; }));
  EXPECT_NEAR(carrier_offset(-50'000, -50'000, 625'000), -50'000, 10);
  EXPECT_EQ(fn.GetHWLO64(), 100'050'000);

  fn.SetHWLO64(100'030'000);
  ASSERT_TRUE(eventually([&] { return sent_hz() == 100'029'750u; }));
  EXPECT_NEAR(carrier_offset(-30'000, -30'000, 625'000), -30'000, 10);

  ASSERT_EQ(fn.ExtIoSetSrate(6), 0);  // 312.5 kS/s
  ASSERT_TRUE(eventually([] {
    sim_receiver_state rx{};
    sim_get_receiver_state(&rx);
    return rx.sample_rate_hz == 312'500u;
  }));
  EXPECT_NEAR(carrier_offset(-30'000, -30'000, 312'500), -30'000, 10);
  EXPECT_EQ(sent_hz(), 100'029'750u);
  fn.StopHW();
}

// A host that drops every status call takes each sample as ExtIO's default
// has it, I then Q; a host that honours them swaps once told Q first (status
// 135). Tuned at 100.05 MHz, the 100.000 MHz carrier belongs at -50 kHz with
// nothing at +50 kHz. With "I first" both hosts see it there; with "Q first"
// the honouring host does. The dropping host also reads and selects one
// attenuator past the end of the list of 8: both refused, nothing sent.
TEST_F(PluginRun, EachSampleOrderShowsTheCarrierOnItsSideToTheHostsItIsMeantFor) {
  constexpr std::size_t period = 65536;  // the scene's period: whole bins
  constexpr double rate = 625'000;
  struct capture {
    std::mutex lock;
    std::vector<std::complex<double>> x;  // the first int16 as I, the second as Q
  };
  auto samples = std::make_shared<capture>();
  recorder_.set_sink([samples](const std::uint8_t* data, std::int32_t count) {
    std::lock_guard<std::mutex> hold(samples->lock);
    for (std::int32_t k = 0; k < count && samples->x.size() < period; ++k) {
      std::int16_t first = 0, second = 0;
      std::memcpy(&first, data + 4 * k, 2);
      std::memcpy(&second, data + 4 * k + 2, 2);
      samples->x.emplace_back(first / 32768.0, second / 32768.0);
    }
  });
  // The carrier's offset near -50 kHz, and how far its mirror lies below it.
  struct seen {
    double offset_hz;
    double mirror_below_db;
  };
  const auto look = [](const std::vector<std::complex<double>>& x) {
    const double at = test_support::strongest_offset(x, -50'000, rate);
    return seen{at, test_support::level_dbfs(x, at, rate) - test_support::level_dbfs(x, -at, rate)};
  };
  struct order_case {
    const char* setting;
    std::vector<std::int32_t> statuses;  // what OpenHW says
  };
  const order_case cases[] = {
      {"Q first", {EXTIO_STATUS_ATT_CHANGED, EXTIO_STATUS_Q_FIRST}},
      {"I first", {EXTIO_STATUS_ATT_CHANGED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    install_recorder();  // from i_first again
    recorder_.clear();
    {
      std::lock_guard<std::mutex> hold(samples->lock);
      samples->x.clear();
    }
    const auto attenuations = [] {
      const auto codes = received_codes();
      return std::count(codes.begin(), codes.end(), test_support::cmd_attenuation);
    };
    const auto attenuations_before = attenuations();
    init_hw();
    fn.ExtIoSetSetting(7, c.setting);
    ASSERT_TRUE(fn.OpenHW());
    EXPECT_EQ(recorder_.status_codes(), c.statuses);
    float db = -99.0f;
    EXPECT_EQ(fn.GetAttenuators(8, &db), 1);
    EXPECT_EQ(db, -99.0f);
    EXPECT_EQ(fn.SetAttenuator(8), 1);
    EXPECT_EQ(fn.GetActualAttIdx(), 5);
    ASSERT_EQ(fn.StartHW64(100'050'000), 4096);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> hold(samples->lock);
      return samples->x.size() == period;
    }));
    fn.StopHW();
    EXPECT_EQ(attenuations(), attenuations_before + 1) << "only InitHW's default";

    std::vector<std::complex<double>> dropping, honouring;
    {
      std::lock_guard<std::mutex> hold(samples->lock);
      dropping = samples->x;
    }
    for (const auto& s : dropping)
      honouring.push_back(recorder_.order() == host::sample_order::q_first
                              ? std::complex<double>(s.imag(), s.real())
                              : s);
    const seen by_honouring = look(honouring);
    EXPECT_NEAR(by_honouring.offset_hz, -50'000, 10) << "the host that honours status calls";
    EXPECT_GT(by_honouring.mirror_below_db, 30) << "the host that honours status calls";
    if (std::string_view(c.setting) == "I first") {
      const seen by_dropping = look(dropping);
      EXPECT_NEAR(by_dropping.offset_hz, -50'000, 10) << "the host that drops status calls";
      EXPECT_GT(by_dropping.mirror_below_db, 30) << "the host that drops status calls";
    }
    captured_stdout([&] { fn.CloseHW(); });
  }
}

// The counter pattern through the swap: every sample of every block comes
// I first, and a change of the order while streaming takes effect between
// two blocks, never inside one.
TEST_F(PluginRun, IFirstSwapsEverySampleAndAChangeComesBetweenBlocks) {
  using counter_pattern::halves;
  sim_set_content(SIM_CONTENT_COUNTER);
  struct blocks_seen {
    std::atomic<std::uint64_t> as_sent{0}, swapped{0}, neither{0};
  };
  auto seen = std::make_shared<blocks_seen>();
  recorder_.set_sink([seen](const std::uint8_t* data, std::int32_t count) {
    // Each order on its own: a block in one order steps by one throughout.
    const auto n = static_cast<std::size_t>(count);
    const bool as_sent = counter_pattern::tracker(halves::as_sent).walk(data, n).breaks == 0;
    const bool swapped = counter_pattern::tracker(halves::swapped).walk(data, n).breaks == 0;
    (as_sent ? seen->as_sent : swapped ? seen->swapped : seen->neither).fetch_add(1);
  });
  install_recorder();
  init_hw();
  fn.ExtIoSetSetting(7, "I first");
  ASSERT_TRUE(fn.OpenHW());
  ASSERT_EQ(fn.ExtIoSetSrate(3), 0);  // 2.5 MS/s
  ASSERT_EQ(fn.StartHW64(100'000'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(40, generous));
  EXPECT_EQ(seen->as_sent.load(), 0u);
  // Back and forth while blocks flow.
  for (const char* order : {"Q first", "I first", "Q first"}) {
    fn.ExtIoSetSetting(7, order);
    ASSERT_TRUE(recorder_.wait_blocks(recorder_.block_count() + 10, generous));
  }
  ASSERT_TRUE(eventually([&] { return seen->as_sent.load() >= 5; }));
  fn.StopHW();
  EXPECT_GE(seen->swapped.load(), 40u);
  EXPECT_EQ(seen->neither.load(), 0u) << "a block was half one order, half the other";
}
