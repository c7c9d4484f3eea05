// The transport against the emulated bridge: what it asks of D3XX, what it
// prints, and what it hands back.
#include "tavik/transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_control.h"
#include "support/receiver_log.h"
#include "support/test_support.h"
#include "tavik/codec/codec.h"

namespace tavik {
namespace {

using test_support::captured_stdout;

constexpr std::uint8_t sync_pair[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x10};

class Transport : public testing::Test {
protected:
  void SetUp() override {
    sim_reset();
    sim_set_pipe_timeout_ms(200);
    captured_stdout([] { codec_register(); });
    transport_register();
    link_ = std::make_unique<transport_link>();
  }
  void TearDown() override {
    transport_ops.close_device(link_.get());
    sim_reset();
  }

  void open() {
    ASSERT_TRUE(transport_ops.open_device(link_.get(), 0));
    ASSERT_NE(link_->handle, nullptr);
  }

  // One command written straight to the pipe, with a value of `width` bytes.
  void send_command(std::uint32_t code, std::uint64_t value = 0, std::uint8_t width = 0) {
    std::uint8_t payload[8];
    std::memcpy(payload, &value, sizeof payload);
    std::vector<std::uint8_t> p(packet_size);
    codec_ops.encode_command(code, payload, width, p.data(), packet_size);
    EXPECT_TRUE(transport_ops.write_command(link_.get(), p.data(), packet_size));
  }

  static std::vector<std::uint8_t> packet(std::uint32_t code) {
    std::vector<std::uint8_t> p(packet_size);
    codec_ops.encode_command(code, nullptr, 0, p.data(), packet_size);
    return p;
  }

  static std::string device_lines(int index, const sim_device_info& d, const char* speed) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Device[%d]\r\n\tFlags:%#x %s | Type: %d | ID: %#08x | ftHandle = %p\r\n"
                  "\tSerial number = %s\r\n\tDescription = %s\r\n",
                  index, d.flags, speed, static_cast<int>(d.type), d.id,
                  static_cast<void*>(nullptr), d.serial, d.description);
    return text;
  }

  std::unique_ptr<transport_link> link_;
};

TEST_F(Transport, ShowsVersionWordsAsMajorMinorBuild) {
  sim_set_versions(0x01020006, 0x0A0BFFFF);
  EXPECT_EQ(captured_stdout([] { transport_ops.show_versions(); }),
            "Driver version:1.2.6\r\nLibrary version:10.11.65535\r\n");
}

TEST_F(Transport, ListsEveryDeviceWithItsSpeedText) {
  struct speed_case {
    std::uint32_t flags;
    const char* text;
  };
  const speed_case speeds[] = {
      {0x4, "[USB 3]"}, {0x5, "[USB 3]"},  {0x2, "[USB 2]"},
      {0x3, "[USB 2]"}, {0x1, "[OPENED]"}, {0x0, ""},
  };
  sim_set_device_count(2);
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.flags);
    sim_device_info first{s.flags, 601, 0x0403601F, "TV4417A", "Tavik receiver"};
    sim_device_info second{0x4, 600, 0x1234, "SERIAL2", "Other bridge"};
    ASSERT_TRUE(sim_set_device_info(0, &first));
    ASSERT_TRUE(sim_set_device_info(1, &second));
    bool listed = false;
    std::string out = captured_stdout([&] { listed = transport_ops.list_devices(nullptr); });
    EXPECT_TRUE(listed);
    EXPECT_EQ(out, "List of connected devices:\r\n" + device_lines(0, first, s.text) +
                       device_lines(1, second, "[USB 3]"));
  }
}

TEST_F(Transport, FullWidthTextsArePrintedWithoutReadingPastTheirFields) {
  sim_device_info d{0x4, 601, 1, {}, {}};
  std::memset(d.serial, 'S', sizeof d.serial);            // no NUL in the field
  std::memset(d.description, 'D', sizeof d.description);  // nor here
  ASSERT_TRUE(sim_set_device_info(0, &d));
  std::string out = captured_stdout([] { transport_ops.list_devices(nullptr); });
  EXPECT_NE(out.find("\tSerial number = " + std::string(16, 'S') + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("\tDescription = " + std::string(32, 'D') + "\r\n"), std::string::npos);
}

TEST_F(Transport, EmptyListPrintsOnlyTheHeading) {
  sim_set_device_count(0);
  bool listed = true;
  EXPECT_EQ(captured_stdout([&] { listed = transport_ops.list_devices(nullptr); }),
            "List of connected devices:\r\n");
  EXPECT_FALSE(listed);
}

TEST_F(Transport, DeviceCountIsTriedAHundredTimesWithPauses) {
  sim_fail_device_count(100);
  auto start = std::chrono::steady_clock::now();
  bool listed = true;
  EXPECT_EQ(captured_stdout([&] { listed = transport_ops.list_devices(nullptr); }), "");
  EXPECT_FALSE(listed);
  EXPECT_EQ(sim_get_call_counts().device_count, 100u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  sim_reset();
  sim_fail_device_count(99);  // the hundredth attempt succeeds
  EXPECT_NE(captured_stdout([&] { listed = transport_ops.list_devices(nullptr); }), "");
  EXPECT_TRUE(listed);
  EXPECT_EQ(sim_get_call_counts().device_count, 100u);
}

TEST_F(Transport, FailedListAfterAGoodCountIsAFailure) {
  sim_fail_device_list(true);
  bool listed = true;
  EXPECT_EQ(captured_stdout([&] { listed = transport_ops.list_devices(nullptr); }), "");
  EXPECT_FALSE(listed);
}

// A 152-byte configuration with distinctive bytes everywhere, the given FIFO
// fields and feature bits.
std::vector<std::uint8_t> chip_config(std::uint8_t clock, std::uint8_t mode, std::uint8_t channels,
                                      std::uint16_t features) {
  std::vector<std::uint8_t> c(SIM_CONFIG_SIZE);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 3 + 1);
  c[137] = clock;
  c[138] = mode;
  c[139] = channels;
  c[140] = static_cast<std::uint8_t>(features);
  c[141] = static_cast<std::uint8_t>(features >> 8);
  return c;
}

struct configure_case {
  const char* name;
  std::uint8_t clock, mode, channels;
  std::uint16_t features;
  std::uint8_t mode_flag;
  const char* lines;  // printed before any listing
  bool written;
  std::uint16_t features_after;
  std::uint8_t channels_after;
};

TEST_F(Transport, ConfigurationPolicyChangesOnlyWhatTheReceiverNeeds) {
  const char* cancel = "Cancel session on underrun is not supported!\r\n";
  const char* underrun = "Set 'disable underrun' to get better performance\r\n";
  const char* notify = "Notification feature is not supported!\r\n";
  const std::string changed = "configuration changed\r\n";
  const std::vector<configure_case> cases = {
      {"already in order", 0, 1, 1, 0x0002 | 0x0040, 1, "2CH FT600 @ 100MHz\r\n", false, 0x0042, 1},
      {"factory chip", 2, 0, 0, 0x0000, 1, "", true, 0x03C2, 1},
      {"one underrun bit is left alone", 0, 1, 1, 0x0040, 1, "", true, 0x0042, 1},
      {"notification bits are cleared", 0, 1, 1, 0x0004 | 0x0002 | 0x0100, 1, "", true, 0x0102, 1},
      {"all underrun bits kept", 0, 0, 2, 0x03C2, 0, "1CH FT245 @ 100MHz\r\n", false, 0x03C2, 2},
      {"FT245 one channel", 0, 1, 1, 0x03C2, 0, "", true, 0x03C2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_reset();
    auto before = chip_config(c.clock, c.mode, c.channels, c.features);
    ASSERT_TRUE(sim_set_chip_config(0, before.data()));
    std::uint32_t writes = sim_chip_config_writes(0);

    bool ok = false;
    std::string out = captured_stdout(
        [&] { ok = transport_ops.configure_chip(0, c.mode_flag, fifo_clock_100mhz); });
    EXPECT_TRUE(ok);
    std::string expected = c.lines;
    if (expected.empty()) {
      if (c.features & 0x003C) expected += notify;
      if (!(c.features & 0x0002)) expected += cancel;
      if (!(c.features & 0x03C0)) expected += underrun;
      expected += c.mode_flag ? "2CH FT600 @ 100MHz\r\n" : "1CH FT245 @ 100MHz\r\n";
    }
    if (c.written) {
      // A rewrite is followed by a fresh listing of the devices.
      EXPECT_EQ(out.substr(0, expected.size() + changed.size()), expected + changed);
      const std::string listing = "List of connected devices:\r\nDevice[0]\r\n";
      EXPECT_EQ(out.substr(expected.size() + changed.size(), listing.size()), listing);
    } else {
      EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(sim_chip_config_writes(0), writes + (c.written ? 1 : 0));

    std::vector<std::uint8_t> after(SIM_CONFIG_SIZE);
    ASSERT_TRUE(sim_get_chip_config(0, after.data()));
    auto expected_after = chip_config(0, c.mode_flag ? 1 : 0, c.channels_after, c.features_after);
    EXPECT_EQ(after, expected_after);  // every other byte passed through
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u) << "configure must close its handle";
  }
}

TEST_F(Transport, FactoryChipIsRewrittenOnceThenFoundInOrder) {
  std::string first = captured_stdout(
      [] { EXPECT_TRUE(transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz)); });
  EXPECT_NE(first.find("configuration changed\r\n"), std::string::npos);
  EXPECT_EQ(captured_stdout([] {
              EXPECT_TRUE(transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz));
            }),
            "2CH FT600 @ 100MHz\r\n");
  EXPECT_EQ(sim_chip_config_writes(0), 1u);
}

TEST_F(Transport, ConfigurationFailuresAreReportedAndCloseTheHandle) {
  sim_fail_config_read(true);
  bool ok = true;
  EXPECT_EQ(captured_stdout(
                [&] { ok = transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz); }),
            "failed to get chip configuration\r\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);

  sim_reset();
  sim_fail_config_write(true);
  EXPECT_EQ(captured_stdout(
                [&] { ok = transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz); }),
            "Cancel session on underrun is not supported!\r\n"
            "Set 'disable underrun' to get better performance\r\n"
            "2CH FT600 @ 100MHz\r\n"
            "failed to set chip configuration\r\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

TEST_F(Transport, NoDeviceMeansNoConfigurationAndNoOpen) {
  sim_set_device_count(0);
  bool ok = true;
  EXPECT_EQ(captured_stdout(
                [&] { ok = transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz); }),
            "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(captured_stdout([&] { ok = transport_ops.open_device(link_.get(), 0); }), "");
  EXPECT_FALSE(ok);

  sim_reset();
  sim_fail_create(true);
  EXPECT_FALSE(transport_ops.open_device(link_.get(), 0));
  EXPECT_FALSE(transport_ops.configure_chip(0, fifo_mode_ft600, fifo_clock_100mhz));
}

TEST_F(Transport, WritesCommandPacketsToTheOutPipe) {
  open();
  auto hello = packet(cmd::hello);
  ASSERT_TRUE(transport_ops.write_command(link_.get(), hello.data(), packet_size));
  ASSERT_EQ(sim_packet_count(), 1u);
  sim_packet got{};
  ASSERT_TRUE(sim_packet_at(0, &got));
  EXPECT_EQ(got.code, cmd::hello);
  EXPECT_EQ(got.length, packet_size);
  EXPECT_FALSE(got.malformed);
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.bytes));
}

TEST_F(Transport, FailedWriteAbortsThePipeBeforeItsMessage) {
  open();
  sim_fail_pipe_write(true);
  sim_set_trace(true);
  auto hello = packet(cmd::hello);
  bool ok = true;
  std::string out = captured_stdout(
      [&] { ok = transport_ops.write_command(link_.get(), hello.data(), packet_size); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "sim: FT_AbortPipe 0x02\nerror: can not send cmd to device!->4\r\n");
}

TEST_F(Transport, ReadsTheStream) {
  open();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  auto start = packet(cmd::start_stream);
  ASSERT_TRUE(transport_ops.write_command(link_.get(), start.data(), packet_size));
  std::uint32_t length = stream_read_size;
  ASSERT_TRUE(transport_ops.read_stream(link_.get(), link_->stream_buf, &length));
  EXPECT_EQ(length, stream_read_size);
  std::uint32_t first = 0;
  std::memcpy(&first, link_->stream_buf, 4);
  for (std::uint32_t i = 0; i < length / 4; ++i) {
    std::uint32_t sample = 0;
    std::memcpy(&sample, link_->stream_buf + std::size_t{4} * i, 4);
    ASSERT_EQ(sample, first + i);
  }
}

TEST_F(Transport, FailedStreamReadPrintsAbortsAndPrintsAgain) {
  open();
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  auto start = packet(cmd::start_stream);
  ASSERT_TRUE(transport_ops.write_command(link_.get(), start.data(), packet_size));
  sim_fail_stream_read(1, false);
  sim_set_trace(true);
  std::uint32_t length = stream_read_size;
  bool ok = true;
  std::string out = captured_stdout(
      [&] { ok = transport_ops.read_stream(link_.get(), link_->stream_buf, &length); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(length, 0u);  // what the failed read reported
  EXPECT_EQ(out,
            "error: can not read data from device!->4\r\n"
            "sim: FT_AbortPipe 0x83\n"
            "FT_AbortPipe status = 0\n");
  // The next read succeeds again.
  length = stream_read_size;
  EXPECT_TRUE(transport_ops.read_stream(link_.get(), link_->stream_buf, &length));
  EXPECT_EQ(length, stream_read_size);
}

// The stream read with queued requests (always on Windows, on Linux when
// asked at open): the stream reaches the sink whole and in order across
// request boundaries; a request that fails in the middle of the queue
// prints the failure's lines once, with the abort that ends the others,
// and reading goes on; after the stop, the requests still pending end with
// what they brought and run_stream returns.
struct queued_run {
  std::vector<std::uint8_t> bytes;
  int failures = 0;
};
queued_run* running_run = nullptr;

TEST_F(Transport, QueuedRequestsCarryTheStreamInOrderThroughAFailureAndEndAtTheStop) {
  test_support::set_environment("TAVIK_QUEUED_READS", "1");
  open();
  test_support::set_environment("TAVIK_QUEUED_READS", nullptr);
  ASSERT_NE(link_->queue, nullptr) << "no queued requests were made";
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  auto start = packet(cmd::start_stream);
  ASSERT_TRUE(transport_ops.write_command(link_.get(), start.data(), packet_size));
  // Well inside the first queue of requests.
  sim_fail_stream_read(5, false);
  queued_run run;
  running_run = &run;
  std::string out = captured_stdout([&] {
    std::atomic<bool> stopped{false};
    std::thread reader([&] {
      transport_ops.run_stream(
          link_.get(), stopped, nullptr,
          [](void*, const std::uint8_t* data, std::uint32_t length) {
            running_run->bytes.insert(running_run->bytes.end(), data, data + length);
          },
          [](void*) { ++running_run->failures; });
    });
    test_support::eventually([] { return sim_stream_bytes_delivered() >= 4'000'000; });
    auto stop = packet(cmd::stop_stream);
    transport_ops.write_command(link_.get(), stop.data(), packet_size);
    stopped.store(true);
    // As stop_stream does: until run_stream has returned.
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      while (!ended.load()) {
        transport_ops.end_stream_reads(link_.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    reader.join();
    ended.store(true);
    ender.join();
  });
  running_run = nullptr;
  EXPECT_EQ(run.failures, 1);
  EXPECT_EQ(out,
            "error: can not read data from device!->4\r\n"
            "FT_AbortPipe status = 0\n");
  ASSERT_GE(run.bytes.size(), std::size_t{4'000'000} / 2);
  ASSERT_EQ(run.bytes.size() % 4, 0u);
  // Rising by one, but for at most the one gap the failure may make (the
  // emulator's failed request takes nothing of the stream, so none here).
  int gaps = 0;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < run.bytes.size(); i += 4) {
    std::uint32_t sample = 0;
    std::memcpy(&sample, run.bytes.data() + i, 4);
    if (i != 0 && sample != previous + 1) {
      ++gaps;
      ASSERT_GT(sample, previous) << "the stream went backwards at byte " << i;
    }
    previous = sample;
  }
  EXPECT_LE(gaps, 1);
}

// Runs the stream into `run` until the emulator has delivered `bytes`, then
// stops it as stop_stream does; the output printed meanwhile.
std::string stream_until(transport_link* link, std::uint64_t bytes, queued_run& run) {
  running_run = &run;
  std::string out = captured_stdout([&] {
    std::atomic<bool> stopped{false};
    std::thread reader([&] {
      transport_ops.run_stream(
          link, stopped, nullptr,
          [](void*, const std::uint8_t* data, std::uint32_t length) {
            running_run->bytes.insert(running_run->bytes.end(), data, data + length);
          },
          [](void*) { ++running_run->failures; });
    });
    test_support::eventually([&] { return sim_stream_bytes_delivered() >= bytes; });
    std::vector<std::uint8_t> stop(packet_size);
    codec_ops.encode_command(cmd::stop_stream, nullptr, 0, stop.data(), packet_size);
    transport_ops.write_command(link, stop.data(), packet_size);
    stopped.store(true);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      while (!ended.load()) {
        transport_ops.end_stream_reads(link);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    reader.join();
    ended.store(true);
    ender.join();
  });
  running_run = nullptr;
  return out;
}

// Samples of the counter pattern that are not one above the one before.
int counter_breaks(const std::vector<std::uint8_t>& bytes) {
  int breaks = 0;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t sample = 0;
    std::memcpy(&sample, bytes.data() + i, 4);
    if (i != 0 && sample != previous + 1) ++breaks;
    previous = sample;
  }
  return breaks;
}

// Queued requests wherever the library has the calls for them (on Linux
// unless TAVIK_QUEUED_READS=0 asks for blocking reads), and a library whose
// record behind FT_OVERLAPPED is larger than our declaration (its
// FT_InitializeOverlapped clears all of it) still carries the stream whole.
TEST_F(Transport, QueuedRequestsWhereTheLibraryHasThemAndWhateverItsRecordsSize) {
#if defined(_WIN32)
  constexpr bool blocking_when_asked = false;  // Windows always queues
#else
  constexpr bool blocking_when_asked = true;
#endif
  const struct {
    const char* name;
    const char* queued_reads;  // TAVIK_QUEUED_READS at open, or unset
    std::uint32_t record_bytes;
    bool queued;
  } cases[] = {{"default", nullptr, 0, true},
               {"TAVIK_QUEUED_READS=1", "1", 0, true},
               {"TAVIK_QUEUED_READS=0", "0", 0, !blocking_when_asked},
               {"the library's record of 300 bytes", "1", 300, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ops.close_device(link_.get());
    sim_reset();
    sim_set_pipe_timeout_ms(200);
    sim_set_overlapped_record_bytes(c.record_bytes);
    test_support::set_environment("TAVIK_QUEUED_READS", c.queued_reads);
    open();
    test_support::set_environment("TAVIK_QUEUED_READS", nullptr);
    EXPECT_EQ(link_->queue != nullptr, c.queued);
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_pacing(SIM_PACING_UNTHROTTLED);
    auto start = packet(cmd::start_stream);
    ASSERT_TRUE(transport_ops.write_command(link_.get(), start.data(), packet_size));
    queued_run run;
    EXPECT_EQ(stream_until(link_.get(), 2'000'000, run), "");
    EXPECT_EQ(run.failures, 0);
    EXPECT_GE(run.bytes.size(), std::size_t{1'000'000});
    EXPECT_EQ(counter_breaks(run.bytes), 0);
  }
}

// The requests pending on the stream pipe hold at least 64 ms of the
// stream at every rate, a stall of the reading thread that Windows machines
// see, while none holds more than one blocking read or about 2 ms of the
// stream, so no byte waits longer in one. The receiver is not streaming,
// so every request stays pending.
TEST_F(Transport, PendingRequestsHold64MillisecondsOfTheStreamInShortRequests) {
  for (const std::uint32_t rate :
       {40'000'000u, 20'000'000u, 5'000'000u, 2'500'000u, 1'250'000u, 39'062u}) {
    SCOPED_TRACE(std::to_string(rate) + " S/s");
    transport_ops.close_device(link_.get());
    sim_reset();
    sim_set_pipe_timeout_ms(60'000);
    test_support::set_environment("TAVIK_QUEUED_READS", "1");
    open();
    test_support::set_environment("TAVIK_QUEUED_READS", nullptr);
    ASSERT_NE(link_->queue, nullptr);
    const std::uint64_t bytes_per_second = std::uint64_t{rate} * 4;
    link_->stream_bytes_per_second.store(static_cast<std::uint32_t>(bytes_per_second));
    std::atomic<bool> stopped{false};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      transport_ops.run_stream(
          link_.get(), stopped, nullptr, [](void*, const std::uint8_t*, std::uint32_t) {},
          [](void*) {});
      returned.store(true);
    });
    std::uint64_t pending_bytes = 0;
    std::uint32_t pending = 0;
    EXPECT_TRUE(test_support::eventually([&] {
      pending = sim_stream_requests_pending(&pending_bytes);
      return pending != 0 && pending_bytes * 1000 / bytes_per_second >= 64;
    })) << pending_bytes
        << " bytes pending";
    ASSERT_NE(pending, 0u);
    const std::uint64_t per_request = pending_bytes / pending;
    EXPECT_LE(per_request, std::max<std::uint64_t>(stream_read_size,
                                                   bytes_per_second * 2 / 1000 + stream_read_size));
    stopped.store(true);
    while (!returned.load()) {
      transport_ops.end_stream_reads(link_.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
  }
}

struct pipe_timeout_case {
  const char* name;
  UCHAR pipe;
  bool (*call)(transport_link* link);  // one call of the operation that uses the pipe, end to end
  std::uint32_t bound_ms;              // the most the call may wait
  bool set_on_handle;  // the open gives the pipe this timeout with FT_SetPipeTimeout
};

// The fixture's default for every pipe, which the transport must not rely on.
constexpr std::uint32_t fixture_timeout_ms = 200;
// Linux stream reads carry 1 s, so that the last read of a stream on
// libftd3xx 1.1, which waits out its timeout, ends a stop within a second.
constexpr std::uint32_t stream_bound_ms = FT_PIPE_CALLS_TAKE_TIMEOUT ? 1000 : 5000;

TEST_F(Transport, EveryPipeCallIsBoundedByItsPipesTimeout) {
  const pipe_timeout_case cases[] = {
      {"command write", 0x02,
       [](transport_link* link) {
         auto hello = packet(cmd::hello);
         return transport_ops.write_command(link, hello.data(), packet_size);
       },
       5000, false},
      {"stream read", 0x83,
       [](transport_link* link) {
         sim_set_pacing(SIM_PACING_UNTHROTTLED);
         auto start = packet(cmd::start_stream);
         std::uint32_t length = stream_read_size;
         return transport_ops.write_command(link, start.data(), packet_size) &&
                transport_ops.read_stream(link, link->stream_buf, &length) &&
                length == stream_read_size;
       },
       stream_bound_ms, false},
      {"reply read", 0x82,
       [](transport_link* link) {
         auto ask = packet(cmd::read_serial);
         std::uint8_t reply[200];
         std::uint32_t length = 200;
         return transport_ops.write_command(link, ask.data(), packet_size) &&
                transport_ops.read_reply(link, reply, &length);
       },
       50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ops.close_device(link_.get());
    sim_reset();
    sim_set_pipe_timeout_ms(fixture_timeout_ms);
    open();
    EXPECT_TRUE(c.call(link_.get()));
    sim_pipe_timeouts t{};
    ASSERT_TRUE(sim_get_pipe_timeouts(link_->handle, c.pipe, &t));
    EXPECT_EQ(t.handle_ms, c.set_on_handle ? c.bound_ms : fixture_timeout_ms);
#if FT_PIPE_CALLS_TAKE_TIMEOUT
    // Every call carries the bound itself; 0 would return at once.
    EXPECT_GE(t.calls, 1u);
    EXPECT_EQ(t.shortest_call_ms, c.bound_ms);
    EXPECT_EQ(t.last_call_ms, c.bound_ms);
#else
    // No overlapped structure (the emulator refuses any other), so the pipe's own timeout.
    EXPECT_EQ(t.calls, 0u);
#endif
  }
}

// Short reads under both generations of FTDI's Linux library: 1.1 reports
// the short read that a reply or a stop makes with FT_TIMEOUT and its bytes,
// which is a good read; a timeout that brought nothing stays a failure. (The
// Windows calls end every read at a short transfer, so the same outcomes hold.)
struct short_read_case {
  const char* name;
  sim_d3xx_model model;
  enum { reply, silent_reply, stream_stop, silent_stream } scene;
  bool ok;
  const char* output;
};

TEST_F(Transport, ShortReadsAreGoodReadsUnderEitherLibrary) {
  const char* const stream_failure =
      "error: can not read data from device!->19\r\nFT_AbortPipe status = 0\n";
  const short_read_case cases[] = {
      {"1.0 reply", SIM_D3XX_1_0, short_read_case::reply, true, ""},
      {"1.1 reply after FT_TIMEOUT with its bytes", SIM_D3XX_1_1, short_read_case::reply, true, ""},
      {"1.1 silent reply pipe", SIM_D3XX_1_1, short_read_case::silent_reply, false, ""},
      {"1.1 stream stop", SIM_D3XX_1_1, short_read_case::stream_stop, true, ""},
      {"1.0 silent stream pipe", SIM_D3XX_1_0, short_read_case::silent_stream, false,
       stream_failure},
      {"1.1 silent stream pipe", SIM_D3XX_1_1, short_read_case::silent_stream, false,
       stream_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ops.close_device(link_.get());
    sim_reset();
    sim_set_d3xx_model(c.model);
    // Windows reads wait their pipe's timeout: short for a silent pipe, the
    // driver's 5 s for the stop, which must come before it.
    if (c.scene != short_read_case::stream_stop) sim_set_pipe_timeout_ms(fixture_timeout_ms);
    open();
    bool ok = !c.ok;
    std::string out;
    switch (c.scene) {
      case short_read_case::reply:
      case short_read_case::silent_reply: {
        if (c.scene == short_read_case::reply) {
          auto ask = packet(cmd::read_serial);
          ASSERT_TRUE(transport_ops.write_command(link_.get(), ask.data(), packet_size));
        } else {
          for (int i = 0; i < 101; ++i) sim_queue_reply_failure(FT_TIMEOUT);
        }
        std::uint8_t reply[200];
        std::uint32_t length = 200;
        out = captured_stdout([&] { ok = transport_ops.read_reply(link_.get(), reply, &length); });
        // The reply's own read finds it: its bytes are not thrown away.
        EXPECT_EQ(sim_get_call_counts().read_reply_pipe, c.ok ? 1u : 101u);
        break;
      }
      case short_read_case::stream_stop:
      case short_read_case::silent_stream: {
        // A read far longer than the stream brings in its timeout, so only a
        // stop or the timeout ends it.
        std::vector<std::uint8_t> buffer(16 << 20);
        auto length = static_cast<std::uint32_t>(buffer.size());
        if (c.scene == short_read_case::stream_stop) {
          sim_set_content(SIM_CONTENT_COUNTER);
          send_command(cmd::sample_rate, 1'000'000, 4);
          send_command(cmd::start_stream);
          std::thread stopper([&] {
            if (test_support::eventually(
                    [] { return sim_get_call_counts().read_stream_pipe == 1; }))
              send_command(cmd::stop_stream);
          });
          out = captured_stdout(
              [&] { ok = transport_ops.read_stream(link_.get(), buffer.data(), &length); });
          stopper.join();
          EXPECT_FALSE(test_support::receiver_state().streaming);
          EXPECT_GT(length, 0u);
          EXPECT_LT(length, buffer.size());
        } else {
          out = captured_stdout(
              [&] { ok = transport_ops.read_stream(link_.get(), buffer.data(), &length); });
          EXPECT_EQ(length, 0u);
        }
        break;
      }
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.output);
  }
}

// One scripted read of the reply pipe.
std::vector<std::uint8_t> reply_read(std::size_t size, std::size_t sync_at,
                                     std::uint8_t fill = 0x33) {
  std::vector<std::uint8_t> r(size, fill);
  if (sync_at + 8 <= size)
    std::copy(std::begin(sync_pair), std::end(sync_pair),
              r.begin() + static_cast<std::ptrdiff_t>(sync_at));
  for (std::size_t i = sync_at + 8; i < size; ++i) r[i] = static_cast<std::uint8_t>(i - sync_at);
  return r;
}

struct reply_case {
  const char* name;
  std::vector<std::vector<std::uint8_t>> reads;  // what each read of 0x82 delivers
  bool found;
  std::vector<std::uint8_t> expected;  // the 200 bytes handed back
  std::uint32_t reads_made;
};

TEST_F(Transport, FindsTheReplyAfterTheSyncPair) {
  auto counting = [](std::uint8_t first) {
    std::vector<std::uint8_t> v(200);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
  };
  // A false first word, then the pair one word later.
  auto false_start = reply_read(300, 4);
  false_start[0] = 0xEF, false_start[1] = 0xCD, false_start[2] = 0xAB, false_start[3] = 0x89;
  // Two replies in one read: the first wins.
  auto two = reply_read(600, 0);
  std::copy(std::begin(sync_pair), std::end(sync_pair), two.begin() + 300);
  // The pair in the last two words of a full read: the bytes after it are
  // the scratch area's cleared zeros.
  auto at_end = reply_read(2048, 2040);
  // A short reply after a full read without one: the tail comes from what
  // the earlier attempt of the same call left.
  std::vector<std::uint8_t> leftover(2048, 0x11);
  auto short_reply = reply_read(18, 0);
  std::vector<std::uint8_t> mixed = counting(8);
  std::fill(mixed.begin() + 10, mixed.end(), 0x11);

  const std::vector<reply_case> cases = {
      {"pair at offset 0", {reply_read(208, 0)}, true, counting(8), 1},
      {"pair at offset 2 is not found, the next read is",
       {reply_read(208, 2), reply_read(208, 0)},
       true,
       counting(8),
       2},
      {"false first word", {false_start}, true, counting(8), 1},
      {"two replies", {two}, true, counting(8), 1},
      {"pair in the last two words", {at_end}, true, std::vector<std::uint8_t>(200, 0), 1},
      {"reads shorter than the pair",
       {{}, {sync_pair, sync_pair + 4}, {sync_pair, sync_pair + 7}, reply_read(208, 0)},
       true,
       counting(8),
       4},
      {"leftover from an earlier attempt", {leftover, short_reply}, true, mixed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ops.close_device(link_.get());
    sim_reset();
    sim_set_pipe_timeout_ms(50);
    open();
    for (const auto& r : c.reads) {
      const std::uint8_t none = 0;
      sim_queue_reply_read(r.empty() ? &none : r.data(), static_cast<std::uint32_t>(r.size()));
    }
    std::vector<std::uint8_t> got(200, 0xEE);
    std::uint32_t length = 200;
    bool found = false;
    std::string out = captured_stdout(
        [&] { found = transport_ops.read_reply(link_.get(), got.data(), &length); });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(length, 200u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(sim_get_call_counts().read_reply_pipe, c.reads_made);
  }
}

TEST_F(Transport, GivesUpAfterOneHundredAndOneReads) {
  open();
  // 101 reads without the pair, one of them failing outright, and a good
  // reply behind them that must not be reached.
  auto noise = reply_read(2048, 4096);
  sim_queue_reply_failure(FT_IO_ERROR);
  for (int i = 0; i < 100; ++i) sim_queue_reply_read(noise.data(), 2048);
  auto good = reply_read(208, 0);
  sim_queue_reply_read(good.data(), 208);
  std::vector<std::uint8_t> got(200, 0xEE);
  std::uint32_t length = 200;
  bool found = true;
  EXPECT_EQ(
      captured_stdout([&] { found = transport_ops.read_reply(link_.get(), got.data(), &length); }),
      "");
  EXPECT_FALSE(found);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(got, std::vector<std::uint8_t>(200, 0xEE));
  auto counts = sim_get_call_counts();
  EXPECT_EQ(counts.read_reply_pipe, 101u);
  EXPECT_EQ(counts.abort_reply_pipe, 0u);
}

TEST_F(Transport, AnswerToTheSerialCommandCarriesTheSerialNumber) {
  open();
  sim_set_serial_number(0x0123456789ABCDEFull);
  auto ask = packet(cmd::read_serial);
  ASSERT_TRUE(transport_ops.write_command(link_.get(), ask.data(), packet_size));
  std::vector<std::uint8_t> got(200);
  std::uint32_t length = 200;
  ASSERT_TRUE(transport_ops.read_reply(link_.get(), got.data(), &length));
  std::uint64_t serial = 0;
  std::memcpy(&serial, got.data() + 12, 8);
  EXPECT_EQ(serial, 0x0123456789ABCDEFull);
}

}  // namespace
}  // namespace tavik
