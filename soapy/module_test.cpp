// The "tavik" module as SoapySDR loads it from the build tree: finding and
// making the receiver, what each setting sends, and the receive stream. The
// emulated receiver is the one the module's library drives (one
// libftd3xx.so in the process), so each test checks what it was told.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_control.h"
#include "support/receiver_log.h"

namespace {

using namespace test_support;

using clock_type = std::chrono::steady_clock;

constexpr std::size_t mtu = 4096;
constexpr char default_serial[] = "7a5e00c0ffee4417";
constexpr long generous_timeout_us = 10'000'000;
constexpr std::uint32_t packet_wait_ms = 20'000;

// Gain-stage levels as they travel: 0 dB, 20 dB, 40 dB.
constexpr std::uint8_t stage_0db = 0xFF;
constexpr std::uint8_t stage_20db = 0x00;
constexpr std::uint8_t stage_40db = 0x01;

// SoapySDR finds the module in the build tree only, and no installed module
// (nor its network discovery) takes part: the root is an empty directory.
void load_module_from_build_tree() {
  static const bool done = [] {
    char root[] = "/tmp/tavik_soapy_root.XXXXXX";
    if (mkdtemp(root) == nullptr) throw std::runtime_error("mkdtemp failed");
    setenv("SOAPY_SDR_ROOT", root, 1);
    setenv("SOAPY_SDR_PLUGIN_PATH", TAVIK_SOAPY_MODULE_DIR, 1);
    return true;
  }();
  (void)done;
}

sim_receiver_state receiver() {
  sim_receiver_state state{};
  sim_get_receiver_state(&state);
  return state;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The counter pattern: each sample, as I and Q int16, is a u32 one above the last.
std::uint32_t counter_value(std::int16_t i, std::int16_t q) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(i)) |
         static_cast<std::uint32_t>(static_cast<std::uint16_t>(q)) << 16;
}

command command_at(std::uint32_t index) {
  sim_packet p{};
  sim_packet_at(index, &p);
  return {p.code, payload_value(p, payload_width(p.code))};
}

class SoapyModule : public testing::Test {
protected:
  void SetUp() override {
    load_module_from_build_tree();
    sim_reset();
    sim_set_pipe_timeout_ms(2000);
  }

  void TearDown() override {
    if (stream_ != nullptr) device_->closeStream(stream_);
    if (device_ != nullptr) SoapySDR::Device::unmake(device_);
  }

  void make(const std::string& args = "driver=tavik") {
    device_ = SoapySDR::Device::make(args);
    ASSERT_NE(device_, nullptr);
  }

  // The commands that fn sent, in the order the receiver got them. Each side
  // is marked by a tune to a frequency no test uses (1 Hz, 2 Hz, ...): the
  // commands arrive in the order they were sent, so once a marker is in,
  // everything sent before it is in too.
  template <typename Fn>
  std::vector<command> commands_of(Fn&& fn) {
    const std::uint32_t first = mark() + 1;
    fn();
    const std::uint32_t end = mark();
    std::vector<command> out;
    for (std::uint32_t i = first; i < end; ++i) out.push_back(command_at(i));
    return out;
  }

  // Sends a marker and returns its index in the receiver's log.
  std::uint32_t mark() {
    const std::uint64_t hz = ++markers_;
    device_->setFrequency(SOAPY_SDR_RX, 0, static_cast<double>(hz));
    for (std::uint32_t index = scanned_;; ++index) {
      if (!sim_wait_packets(index + 1, packet_wait_ms)) {
        ADD_FAILURE() << "marker " << hz << " never arrived";
        return index;
      }
      if (command_at(index) == command{cmd_tune, hz}) {
        scanned_ = index + 1;
        return index;
      }
    }
  }

  void open_stream(const std::string& format, double rate_hz) {
    device_->setSampleRate(SOAPY_SDR_RX, 0, rate_hz);
    stream_ = device_->setupStream(SOAPY_SDR_RX, format);
    ASSERT_NE(stream_, nullptr);
  }

  // Reads exactly `count` samples into out (sized for the format), in calls
  // of the given sizes, round robin.
  template <typename Sample>
  void read_exactly(std::vector<Sample>& out, std::size_t count,
                    const std::vector<std::size_t>& sizes = {mtu}) {
    out.assign(2 * count, Sample{});
    std::size_t done = 0;
    for (std::size_t call = 0; done < count; ++call) {
      const std::size_t want = std::min(sizes[call % sizes.size()], count - done);
      void* buffs[] = {out.data() + 2 * done};
      int flags = 0;
      long long time_ns = 0;
      const int got = device_->readStream(stream_, buffs, want, flags, time_ns, generous_timeout_us);
      ASSERT_GT(got, 0) << "readStream: " << got;
      ASSERT_LE(static_cast<std::size_t>(got), want);
      done += static_cast<std::size_t>(got);
    }
  }

  int read_once(std::size_t samples, long timeout_us) {
    std::vector<std::int16_t> buffer(2 * samples);
    void* buffs[] = {buffer.data()};
    int flags = 0;
    long long time_ns = 0;
    return device_->readStream(stream_, buffs, samples, flags, time_ns, timeout_us);
  }

  SoapySDR::Device* device_ = nullptr;
  SoapySDR::Stream* stream_ = nullptr;
  std::uint64_t markers_ = 0;
  std::uint32_t scanned_ = 0;  // log entries already searched for markers
};

// ---- Registration ----

TEST_F(SoapyModule, FindListsTheAttachedReceiver) {
  struct row {
    const char* name;
    std::uint32_t devices;
    std::uint64_t serial;
    const char* args;
    const char* listed_serial;  // null: nothing listed
  };
  const std::array<row, 5> table = {{
      {"default serial", 1, 0x7A5E00C0FFEE4417, "driver=tavik", default_serial},
      {"other serial", 1, 0x0123456789ABCDEF, "driver=tavik", "123456789abcdef"},
      {"serial asked for", 1, 0x0123456789ABCDEF, "driver=tavik,serial=123456789abcdef",
       "123456789abcdef"},
      {"another serial asked for", 1, 0x0123456789ABCDEF, "driver=tavik,serial=42", nullptr},
      {"no receiver", 0, 0x7A5E00C0FFEE4417, "driver=tavik", nullptr},
  }};
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    sim_reset();
    sim_set_device_count(r.devices);
    sim_set_serial_number(r.serial);
    const SoapySDR::KwargsList found = SoapySDR::Device::enumerate(r.args);
    if (r.listed_serial == nullptr) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("driver"), "tavik");
    EXPECT_EQ(found[0].at("serial"), r.listed_serial);
    EXPECT_NE(found[0].at("label").find(r.listed_serial), std::string::npos);
    // The short open of the find is over: nothing is left open.
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  }
}

TEST_F(SoapyModule, FindKeepsListingAReceiverThisProcessHasOpen) {
  make();
  const std::uint32_t hellos = receiver().hello_count;
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=tavik");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("serial"), default_serial);
  EXPECT_EQ(receiver().hello_count, hellos);  // listed, not opened again
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

TEST_F(SoapyModule, MakeRefusesAReceiverWithAnotherSerial) {
  EXPECT_THROW(SoapySDR::Device::make("driver=tavik,serial=42"), std::runtime_error);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

TEST_F(SoapyModule, UnmakeClosesTheReceiver) {
  make();
  SoapySDR::Device::unmake(device_);
  device_ = nullptr;
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  EXPECT_GE(receiver().goodbye_count, 1u);
}

TEST_F(SoapyModule, ReportsItsIdentity) {
  make();
  EXPECT_EQ(device_->getDriverKey(), "tavik");
  EXPECT_EQ(device_->getHardwareKey(), "tavik_441_7");
  const SoapySDR::Kwargs info = device_->getHardwareInfo();
  EXPECT_EQ(info.at("serial"), default_serial);
  EXPECT_EQ(info.at("name"), "tavik_441_7");
  EXPECT_EQ(device_->readSetting("serial"), default_serial);
  EXPECT_EQ(device_->readSetting("name"), "tavik_441_7");
  EXPECT_EQ(device_->getNumChannels(SOAPY_SDR_RX), 1u);
  EXPECT_EQ(device_->getNumChannels(SOAPY_SDR_TX), 0u);
  double full_scale = 0;
  EXPECT_EQ(device_->getNativeStreamFormat(SOAPY_SDR_RX, 0, full_scale), SOAPY_SDR_CS16);
  EXPECT_EQ(full_scale, 32768.0);
  EXPECT_EQ(device_->getStreamFormats(SOAPY_SDR_RX, 0),
            (std::vector<std::string>{SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8}));
}

// ---- Settings ----

TEST_F(SoapyModule, FrontEndStepsSendAttenuationAndGainStage) {
  struct row {
    double requested;
    double reported;
    std::uint8_t attenuation;
    std::uint8_t stage;
  };
  const std::array<row, 11> table = {{
      {-30, -30, 30, stage_0db},
      {-20, -20, 20, stage_0db},
      {-10, -10, 30, stage_20db},
      {0, 0, 20, stage_20db},
      {10, 10, 30, stage_40db},
      {20, 20, 20, stage_40db},
      {30, 30, 10, stage_40db},
      {40, 40, 0, stage_40db},
      {-99, -30, 30, stage_0db},
      {17, 20, 20, stage_40db},
      {-4.9, 0, 20, stage_20db},
  }};
  make();
  const SoapySDR::Range range = device_->getGainRange(SOAPY_SDR_RX, 0, "ATT");
  EXPECT_EQ(range.minimum(), -30);
  EXPECT_EQ(range.maximum(), 40);
  EXPECT_EQ(range.step(), 10);
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    EXPECT_EQ(commands_of([&] { device_->setGain(SOAPY_SDR_RX, 0, "ATT", r.requested); }),
              (std::vector<command>{{cmd_attenuation, r.attenuation}, {cmd_gain_stage, r.stage}}));
    EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "ATT"), r.reported);
  }
}

TEST_F(SoapyModule, GainStepsSendTheGain) {
  struct row {
    double requested;
    std::uint8_t sent;
  };
  const std::array<row, 7> table = {{{0, 0}, {10, 10}, {20, 20}, {30, 30}, {-5, 0}, {26, 30}, {14, 10}}};
  make();
  const SoapySDR::Range range = device_->getGainRange(SOAPY_SDR_RX, 0, "GAIN");
  EXPECT_EQ(range.minimum(), 0);
  EXPECT_EQ(range.maximum(), 30);
  EXPECT_EQ(range.step(), 10);
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    EXPECT_EQ(commands_of([&] { device_->setGain(SOAPY_SDR_RX, 0, "GAIN", r.requested); }),
              (std::vector<command>{{cmd_gain, r.sent}}));
    EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "GAIN"), r.sent);
  }
}

TEST_F(SoapyModule, OverallGainFillsTheFrontEndFirst) {
  struct row {
    double requested;
    double front_end;
    double gain;
  };
  const std::array<row, 5> table = {{{-30, -30, 0}, {25, 30, 0}, {40, 40, 0}, {62, 40, 20}, {99, 40, 30}}};
  make();
  const SoapySDR::Range range = device_->getGainRange(SOAPY_SDR_RX, 0);
  EXPECT_EQ(range.minimum(), -30);
  EXPECT_EQ(range.maximum(), 70);
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    EXPECT_EQ(commands_of([&] { device_->setGain(SOAPY_SDR_RX, 0, r.requested); }).size(), 3u);
    EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "ATT"), r.front_end);
    EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "GAIN"), r.gain);
    EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0), r.front_end + r.gain);
  }
}

TEST_F(SoapyModule, TuningSendsSixtyFourBitsWithinTheRange) {
  struct row {
    double requested;
    std::uint64_t sent;
  };
  const std::array<row, 5> table = {{
      {100e6, 100'000'000},
      {12.4e9, 12'400'000'000},
      {5'000'000'000.4, 5'000'000'000},
      {2e10, 12'400'000'000},
      {-1e6, 0},
  }};
  make();
  const SoapySDR::RangeList range = device_->getFrequencyRange(SOAPY_SDR_RX, 0);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].minimum(), 0);
  EXPECT_EQ(range[0].maximum(), 12.4e9);
  EXPECT_EQ(device_->listFrequencies(SOAPY_SDR_RX, 0), std::vector<std::string>{"RF"});
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    double reported = -1;
    double reported_rf = -1;
    EXPECT_EQ(commands_of([&] {
                device_->setFrequency(SOAPY_SDR_RX, 0, r.requested);
                reported = device_->getFrequency(SOAPY_SDR_RX, 0);
                reported_rf = device_->getFrequency(SOAPY_SDR_RX, 0, "RF");
              }),
              (std::vector<command>{{cmd_tune, r.sent}}));
    EXPECT_EQ(reported, static_cast<double>(r.sent));
    EXPECT_EQ(reported_rf, static_cast<double>(r.sent));
  }
}

TEST_F(SoapyModule, SampleRatesAreTheLaddersExactRates) {
  const std::vector<double> expected = {39'062.5,   78'125,    156'250,    312'500,    625'000,
                                        1'250'000,  2'500'000, 5'000'000,  20'000'000, 40'000'000};
  make();
  EXPECT_EQ(device_->listSampleRates(SOAPY_SDR_RX, 0), expected);
  const SoapySDR::RangeList ranges = device_->getSampleRateRange(SOAPY_SDR_RX, 0);
  ASSERT_EQ(ranges.size(), expected.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].minimum(), expected[i]);
    EXPECT_EQ(ranges[i].maximum(), expected[i]);
  }
  EXPECT_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), 625'000);

  struct row {
    double requested;
    double reported;
    std::uint32_t sent;
  };
  const std::array<row, 6> table = {{
      {39'062.5, 39'062.5, 39'062},
      {39'062, 39'062.5, 39'062},
      {40e6, 40e6, 40'000'000},
      {10e6, 5e6, 5'000'000},
      {1e9, 40e6, 40'000'000},
      {2.4e6, 2.5e6, 2'500'000},
  }};
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    EXPECT_EQ(commands_of([&] { device_->setSampleRate(SOAPY_SDR_RX, 0, r.requested); }),
              (std::vector<command>{{cmd_sample_rate, r.sent}}));
    EXPECT_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), r.reported);
  }
}

// ---- Streaming ----

TEST_F(SoapyModule, ReadBeforeActivationTimesOut) {
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  EXPECT_EQ(device_->getStreamMTU(stream_), mtu);
  EXPECT_EQ(commands_of([] {}), std::vector<command>{});
  EXPECT_EQ(read_once(mtu, 0), SOAPY_SDR_TIMEOUT);
  const auto start = clock_type::now();
  EXPECT_EQ(read_once(mtu, 200'000), SOAPY_SDR_TIMEOUT);
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(200));
  EXPECT_FALSE(receiver().streaming);
}

TEST_F(SoapyModule, CounterArrivesContinuousInEveryFormat) {
  sim_set_content(SIM_CONTENT_COUNTER);
  // Sizes that leave part of a block over, or ask for several blocks at once.
  const std::vector<std::size_t> sizes = {1, 1000, 4096, 5000, 3, 12289};
  constexpr std::size_t samples = 200'000;
  make();

  for (const char* format : {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8}) {
    SCOPED_TRACE(format);
    open_stream(format, 5e6);
    ASSERT_EQ(device_->activateStream(stream_), 0);
    std::vector<std::uint32_t> values;
    if (std::string(format) == SOAPY_SDR_CS16) {
      std::vector<std::int16_t> iq;
      read_exactly(iq, samples, sizes);
      for (std::size_t k = 0; k < samples; ++k) values.push_back(counter_value(iq[2 * k], iq[2 * k + 1]));
    } else if (std::string(format) == SOAPY_SDR_CF32) {
      std::vector<float> iq;
      read_exactly(iq, samples, sizes);
      for (std::size_t k = 0; k < samples; ++k) {
        const float i = iq[2 * k] * 32768.0f;
        const float q = iq[2 * k + 1] * 32768.0f;
        ASSERT_EQ(i, std::round(i));
        ASSERT_GE(i, -32768.0f);
        ASSERT_LT(i, 32768.0f);
        values.push_back(counter_value(static_cast<std::int16_t>(i), static_cast<std::int16_t>(q)));
      }
    } else {
      // Eight bits keep the high byte of each int16: the counter's second byte
      // counts up once every 256 samples.
      std::vector<std::int8_t> iq;
      read_exactly(iq, samples, sizes);
      std::size_t k = 1;
      while (k < samples && iq[2 * k] == iq[0]) ++k;
      ASSERT_LE(k, 256u);
      for (std::size_t run = k; run + 256 < samples; run += 256) {
        for (std::size_t j = run; j < run + 256; ++j)
          ASSERT_EQ(iq[2 * j], iq[2 * run]) << "sample " << j;
        ASSERT_EQ(static_cast<std::uint8_t>(iq[2 * (run + 256)]),
                  static_cast<std::uint8_t>(static_cast<std::uint8_t>(iq[2 * run]) + 1));
      }
    }
    for (std::size_t k = 1; k < values.size(); ++k)
      ASSERT_EQ(values[k], values[k - 1] + 1) << "sample " << k;
    device_->closeStream(stream_);
    stream_ = nullptr;
  }
}

TEST_F(SoapyModule, ActivationStartsAndDeactivationStopsOnce) {
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  EXPECT_EQ(commands_of([&] {
              EXPECT_EQ(device_->activateStream(stream_), 0);
              EXPECT_EQ(device_->activateStream(stream_), 0);
            }),
            (std::vector<command>{{cmd_start, 0}}));
  EXPECT_TRUE(receiver().streaming);
  EXPECT_EQ(commands_of([&] {
              EXPECT_EQ(device_->deactivateStream(stream_), 0);
              EXPECT_EQ(device_->deactivateStream(stream_), 0);
            }),
            (std::vector<command>{{cmd_stop, 0}}));
  EXPECT_FALSE(receiver().streaming);
  EXPECT_EQ(read_once(mtu, 0), SOAPY_SDR_TIMEOUT);  // inactive again

  ASSERT_EQ(device_->activateStream(stream_), 0);
  ASSERT_GT(read_once(mtu, generous_timeout_us), 0);
  EXPECT_EQ(commands_of([&] {
              device_->closeStream(stream_);
              stream_ = nullptr;
            }),
            (std::vector<command>{{cmd_stop, 0}}));
  EXPECT_FALSE(receiver().streaming);
}

TEST_F(SoapyModule, ARestartDropsWhatWasReceivedBeforeTheStop) {
  sim_set_content(SIM_CONTENT_COUNTER);
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> before;
  read_exactly(before, 1000);  // most of the block stays kept for later
  ASSERT_EQ(device_->deactivateStream(stream_), 0);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> iq;
  read_exactly(iq, 3 * mtu, {777});
  const std::uint32_t last_before = counter_value(before[2 * 999], before[2 * 999 + 1]);
  // Everything after the restart is newer than the stop, and continuous.
  EXPECT_GT(counter_value(iq[0], iq[1]), last_before + static_cast<std::uint32_t>(mtu) - 1000);
  for (std::size_t k = 1; k < 3 * mtu; ++k)
    ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]), counter_value(iq[2 * k - 2], iq[2 * k - 1]) + 1)
        << "sample " << k;
}

TEST_F(SoapyModule, ControlCallsFromAnotherThreadDoNotDisturbTheStream) {
  sim_set_content(SIM_CONTENT_COUNTER);
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::atomic<bool> reading{true};
  std::thread control([&] {
    for (int n = 0; reading.load(); n = (n + 1) % 100) {
      device_->setFrequency(SOAPY_SDR_RX, 0, 100e6 + n * 1000.0);
      device_->setGain(SOAPY_SDR_RX, 0, "GAIN", (n % 4) * 10.0);
      (void)device_->getGain(SOAPY_SDR_RX, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::int16_t> iq;
  read_exactly(iq, 2'000'000, {mtu, 100, 9000});
  reading.store(false);
  control.join();
  for (std::size_t k = 1; k < 2'000'000; ++k)
    ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]), counter_value(iq[2 * k - 2], iq[2 * k - 1]) + 1)
        << "sample " << k;
}

TEST_F(SoapyModule, WaitingForSamplesLeavesTheProcessorIdle) {
  make();
  open_stream(SOAPY_SDR_CS16, 39'062.5);  // a block every 105 ms
  const double cpu_inactive = process_cpu_seconds();
  const auto wall_inactive = clock_type::now();
  EXPECT_EQ(read_once(mtu, 1'000'000), SOAPY_SDR_TIMEOUT);
  const std::chrono::duration<double> waited_inactive = clock_type::now() - wall_inactive;
  EXPECT_LT(process_cpu_seconds() - cpu_inactive, 0.25 * waited_inactive.count());

  ASSERT_EQ(device_->activateStream(stream_), 0);
  const double cpu_active = process_cpu_seconds();
  const auto wall_active = clock_type::now();
  std::vector<std::int16_t> iq;
  read_exactly(iq, 8 * mtu);
  const std::chrono::duration<double> waited_active = clock_type::now() - wall_active;
  EXPECT_LT(process_cpu_seconds() - cpu_active, 0.25 * waited_active.count());
}

TEST_F(SoapyModule, AFailedStreamIsReportedOnceThenWaitedOn) {
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  sim_fail_stream_read(3, true);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  int result = 0;
  const auto until = clock_type::now() + std::chrono::seconds(30);
  do {
    result = read_once(mtu, 100'000);
  } while (result != SOAPY_SDR_STREAM_ERROR && clock_type::now() < until);
  EXPECT_EQ(result, SOAPY_SDR_STREAM_ERROR);
  EXPECT_EQ(read_once(mtu, 0), SOAPY_SDR_TIMEOUT);
}

TEST_F(SoapyModule, RefusesWhatTheReceiverCannotDo) {
  make();
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16), std::invalid_argument);
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CU8), std::invalid_argument);
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1}), std::invalid_argument);
  EXPECT_THROW(device_->setGain(SOAPY_SDR_RX, 0, "LNA", 10), std::invalid_argument);
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  EXPECT_THROW(device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16), std::runtime_error);
}

}  // namespace
