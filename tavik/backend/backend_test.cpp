// The receiver backend end to end: through sdr_api, the transport and the
// emulated bridge, checking what the receiver saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pattern/counter_pattern.h"
#include "sim/sim_control.h"
#include "support/receiver_log.h"
#include "support/test_support.h"
#include "tavik/api/tavik.h"
#include "tavik/backend/dev_ctx.h"
#include "tavik/codec/codec.h"
#include "tavik/ring/ring.h"

namespace {

constexpr std::uint32_t status_ok = SDR_STATUS_OK;
constexpr std::uint32_t status_failed = SDR_STATUS_STREAM_FAILED;

using test_support::captured_stdout;
using test_support::eventually;
using test_support::received_codes;
using test_support::received_packets;
using test_support::receiver_state;

constexpr std::uint32_t block_bytes = 16384;

class Backend : public testing::Test {
protected:
  void SetUp() override {
    sim_reset();
    sim_set_pipe_timeout_ms(2000);
    captured_stdout([&] { api_ = tavik_init(); });
  }
  void TearDown() override {
    if (h_ != nullptr) close();
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u) << "a device was left open";
    sim_reset();
  }

  sdr_handle* open(std::string* printed = nullptr) {
    std::string out = captured_stdout([&] { h_ = api_->open(SDR_DEVICE_RECEIVER); });
    if (printed != nullptr) *printed = out;
    return h_;
  }
  void close() {
    captured_stdout([&] { api_->close(h_); });
    h_ = nullptr;
  }
  // Waits until the receiver has got n packets.
  static bool received(std::uint32_t n) { return sim_wait_packets(n, 30000); }

  const sdr_api* api_ = nullptr;
  sdr_handle* h_ = nullptr;
};

TEST_F(Backend, OpenConfiguresTheBridgeGreetsAndReadsTheSerial) {
  std::string out;
  ASSERT_NE(open(&out), nullptr);
  const std::string head =
      "looking for mq4417...\n"
      "Driver version:1.3.10\r\n"
      "Library version:1.3.8\r\n"
      "List of connected devices:\r\n"
      "Device[0]\r\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  const std::string policy =
      "Cancel session on underrun is not supported!\r\n"
      "Set 'disable underrun' to get better performance\r\n"
      "2CH FT600 @ 100MHz\r\n"
      "configuration changed\r\n"
      "List of connected devices:\r\n";
  EXPECT_NE(out.find(policy), std::string::npos) << out;

  EXPECT_STREQ(h_->name, "tavik_441_7");
  EXPECT_TRUE(std::all_of(h_->name + 11, h_->name + SDR_TEXT_LEN, [](char c) { return c == 0; }));
  EXPECT_STREQ(h_->serial, "7a5e00c0ffee4417");
  EXPECT_EQ(h_->format.format_code, 0u);
  EXPECT_EQ(h_->format.samples_per_block, 4096);
  EXPECT_EQ(h_->caps.frequency_range.max, 12'400'000'000LL);
  EXPECT_EQ(h_->caps.attenuator_range.step, 10);

  ASSERT_TRUE(received(2));
  auto seen = received_codes();
  EXPECT_EQ(seen[0], 9u);
  EXPECT_EQ(seen[1], 65u);
}

TEST_F(Backend, SecondOpenFindsTheChipInOrder) {
  ASSERT_NE(open(), nullptr);
  close();
  std::string out;
  ASSERT_NE(open(&out), nullptr);
  EXPECT_EQ(out.find("configuration changed"), std::string::npos);
  EXPECT_NE(out.find("2CH FT600 @ 100MHz\r\n"), std::string::npos);
  EXPECT_EQ(sim_chip_config_writes(0), 1u);
}

TEST_F(Backend, SerialIsWrittenInLowerCaseHexWithoutLeadingZeros) {
  struct serial_case {
    std::uint64_t number;
    const char* text;
  };
  const serial_case cases[] = {
      {0, "0"}, {255, "ff"}, {0xABCDEF, "abcdef"}, {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim_set_serial_number(c.number);
    ASSERT_NE(open(), nullptr);
    EXPECT_STREQ(h_->serial, c.text);
    close();
  }
}

TEST_F(Backend, FailingOpensReturnNullAndLeaveNothingBehind) {
  struct failure {
    const char* name;
    void (*inject)();
    const char* printed;  // a line the failure must print, or empty
  };
  const failure cases[] = {
      {"no device", [] { sim_set_device_count(0); }, "List of connected devices:\r\n"},
      {"configuration unreadable", [] { sim_fail_config_read(true); },
       "failed to get chip configuration\r\n"},
      {"FT_Create failing", [] { sim_fail_create(true); }, ""},
      {"device cannot be opened after its configuration", [] { sim_fail_create_from(2); },
       "create device failed!\n"},
      // A receiver that never answers the serial request: the next test.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_reset();
    c.inject();
    std::string out;
    EXPECT_EQ(open(&out), nullptr);
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    // The device is closed again, which the backend does only after its
    // command thread has ended.
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  }
}

TEST_F(Backend, ASilentReceiverFailsTheOpenWithinSecondsAtTheDriversTimeout) {
  sim_reset();  // every pipe at the default 5 s, as in FTDI's driver
  sim_set_reply_mode(SIM_REPLY_NONE, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open(), nullptr);
  // 101 reply reads at the driver's 5 s each would take 505 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(sim_get_call_counts().read_reply_pipe, 101u);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

struct control_case {
  const char* name;
  bool (*send)(const sdr_api*, sdr_handle*);
  std::vector<int> head;  // bytes 4.. of the packet; zeros follow
};

TEST_F(Backend, ControlCommandsLeaveByteForByte) {
  const std::vector<control_case> cases = {
      {"100 MHz",
       [](auto* a, auto* h) { return a->set_frequency(h, 100'000'000); },
       {0x14, 0, 0, 0x80, 0x02, 0, 0, 0, 0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}},
      {"100 MHz alternate",
       [](auto* a, auto* h) { return a->set_frequency_alt(h, 100'000'000); },
       {0x14, 0, 0, 0x80, 0x82, 0, 0, 0, 0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}},
      {"12.4 GHz",
       [](auto* a, auto* h) { return a->set_frequency(h, 12'400'000'000ULL); },
       {0x14, 0, 0, 0x80, 0x02, 0, 0, 0, 0x00, 0xFC, 0x18, 0xE3, 0x02, 0, 0, 0}},
      {"625 kHz",
       [](auto* a, auto* h) { return a->set_sample_rate(h, 625'000); },
       {0x10, 0, 0, 0x80, 0x05, 0, 0, 0, 0x68, 0x89, 0x09, 0x00}},
      {"625 kHz alternate",
       [](auto* a, auto* h) { return a->set_sample_rate_alt(h, 625'000); },
       {0x10, 0, 0, 0x80, 0x85, 0, 0, 0, 0x68, 0x89, 0x09, 0x00}},
      {"attenuation 20 alternate",
       [](auto* a, auto* h) { return a->set_attenuation_alt(h, 20); },
       {0x0D, 0, 0, 0x80, 0x83, 0, 0, 0, 0x14}},
      {"attenuation 30",
       [](auto* a, auto* h) { return a->set_attenuation(h, 30); },
       {0x0D, 0, 0, 0x80, 0x03, 0, 0, 0, 0x1E}},
      {"gain 10",
       [](auto* a, auto* h) { return a->set_gain(h, 10); },
       {0x0D, 0, 0, 0x80, 0x04, 0, 0, 0, 0x0A}},
      {"gain 30 alternate",
       [](auto* a, auto* h) { return a->set_gain_alt(h, 30); },
       {0x0D, 0, 0, 0x80, 0x84, 0, 0, 0, 0x1E}},
      {"option 7",
       [](auto* a, auto* h) { return a->set_option(h, 7); },
       {0x0D, 0, 0, 0x80, 0x01, 0, 0, 0, 0x07}},
      {"option 7 alternate",
       [](auto* a, auto* h) { return a->set_option_alt(h, 7); },
       {0x0D, 0, 0, 0x80, 0x81, 0, 0, 0, 0x07}},
      {"gain stage 0",
       [](auto* a, auto* h) { return a->set_gain_stage(h, 0); },
       {0x0D, 0, 0, 0x80, 0x08, 0, 0, 0, 0xFF}},
      {"gain stage 20",
       [](auto* a, auto* h) { return a->set_gain_stage(h, 20); },
       {0x0D, 0, 0, 0x80, 0x08, 0, 0, 0, 0x00}},
      {"gain stage 40",
       [](auto* a, auto* h) { return a->set_gain_stage(h, 40); },
       {0x0D, 0, 0, 0x80, 0x08, 0, 0, 0, 0x01}},
      {"gain stage 10",
       [](auto* a, auto* h) { return a->set_gain_stage(h, 10); },
       {0x0D, 0, 0, 0x80, 0x08, 0, 0, 0, 0x00}},
      {"gain stage ignores a zero selector",
       [](auto*, auto* h) { return h->ops.set_gain_stage(40, h->ctx, 0); },
       {0x0D, 0, 0, 0x80, 0x08, 0, 0, 0, 0x01}},
      {"selector 2 acts as 1",
       [](auto*, auto* h) { return h->ops.set_frequency(100'000'000, h->ctx, 2); },
       {0x14, 0, 0, 0x80, 0x02, 0, 0, 0, 0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}},
  };
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(received(2));
  std::uint32_t n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.send(api_, h_));
    ASSERT_TRUE(received(++n));
    sim_packet p{};
    ASSERT_TRUE(sim_packet_at(n - 1, &p));
    std::vector<std::uint8_t> expected(200, 0);
    for (std::size_t i = 0; i < c.head.size(); ++i)
      expected[4 + i] = static_cast<std::uint8_t>(c.head[i]);
    EXPECT_EQ(std::vector<std::uint8_t>(p.bytes, p.bytes + 200), expected);
  }
}

TEST_F(Backend, CommandsLeaveInCallOrderAtLeastTenMillisecondsApart) {
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(received(2));
  EXPECT_TRUE(api_->set_sample_rate(h_, 625'000));
  EXPECT_TRUE(api_->set_attenuation(h_, 20));
  EXPECT_TRUE(api_->set_gain(h_, 20));
  ASSERT_TRUE(received(5));
  auto seen = received_packets();
  EXPECT_EQ(seen[2].code, 5u);
  EXPECT_EQ(seen[3].code, 3u);
  EXPECT_EQ(seen[4].code, 4u);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_GE(seen[i].arrival_us - seen[i - 1].arrival_us, 9000u) << i;
}

// Two threads flood setters while nothing drains the ring: the command lock
// keeps the senders apart, so no room is used twice, the ring ends exactly
// full of whole packets, and it refuses the rest with both lines.
TEST_F(Backend, FullCommandRingRefusesWholePackets) {
  ASSERT_NE(open(), nullptr);
  // A running command thread takes superseded packets as fast as they come;
  // without it nothing drains the ring, and a flood of setters fills it.
  os::stop_worker(h_->ctx->cmd_worker, 10);
  constexpr std::uint32_t ring_packets = tavik::ring_capacity / 200;
  const std::uint32_t held = (tavik::ring_capacity - h_->ctx->cmd_ring->free_space.load()) / 200;
  std::atomic<std::uint32_t> accepted{0};
  std::string out = captured_stdout([&] {
    auto flood = [&](bool retune) {
      bool refused = false;
      for (std::uint32_t i = 0; i < ring_packets && !refused; ++i) {
        refused = retune ? !api_->set_frequency(h_, 100'000'000 + i) : !api_->set_gain(h_, 10);
        if (!refused) accepted.fetch_add(1);
      }
    };
    std::thread other(flood, true);
    flood(false);
    other.join();
  });
  // Each sender that met the full ring printed both lines (the two senders'
  // lines may interleave).
  EXPECT_NE(out.find("ring buffer is not enough!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ring buffer is full!\n"), std::string::npos) << out;
  // What it held before (the hello, unless already sent), then the packets
  // accepted, each whole.
  EXPECT_EQ(held + accepted.load(), ring_packets);
  // Whole: the packet its own code and payload make, byte for byte.
  std::uint32_t whole = 0;
  std::uint8_t packet[200], expected[200];
  while (tavik::ring_ops.rb_read(h_->ctx->cmd_ring, 200, packet)) {
    const std::uint8_t code = packet[tavik::packet_code_offset];
    const std::uint8_t length = code == tavik::cmd::frequency ? 8
                                : code == tavik::cmd::gain    ? 1
                                                              : 0;
    tavik::codec_ops.encode_command(code, packet + tavik::packet_payload_offset, length, expected,
                                    200);
    if (std::equal(packet, packet + 200, expected)) ++whole;
  }
  EXPECT_EQ(whole, ring_packets);
}

// A refused setter prints under the device's command lock. On the caller's
// own thread the line reaches the log function once the lock is released,
// so a function that calls the device's slots there (the setter too) does
// not wait for its own thread.
struct calling_back {
  const sdr_api* api;
  sdr_handle* h;
  std::atomic<bool> inside{false};
  std::atomic<int> calls_made{0};
};

void call_the_device(void* user, int level, const char* /*text*/) {
  auto* c = static_cast<calling_back*>(user);
  if (level != TAVIK_LOG_WARNING || c->inside.exchange(true)) return;
  c->api->get_status(c->h);
  c->api->set_gain(c->h, 20);  // refused as well, its lines nested in this call
  c->calls_made.fetch_add(1);
  c->inside.store(false);
}

TEST_F(Backend, ALogFunctionMayCallTheDeviceForALinePrintedUnderItsCommandLock) {
  ASSERT_NE(open(), nullptr);
  os::stop_worker(h_->ctx->cmd_worker, 10);  // nothing drains the ring
  calling_back c{api_, h_};
  tavik_set_log_fn(call_the_device, &c);
  test_support::returns_within_deadline("a setter on a full command ring", [&] {
    while (api_->set_gain(h_, 10)) {
    }
  });
  tavik_set_log_fn(nullptr, nullptr);
  EXPECT_GT(c.calls_made.load(), 0);
}

// One setter call, as the receiver logs it: the code (alternate forms with
// their 0x80 bit) and the value.
struct setter_call {
  std::uint32_t code;
  std::uint64_t value;
  bool operator==(const setter_call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const setter_call& c) {
  return out << "{code " << c.code << ", " << c.value << "}";
}

bool send(const sdr_api* api, sdr_handle* h, const setter_call& c) {
  const auto byte = static_cast<std::uint8_t>(c.value);
  switch (c.code) {
    case tavik::cmd::frequency: return api->set_frequency(h, c.value);
    case tavik::cmd::frequency | tavik::cmd::alternate_form:
      return api->set_frequency_alt(h, c.value);
    case tavik::cmd::sample_rate:
      return api->set_sample_rate(h, static_cast<std::uint32_t>(c.value));
    case tavik::cmd::attenuation: return api->set_attenuation(h, byte);
    case tavik::cmd::gain: return api->set_gain(h, byte);
    case tavik::cmd::option: return api->set_option(h, byte);
    default: ADD_FAILURE() << "no setter for code " << c.code; return false;
  }
}

setter_call logged_call(const sim_packet& p) {
  const int width = test_support::payload_width(p.code & ~tavik::cmd::alternate_form);
  return {p.code, test_support::payload_value(p, width == 0 ? 1 : width)};
}

// What the receiver holds for a setter's code, both forms alike.
std::uint64_t held_value(const sim_receiver_state& rx, std::uint32_t code) {
  switch (code & ~tavik::cmd::alternate_form) {
    case tavik::cmd::frequency: return rx.frequency_hz;
    case tavik::cmd::sample_rate: return rx.sample_rate_hz;
    case tavik::cmd::attenuation: return rx.attenuation;
    case tavik::cmd::gain: return rx.gain;
    default: return rx.option;
  }
}

std::vector<setter_call> retunes(int n, std::uint64_t from) {
  std::vector<setter_call> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back({tavik::cmd::frequency, from + i});
  return out;
}

// What a sequence of setters may come to: some packets are dropped, but
// those that leave keep the order of the calls, the last call of every kind
// always leaves, and the receiver ends at the values last set.
TEST_F(Backend, SettersOfOneKindSupersedeEachOtherAndKeepTheirOrderWithTheRest) {
  struct sequence {
    const char* name;
    std::vector<setter_call> calls;
    std::size_t most_packets;
  };
  constexpr std::uint32_t tune = tavik::cmd::frequency;
  constexpr std::uint32_t tune_alt = tune | tavik::cmd::alternate_form;
  std::vector<setter_call> burst_around_gain = retunes(200, 100'000'000);
  burst_around_gain.insert(burst_around_gain.begin() + 100, {tavik::cmd::gain, 30});
  std::vector<setter_call> burst_then_other_kinds = retunes(300, 200'000'000);
  for (const setter_call c : {setter_call{tavik::cmd::attenuation, 10},
                              {tavik::cmd::sample_rate, 1'250'000},
                              {tavik::cmd::option, 3},
                              {tavik::cmd::attenuation, 30},
                              {tune, 433'920'000}})
    burst_then_other_kinds.push_back(c);
  const sequence cases[] = {
      {"tune, gain, tune", {{tune, 100'000'000}, {tavik::cmd::gain, 7}, {tune, 105'000'000}}, 3},
      {"each alternate form is a kind of its own",
       {{tune, 100'000'000}, {tune_alt, 101'000'000}, {tune, 102'000'000}},
       3},
      {"a burst of retunes around one gain", burst_around_gain, 40},
      {"a burst, then other kinds interleaved", burst_then_other_kinds, 40},
  };
  ASSERT_NE(open(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t from = sim_packet_count();
    for (const auto& call : c.calls) EXPECT_TRUE(send(api_, h_, call));
    // Returns once every packet queued before its own has left.
    api_->stop_stream_alt(h_);
    std::vector<sim_packet> seen = received_packets();
    ASSERT_GT(seen.size(), from);
    EXPECT_EQ(seen.back().code, tavik::cmd::stop_stream | tavik::cmd::alternate_form);
    std::vector<setter_call> left;
    for (std::size_t i = from; i + 1 < seen.size(); ++i) left.push_back(logged_call(seen[i]));
    EXPECT_LE(left.size(), c.most_packets);
    // In call order: each packet that left is found after the one before.
    auto next = c.calls.begin();
    for (const auto& p : left) {
      next = std::find(next, c.calls.end(), p);
      ASSERT_NE(next, c.calls.end()) << p << " did not leave in call order";
      ++next;
    }
    const sim_receiver_state rx = receiver_state();
    for (auto last = c.calls.rbegin(); last != c.calls.rend(); ++last) {
      const bool latest_of_kind =
          std::find_if(c.calls.rbegin(), last,
                       [&](const setter_call& later) { return later.code == last->code; }) == last;
      if (!latest_of_kind) continue;
      EXPECT_NE(std::find(left.begin(), left.end(), *last), left.end()) << *last << " never left";
      const bool latest_for_the_receiver =
          std::find_if(c.calls.rbegin(), last, [&](const setter_call& later) {
            return (later.code & ~tavik::cmd::alternate_form) ==
                   (last->code & ~tavik::cmd::alternate_form);
          }) == last;
      if (latest_for_the_receiver) {
        EXPECT_EQ(held_value(rx, last->code), last->value) << *last;
      }
    }
  }
}

TEST_F(Backend, CloseSendsGoodbyeStraightAwayAndStopsTheCommandThread) {
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(received(2));
  for (int i = 0; i < 50; ++i) api_->set_gain(h_, 10);
  close();
  auto seen = received_codes();
  auto bye = std::find(seen.begin(), seen.end(), 10u);
  ASSERT_NE(bye, seen.end());
  // Queued packets are dropped with the ring: at most the one in hand follows.
  EXPECT_LE(seen.end() - bye - 1, 1);
  EXPECT_LT(std::count(seen.begin(), seen.end(), 4u), 50);
}

// Checks that each 4-byte sample is the one before plus one, across calls.
struct counter_check {
  counter_pattern::tracker pattern;
  std::string error;

  bool take(const std::vector<std::uint8_t>& block) {
    const auto f = pattern.walk(block.data(), block.size() / counter_pattern::bytes_per_sample);
    if (f.first_break == counter_pattern::no_break) return true;
    error =
        "sample " + std::to_string(f.found) + " where " + std::to_string(f.expected) + " was due";
    return false;
  }
};

// Counter pattern, paced in real time at 2.5 MS/s: the reader always keeps
// up, so the library's ring never overflows and nothing may be missing.
class Streaming : public Backend {
protected:
  void SetUp() override {
    Backend::SetUp();
    sim_set_content(SIM_CONTENT_COUNTER);
    ASSERT_NE(open(), nullptr);
    api_->set_sample_rate(h_, 2'500'000);
  }

  bool read_block(std::vector<std::uint8_t>& block) {
    block.resize(block_bytes);
    return eventually([&] { return api_->read_samples(h_, block.data(), block_bytes); });
  }

  // Starts the stream, waits until `reads` stream reads have begun, and
  // stops it: what was printed, and how long the stop took (the longest
  // duration when no read began).
  std::string start_then_stop(std::uint32_t reads, std::chrono::steady_clock::duration& took) {
    took = std::chrono::steady_clock::duration::max();
    return captured_stdout([&] {
      api_->start_stream(h_);
      if (!eventually([&] { return sim_get_call_counts().read_stream_pipe >= reads; })) return;
      const auto start = std::chrono::steady_clock::now();
      api_->stop_stream(h_);
      took = std::chrono::steady_clock::now() - start;
    });
  }

  // Reads n blocks through the check; no gtest macros, so threads may call it.
  bool read_blocks(int n, counter_check& check) {
    std::vector<std::uint8_t> block;
    for (int b = 0; b < n; ++b) {
      if (!read_block(block)) {
        check.error = "no block within the deadline";
        return false;
      }
      if (!check.take(block)) return false;
    }
    return true;
  }
};

TEST_F(Streaming, SamplesArriveInOrderWithoutGapOrRepeat) {
  api_->start_stream(h_);
  std::vector<std::uint8_t> small(16);
  EXPECT_FALSE(api_->read_samples(h_, small.data(), 0xFFFFFFFFu));  // more than stored
  counter_check check;
  EXPECT_TRUE(read_blocks(200, check)) << check.error;
  api_->stop_stream(h_);
}

TEST_F(Streaming, StartingTwiceKeepsOneStreamThreadAndOneStopEndsIt) {
  api_->start_stream(h_);
  api_->start_stream(h_);
  counter_check check;
  EXPECT_TRUE(read_blocks(100, check)) << check.error;  // two readers would tear the order
  api_->stop_stream(h_);
  EXPECT_FALSE(h_->ctx->stream_worker.running.load());
  ASSERT_TRUE(received(6));
  sim_receiver_state state = receiver_state();
  EXPECT_EQ(state.start_count, 2u);
  EXPECT_EQ(state.stop_count, 1u);
}

TEST_F(Streaming, StopWithoutStreamQueuesStopAndReturns) {
  api_->stop_stream_alt(h_);
  api_->start_stream_alt(h_);
  api_->stop_stream_alt(h_);
  ASSERT_TRUE(received(6));
  auto seen = received_codes();
  EXPECT_EQ(std::vector<std::uint32_t>(seen.begin() + 3, seen.begin() + 6),
            (std::vector<std::uint32_t>{135, 134, 135}));
}

TEST_F(Streaming, BytesLeftAfterStopComeBeforeTheNextStream) {
  api_->start_stream(h_);
  counter_check check;
  ASSERT_TRUE(read_blocks(10, check)) << check.error;
  api_->stop_stream(h_);
  api_->start_stream(h_);
  // What was left in the ring, then the new stream: still one rising run
  // (the emulator's counter runs on across a restart).
  EXPECT_TRUE(read_blocks(30, check)) << check.error;
  api_->stop_stream(h_);
}

// A stop that lands in the middle of a read: libftd3xx 1.0 ends the read at
// once, 1.1 lets it wait out its timeout and reports FT_TIMEOUT with the
// bytes it got. Either way the stream ends cleanly, within about a second.
TEST_F(Streaming, AStopInTheMiddleOfAReadEndsCleanly) {
  api_->set_sample_rate(h_, 39'062);  // a read of the stream takes about 100 ms
  // The stream thread's second read has begun: the stop comes in its middle.
  std::chrono::steady_clock::duration stopped_in{};
  const std::string out = start_then_stop(2, stopped_in);
  EXPECT_EQ(out, "");
  EXPECT_EQ(api_->get_status(h_), status_ok);
  EXPECT_FALSE(h_->ctx->stream_worker.running.load());
  // The pipes' 5 s would mean the last read had to time out unanswered.
  EXPECT_LT(stopped_in, std::chrono::seconds(4));
}

// Reads that no stream fills (the receiver paced at 100 S/s, so a request
// waits a minute) and a pipe timeout of a minute: a stop ends them once it
// has left instead of waiting them out, with reads one at a time and with
// queued requests, and the stream before it stays whole.
TEST_F(Streaming, AStopEndsTheReadsInFlightInsteadOfWaitingThemOut) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued requests" : "one read at a time");
    close();
    sim_reset();
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_pipe_timeout_ms(60'000);
    test_support::set_environment("TAVIK_QUEUED_READS", queued ? "1" : "0");
    ASSERT_NE(open(), nullptr);
    test_support::set_environment("TAVIK_QUEUED_READS", nullptr);
    api_->set_sample_rate(h_, 39'062);
    sim_set_pacing_rate(100);
    // A read is in flight when the stop comes.
    std::chrono::steady_clock::duration stopped_in{};
    const std::string out = start_then_stop(1, stopped_in);
    EXPECT_EQ(out, "");
    EXPECT_EQ(api_->get_status(h_), status_ok);
    EXPECT_FALSE(h_->ctx->stream_worker.running.load());
    EXPECT_LT(stopped_in, std::chrono::seconds(20));
    // Every byte the reads brought reached the ring, in order.
    counter_check check;
    std::vector<std::uint8_t> block(block_bytes);
    std::uint64_t in_ring = 0;
    while (api_->read_samples(h_, block.data(), block_bytes)) {
      ASSERT_TRUE(check.take(block)) << check.error;
      in_ring += block_bytes;
    }
    EXPECT_GE(in_ring + block_bytes, sim_stream_bytes_delivered());
  }
}

// A read ends on its own within milliseconds, long before a stop queued
// behind a backlog of commands leaves: stop_stream still returns only once
// the stop has been written, so the goodbye of a close right after comes last.
TEST_F(Streaming, StopReturnsOnceItsPacketHasLeftSoTheGoodbyeComesLast) {
  api_->start_stream(h_);
  counter_check check;
  ASSERT_TRUE(read_blocks(2, check)) << check.error;
  for (std::uint64_t i = 0; i < 30; ++i) api_->set_frequency(h_, 100'000'000 + i);
  api_->stop_stream(h_);
  EXPECT_EQ(received_codes().back(), test_support::cmd_stop);
  close();
  const std::vector<std::uint32_t> codes = received_codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], test_support::cmd_stop);
  EXPECT_EQ(codes.back(), test_support::cmd_goodbye);
}

// 500 packets in turn would take 5 s: superseded ones never go out, so the
// stop waits for a handful at most and the receiver ends at the last value.
TEST_F(Streaming, ABurstOfRetunesEndsAtTheLastOneAndDoesNotHoldUpTheStop) {
  api_->start_stream(h_);
  counter_check check;
  ASSERT_TRUE(read_blocks(2, check)) << check.error;
  const std::uint32_t from = sim_packet_count();
  for (const auto& call : retunes(500, 100'000'000)) EXPECT_TRUE(send(api_, h_, call));
  const auto start = std::chrono::steady_clock::now();
  api_->stop_stream(h_);
  const auto stopped_in = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(receiver_state().frequency_hz, 100'000'499u);
  const std::vector<std::uint32_t> codes = received_codes();
  EXPECT_EQ(codes.back(), test_support::cmd_stop);
  EXPECT_LE(std::count(codes.begin() + from, codes.end(), test_support::cmd_tune), 50);
  EXPECT_LT(stopped_in, std::chrono::seconds(3));
}

// Five seconds of retunes ahead of the start, with the stream pipe's 2 s
// timeout: the first read must still find the receiver streaming.
TEST_F(Streaming, ABurstBeforeTheStartLeavesTheFirstReadsWhole) {
  for (const auto& call : retunes(500, 100'000'000)) EXPECT_TRUE(send(api_, h_, call));
  EXPECT_TRUE(api_->set_gain(h_, 25));
  api_->start_stream(h_);
  // The start has left before the stream thread began to read.
  EXPECT_EQ(receiver_state().start_count, 1u);
  counter_check check;
  EXPECT_TRUE(read_blocks(20, check)) << check.error;
  EXPECT_EQ(api_->get_status(h_), status_ok);
  api_->stop_stream(h_);
  const sim_receiver_state rx = receiver_state();
  EXPECT_EQ(rx.frequency_hz, 100'000'499u);
  EXPECT_EQ(rx.gain, 25u);
}

// With the command pipe failing, the stop is dropped with the transport's
// line, and the stop returns all the same.
TEST_F(Streaming, AStopThatCannotBeWrittenIsDroppedWithAMessage) {
  api_->start_stream(h_);
  counter_check check;
  ASSERT_TRUE(read_blocks(2, check)) << check.error;
  sim_fail_pipe_write(true);
  const std::string out = captured_stdout([&] { api_->stop_stream(h_); });
  EXPECT_NE(out.find("error: can not send cmd to device!->"), std::string::npos) << out;
  EXPECT_FALSE(h_->ctx->stream_worker.running.load());
  sim_fail_pipe_write(false);
}

TEST_F(Streaming, AFailedStreamReadSetsStatusTwoForGood) {
  EXPECT_EQ(api_->get_status(h_), status_ok);
  sim_fail_stream_read(3, false);
  std::vector<std::uint8_t> block;
  std::string out = captured_stdout([&] {
    api_->start_stream(h_);
    EXPECT_TRUE(eventually([&] { return api_->get_status(h_) == status_failed; }));
    // Later reads succeed, and a new stream runs, but the status stays.
    EXPECT_TRUE(read_block(block));
    api_->stop_stream(h_);
    api_->start_stream(h_);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(read_block(block));
    api_->stop_stream(h_);
  });
  EXPECT_EQ(api_->get_status(h_), status_failed);
  EXPECT_NE(out.find("error: can not read data from device!->4\r\n"), std::string::npos);
}

TEST_F(Streaming, CloseEndsAStreamStillRunning) {
  api_->start_stream(h_);
  counter_check check;
  ASSERT_TRUE(read_blocks(2, check)) << check.error;
  close();  // TearDown checks the device was closed
}

TEST_F(Streaming, ControlsFromTwoThreadsWhileAThirdReadsSamples) {
  api_->start_stream(h_);
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  auto controller = [&](bool alternate) {
    for (int i = 0; i < 300; ++i) {
      bool ok = alternate ? api_->set_frequency_alt(h_, 100'000'000ULL + i)
                          : api_->set_gain(h_, static_cast<std::uint8_t>(i));
      if (ok) accepted.fetch_add(1);
    }
  };
  counter_check check;
  std::atomic<bool> reader_ok{true};
  std::thread reader([&] {
    while (!done.load() && reader_ok.load())
      if (!read_blocks(1, check)) reader_ok.store(false);
  });
  std::thread a(controller, false);
  std::thread b(controller, true);
  a.join();
  b.join();
  done.store(true);
  reader.join();
  EXPECT_TRUE(reader_ok.load()) << check.error;
  EXPECT_EQ(accepted.load(), 600);
  api_->stop_stream(h_);
  // Every queued packet is whole: the receiver found none malformed. Each
  // thread's last value is the one the receiver kept.
  const sim_receiver_state rx = receiver_state();
  EXPECT_EQ(rx.malformed_count, 0u);
  EXPECT_EQ(rx.gain, static_cast<std::uint8_t>(299));
  EXPECT_EQ(rx.frequency_hz, 100'000'299u);
}

}  // namespace
