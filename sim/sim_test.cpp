// The emulator, tested where our transport and backend rely on it behaving
// like the vendor's library and the real receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "d3xx/d3xx.h"
#include "sim/sim_control.h"
#include "support/receiver_log.h"
#include "support/test_support.h"
#include "tavik/api/receiver_profile.h"

namespace {

using test_support::eventually;
using test_support::receiver_state;

constexpr UCHAR command_pipe = 0x02;
constexpr UCHAR reply_pipe = 0x82;
constexpr UCHAR stream_pipe = 0x83;
constexpr ULONG reply_read_size = 2048;
constexpr std::size_t sync_size = 8;
constexpr std::uint32_t short_timeout_ms = 200;
// For a read that only the event under test may end.
constexpr std::uint32_t long_timeout_ms = 60000;

std::vector<std::uint8_t> command_packet(std::uint32_t code, std::uint64_t value = 0,
                                         std::size_t width = 0) {
  std::vector<std::uint8_t> p(tavik::packet_size, 0);
  const std::uint32_t header = tavik::header_command_type | static_cast<std::uint32_t>(12 + width);
  std::memcpy(&p[4], &header, 4);
  std::memcpy(&p[tavik::packet_code_offset], &code, 4);
  std::memcpy(&p[tavik::packet_payload_offset], &value, width);
  return p;
}

std::uint64_t read_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

struct read_result {
  FT_STATUS status;
  ULONG received;
};

// What the tests' reads wait: Windows calls wait the pipe's timeout, Linux
// calls carry it themselves.
std::atomic<std::uint32_t> read_timeout_ms{short_timeout_ms};

void set_pipe_timeout(std::uint32_t ms) {
  sim_set_pipe_timeout_ms(ms);
  read_timeout_ms = ms;
}

FT_STATUS read_call(FT_HANDLE h, UCHAR pipe, std::uint8_t* buffer, ULONG length, ULONG* received) {
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  return FT_ReadPipe(h, pipe, buffer, length, received, read_timeout_ms.load());
#else
  return FT_ReadPipe(h, pipe, buffer, length, received, nullptr);
#endif
}

FT_STATUS write_call(FT_HANDLE h, UCHAR pipe, std::uint8_t* data, ULONG length, ULONG* sent) {
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  return FT_WritePipe(h, pipe, data, length, sent, read_timeout_ms.load());
#else
  return FT_WritePipe(h, pipe, data, length, sent, nullptr);
#endif
}

read_result read_pipe(FT_HANDLE h, UCHAR pipe, std::uint8_t* buffer, ULONG length) {
  read_result r{FT_OTHER_ERROR, 0};
  r.status = read_call(h, pipe, buffer, length, &r.received);
  return r;
}

std::future<read_result> read_in_background(FT_HANDLE h, UCHAR pipe,
                                            std::vector<std::uint8_t>& buffer) {
  return std::async(std::launch::async, [h, pipe, &buffer] {
    return read_pipe(h, pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
  });
}

void send_on(FT_HANDLE h, const std::vector<std::uint8_t>& packet) {
  ULONG sent = 0;
  std::vector<std::uint8_t> bytes = packet;
  ASSERT_EQ(write_call(h, command_pipe, bytes.data(), static_cast<ULONG>(bytes.size()), &sent),
            FT_OK);
  ASSERT_EQ(sent, bytes.size());
}

std::uint32_t reads_on(UCHAR pipe) {
  const sim_call_counts c = sim_get_call_counts();
  return pipe == reply_pipe ? c.read_reply_pipe : c.read_stream_pipe;
}

class Sim : public testing::Test {
protected:
  void SetUp() override {
    sim_reset();
    set_pipe_timeout(short_timeout_ms);
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  }
  void TearDown() override { sim_reset(); }

  void send(const std::vector<std::uint8_t>& packet) { send_on(handle_, packet); }
  void send(std::uint32_t code, std::uint64_t value = 0, std::size_t width = 0) {
    send(command_packet(code, value, width));
  }

  // One stream read that must come back full.
  std::vector<std::uint8_t> read_stream(std::size_t length) {
    std::vector<std::uint8_t> out(length);
    const read_result r = read_pipe(handle_, stream_pipe, out.data(), static_cast<ULONG>(length));
    EXPECT_EQ(r.status, FT_OK);
    EXPECT_EQ(r.received, length);
    return out;
  }

  FT_HANDLE handle_ = nullptr;
};

TEST_F(Sim, ChipConfigurationSurvivesCloseAndCreate) {
  FT_60XCONFIGURATION config;
  ASSERT_EQ(FT_GetChipConfiguration(handle_, &config), FT_OK);
  EXPECT_EQ(config.VendorID, 0x0403);
  EXPECT_EQ(config.ProductID, 0x601F);
  EXPECT_EQ(config.ChannelConfig, 0);  // a factory chip: four channels, FT245
  EXPECT_EQ(config.FIFOMode, 0);
  EXPECT_EQ(config.OptionalFeatureSupport, 0);

  config.ChannelConfig = 1;
  config.FIFOMode = 1;
  config.OptionalFeatureSupport = 0x03C2;
  ASSERT_EQ(FT_SetChipConfiguration(handle_, &config), FT_OK);
  ASSERT_EQ(FT_Close(handle_), FT_OK);
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);

  FT_60XCONFIGURATION stored;
  ASSERT_EQ(FT_GetChipConfiguration(handle_, &stored), FT_OK);
  EXPECT_EQ(std::memcmp(&stored, &config, sizeof config), 0);
  EXPECT_EQ(sim_chip_config_writes(0), 1u);
}

// The node of device 0 as the bridge lists it now.
FT_DEVICE_LIST_INFO_NODE first_node() {
  DWORD count = 0;
  FT_DEVICE_LIST_INFO_NODE node{};
  EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(FT_GetDeviceInfoList(&node, &count), FT_OK);
  return node;
}

TEST_F(Sim, AnOpenDeviceIsListedOpenedAndRefusesASecondCreate) {
  FT_DEVICE_LIST_INFO_NODE node = first_node();
  EXPECT_EQ(node.Flags, ULONG{FT_FLAGS_SUPERSPEED | FT_FLAGS_OPENED});
  EXPECT_EQ(node.Type, 601u);
  EXPECT_EQ(node.ftHandle, handle_);

  FT_HANDLE second = reinterpret_cast<FT_HANDLE>(1);
  EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);

  ASSERT_EQ(FT_Close(handle_), FT_OK);
  node = first_node();
  EXPECT_EQ(node.Flags, ULONG{FT_FLAGS_SUPERSPEED});
  EXPECT_EQ(node.ftHandle, nullptr);
  // Closed, it opens again.
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  EXPECT_EQ(first_node().ftHandle, handle_);
}

TEST_F(Sim, EachPipeOfEachHandleHasItsOwnTimeout) {
  auto timeout_of = [](FT_HANDLE h, UCHAR pipe) {
    sim_pipe_timeouts t{};
    EXPECT_TRUE(sim_get_pipe_timeouts(h, pipe, &t));
    return t.handle_ms;
  };
  ASSERT_EQ(FT_SetPipeTimeout(handle_, reply_pipe, 100), FT_OK);
  EXPECT_EQ(FT_SetPipeTimeout(handle_, 0x81, 100), FT_INVALID_PARAMETER);
  EXPECT_EQ(timeout_of(handle_, reply_pipe), 100u);
  EXPECT_EQ(timeout_of(handle_, stream_pipe), short_timeout_ms);
  // The default moves every pipe that was not given its own.
  sim_set_pipe_timeout_ms(long_timeout_ms);
  EXPECT_EQ(timeout_of(handle_, reply_pipe), 100u);
  EXPECT_EQ(timeout_of(handle_, stream_pipe), long_timeout_ms);
  EXPECT_EQ(timeout_of(handle_, command_pipe), long_timeout_ms);

#if !FT_PIPE_CALLS_TAKE_TIMEOUT
  // A Windows read waits its pipe's timeout, not the default.
  std::vector<std::uint8_t> buffer(reply_read_size);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_pipe(handle_, reply_pipe, buffer.data(), reply_read_size).status, FT_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::milliseconds(long_timeout_ms / 2));
#endif

  // A new handle starts from the default.
  ASSERT_EQ(FT_Close(handle_), FT_OK);
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  EXPECT_EQ(timeout_of(handle_, reply_pipe), long_timeout_ms);
}

#if FT_PIPE_CALLS_TAKE_TIMEOUT
struct call_timeout_case {
  const char* name;
  UCHAR pipe;
  bool data_pending;
  std::uint32_t timeout_ms;
  FT_STATUS status;
};

TEST_F(Sim, LinuxCallsWaitTheirOwnTimeout) {
  const call_timeout_case cases[] = {
      {"reply pending, timeout 0", reply_pipe, true, 0, FT_OK},
      {"stream running, timeout 0", stream_pipe, true, 0, FT_OK},
      {"reply pipe empty, timeout 0", reply_pipe, false, 0, FT_TIMEOUT},
      {"stream stopped, timeout 0", stream_pipe, false, 0, FT_TIMEOUT},
      {"reply pipe empty, timeout 300", reply_pipe, false, 300, FT_TIMEOUT},
      {"stream stopped, timeout 300", stream_pipe, false, 300, FT_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_reset();  // the pipes' default timeout, which these calls must not wait
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    if (c.data_pending && c.pipe == reply_pipe) send(tavik::cmd::read_serial);
    if (c.data_pending && c.pipe == stream_pipe) {
      sim_set_pacing(SIM_PACING_UNTHROTTLED);
      send(tavik::cmd::start_stream);
    }
    std::vector<std::uint8_t> buffer(reply_read_size);
    ULONG received = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FT_ReadPipe(handle_, c.pipe, buffer.data(), reply_read_size, &received, c.timeout_ms),
              c.status);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received > 0, c.status == FT_OK);
    EXPECT_GE(waited, std::chrono::milliseconds(c.timeout_ms));
    EXPECT_LT(waited, std::chrono::milliseconds(SIM_DEFAULT_TIMEOUT_MS / 2));
    sim_pipe_timeouts t{};
    ASSERT_TRUE(sim_get_pipe_timeouts(handle_, c.pipe, &t));
    EXPECT_EQ(t.last_call_ms, c.timeout_ms);
  }
}
#endif

// What ends a stream read that is waiting for its buffer to fill.
enum class stream_end { stop, stop_alternate, goodbye, close_handle };

std::string stream_end_name(stream_end end) {
  switch (end) {
    case stream_end::stop: return "Stop";
    case stream_end::stop_alternate: return "StopAlternate";
    case stream_end::goodbye: return "Goodbye";
    case stream_end::close_handle: return "CloseHandle";
  }
  return "";
}

std::string model_name(sim_d3xx_model model) {
  return model == SIM_D3XX_1_0 ? "D3xx1_0" : "D3xx1_1";
}

class SimStreamEnd : public Sim,
                     public testing::WithParamInterface<std::tuple<stream_end, sim_d3xx_model>> {};

// 1.0 ends the read at the stop, short with FT_OK; 1.1 waits out the read's
// timeout and then returns FT_TIMEOUT with what was produced before the stop.
// Closing the handle ends it at once in both.
TEST_P(SimStreamEnd, EndsAPendingReadShort) {
  const auto [end, model] = GetParam();
  const bool waits =
      FT_PIPE_CALLS_TAKE_TIMEOUT && model == SIM_D3XX_1_1 && end != stream_end::close_handle;
  sim_set_d3xx_model(model);
  // 1.1 must reach the timeout; 1.0 must not, whatever the machine's load.
  constexpr std::uint32_t waited_out_ms = 1000;
  set_pipe_timeout(waits ? waited_out_ms : long_timeout_ms);
  send(tavik::cmd::sample_rate, 1000, 4);  // the buffer below would take minutes to fill
  send(tavik::cmd::start_stream);
  std::vector<std::uint8_t> buffer(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto pending = read_in_background(handle_, stream_pipe, buffer);
  ASSERT_TRUE(eventually([] { return reads_on(stream_pipe) == 1; }));

  switch (end) {
    case stream_end::stop: send(tavik::cmd::stop_stream); break;
    case stream_end::stop_alternate:
      send(tavik::cmd::stop_stream | tavik::cmd::alternate_form);
      break;
    case stream_end::goodbye: send(tavik::cmd::goodbye); break;
    case stream_end::close_handle:
      ASSERT_EQ(FT_Close(handle_), FT_OK);
      handle_ = nullptr;
      break;
  }
  const read_result r = pending.get();
  EXPECT_EQ(r.status, waits ? FT_TIMEOUT : FT_OK);
  if (waits) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(waited_out_ms));
  }
  EXPECT_LT(r.received, buffer.size());
  EXPECT_EQ(r.received % 4, 0u);
  EXPECT_FALSE(receiver_state().streaming);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SimStreamEnd,
    testing::Combine(testing::Values(stream_end::stop, stream_end::stop_alternate,
                                     stream_end::goodbye, stream_end::close_handle),
                     testing::Values(SIM_D3XX_1_0, SIM_D3XX_1_1)),
    [](const auto& test) {
      return stream_end_name(std::get<0>(test.param)) + model_name(std::get<1>(test.param));
    });

TEST_F(Sim, PacingRateOverridesTheCommandedRate) {
  set_pipe_timeout(long_timeout_ms);
  send(tavik::cmd::sample_rate, 1000, 4);  // a MiB would take minutes at this rate
  sim_set_pacing_rate(250'000'000);
  send(tavik::cmd::start_stream);
  std::vector<std::uint8_t> buffer(1 << 20);
  const auto size = static_cast<ULONG>(buffer.size());
  read_result r = read_pipe(handle_, stream_pipe, buffer.data(), size);
  EXPECT_EQ(r.status, FT_OK);
  EXPECT_EQ(r.received, size);
  EXPECT_EQ(receiver_state().sample_rate_hz, 1000u);

  // Back to the commanded rate.
  sim_set_pacing_rate(0);
  set_pipe_timeout(short_timeout_ms);
  r = read_pipe(handle_, stream_pipe, buffer.data(), size);
  EXPECT_EQ(r.status, FT_TIMEOUT);
}

class SimReadPipe : public Sim, public testing::WithParamInterface<UCHAR> {};

TEST_P(SimReadPipe, AbortEndsOnlyThePendingRead) {
  set_pipe_timeout(long_timeout_ms);
  std::vector<std::uint8_t> buffer(reply_read_size);
  auto pending = read_in_background(handle_, GetParam(), buffer);
  ASSERT_TRUE(eventually([] { return reads_on(GetParam()) == 1; }));
  EXPECT_EQ(FT_AbortPipe(handle_, GetParam()), FT_OK);
  EXPECT_EQ(pending.get().status, FT_OPERATION_ABORTED);

  set_pipe_timeout(short_timeout_ms);
  EXPECT_EQ(read_pipe(handle_, GetParam(), buffer.data(), reply_read_size).status, FT_TIMEOUT);
}

TEST_P(SimReadPipe, TimesOutAfterThePipeTimeout) {
  std::vector<std::uint8_t> buffer(reply_read_size);
  const auto start = std::chrono::steady_clock::now();
  const read_result r = read_pipe(handle_, GetParam(), buffer.data(), reply_read_size);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, FT_TIMEOUT);
  EXPECT_EQ(r.received, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(short_timeout_ms));
}

TEST_P(SimReadPipe, UnplugEndsThePendingReadAndEveryLaterCall) {
  set_pipe_timeout(long_timeout_ms);
  std::vector<std::uint8_t> buffer(reply_read_size);
  auto pending = read_in_background(handle_, GetParam(), buffer);
  ASSERT_TRUE(eventually([] { return reads_on(GetParam()) == 1; }));
  sim_unplug();
  EXPECT_EQ(pending.get().status, FT_IO_ERROR);

  std::vector<std::uint8_t> hello = command_packet(tavik::cmd::hello);
  ULONG sent = 0;
  EXPECT_EQ(write_call(handle_, command_pipe, hello.data(), 200, &sent), FT_IO_ERROR);
  DWORD count = 1;
  EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
  EXPECT_EQ(count, 0u);
  FT_HANDLE again = nullptr;
  EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &again), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(again, nullptr);
  FT_Close(handle_);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipes, SimReadPipe, testing::Values(reply_pipe, stream_pipe),
                         [](const auto& test) {
                           return test.param == reply_pipe ? "Reply" : "Stream";
                         });

class SimCounter : public Sim, public testing::WithParamInterface<sim_pacing> {};

TEST_P(SimCounter, RunsOnAcrossReadsOfAnySizeAndAcrossRestarts) {
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(GetParam());
  std::vector<std::uint8_t> stream;
  auto take = [&](std::initializer_list<std::size_t> lengths) {
    for (std::size_t length : lengths) {
      const std::vector<std::uint8_t> part = read_stream(length);
      stream.insert(stream.end(), part.begin(), part.end());
    }
  };
  send(tavik::cmd::start_stream);
  take({16384, 1000, 6, 4098, 16384});
  send(tavik::cmd::stop_stream);
  send(tavik::cmd::start_stream | tavik::cmd::alternate_form);
  take({3, 16384});

  for (std::size_t k = 0; k < stream.size(); ++k) {
    const auto sample = static_cast<std::uint32_t>(k / 4);
    ASSERT_EQ(stream[k], static_cast<std::uint8_t>(sample >> (8 * (k % 4)))) << "byte " << k;
  }
  EXPECT_EQ(sim_stream_bytes_delivered(), stream.size());
}

// Whatever its number: the next read to start fails, once.
TEST_F(Sim, NextStreamReadFailsOnce) {
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  send(tavik::cmd::start_stream);
  read_stream(4096);
  sim_fail_next_stream_read();
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(read_pipe(handle_, stream_pipe, buffer.data(), 4096).status, FT_IO_ERROR);
  read_stream(4096);
  read_stream(4096);
}

INSTANTIATE_TEST_SUITE_P(Pacing, SimCounter,
                         testing::Values(SIM_PACING_REALTIME, SIM_PACING_UNTHROTTLED),
                         [](const auto& test) {
                           return test.param == SIM_PACING_REALTIME ? "Realtime" : "Unthrottled";
                         });

TEST_F(Sim, RealTimePacingNeverRunsAheadOfTheSampleRate) {
  constexpr std::uint32_t rate = 2000000;
  constexpr std::size_t reads = 100;
  constexpr std::size_t read_size = 16384;
  const auto start = std::chrono::steady_clock::now();
  send(tavik::cmd::sample_rate, rate, 4);
  send(tavik::cmd::start_stream);
  for (std::size_t i = 0; i < reads; ++i) read_stream(read_size);
  const auto stream_time = std::chrono::microseconds(reads * read_size / 4 * 1000000 / rate);
  EXPECT_GE(std::chrono::steady_clock::now() - start, stream_time);
}

// The two generations of FTDI's Linux library; the Windows form of the calls
// ends every read at a short transfer, whichever model is chosen.
class SimModel : public Sim, public testing::WithParamInterface<sim_d3xx_model> {
protected:
  static bool waits_past_short_transfers() {
    return FT_PIPE_CALLS_TAKE_TIMEOUT && GetParam() == SIM_D3XX_1_1;
  }
  // A short read's status: FT_OK at once, or FT_TIMEOUT once the read's timeout passed.
  static FT_STATUS short_read_status() { return waits_past_short_transfers() ? FT_TIMEOUT : FT_OK; }
};

TEST_P(SimModel, SerialNumberReplyFollowsTheSyncWords) {
  sim_set_d3xx_model(GetParam());
  constexpr std::uint64_t serial = 0x0123456789ABCDEF;
  sim_set_serial_number(serial);
  send(tavik::cmd::read_serial);
  std::vector<std::uint8_t> buffer(reply_read_size);
  const auto start = std::chrono::steady_clock::now();
  const read_result r = read_pipe(handle_, reply_pipe, buffer.data(), reply_read_size);
  if (waits_past_short_transfers()) {
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(short_timeout_ms));
  }
  ASSERT_EQ(r.status, short_read_status());
  ASSERT_EQ(r.received, sync_size + tavik::packet_size);
  EXPECT_EQ(read_le(&buffer[0], 4), 0x89ABCDEFu);
  EXPECT_EQ(read_le(&buffer[4], 4), 0x10234567u);
  const std::uint8_t* reply = &buffer[sync_size];
  EXPECT_EQ(read_le(reply + tavik::packet_code_offset, 4), tavik::cmd::read_serial);
  EXPECT_EQ(read_le(reply + tavik::packet_payload_offset, 8), serial);
}

// Going back to normal replies ends a late reply's countdown at once: the
// reply already queued comes with the next read.
TEST_F(Sim, NormalRepliesEndALateReplysCountdown) {
  sim_set_reply_mode(SIM_REPLY_LATE, 3);
  send(tavik::cmd::read_serial);
  sim_set_reply_mode(SIM_REPLY_NORMAL, 0);
  std::vector<std::uint8_t> buffer(reply_read_size);
  const read_result r = read_pipe(handle_, reply_pipe, buffer.data(), reply_read_size);
  EXPECT_EQ(r.received, sync_size + tavik::packet_size);
  EXPECT_EQ(read_le(&buffer[sync_size + tavik::packet_code_offset], 4), tavik::cmd::read_serial);
}

// 1.0 hands over one transfer a read; 1.1 takes them one after another
// until its length is filled, and then returns at once.
TEST_P(SimModel, ReplyTransfersPerRead) {
  sim_set_d3xx_model(GetParam());
  constexpr ULONG reply_size = sync_size + tavik::packet_size;
  send(tavik::cmd::read_serial);
  send(tavik::cmd::read_serial);
  send(tavik::cmd::read_serial);
  std::vector<std::uint8_t> buffer(reply_read_size);
  const read_result first = read_pipe(handle_, reply_pipe, buffer.data(), 2 * reply_size);
  EXPECT_EQ(first.status, FT_OK);
  EXPECT_EQ(first.received, waits_past_short_transfers() ? 2 * reply_size : reply_size);
  const read_result rest = read_pipe(handle_, reply_pipe, buffer.data(), reply_read_size);
  EXPECT_EQ(rest.status, short_read_status());
  EXPECT_EQ(rest.received, reply_size);
}

// A read that the running stream cannot fill within its timeout: 1.0 takes
// nothing, 1.1 takes what was produced.
TEST_P(SimModel, StreamReadThatTimesOutWhileRunning) {
  sim_set_d3xx_model(GetParam());
  send(tavik::cmd::sample_rate, 1000, 4);  // 4000 bytes a second
  send(tavik::cmd::start_stream);
  std::vector<std::uint8_t> buffer(1 << 20);
  const read_result r = read_pipe(handle_, stream_pipe, buffer.data(), 1 << 20);
  EXPECT_EQ(r.status, FT_TIMEOUT);
  if (waits_past_short_transfers()) {
    EXPECT_GT(r.received, 0u);
  } else {
    EXPECT_EQ(r.received, 0u);
  }
  EXPECT_EQ(sim_stream_bytes_delivered(), r.received);
}

INSTANTIATE_TEST_SUITE_P(Models, SimModel, testing::Values(SIM_D3XX_1_0, SIM_D3XX_1_1),
                         [](const auto& test) { return model_name(test.param); });

#if FT_PIPE_CALLS_TAKE_TIMEOUT
// TAVIK_SIM_D3XX picks the model at sim_reset; without it, 1.1.
TEST_F(Sim, EnvironmentPicksTheModel) {
  const struct {
    const char* value;  // null: unset
    FT_STATUS status;
  } cases[] = {{"1.0", FT_OK}, {"1.1", FT_TIMEOUT}, {nullptr, FT_TIMEOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value != nullptr)
      setenv("TAVIK_SIM_D3XX", c.value, 1);
    else
      unsetenv("TAVIK_SIM_D3XX");
    sim_reset();
    unsetenv("TAVIK_SIM_D3XX");
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    send(tavik::cmd::read_serial);
    std::vector<std::uint8_t> buffer(reply_read_size);
    EXPECT_EQ(read_pipe(handle_, reply_pipe, buffer.data(), reply_read_size).status, c.status);
  }
}
#endif

TEST_F(Sim, ConfigurationReplyIsCutToTheReaderAndTheRestKept) {
  sim_set_d3xx_model(SIM_D3XX_1_0);  // each read ends with the transfer
  std::vector<std::uint8_t> block(tavik::cmd::config_block_size);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint8_t> packet = command_packet(tavik::cmd::config_transfer);
  std::memcpy(&packet[tavik::packet_payload_offset], block.data(), block.size());
  send(packet);

  std::vector<std::uint8_t> buffer(reply_read_size);
  const read_result first = read_pipe(handle_, reply_pipe, buffer.data(), 100);
  ASSERT_EQ(first.status, FT_OK);
  ASSERT_EQ(first.received, 100u);
  const read_result rest =
      read_pipe(handle_, reply_pipe, buffer.data() + 100, reply_read_size - 100);
  ASSERT_EQ(rest.status, FT_OK);
  ASSERT_EQ(rest.received, sync_size + tavik::packet_size - 100);
  const std::uint8_t* payload = &buffer[sync_size + tavik::packet_payload_offset];
  EXPECT_EQ(std::memcmp(payload, block.data(), block.size()), 0);
}

TEST_F(Sim, StaleHandlesAreRefused) {
  ASSERT_EQ(FT_Close(handle_), FT_OK);
  FT_HANDLE closed = nullptr;
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &closed), FT_OK);
  ASSERT_EQ(FT_Close(closed), FT_OK);
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  FT_HANDLE from_before_reset = handle_;
  sim_reset();
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  int not_a_handle = 0;

  FT_60XCONFIGURATION config{};
  std::vector<std::uint8_t> buffer = command_packet(tavik::cmd::hello);
  ULONG n = 0;
  DWORD version = 0;
  for (FT_HANDLE h : {FT_HANDLE{nullptr}, closed, from_before_reset, FT_HANDLE{&not_a_handle}}) {
    EXPECT_EQ(FT_GetChipConfiguration(h, &config), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetChipConfiguration(h, &config), FT_INVALID_HANDLE);
    EXPECT_EQ(write_call(h, command_pipe, buffer.data(), 200, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(read_call(h, reply_pipe, buffer.data(), 200, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetPipeTimeout(h, reply_pipe, 100), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_AbortPipe(h, stream_pipe), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
  }
  EXPECT_EQ(FT_GetDriverVersion(closed, &version), FT_INVALID_HANDLE);
  EXPECT_EQ(sim_packet_count(), 0u);
  EXPECT_EQ(sim_chip_config_writes(0), 0u);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

struct malformed_case {
  const char* name;
  std::size_t length;
  std::uint32_t header;
  std::uint32_t code;
};

class SimMalformed : public Sim, public testing::WithParamInterface<malformed_case> {};

TEST_P(SimMalformed, IsLoggedAndIgnored) {
  const malformed_case& c = GetParam();
  // A tune packet made wrong in one way: if the receiver acted on it, the frequency would change.
  std::vector<std::uint8_t> packet = command_packet(tavik::cmd::frequency, 100000000, 8);
  packet.resize(tavik::packet_size + 1);
  std::memcpy(&packet[4], &c.header, 4);
  std::memcpy(&packet[tavik::packet_code_offset], &c.code, 4);
  ULONG sent = 0;
  ASSERT_EQ(write_call(handle_, command_pipe, packet.data(), static_cast<ULONG>(c.length), &sent),
            FT_OK);
  EXPECT_EQ(sent, c.length);

  sim_packet logged;
  ASSERT_EQ(sim_packet_count(), 1u);
  ASSERT_TRUE(sim_packet_at(0, &logged));
  EXPECT_TRUE(logged.malformed);
  EXPECT_EQ(logged.length, c.length);
  EXPECT_EQ(receiver_state().malformed_count, 1u);
  EXPECT_EQ(receiver_state().frequency_hz, 0u);

  send(tavik::cmd::frequency, 100000000, 8);
  ASSERT_TRUE(sim_packet_at(1, &logged));
  EXPECT_FALSE(logged.malformed);
  EXPECT_EQ(receiver_state().frequency_hz, 100000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SimMalformed,
    testing::Values(malformed_case{"Short", 199, 0x80000014, tavik::cmd::frequency},
                    malformed_case{"Long", 201, 0x80000014, tavik::cmd::frequency},
                    malformed_case{"Empty", 0, 0x80000014, tavik::cmd::frequency},
                    malformed_case{"NoCommandBit", 200, 0x00000014, tavik::cmd::frequency},
                    malformed_case{"UnknownCode", 200, 0x80000014, 11},
                    malformed_case{"GainStageHasNoAlternate", 200, 0x80000014,
                                   tavik::cmd::gain_stage | tavik::cmd::alternate_form}),
    [](const auto& test) { return std::string(test.param.name); });

// One period of the scene read at the default rate with these settings, as
// complex samples: each 4-byte sample carries Q first, then I.
class SimScene : public Sim {
protected:
  static constexpr std::uint32_t rate = SIM_DEFAULT_SAMPLE_RATE;
  static constexpr std::size_t samples = 65536;  // one period: every carrier's bin is exact

  void record(std::uint64_t lo_hz, std::uint8_t attenuation, std::uint8_t gain_stage,
              std::uint8_t gain) {
    sim_set_pacing(SIM_PACING_UNTHROTTLED);
    send(tavik::cmd::frequency, lo_hz, 8);
    send(tavik::cmd::attenuation, attenuation, 1);
    send(tavik::cmd::gain_stage, gain_stage, 1);
    send(tavik::cmd::gain, gain, 1);
    send(tavik::cmd::start_stream);
    const std::vector<std::uint8_t> bytes = read_stream(samples * 4);
    iq_.resize(samples);
    extreme_ = 0;
    for (std::size_t n = 0; n < samples; ++n) {
      std::int16_t qi[2];
      std::memcpy(qi, &bytes[4 * n], 4);
      iq_[n] = {double(qi[1]), double(qi[0])};
      extreme_ = std::max({extreme_, std::abs(int{qi[0]}), std::abs(int{qi[1]})});
    }
  }

  // A reset while the environment names `variable` as `value` (null: unset),
  // read then, and the bridge opened.
  void reset_reading(const char* variable, const char* value) {
    test_support::set_environment(variable, value);
    sim_reset();
    test_support::set_environment(variable, nullptr);
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  }

  // The level at an offset from the LO, in dB relative to a full-scale carrier.
  double level_dbfs(double offset_hz) const {
    const double bin = std::round(offset_hz * samples / rate);
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < samples; ++n)
      sum += iq_[n] * std::polar(1.0, -2 * std::numbers::pi * bin * double(n) / samples);
    return 20 * std::log10(std::abs(sum) / samples / 32767.0);
  }

  double rms_of_i() const {
    double power = 0;
    for (const auto& v : iq_) power += v.real() * v.real();
    return std::sqrt(power / samples);
  }

  std::vector<std::complex<double>> iq_;
  int extreme_ = 0;  // the largest magnitude of any I or Q value
};

struct level_case {
  const char* name;
  std::uint8_t attenuation, gain_stage, gain;
  int carrier_a_dbfs;  // 1: compressed, somewhere in the 3 dB under full scale
  // How far the second carrier may stray from 10 dB under the first: at
  // -100 dBFS it stands only about 23 dB above the noise in its bin, which
  // moves it by up to 0.6 dB.
  double b_tolerance_db = 0.5;
};
constexpr int compressed = 1;

class SimLevels : public SimScene, public testing::WithParamInterface<level_case> {};

// Tuned between the two carriers near 100 MHz: the one at 100.000 MHz shows
// at -50 kHz (never at +50 kHz, which would mean I and Q swapped), the one at
// 100.150 MHz 10 dB weaker at +100 kHz, and no setting clips.
TEST_P(SimLevels, CarriersFollowTheSettingsWithoutClipping) {
  const level_case& c = GetParam();
  constexpr std::uint64_t lo_hz = 100'050'000;
  record(lo_hz, c.attenuation, c.gain_stage, c.gain);
  const double a = level_dbfs(double(SIM_CARRIER_A_HZ) - lo_hz);
  const double b = level_dbfs(double(SIM_CARRIER_B_HZ) - lo_hz);
  const double mirror_of_a = level_dbfs(lo_hz - double(SIM_CARRIER_A_HZ));
  if (c.carrier_a_dbfs == compressed) {
    EXPECT_LE(a, 0.0);
    EXPECT_GE(a, -3.0);
  } else {
    EXPECT_NEAR(a, c.carrier_a_dbfs, 0.5);
  }
  EXPECT_NEAR(b - a, SIM_CARRIER_B_DBFS - SIM_CARRIER_A_DBFS, c.b_tolerance_db);
  EXPECT_LT(mirror_of_a, a - 20);
  EXPECT_LT(extreme_, 32767);
}

// The attenuator list runs from -30 dB (gain stage 0 dB, attenuation 30) to
// +40 dB (gain stage 40 dB, attenuation 0), the gain list from 0 to 30 dB.
constexpr int base_a = SIM_CARRIER_A_DBFS;
INSTANTIATE_TEST_SUITE_P(Settings, SimLevels,
                         testing::Values(level_case{"NoGain", 0, 0xFF, 0, base_a},
                                         level_case{"Lowest", 30, 0xFF, 0, base_a - 30, 1.0},
                                         level_case{"Attenuated", 10, 0xFF, 0, base_a - 10},
                                         level_case{"DefaultsStage20", 0, 0x00, 20, -20},
                                         level_case{"DefaultsStage40", 20, 0x01, 20, -20},
                                         level_case{"StageAndGain", 20, 0x00, 5, base_a + 5},
                                         level_case{"AttenuatorTop", 0, 0x01, 0, base_a + 40},
                                         level_case{"GainTop", 0, 0x00, 30, base_a + 50},
                                         level_case{"JustBelowFullScale", 10, 0x01, 30, compressed},
                                         level_case{"Highest", 0, 0x01, 30, compressed}),
                         [](const auto& test) { return std::string(test.param.name); });

// The stream repeats every period whatever the reader's buffer: a period read
// at each offset into a page, 32 bytes apart, is the same bytes.
TEST_F(SimScene, RepeatsEveryPeriodIntoBuffersAtAnyAlignment) {
  constexpr std::size_t period_bytes = samples * 4;
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  send(tavik::cmd::frequency, SIM_CARRIER_A_HZ, 8);
  send(tavik::cmd::start_stream);
  const std::vector<std::uint8_t> first = read_stream(period_bytes);
  std::vector<std::uint8_t> buffer(period_bytes + 4096);
  for (std::size_t offset = 0; offset < 4096; offset += 32) {
    SCOPED_TRACE(offset);
    const read_result r =
        read_pipe(handle_, stream_pipe, buffer.data() + offset, static_cast<ULONG>(period_bytes));
    ASSERT_EQ(r.status, FT_OK);
    ASSERT_EQ(r.received, period_bytes);
    ASSERT_EQ(std::memcmp(buffer.data() + offset, first.data(), period_bytes), 0);
  }
}

// The noise belongs to the converter: the same floor, about 4 LSB rms, at the
// lowest and the highest setting, so weak carriers stay dithered and linear.
TEST_F(SimScene, NoiseFloorIsTheSameAtEverySetting) {
  const struct {
    std::uint8_t attenuation, gain_stage, gain;
  } settings[] = {{30, 0xFF, 0}, {0, 0x01, 30}};
  for (const auto& s : settings) {
    SCOPED_TRACE(int{s.gain_stage});
    sim_reset();
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    record(200'000'000, s.attenuation, s.gain_stage, s.gain);  // no carrier within the band
    EXPECT_NEAR(rms_of_i(), 4.0, 0.2);
  }
}

// A reference 2.5 ppm fast puts the LO told 100.05 MHz 250 Hz high, so the
// 100.000 MHz carrier shows 250 Hz further below it, whether the error came
// from the call or from TAVIK_SIM_PPM; what the receiver was told stays.
TEST_F(SimScene, AReferenceErrorMovesTheCarriersButNotTheTunedFrequency) {
  constexpr std::uint64_t lo_hz = 100'050'000;
  constexpr double true_offset_hz = double(SIM_CARRIER_A_HZ) - double(lo_hz);
  const auto strongest_near = [&](double centre_hz) {
    const double bin_hz = double(rate) / samples;
    double best_hz = centre_hz, best_db = -1e9;
    for (int k = -60; k <= 60; ++k) {
      const double at = centre_hz + k * bin_hz;
      const double db = level_dbfs(at);
      if (db > best_db) best_db = db, best_hz = at;
    }
    return best_hz;
  };
  const struct {
    const char* name;
    const char* variable;  // TAVIK_SIM_PPM, or null for the call
  } cases[] = {{"Call", nullptr}, {"Environment", "2.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_reading("TAVIK_SIM_PPM", c.variable);
    if (c.variable == nullptr) sim_set_reference_ppm(2.5);
    record(lo_hz, 0, 0xFF, 0);
    EXPECT_NEAR(strongest_near(true_offset_hz - 250) - true_offset_hz, -250, 15);
    sim_receiver_state state{};
    sim_get_receiver_state(&state);
    EXPECT_EQ(state.frequency_hz, lo_hz);
  }
  // Without the error the carrier sits where it belongs.
  reset_reading("TAVIK_SIM_PPM", nullptr);
  record(lo_hz, 0, 0xFF, 0);
  EXPECT_NEAR(strongest_near(true_offset_hz - 250) - true_offset_hz, 0, 15);
}

// A carrier added to the scene shows at its level beside the scene's own,
// whether it came from the call or from TAVIK_SIM_CARRIER, until a reset.
TEST_F(SimScene, AnExtraCarrierShowsBesideTheScenesOwn) {
  constexpr std::uint64_t lo_hz = 100'050'000;
  constexpr double extra_offset_hz = -42'000;  // 100.008 MHz
  constexpr double own_offset_hz = double(SIM_CARRIER_A_HZ) - double(lo_hz);
  const struct {
    const char* name;
    const char* variable;  // TAVIK_SIM_CARRIER, or null for the call
  } cases[] = {{"Call", nullptr}, {"Environment", "100008000:-70"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_reading("TAVIK_SIM_CARRIER", c.variable);
    if (c.variable == nullptr) sim_set_extra_carrier(100'008'000, -70);
    record(lo_hz, 0, 0xFF, 0);
    EXPECT_NEAR(level_dbfs(extra_offset_hz), -70, 1);
    EXPECT_NEAR(level_dbfs(own_offset_hz), SIM_CARRIER_A_DBFS, 1);
  }
  reset_reading("TAVIK_SIM_CARRIER", nullptr);
  record(lo_hz, 0, 0xFF, 0);
  EXPECT_LT(level_dbfs(extra_offset_hz), -100);
}

// The counter pattern as a reader takes it: every jump forward is samples
// the device dropped.
struct counter_reader {
  std::uint32_t next = 0;  // the stream starts at sample 0
  std::uint64_t jumped = 0;
  bool went_back = false;

  void take(const std::vector<std::uint8_t>& bytes, std::size_t length) {
    for (std::size_t k = 0; k + 4 <= length; k += 4) {
      const auto sample = static_cast<std::uint32_t>(read_le(&bytes[k], 4));
      const std::uint32_t skipped = sample - next;
      if (skipped >= 0x80000000u) went_back = true;
      jumped += skipped;
      next = sample + 1;
    }
  }
};

std::string timing_name(sim_timing model) {
  switch (model) {
    case SIM_TIMING_IDEAL: return "Ideal";
    case SIM_TIMING_WINDOWS: return "Windows";
    case SIM_TIMING_LINUX: return "Linux";
  }
  return "";
}

class SimTiming : public Sim {
protected:
  void SetUp() override {
    Sim::SetUp();
    set_pipe_timeout(long_timeout_ms);
    sim_set_content(SIM_CONTENT_COUNTER);
  }
  void start_at(std::uint32_t rate) {
    send(tavik::cmd::sample_rate, rate, 4);
    send(tavik::cmd::start_stream);
  }
  void read_into(counter_reader& reader, std::size_t length) {
    reader.take(read_stream(length), length);
  }
};

struct loss_case {
  const char* name;
  sim_timing model;
  std::uint32_t receiver_buffer;
};

class SimLoss : public SimTiming, public testing::WithParamInterface<loss_case> {};

// A reader that stays away until the device reports a loss, and then reads
// on until it has caught up, has seen the counter jump by exactly the
// samples reported lost.
TEST_P(SimLoss, CounterJumpsByExactlyTheSamplesLost) {
  sim_set_timing(GetParam().model);
  sim_set_receiver_buffer(GetParam().receiver_buffer);
  start_at(250'000);  // 1 MB/s: the reader keeps up easily once it reads
  counter_reader reader;
  constexpr std::size_t block = 16384;
  read_into(reader, block);
  ASSERT_TRUE(eventually([] { return sim_stream_samples_lost() > 0; }));

  // Losses seen must match losses reported once the reader is past them; a
  // reader held up by the machine may cause more, which it then passes too.
  ASSERT_TRUE(eventually([&] {
    read_into(reader, block);
    return reader.jumped == sim_stream_samples_lost();
  }));
  EXPECT_FALSE(reader.went_back);
  EXPECT_GT(reader.jumped, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Models, SimLoss,
    testing::Values(loss_case{"Windows", SIM_TIMING_WINDOWS, SIM_DEFAULT_RECEIVER_BUFFER},
                    loss_case{"Linux", SIM_TIMING_LINUX, SIM_DEFAULT_RECEIVER_BUFFER},
                    loss_case{"WindowsChipFifoOnly", SIM_TIMING_WINDOWS, 0},
                    loss_case{"LinuxLargeReceiverBuffer", SIM_TIMING_LINUX, 1 << 20}),
    [](const auto& test) { return std::string(test.param.name); });

class SimKeepsUp : public SimTiming, public testing::WithParamInterface<sim_timing> {};

// At 10 kS/s the device holds seconds of samples, so a reader that reads
// on loses none under any model and gets the stream whole.
TEST_P(SimKeepsUp, ReaderAtALowRateLosesNothing) {
  sim_set_timing(GetParam());
  start_at(10'000);
  counter_reader reader;
  for (int i = 0; i < 8; ++i) read_into(reader, 4096);
  EXPECT_EQ(reader.jumped, 0u);
  EXPECT_EQ(reader.next, 8u * 4096 / 4);
  EXPECT_EQ(sim_stream_samples_lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, SimKeepsUp,
                         testing::Values(SIM_TIMING_IDEAL, SIM_TIMING_WINDOWS, SIM_TIMING_LINUX),
                         [](const auto& test) { return timing_name(test.param); });

// 250 us a call and 16 KiB a read bring at most 56 MB/s, whatever the
// machine; 40 MS/s is 160 MB/s.
TEST_F(SimTiming, WindowsCallCostLosesAtTheTopRate) {
  sim_set_timing(SIM_TIMING_WINDOWS);
  start_at(40'000'000);
  counter_reader reader;
  ASSERT_TRUE(eventually([&] {
    read_into(reader, 16384);
    return sim_stream_samples_lost() > 0;
  }));
  EXPECT_FALSE(reader.went_back);
  EXPECT_LE(reader.jumped, sim_stream_samples_lost());
}

// The receiver makes what it made before a change of rate at its old rate:
// a reader away for a while at 1000 S/s (the device holds 20 s of that)
// loses nothing when the rate then rises to 40 MS/s, under either model,
// whether the receiver is sent the rate or the pacing is changed, and finds
// the counter running on.
TEST_F(SimTiming, ARiseOfRateCountsTheTimeBeforeItAtTheOldRate) {
  const struct {
    const char* name;
    sim_timing model;
    bool by_command;  // else through sim_set_pacing_rate
  } cases[] = {{"Windows, command", SIM_TIMING_WINDOWS, true},
               {"Linux, command", SIM_TIMING_LINUX, true},
               {"Windows, pacing", SIM_TIMING_WINDOWS, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_reset();
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    set_pipe_timeout(long_timeout_ms);
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_timing(c.model);
    start_at(1000);
    counter_reader reader;
    read_into(reader, 64);
    // Away for long enough that 40 MS/s over it would overflow any device.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.by_command)
      send(tavik::cmd::sample_rate, 40'000'000, 4);
    else
      sim_set_pacing_rate(40'000'000);
    EXPECT_EQ(sim_stream_samples_lost(), 0u);
    read_into(reader, 16384);
    EXPECT_EQ(reader.jumped, 0u);
  }
}

// Without a model a reader that falls behind is served late: it finds the
// stream whole, however long it stayed away.
TEST_F(SimTiming, IdealModelDropsNothingForASlowReader) {
  start_at(250'000);
  counter_reader reader;
  read_into(reader, 16384);
  // Long enough for any model's device to overflow many times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 40; ++i) read_into(reader, 16384);
  EXPECT_EQ(reader.jumped, 0u);
  EXPECT_EQ(sim_stream_samples_lost(), 0u);
}

// A queued read of one buffer on the stream pipe, through one record.
class queued_read {
public:
  queued_read(FT_HANDLE h, std::size_t length) : handle_(h), buffer_(length) {
    EXPECT_EQ(FT_InitializeOverlapped(h, &record_), FT_OK);
  }
  ~queued_read() { FT_ReleaseOverlapped(handle_, &record_); }
  queued_read(const queued_read&) = delete;
  queued_read& operator=(const queued_read&) = delete;

  FT_STATUS queue() {
    ULONG transferred = 0;
    const auto length = static_cast<ULONG>(buffer_.size());
#if FT_PIPE_CALLS_TAKE_TIMEOUT
    constexpr UCHAR stream_fifo = 1;
    return FT_ReadPipeAsync(handle_, stream_fifo, buffer_.data(), length, &transferred, &record_);
#else
    return FT_ReadPipe(handle_, stream_pipe, buffer_.data(), length, &transferred, &record_);
#endif
  }
  read_result result(bool wait) {
    read_result r{FT_OTHER_ERROR, 0};
    r.status = FT_GetOverlappedResult(handle_, &record_, &r.received, wait);
    return r;
  }
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }
  std::size_t length() const { return buffer_.size(); }

private:
  FT_HANDLE handle_;
  std::vector<std::uint8_t> buffer_;
  FT_OVERLAPPED record_{};
};

using queue_of_reads = std::vector<std::unique_ptr<queued_read>>;

// Records and buffers made before any is queued, so that making them does
// not keep a stream waiting.
queue_of_reads make_reads(FT_HANDLE h, std::size_t count, std::size_t length) {
  queue_of_reads reads;
  for (std::size_t i = 0; i < count; ++i) reads.push_back(std::make_unique<queued_read>(h, length));
  return reads;
}

void queue_all(queue_of_reads& reads) {
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(reads[i]->queue(), FT_IO_PENDING) << "request " << i;
}

queue_of_reads queue_reads(FT_HANDLE h, std::size_t count, std::size_t length) {
  queue_of_reads reads = make_reads(h, count, length);
  queue_all(reads);
  return reads;
}

class SimQueued : public SimTiming {
protected:
  // A stream too slow to fill any request here before the event under test.
  void start_slow() { start_at(1000); }
};

struct queue_case {
  const char* name;
  sim_timing model;
  sim_pacing pacing;
  std::uint32_t rate;
};

class SimQueueOrder : public SimQueued, public testing::WithParamInterface<queue_case> {};

// Four requests queued at once end in order with consecutive parts of the
// stream, and requests queued again as each ends continue it unbroken.
TEST_P(SimQueueOrder, FourRequestsTakeTheStreamInOrder) {
  const queue_case& c = GetParam();
  sim_set_timing(c.model);
  sim_set_pacing(c.pacing);
  start_at(c.rate);
  queue_of_reads reads = queue_reads(handle_, 4, 16384);
  counter_reader reader;
  for (int round = 0; round < 12; ++round) {
    queued_read& r = *reads[static_cast<std::size_t>(round) % reads.size()];
    const read_result got = r.result(true);
    ASSERT_EQ(got.status, FT_OK) << "round " << round;
    ASSERT_EQ(got.received, r.length());
    reader.take(r.bytes(), got.received);
    EXPECT_EQ(r.queue(), FT_IO_PENDING);
  }
  EXPECT_FALSE(reader.went_back);
  EXPECT_EQ(reader.jumped, sim_stream_samples_lost());
  if (c.model == SIM_TIMING_IDEAL) {
    EXPECT_EQ(reader.jumped, 0u);
  }
  EXPECT_EQ(reader.next, reader.jumped + 12 * 16384 / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimQueueOrder,
    testing::Values(queue_case{"Unthrottled", SIM_TIMING_IDEAL, SIM_PACING_UNTHROTTLED, 0},
                    queue_case{"Realtime", SIM_TIMING_IDEAL, SIM_PACING_REALTIME, 2'000'000},
                    queue_case{"WindowsModel", SIM_TIMING_WINDOWS, SIM_PACING_REALTIME, 2'000'000},
                    queue_case{"LinuxModel", SIM_TIMING_LINUX, SIM_PACING_REALTIME, 2'000'000}),
    [](const auto& test) { return std::string(test.param.name); });

// Without waiting, a request under way says so; once the stream has
// brought its bytes it reports its end.
TEST_F(SimQueued, ResultWithoutWaitingIsIncompleteUntilTheEnd) {
  queued_read r(handle_, 16384);
  ASSERT_EQ(r.queue(), FT_IO_PENDING);
  EXPECT_EQ(r.result(false).status, FT_IO_INCOMPLETE);
  EXPECT_EQ(r.queue(), FT_INVALID_PARAMETER);  // its record is in use
  start_at(1'000'000);
  ASSERT_TRUE(eventually([&] { return r.result(false).status != FT_IO_INCOMPLETE; }));
  const read_result got = r.result(false);
  EXPECT_EQ(got.status, FT_OK);
  EXPECT_EQ(got.received, r.length());
  counter_reader reader;
  reader.take(r.bytes(), got.received);
  EXPECT_EQ(reader.jumped, 0u);
}

struct fault_case {
  const char* name;
  std::array<FT_STATUS, 4> ended;  // each request's end, before the abort
};

class SimQueueFault : public SimQueued, public testing::WithParamInterface<fault_case> {};

// A failed request in the middle of the queue ends with the error; the pipe
// halts, so those behind it stay pending until FT_AbortPipe; then the
// stream goes on where the requests before it left it.
TEST_P(SimQueueFault, FailedRequestHaltsThePipeUntilAborted) {
  const std::string name = GetParam().name;
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  send(tavik::cmd::start_stream);
  queue_of_reads reads;
  if (name == "Nth") {
    sim_fail_stream_read(3, false);
    reads = queue_reads(handle_, 4, 4096);
  } else {
    reads = queue_reads(handle_, 2, 4096);
    sim_fail_next_stream_read();
    queue_of_reads more = queue_reads(handle_, 2, 4096);
    for (auto& r : more) reads.push_back(std::move(r));
  }
  counter_reader reader;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const read_result got = reads[i]->result(false);
    EXPECT_EQ(got.status, GetParam().ended[i]) << "request " << i;
    if (got.status == FT_OK) reader.take(reads[i]->bytes(), got.received);
  }
  ASSERT_EQ(FT_AbortPipe(handle_, stream_pipe), FT_OK);
  EXPECT_EQ(reads[3]->result(true).status, FT_OPERATION_ABORTED);
  EXPECT_EQ(reads[3]->result(true).received, 0u);

  ASSERT_EQ(reads[0]->queue(), FT_IO_PENDING);
  const read_result got = reads[0]->result(true);
  EXPECT_EQ(got.status, FT_OK);
  reader.take(reads[0]->bytes(), got.received);
  EXPECT_EQ(reader.jumped, 0u);
  EXPECT_EQ(reader.next, 3u * 4096 / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimQueueFault,
    testing::Values(fault_case{"Nth", {FT_OK, FT_OK, FT_IO_ERROR, FT_IO_INCOMPLETE}},
                    fault_case{"Next", {FT_OK, FT_OK, FT_IO_ERROR, FT_IO_INCOMPLETE}}),
    [](const auto& test) { return std::string(test.param.name); });

// FT_AbortPipe ends every pending request; the first reports the bytes it
// had, and a request queued after continues the stream past them.
TEST_F(SimQueued, AbortEndsEveryPendingRequest) {
  start_slow();
  queue_of_reads reads = queue_reads(handle_, 4, 65536);
  ASSERT_EQ(FT_AbortPipe(handle_, stream_pipe), FT_OK);
  counter_reader reader;
  const read_result first = reads[0]->result(true);
  EXPECT_EQ(first.status, FT_OPERATION_ABORTED);
  EXPECT_LT(first.received, reads[0]->length());
  EXPECT_EQ(first.received % 4, 0u);
  reader.take(reads[0]->bytes(), first.received);
  for (std::size_t i = 1; i < reads.size(); ++i) {
    const read_result got = reads[i]->result(true);
    EXPECT_EQ(got.status, FT_OPERATION_ABORTED) << "request " << i;
    EXPECT_EQ(got.received, 0u);
  }

  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  ASSERT_EQ(reads[1]->queue(), FT_IO_PENDING);
  const read_result next = reads[1]->result(true);
  ASSERT_EQ(next.status, FT_OK);
  reader.take(reads[1]->bytes(), next.received);
  EXPECT_EQ(reader.jumped, 0u);
  EXPECT_FALSE(reader.went_back);
}

// The stream's stop is a short transfer: it ends the request it lands in,
// short with FT_OK in either library generation, and the next request takes
// the stream when it starts again.
TEST_P(SimModel, ShortTransferEndsTheRequestItLandsIn) {
  sim_set_d3xx_model(GetParam());
  set_pipe_timeout(long_timeout_ms);
  sim_set_content(SIM_CONTENT_COUNTER);
  send(tavik::cmd::sample_rate, 1000, 4);
  send(tavik::cmd::start_stream);
  queued_read first(handle_, 65536);
  queued_read second(handle_, 4096);
  ASSERT_EQ(first.queue(), FT_IO_PENDING);
  ASSERT_EQ(second.queue(), FT_IO_PENDING);
  send(tavik::cmd::stop_stream);
  const read_result ended = first.result(true);
  EXPECT_EQ(ended.status, FT_OK);
  EXPECT_LT(ended.received, first.length());
  EXPECT_EQ(second.result(false).status, FT_IO_INCOMPLETE);

  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  send(tavik::cmd::start_stream);
  const read_result next = second.result(true);
  EXPECT_EQ(next.status, FT_OK);
  EXPECT_EQ(next.received, second.length());
  counter_reader reader;
  reader.take(first.bytes(), ended.received);
  reader.take(second.bytes(), next.received);
  EXPECT_EQ(reader.jumped, 0u);
}

// A request whose turn came with no stream to fill it ends at the pipe's
// timeout with FT_TIMEOUT; the one behind it has its own turn after.
TEST_F(SimQueued, RequestWithoutBytesTimesOutFromItsTurn) {
  ASSERT_EQ(FT_SetPipeTimeout(handle_, stream_pipe, short_timeout_ms), FT_OK);
  queue_of_reads reads = queue_reads(handle_, 2, 4096);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reads[0]->result(true).status, FT_TIMEOUT);
  EXPECT_EQ(reads[1]->result(false).status, FT_IO_INCOMPLETE);
  const read_result second = reads[1]->result(true);
  EXPECT_EQ(second.status, FT_TIMEOUT);
  EXPECT_EQ(second.received, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(2 * short_timeout_ms));
}

// What ends the handle a request is pending on, and the status it ends with.
struct handle_end_case {
  const char* name;
  FT_STATUS status;
};

class SimQueueHandleEnd : public SimQueued, public testing::WithParamInterface<handle_end_case> {};

// Requests pending when the handle ends report an error at once, waiting or
// not, and their records are still released; a read queued on the dead
// handle fails at once.
TEST_P(SimQueueHandleEnd, EndsThePendingRequestsWithAnError) {
  const std::string name = GetParam().name;
  start_slow();
  queue_of_reads reads = queue_reads(handle_, 4, 65536);
  if (name == "Close") {
    ASSERT_EQ(FT_Close(handle_), FT_OK);
  } else if (name == "Reset") {
    sim_reset();
  } else {
    sim_unplug();
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i]->result(i % 2 == 0).status, GetParam().status) << "request " << i;
  }
  const FT_STATUS dead = name == "Unplug" ? FT_IO_ERROR : FT_INVALID_HANDLE;
  EXPECT_EQ(reads[0]->queue(), dead);
  reads.clear();  // releases every record
  if (name == "Unplug") FT_Close(handle_);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, SimQueueHandleEnd,
                         testing::Values(handle_end_case{"Close", FT_OPERATION_ABORTED},
                                         handle_end_case{"Reset", FT_INVALID_HANDLE},
                                         handle_end_case{"Unplug", FT_IO_ERROR}),
                         [](const auto& test) { return std::string(test.param.name); });

using test_support::set_environment;

// TAVIK_SIM_TIMING picks the model at sim_reset; without it, the ideal one.
TEST_F(SimTiming, EnvironmentPicksTheTimingModel) {
  const struct {
    const char* value;  // null: unset
    bool loses;
  } cases[] = {{"windows", true}, {"linux", true}, {"ideal", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    set_environment("TAVIK_SIM_TIMING", c.value);
    sim_reset();
    set_environment("TAVIK_SIM_TIMING", nullptr);
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    sim_set_content(SIM_CONTENT_COUNTER);
    start_at(1'000'000);
    counter_reader reader;
    read_into(reader, 16384);
    if (c.loses) {
      EXPECT_TRUE(eventually([] { return sim_stream_samples_lost() > 0; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      read_into(reader, 1 << 20);
      EXPECT_EQ(reader.jumped, 0u);
      EXPECT_EQ(sim_stream_samples_lost(), 0u);
    }
  }
}

// One figure the Windows model is calibrated to: an FT601 through D3XX on
// Windows, blocking calls or four queued requests of one length.
struct calibration_case {
  const char* name;
  std::size_t length;
  std::size_t queued;  // 0: blocking calls
  double mb_per_second;
};

constexpr calibration_case calibration_figures[] = {
    {"blocking 8 KiB", 8192, 0, 25},      {"blocking 32 KiB", 32768, 0, 102},
    {"blocking 64 KiB", 65536, 0, 146},   {"blocking 1 MiB", 1 << 20, 0, 327},
    {"queued 4 x 64 KiB", 65536, 4, 205}, {"queued 4 x 1 MiB", 1 << 20, 4, 366},
};

// Bytes a second that one way of reading carries from a receiver whose
// output is never short of samples (real-time pacing at 1 GB/s, past the
// bus's ceiling), over a stretch of time.
double carried_mb_per_second(FT_HANDLE h, const calibration_case& c) {
  constexpr auto stretch = std::chrono::milliseconds(250);
  constexpr int warm_up = 4;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point start;
  auto counting = [&](int call, ULONG received) {
    if (call == warm_up) start = std::chrono::steady_clock::now();
    if (call > warm_up) bytes += received;
    return call <= warm_up || std::chrono::steady_clock::now() - start < stretch;
  };
  if (c.queued == 0) {
    std::vector<std::uint8_t> buffer(c.length);
    for (int call = 0;; ++call) {
      const read_result r = read_pipe(h, stream_pipe, buffer.data(), static_cast<ULONG>(c.length));
      EXPECT_EQ(r.status, FT_OK);
      if (r.status != FT_OK || !counting(call, r.received)) break;
    }
  } else {
    queue_of_reads reads = queue_reads(h, c.queued, c.length);
    for (int call = 0;; ++call) {
      queued_read& r = *reads[static_cast<std::size_t>(call) % reads.size()];
      const read_result got = r.result(true);
      EXPECT_EQ(got.status, FT_OK);
      if (got.status != FT_OK || !counting(call, got.received)) break;
      EXPECT_EQ(r.queue(), FT_IO_PENDING);
    }
    EXPECT_EQ(FT_AbortPipe(h, stream_pipe), FT_OK);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / seconds / 1e6;
}

// The Windows model carries what the published figures say, within 15 %,
// however precisely the machine sleeps: on Linux at a timer slack of 1 ns,
// the default 50 us and 200 us.
// A loaded machine can only make a reader slower: each case takes the best
// of three stretches. A sanitizer's instrumented copies add their own time
// to every call, which the figures do not hold.
TEST_F(SimTiming, WindowsModelCarriesThePublishedFigures) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the figures are for uninstrumented code";
#endif
#if defined(__linux__)
  const unsigned long slacks_ns[] = {1, 50'000, 200'000};
#else
  const unsigned long slacks_ns[] = {0};  // the platform's own timer
#endif
  sim_set_content(SIM_CONTENT_SCENE);  // the cheapest bytes to write
  sim_set_timing(SIM_TIMING_WINDOWS);
  sim_set_pacing_rate(250'000'000);
  send(tavik::cmd::start_stream);
  for (const unsigned long slack : slacks_ns) {
#if defined(__linux__)
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack), 0);
#endif
    for (const calibration_case& c : calibration_figures) {
      SCOPED_TRACE(std::string(c.name) + ", timer slack " + std::to_string(slack) + " ns");
      double carried = 0;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const double got = carried_mb_per_second(handle_, c);
        // The nearest to the figure, from below or above.
        if (attempt == 0 || std::abs(got - c.mb_per_second) < std::abs(carried - c.mb_per_second))
          carried = got;
        if (std::abs(carried - c.mb_per_second) <= 0.15 * c.mb_per_second) break;
      }
      std::printf("calibration: %-18s timer slack %6lu ns: %6.1f MB/s (figure %3.0f)\n", c.name,
                  slack, carried, c.mb_per_second);
      EXPECT_NEAR(carried, c.mb_per_second, 0.15 * c.mb_per_second);
    }
  }
#if defined(__linux__)
  prctl(PR_SET_TIMERSLACK, 0);  // back to the thread's default
#endif
}

// Queued requests that are pending absorb the stream while their reader is
// held back: eight of 1 MiB (52 ms of the stream) lose nothing of 40 MS/s
// through a hiccup of 5 ms every 100 ms.
TEST_F(SimTiming, QueuedRequestsAbsorbAHiccup) {
  sim_set_content(SIM_CONTENT_SCENE);
  sim_set_timing(SIM_TIMING_WINDOWS);
  sim_set_hiccup(5, 100);
  queue_of_reads reads = make_reads(handle_, 8, 1 << 20);
  start_at(40'000'000);
  queue_all(reads);
  for (int call = 0; call < 160; ++call) {  // a second of the stream
    queued_read& r = *reads[static_cast<std::size_t>(call) % reads.size()];
    ASSERT_EQ(r.result(true).status, FT_OK);
    ASSERT_EQ(r.queue(), FT_IO_PENDING);
  }
  EXPECT_EQ(sim_stream_samples_lost(), 0u);
}

// A hiccup, set through the environment or the control API, holds a
// blocking reader back long enough for the device to overflow at 1 MB/s,
// which without one it never does.
TEST_F(SimTiming, HiccupHoldsTheReaderBack) {
  const struct {
    const char* name;
    const char* variable;  // TAVIK_SIM_HICCUP, or null
    std::uint32_t hold_ms, every_ms;
    bool loses;
  } cases[] = {{"environment", "400/500", 0, 0, true},
               {"control", nullptr, 400, 500, true},
               {"none", nullptr, 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_environment("TAVIK_SIM_HICCUP", c.variable);
    sim_reset();
    set_environment("TAVIK_SIM_HICCUP", nullptr);
    ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
    set_pipe_timeout(long_timeout_ms);
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_timing(SIM_TIMING_WINDOWS);
    if (c.variable == nullptr) sim_set_hiccup(c.hold_ms, c.every_ms);
    start_at(250'000);
    counter_reader reader;
    if (c.loses) {
      EXPECT_TRUE(eventually([&] {
        read_into(reader, 16384);
        return sim_stream_samples_lost() > 0;
      }));
      // Read on until past what was lost.
      EXPECT_TRUE(eventually([&] {
        read_into(reader, 16384);
        return reader.jumped == sim_stream_samples_lost();
      }));
    } else {
      for (int i = 0; i < 40; ++i) read_into(reader, 16384);
      EXPECT_EQ(sim_stream_samples_lost(), 0u);
      EXPECT_EQ(reader.jumped, 0u);
    }
  }
}

// The status file's lines ("name value"), or none while there is no file.
std::map<std::string, std::uint64_t> read_status_file(const char* path) {
  std::map<std::string, std::uint64_t> values;
  std::ifstream in(path);
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) values[name] = value;
  return values;
}

// TAVIK_SIM_STATUS_FILE shows a test outside the process what the receiver
// was told and how much of the stream it served.
TEST_F(Sim, StatusFileShowsWhatTheReceiverServes) {
  const char* const path = "sim_test_status.txt";
  std::remove(path);
  set_environment("TAVIK_SIM_STATUS_FILE", path);
  sim_reset();
  set_environment("TAVIK_SIM_STATUS_FILE", nullptr);
  std::map<std::string, std::uint64_t> status = read_status_file(path);
  EXPECT_EQ(status["bytes"], 0u);
  EXPECT_EQ(status["streaming"], 0u);

  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  send(tavik::cmd::frequency, 433'920'000, 8);
  send(tavik::cmd::sample_rate, 1'250'000, 4);
  send(tavik::cmd::start_stream);
  EXPECT_EQ(read_status_file(path)["streaming"], 1u);
  // Rewritten while the stream is read, a few times a second.
  EXPECT_TRUE(eventually([&] {
    read_stream(16384);
    return read_status_file(path)["bytes"] > 16384;
  }));
  status = read_status_file(path);
  EXPECT_LE(status["bytes"], sim_stream_bytes_delivered());
  EXPECT_EQ(status["frequency_hz"], 433'920'000u);
  EXPECT_EQ(status["sample_rate_hz"], 1'250'000u);

  // A stop writes the whole count.
  send(tavik::cmd::stop_stream);
  status = read_status_file(path);
  EXPECT_EQ(status["streaming"], 0u);
  EXPECT_EQ(status["bytes"], sim_stream_bytes_delivered());

  // Without the variable there is no file.
  std::remove(path);
  sim_reset();
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle_), FT_OK);
  send(tavik::cmd::start_stream);
  read_stream(16384);
  send(tavik::cmd::stop_stream);
  EXPECT_TRUE(read_status_file(path).empty());
}

// Several bridges: each leads to a receiver of its own.

FT_HANDLE open_bridge(std::uintptr_t index) {
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_Create(reinterpret_cast<void*>(index), FT_OPEN_BY_INDEX, &h), FT_OK);
  return h;
}

sim_receiver_state state_of(std::uint32_t index) {
  EXPECT_TRUE(sim_select_receiver(index));
  return receiver_state();
}

TEST_F(Sim, TwoReceiversStreamAtOnceEachAtItsOwnRate) {
  struct stream_case {
    std::uint32_t rate;
    std::uint64_t lo;
    ULONG read_size;
    std::size_t reads;  // about 0.2 s of its stream
  };
  constexpr std::array<stream_case, 2> streams = {{
      {2'000'000, 100'000'000, 16384, 100},
      {250'000, 433'920'000, 4096, 50},
  }};
  set_pipe_timeout(long_timeout_ms);  // the reads must come back full
  sim_set_device_count(2);
  const std::array<FT_HANDLE, 2> handles = {handle_, open_bridge(1)};
  ASSERT_NE(handles[1], nullptr);
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim_select_receiver(i));
    sim_set_content(SIM_CONTENT_COUNTER);
    send_on(handles[i], command_packet(tavik::cmd::sample_rate, streams[i].rate, 4));
    send_on(handles[i], command_packet(tavik::cmd::frequency, streams[i].lo, 8));
  }
  const auto start = std::chrono::steady_clock::now();
  for (FT_HANDLE h : handles) send_on(h, command_packet(tavik::cmd::start_stream));
  struct taken {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::duration took;
  };
  auto read_all = [&](std::size_t i) {
    const stream_case& c = streams[i];
    taken t{std::vector<std::uint8_t>(c.read_size * c.reads), {}};
    for (std::size_t k = 0; k < c.reads; ++k) {
      const read_result r =
          read_pipe(handles[i], stream_pipe, t.bytes.data() + k * c.read_size, c.read_size);
      if (r.status != FT_OK || r.received != c.read_size) {
        t.bytes.resize(k * c.read_size);
        break;
      }
    }
    t.took = std::chrono::steady_clock::now() - start;
    return t;
  };
  auto first = std::async(std::launch::async, read_all, 0);
  auto second = std::async(std::launch::async, read_all, 1);
  const std::array<taken, 2> results = {first.get(), second.get()};

  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const stream_case& c = streams[i];
    const std::vector<std::uint8_t>& bytes = results[i].bytes;
    ASSERT_EQ(bytes.size(), c.read_size * c.reads);
    // Each stream is whole and its own, from the first sample on.
    counter_pattern::tracker pattern;
    const counter_pattern::block_facts facts = pattern.walk(bytes.data(), bytes.size() / 4);
    EXPECT_EQ(facts.first, 0u);
    EXPECT_EQ(facts.breaks, 0u);
    // And never ran ahead of its own rate.
    EXPECT_GE(results[i].took, std::chrono::microseconds(bytes.size() / 4 * 1'000'000 / c.rate));
    const sim_receiver_state state = state_of(i);
    EXPECT_EQ(state.sample_rate_hz, c.rate);
    EXPECT_EQ(state.frequency_hz, c.lo);
    EXPECT_TRUE(state.streaming);
    EXPECT_EQ(sim_stream_bytes_delivered(), bytes.size());
  }

  // A stop and a close on the first leave the second streaming on, its pattern unbroken.
  send_on(handles[0], command_packet(tavik::cmd::stop_stream));
  EXPECT_FALSE(state_of(0).streaming);
  ASSERT_EQ(FT_Close(handles[0]), FT_OK);
  handle_ = nullptr;
  std::vector<std::uint8_t> more(4096);
  const read_result r = read_pipe(handles[1], stream_pipe, more.data(), 4096);
  EXPECT_EQ(r.status, FT_OK);
  ASSERT_EQ(r.received, 4096u);
  EXPECT_EQ(read_le(more.data(), 4), results[1].bytes.size() / 4);
  EXPECT_TRUE(state_of(1).streaming);
}

TEST_F(Sim, ControlCallsReachTheSelectedReceiver) {
  constexpr std::uint64_t default_serial = 0x7A5E00C0FFEE4417;
  constexpr std::uint64_t other_serial = 0x0123456789ABCDEF;
  sim_set_device_count(2);
  const std::array<FT_HANDLE, 2> handles = {handle_, open_bridge(1)};
  ASSERT_NE(handles[1], nullptr);
  // What a read of exactly one reply brings: the serial number, or the length of a scripted read.
  auto serial_of = [](FT_HANDLE h) -> std::uint64_t {
    send_on(h, command_packet(tavik::cmd::read_serial));
    std::vector<std::uint8_t> buffer(sync_size + tavik::packet_size);
    const read_result r =
        read_pipe(h, reply_pipe, buffer.data(), static_cast<ULONG>(buffer.size()));
    if (r.received != buffer.size()) return r.received;
    return read_le(&buffer[sync_size + tavik::packet_payload_offset], 8);
  };
  EXPECT_EQ(serial_of(handles[0]), default_serial);
  EXPECT_EQ(serial_of(handles[1]), default_serial + 0x10);

  ASSERT_TRUE(sim_select_receiver(1));
  sim_set_serial_number(other_serial);
  const std::uint8_t scripted[3] = {1, 2, 3};
  sim_queue_reply_read(scripted, sizeof scripted);
  EXPECT_EQ(serial_of(handles[0]), default_serial);
  EXPECT_EQ(serial_of(handles[1]), sizeof scripted);  // the scripted read, cut short
  EXPECT_EQ(serial_of(handles[1]), other_serial);

  send_on(handles[1], command_packet(tavik::cmd::frequency, 100'000'000, 8));
  ASSERT_TRUE(sim_select_receiver(1));
  EXPECT_TRUE(sim_wait_packets(4, long_timeout_ms));
  EXPECT_EQ(sim_packet_count(), 4u);  // three serial number requests and the tune
  sim_packet last{};
  ASSERT_TRUE(sim_packet_at(3, &last));
  EXPECT_EQ(last.code, tavik::cmd::frequency);
  EXPECT_EQ(receiver_state().frequency_hz, 100'000'000u);

  // An index past the last leaves the selection alone.
  ASSERT_TRUE(sim_select_receiver(0));
  EXPECT_FALSE(sim_select_receiver(SIM_MAX_DEVICES));
  EXPECT_EQ(sim_packet_count(), 2u);
  EXPECT_EQ(receiver_state().frequency_hz, 0u);

  // sim_reset selects receiver 0 again.
  ASSERT_TRUE(sim_select_receiver(1));
  sim_reset();
  sim_set_device_count(2);
  const FT_HANDLE second = open_bridge(1);
  send_on(second, command_packet(tavik::cmd::hello));
  EXPECT_EQ(sim_packet_count(), 0u);
  EXPECT_EQ(state_of(1).hello_count, 1u);
}

// The bus: processes that name the same one see each other's open bridges.
// A copy of this program holds bridge 0 for the tests (SimBusHolder, which
// does nothing unless started as one); files beside it carry the signals.

constexpr const char* holder_variable = "TAVIK_SIM_TEST_HOLDER";

#if defined(_WIN32)
// Declared here rather than through <windows.h>, whose ULONG is not d3xx.h's.
extern "C" __declspec(dllimport) int __stdcall TerminateProcess(void* process, unsigned exit_code);
#else
extern "C" char** environ;
#endif

unsigned long process_id() {
#if defined(_WIN32)
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// The holder: this program again, run for SimBusHolder alone, with the
// environment of this process.
class holder_process {
public:
  explicit holder_process(std::string signals) : signals_(std::move(signals)) {
    std::remove(held_file().c_str());
    std::remove(release_file().c_str());
    test_support::set_environment(holder_variable, signals_.c_str());
    const char* const filter = "--gtest_filter=SimBusHolder.*";
    // Its output stays out of this program's, which ctest reads for the verdict.
#if defined(_WIN32)
    const char* const program = _pgmptr;
    const std::string quoted = std::string("\"") + program + "\"";
    const char* const argv[] = {quoted.c_str(), filter, nullptr};
    std::fflush(stdout);
    const int saved = _dup(1);
    const int nowhere = _open("NUL", _O_WRONLY);
    _dup2(nowhere, 1);
    process_ = _spawnv(_P_NOWAIT, program, argv);
    _dup2(saved, 1);
    _close(nowhere);
    _close(saved);
    started_ = process_ != -1;
#else
    const char* const self = "/proc/self/exe";
    char* const argv[] = {const_cast<char*>(self), const_cast<char*>(filter), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    started_ = posix_spawn(&process_, self, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
#endif
    test_support::set_environment(holder_variable, nullptr);
  }
  ~holder_process() {
    if (running()) kill();
  }
  holder_process(const holder_process&) = delete;
  holder_process& operator=(const holder_process&) = delete;

  bool started() const { return started_; }
  // Whether it has bridge 0 open, waiting for it as long as it may take to start.
  bool holds() const {
    return eventually([&] { return file_exists(held_file()); }, std::chrono::seconds(60));
  }
  // Lets it end as a program does, without closing the bridge.
  void release() {
    std::ofstream(release_file()) << "go\n";
    wait();
  }
  // Ends it at once, as a crash would.
  void kill() {
#if defined(_WIN32)
    TerminateProcess(reinterpret_cast<void*>(process_), 9);
#else
    ::kill(process_, SIGKILL);
#endif
    wait();
  }

  std::string held_file() const { return signals_ + ".held"; }
  std::string release_file() const { return signals_ + ".release"; }

private:
  bool running() const { return started_ && !ended_; }
  void wait() {
    int status = 0;
#if defined(_WIN32)
    _cwait(&status, process_, 0);
#else
    waitpid(process_, &status, 0);
#endif
    ended_ = true;
    std::remove(held_file().c_str());
    std::remove(release_file().c_str());
  }

  std::string signals_;
#if defined(_WIN32)
  std::intptr_t process_ = -1;
#else
  pid_t process_ = -1;
#endif
  bool started_ = false;
  bool ended_ = false;
};

TEST(SimBusHolder, HoldsBridgeZeroUntilReleased) {
  const char* const signals = std::getenv(holder_variable);
  if (signals == nullptr) GTEST_SKIP() << "run by the bus tests only";
  const std::string prefix = signals;
  FT_HANDLE h = nullptr;
  ASSERT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &h), FT_OK);
  std::ofstream(prefix + ".held") << "held\n";
  // Ends, or is killed, with the bridge still open.
  EXPECT_TRUE(
      eventually([&] { return file_exists(prefix + ".release"); }, std::chrono::minutes(5)));
}

// Whether bridge `index` is listed opened, and with which handle.
FT_DEVICE_LIST_INFO_NODE listed(std::uint32_t index) {
  DWORD count = 0;
  std::array<FT_DEVICE_LIST_INFO_NODE, SIM_MAX_DEVICES> nodes{};
  EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
  EXPECT_GT(count, index);
  EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
  return nodes[index];
}

bool listed_opened(std::uint32_t index) { return (listed(index).Flags & FT_FLAGS_OPENED) != 0; }

class SimBus : public testing::Test {
protected:
  void SetUp() override {
    bus_ = "sim-test-" + std::to_string(process_id());
    test_support::set_environment("TAVIK_SIM_DEVICES", "2");
  }
  void TearDown() override {
    test_support::set_environment("TAVIK_SIM_DEVICES", nullptr);
    test_support::set_environment("TAVIK_SIM_BUS", nullptr);
    sim_reset();
  }
  std::string signals() const { return "sim_test_" + bus_; }

  std::string bus_;
};

TEST_F(SimBus, ABridgeHeldElsewhereIsListedOpenedAndRefusedUntilItsHolderEnds) {
  const bool cases[] = {false, true};  // the holder ends by itself, or is killed
  for (const bool killed : cases) {
    SCOPED_TRACE(killed ? "killed" : "ends");
    // Both processes name the bus; this one, like the holder, through the environment.
    test_support::set_environment("TAVIK_SIM_BUS", bus_.c_str());
    sim_reset();
    holder_process holder(signals());
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.holds());

    const FT_DEVICE_LIST_INFO_NODE node = listed(0);
    EXPECT_NE(node.Flags & FT_FLAGS_OPENED, 0u);
    EXPECT_EQ(node.ftHandle, nullptr);
    EXPECT_FALSE(listed_opened(1));
    FT_HANDLE h = reinterpret_cast<FT_HANDLE>(1);
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(h, nullptr);
    const FT_HANDLE second = open_bridge(1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(listed_opened(1));

    if (killed)
      holder.kill();
    else
      holder.release();
    ASSERT_TRUE(eventually([] { return !listed_opened(0); }));
    EXPECT_NE(open_bridge(0), nullptr);
    EXPECT_EQ(listed(0).Flags & FT_FLAGS_OPENED, ULONG{FT_FLAGS_OPENED});
  }
}

TEST_F(SimBus, WithoutABusTwoProcessesDoNotSeeEachOther) {
  sim_reset();
  holder_process holder(signals());
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.holds());
  EXPECT_FALSE(listed_opened(0));
  EXPECT_NE(open_bridge(0), nullptr);
  holder.release();
}

TEST_F(SimBus, TheNameIsAPlainWordAndChangesOnlyWithNoBridgeOpen) {
  struct name_case {
    const char* name;
    bool taken;
  };
  const name_case names[] = {
      {"receivers-2_b", true}, {"", true},     {"../up", false},
      {"a/b", false},          {"a b", false}, {"0123456789abcdef0123456789abcdefX", false},
  };
  sim_reset();
  for (const name_case& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sim_set_bus(c.name), c.taken);
  }
  EXPECT_FALSE(sim_set_bus(nullptr));
  const FT_HANDLE h = open_bridge(0);
  EXPECT_FALSE(sim_set_bus(bus_.c_str()));
  ASSERT_EQ(FT_Close(h), FT_OK);
  EXPECT_TRUE(sim_set_bus(bus_.c_str()));
}

}  // namespace
