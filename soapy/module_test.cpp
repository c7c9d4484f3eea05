// The "tavik" module as SoapySDR loads it from the build tree: finding and
// making the receiver, what each setting sends, and the receive stream. The
// emulated receiver is the one the module's library drives (one
// libftd3xx.so in the process), so each test checks what it was told.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_control.h"
#include "support/receiver_log.h"
#include "support/test_support.h"
#include "support/tone.h"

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
    // Set before the module is loaded, while this test is the only thread.
    setenv("SOAPY_SDR_ROOT", root, 1);                           // NOLINT(concurrency-mt-unsafe)
    setenv("SOAPY_SDR_PLUGIN_PATH", TAVIK_SOAPY_MODULE_DIR, 1);  // NOLINT(concurrency-mt-unsafe)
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

// The counter pattern: each sample is a u32 one above the last, sent low half
// first, where the receiver sends Q. Turned to I/Q, the low half is the second
// int16.
std::uint32_t counter_value(std::int16_t i, std::int16_t q) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(q)) |
         static_cast<std::uint32_t>(static_cast<std::uint16_t>(i)) << 16;
}

using test_support::eventually;

using test_support::level_dbfs;
using test_support::strongest_offset;

// What the module logs while one is alive.
class log_capture {
public:
  log_capture() {
    std::lock_guard<std::mutex> hold(lock());
    lines_store().clear();
    SoapySDR::registerLogHandler(handler);
  }
  ~log_capture() { SoapySDR::registerLogHandler(nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(lock());
    return lines_store();
  }

private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines_store() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void handler(const SoapySDRLogLevel level, const char* message) {
    if (level > SOAPY_SDR_WARNING) return;  // the library's chatter is not asked about
    std::lock_guard<std::mutex> hold(lock());
    lines_store().push_back(message);
  }
};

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
  // everything sent before it is in too. A later tune supersedes one still
  // queued, so a tune of fn's own reaches the receiver before the end marker
  // is sent.
  template <typename Fn>
  std::vector<command> commands_of(Fn&& fn) {
    const std::uint32_t first = mark() + 1;
    fn();
    const auto tuned = static_cast<std::uint64_t>(device_->getFrequency(SOAPY_SDR_RX, 0));
    if (tuned != markers_ && !arrival_of({cmd_tune, tuned}, first))
      ADD_FAILURE() << "the tune to " << tuned << " never arrived";
    const std::uint32_t end = mark();
    std::vector<command> out;
    for (std::uint32_t i = first; i < end; ++i) out.push_back(command_at(i));
    return out;
  }

  // Sends a marker and returns its index in the receiver's log.
  std::uint32_t mark() {
    const std::uint64_t hz = ++markers_;
    device_->setFrequency(SOAPY_SDR_RX, 0, static_cast<double>(hz));
    const std::optional<std::uint32_t> index = arrival_of({cmd_tune, hz}, scanned_);
    if (!index) {
      ADD_FAILURE() << "marker " << hz << " never arrived";
      return sim_packet_count();
    }
    scanned_ = *index + 1;
    return *index;
  }

  // The index of the first packet from `from` on that is c, once it is in.
  static std::optional<std::uint32_t> arrival_of(const command& c, std::uint32_t from) {
    for (std::uint32_t index = from;; ++index) {
      if (!sim_wait_packets(index + 1, packet_wait_ms)) return std::nullopt;
      if (command_at(index) == c) return index;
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
      const int got =
          device_->readStream(stream_, buffs, want, flags, time_ns, generous_timeout_us);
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
  const std::array<row, 6> table = {{
      {"default serial", 1, 0x7A5E00C0FFEE4417, "driver=tavik", default_serial},
      {"other serial", 1, 0x0123456789ABCDEF, "driver=tavik", "123456789abcdef"},
      {"serial asked for", 1, 0x0123456789ABCDEF, "driver=tavik,serial=123456789abcdef",
       "123456789abcdef"},
      // Read by the clients' one rule for a serial number's text.
      {"serial asked for with 0X, in upper case", 1, 0x0123456789ABCDEF,
       "driver=tavik,serial=0X0123456789ABCDEF", "123456789abcdef"},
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

// ppm= is read by the clients' one rule for a correction's text: a number
// that a parser of doubles would take in another notation is refused, and
// nothing is opened.
TEST_F(SoapyModule, MakeRefusesACorrectionInAnotherNotation) {
  for (const char* ppm : {"0x10", "1e1", "inf"}) {
    SCOPED_TRACE(ppm);
    EXPECT_ANY_THROW(SoapySDR::Device::make(std::string("driver=tavik,ppm=") + ppm));
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  }
}

TEST_F(SoapyModule, MakeRefusesAReceiverWithAnotherSerial) {
  EXPECT_THROW(SoapySDR::Device::make("driver=tavik,serial=42"), std::runtime_error);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

// The library's lines reach SoapySDR's log at the level the library gives
// them, whatever their words: a warning of the library's (here the one for a
// serial number no receiver has, through the module's make itself, as a
// find would not ask for it) is a warning, and nothing of it is on stdout.
TEST_F(SoapyModule, TheLibrarysWarningsAreLoggedAsWarnings) {
  SoapySDR::loadModules();
  const SoapySDR::MakeFunction make_tavik = SoapySDR::Registry::listMakeFunctions().at("tavik");
  const log_capture log;
  testing::internal::CaptureStdout();
  EXPECT_THROW(make_tavik({{"driver", "tavik"}, {"serial", "42"}}), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "tavik: no free receiver has the serial number 42"),
      lines.end())
      << testing::PrintToString(lines);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

// Two receivers: find lists both (also while this program has them open),
// and make takes the one asked for by serial, or else the first free one.
TEST_F(SoapyModule, FindListsEveryReceiverAndMakeTakesTheOneAskedFor) {
  sim_set_device_count(2);
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=tavik");
  ASSERT_EQ(found.size(), 2u);
  const std::string first = found[0].at("serial");
  const std::string second = found[1].at("serial");
  EXPECT_EQ(first, default_serial);
  EXPECT_NE(first, second);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);

  make("driver=tavik,serial=" + second);
  EXPECT_EQ(device_->getHardwareInfo().at("serial"), second);
  ASSERT_EQ(SoapySDR::Device::enumerate("driver=tavik,serial=" + second).size(), 1u);
  // SoapySDR hands out the device already made for the same arguments, so
  // the first free one is asked for in other words.
  SoapySDR::Device* other = SoapySDR::Device::make("driver=tavik,label=any");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->getHardwareInfo().at("serial"), first);
  const SoapySDR::KwargsList while_open = SoapySDR::Device::enumerate("driver=tavik");
  ASSERT_EQ(while_open.size(), 2u);
  EXPECT_EQ(while_open[0].at("serial"), first);
  EXPECT_EQ(while_open[1].at("serial"), second);
  SoapySDR::Device::unmake(other);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

// Two devices made in one program stream at once, each at its own rate and
// frequency, each receiver's counter unbroken.
TEST_F(SoapyModule, TwoReceiversStreamAtOnceEachWithItsOwnSettings) {
  sim_set_device_count(2);
  for (std::uint32_t r : {0u, 1u}) {
    ASSERT_TRUE(sim_select_receiver(r));
    sim_set_content(SIM_CONTENT_COUNTER);
  }
  ASSERT_TRUE(sim_select_receiver(0));
  struct side {
    double rate;
    double frequency;
    SoapySDR::Device* device = nullptr;
    SoapySDR::Stream* stream = nullptr;
    std::vector<std::uint32_t> values;
  };
  std::array<side, 2> sides = {
      {{1.25e6, 100e6, nullptr, nullptr, {}}, {625e3, 433.92e6, nullptr, nullptr, {}}}};
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=tavik");
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t r = 0; r < sides.size(); ++r) {
    side& s = sides[r];
    // As the programs make them: by what find listed.
    s.device = SoapySDR::Device::make(found[r]);
    ASSERT_NE(s.device, nullptr);
    s.device->setSampleRate(SOAPY_SDR_RX, 0, s.rate);
    s.device->setFrequency(SOAPY_SDR_RX, 0, s.frequency);
    s.stream = s.device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
    ASSERT_NE(s.stream, nullptr);
  }
  for (side& s : sides) ASSERT_EQ(s.device->activateStream(s.stream), 0);
  constexpr std::size_t samples = 200'000;
  auto read = [](side& s) {
    std::vector<std::int16_t> iq(2 * mtu);
    while (s.values.size() < samples) {
      void* buffs[] = {iq.data()};
      int flags = 0;
      long long time_ns = 0;
      const int got =
          s.device->readStream(s.stream, buffs, mtu, flags, time_ns, generous_timeout_us);
      if (got <= 0) return;
      for (std::size_t k = 0; k < static_cast<std::size_t>(got); ++k)
        s.values.push_back(counter_value(iq[2 * k], iq[2 * k + 1]));
    }
  };
  std::thread other([&] { read(sides[1]); });
  read(sides[0]);
  other.join();
  for (std::uint32_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    side& s = sides[r];
    ASSERT_GE(s.values.size(), samples);
    for (std::size_t k = 1; k < s.values.size(); ++k)
      ASSERT_EQ(s.values[k], s.values[k - 1] + 1) << "sample " << k;
    ASSERT_TRUE(sim_select_receiver(r));
    const sim_receiver_state state = receiver();
    EXPECT_TRUE(state.streaming);
    EXPECT_EQ(state.sample_rate_hz, static_cast<std::uint32_t>(s.rate));
    EXPECT_EQ(state.frequency_hz, static_cast<std::uint64_t>(s.frequency));
  }
  ASSERT_TRUE(sim_select_receiver(0));
  for (side& s : sides) {
    s.device->deactivateStream(s.stream);
    s.device->closeStream(s.stream);
    SoapySDR::Device::unmake(s.device);
  }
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
  const std::array<row, 7> table = {
      {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {-5, 0}, {26, 30}, {14, 10}}};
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

// A NaN or infinite gain is refused, overall and per element, as a NaN
// frequency is: nothing is sent and the gains stay.
TEST_F(SoapyModule, AGainThatIsNotANumberIsRefused) {
  make();
  const std::vector<std::function<void(double)>> setters = {
      [&](double db) { device_->setGain(SOAPY_SDR_RX, 0, db); },
      [&](double db) { device_->setGain(SOAPY_SDR_RX, 0, "ATT", db); },
      [&](double db) { device_->setGain(SOAPY_SDR_RX, 0, "GAIN", db); },
  };
  for (std::size_t which = 0; which < setters.size(); ++which) {
    for (double db : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
      SCOPED_TRACE(testing::Message() << "setter " << which << ", " << db);
      EXPECT_EQ(commands_of([&] { EXPECT_THROW(setters[which](db), std::invalid_argument); }),
                std::vector<command>{});
      EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "ATT"), 20);
      EXPECT_EQ(device_->getGain(SOAPY_SDR_RX, 0, "GAIN"), 20);
    }
  }
}

TEST_F(SoapyModule, OverallGainFillsTheFrontEndFirst) {
  struct row {
    double requested;
    double front_end;
    double gain;
  };
  const std::array<row, 5> table = {
      {{-30, -30, 0}, {25, 30, 0}, {40, 40, 0}, {62, 40, 20}, {99, 40, 30}}};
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
  EXPECT_EQ(device_->listFrequencies(SOAPY_SDR_RX, 0), (std::vector<std::string>{"RF", "CORR"}));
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
  const std::vector<double> expected = {39'062.5,  78'125,    156'250,   312'500,    625'000,
                                        1'250'000, 2'500'000, 5'000'000, 20'000'000, 40'000'000};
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
      for (std::size_t k = 0; k < samples; ++k)
        values.push_back(counter_value(iq[2 * k], iq[2 * k + 1]));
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
      // Eight bits keep the high byte of each int16: the counter's second byte,
      // in Q, counts up once every 256 samples.
      std::vector<std::int8_t> iq;
      read_exactly(iq, samples, sizes);
      std::size_t k = 1;
      while (k < samples && iq[2 * k + 1] == iq[1]) ++k;
      ASSERT_LE(k, 256u);
      for (std::size_t run = k; run + 256 < samples; run += 256) {
        for (std::size_t j = run; j < run + 256; ++j)
          ASSERT_EQ(iq[2 * j + 1], iq[2 * run + 1]) << "sample " << j;
        ASSERT_EQ(static_cast<std::uint8_t>(iq[2 * (run + 256) + 1]),
                  static_cast<std::uint8_t>(static_cast<std::uint8_t>(iq[2 * run + 1]) + 1));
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
  read_exactly(iq, std::size_t{3} * mtu, {777});
  const std::uint32_t last_before =
      counter_value(before[std::size_t{2} * 999], before[std::size_t{2} * 999 + 1]);
  // Everything after the restart is newer than the stop, and continuous.
  EXPECT_GT(counter_value(iq[0], iq[1]), last_before + static_cast<std::uint32_t>(mtu) - 1000);
  for (std::size_t k = 1; k < 3 * mtu; ++k)
    ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]),
              counter_value(iq[2 * k - 2], iq[2 * k - 1]) + 1)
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
    ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]),
              counter_value(iq[2 * k - 2], iq[2 * k - 1]) + 1)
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

TEST_F(SoapyModule, AStreamFaultStopsTheStreamUntilTheNextActivationReopens) {
  sim_set_content(SIM_CONTENT_COUNTER);
  make();
  open_stream(SOAPY_SDR_CS16, 5e6);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  ASSERT_GT(read_once(mtu, generous_timeout_us), 0);
  const std::uint32_t hellos = receiver().hello_count;
  sim_fail_next_stream_read();
  int result = 0;
  const auto until = clock_type::now() + std::chrono::seconds(30);
  do {
    result = read_once(mtu, 100'000);
  } while (result != SOAPY_SDR_STREAM_ERROR && clock_type::now() < until);
  ASSERT_EQ(result, SOAPY_SDR_STREAM_ERROR);
  // The library's stream was stopped at once, and the fault stays reported.
  EXPECT_TRUE(eventually([] { return !receiver().streaming; }));
  for (long timeout_us : {0L, 100'000L})
    EXPECT_EQ(read_once(mtu, timeout_us), SOAPY_SDR_STREAM_ERROR);
  const std::uint64_t delivered = sim_stream_bytes_delivered();
  EXPECT_EQ(read_once(mtu, 200'000), SOAPY_SDR_STREAM_ERROR);
  EXPECT_EQ(sim_stream_bytes_delivered(), delivered);  // no read was retried

  // The next activation opens the receiver again, with the settings it had.
  ASSERT_EQ(device_->deactivateStream(stream_), 0);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  EXPECT_EQ(receiver().hello_count, hellos + 1);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
  EXPECT_EQ(receiver().sample_rate_hz, 5'000'000u);
  std::vector<std::int16_t> iq;
  read_exactly(iq, 4 * mtu, {1000});
  for (std::size_t k = 1; k < 4 * mtu; ++k)
    ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]),
              counter_value(iq[2 * k - 2], iq[2 * k - 1]) + 1);
}

// The 100.000 MHz carrier tuned at 100.05 MHz: below the LO, at -50 kHz, and at
// -20 dBFS at the default gains. I/Q taken the wrong way round would show it
// at +50 kHz.
TEST_F(SoapyModule, TheCarrierBelowTheLoShowsAtANegativeOffset) {
  constexpr std::size_t period = 65536;  // the scene repeats: every carrier on a bin
  constexpr double rate = 625'000;
  make();
  device_->setFrequency(SOAPY_SDR_RX, 0, 100.05e6);
  for (const char* format : {SOAPY_SDR_CS16, SOAPY_SDR_CF32}) {
    SCOPED_TRACE(format);
    open_stream(format, rate);
    ASSERT_EQ(device_->activateStream(stream_), 0);
    std::vector<std::complex<double>> x(period);
    if (std::string(format) == SOAPY_SDR_CS16) {
      std::vector<std::int16_t> iq;
      read_exactly(iq, period);
      for (std::size_t k = 0; k < period; ++k)
        x[k] = {iq[2 * k] / 32768.0, iq[2 * k + 1] / 32768.0};
    } else {
      std::vector<float> iq;
      read_exactly(iq, period);
      for (std::size_t k = 0; k < period; ++k) x[k] = {iq[2 * k], iq[2 * k + 1]};
    }
    EXPECT_NEAR(level_dbfs(x, -50'000, rate), -20.0, 1.5);
    EXPECT_LT(level_dbfs(x, +50'000, rate), -60.0);
    device_->closeStream(stream_);
    stream_ = nullptr;
  }
}

// A correction of p ppm sends the frequency asked for over (1 + p x 1e-6),
// to the hertz, and reports the frequency asked for, whichever way the
// correction or the frequency was set and in either order.
TEST_F(SoapyModule, TheCorrectionChangesWhatIsSentButNotWhatIsReported) {
  using device_call = std::function<void(SoapySDR::Device&)>;
  const auto tune = [](double hz) {
    return [hz](SoapySDR::Device& d) { d.setFrequency(SOAPY_SDR_RX, 0, hz); };
  };
  const auto correct = [](double ppm) {
    return [ppm](SoapySDR::Device& d) { d.setFrequencyCorrection(SOAPY_SDR_RX, 0, ppm); };
  };
  struct row {
    const char* name;
    const char* args;
    std::vector<device_call> calls;
    double asked_hz;  // the last frequency asked for, as reported
    std::uint64_t sent_hz;
    double reported_ppm;
  };
  const row table[] = {
      {"correction then tune",
       "driver=tavik",
       {correct(2.5), tune(100.05e6)},
       100.05e6,
       100'049'750,
       2.5},
      {"tune then correction",
       "driver=tavik",
       {tune(100.05e6), correct(2.5)},
       100.05e6,
       100'049'750,
       2.5},
      {"device argument", "driver=tavik,ppm=2.5", {tune(100.05e6)}, 100.05e6, 100'049'750, 2.5},
      // As a program that saves and replays its arguments passes it.
      {"empty device argument: none",
       "driver=tavik,ppm=",
       {tune(100.05e6)},
       100.05e6,
       100'050'000,
       0},
      {"CORR element, slow reference",
       "driver=tavik",
       {[](SoapySDR::Device& d) { d.setFrequency(SOAPY_SDR_RX, 0, "CORR", -10); }, tune(100.05e6)},
       100.05e6,
       100'051'001,
       -10},
      {"kept through the overall and RF forms",
       "driver=tavik",
       {correct(0.01), tune(433.92e6),
        [](SoapySDR::Device& d) {
          d.setFrequency(SOAPY_SDR_RX, 0, 1e9, {{"OFFSET", "-100000"}});
        },
        [](SoapySDR::Device& d) { d.setFrequency(SOAPY_SDR_RX, 0, "RF", 1090e6); }},
       1090e6,
       1'089'999'989,
       0.01},
      {"beyond the range: clamped",
       "driver=tavik",
       {correct(300), tune(100.05e6)},
       100.05e6,
       100'029'994,
       200},
      {"clamped to the receiver's range",
       "driver=tavik",
       {correct(-200), tune(12.4e9)},
       12.4e9,
       12'400'000'000,
       -200},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    if (device_ != nullptr) SoapySDR::Device::unmake(device_);
    sim_reset();
    make(r.args);
    for (const device_call& call : r.calls) call(*device_);
    EXPECT_TRUE(eventually([&] { return receiver().frequency_hz == r.sent_hz; }))
        << "sent " << receiver().frequency_hz;
    EXPECT_EQ(device_->getFrequencyCorrection(SOAPY_SDR_RX, 0), r.reported_ppm);
    EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0, "CORR"), r.reported_ppm);
    EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0), r.asked_hz);
  }
  EXPECT_TRUE(device_->hasFrequencyCorrection(SOAPY_SDR_RX, 0));
  const std::vector<std::string> elements = device_->listFrequencies(SOAPY_SDR_RX, 0);
  EXPECT_EQ(elements, (std::vector<std::string>{"RF", "CORR"}));
  const SoapySDR::RangeList range = device_->getFrequencyRange(SOAPY_SDR_RX, 0, "CORR");
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].minimum(), -200.0);
  EXPECT_EQ(range[0].maximum(), 200.0);
}

// A reference 2.5 ppm fast, corrected by 2.5 ppm: the 100.000 MHz carrier
// shows where it belongs, within 10 Hz of -50 kHz at 100.05 MHz, and stays
// where it belongs after a retune and a rate change while streaming (it would
// be 250 Hz off uncorrected).
TEST_F(SoapyModule, ACorrectedReceiverShowsTheCarrierWhereItBelongs) {
  constexpr std::size_t period = 65536;
  sim_set_reference_ppm(2.5);
  make();
  device_->setFrequencyCorrection(SOAPY_SDR_RX, 0, 2.5);
  const auto carrier_offset = [&](double near_hz, double rate) {
    std::vector<std::int16_t> iq;
    read_exactly(iq, period);
    std::vector<std::complex<double>> x(period);
    for (std::size_t k = 0; k < period; ++k) x[k] = {iq[2 * k] / 32768.0, iq[2 * k + 1] / 32768.0};
    return strongest_offset(x, near_hz, rate);
  };
  device_->setFrequency(SOAPY_SDR_RX, 0, 100.05e6);
  ASSERT_TRUE(eventually([] { return receiver().frequency_hz == 100'049'750; }));
  open_stream(SOAPY_SDR_CS16, 625'000);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  EXPECT_NEAR(carrier_offset(-50'000, 625'000), -50'000, 10);
  device_->closeStream(stream_);
  stream_ = nullptr;

  device_->setFrequency(SOAPY_SDR_RX, 0, "RF", 100.03e6);
  ASSERT_TRUE(eventually([] { return receiver().frequency_hz == 100'029'750; }));
  open_stream(SOAPY_SDR_CS16, 625'000);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  EXPECT_NEAR(carrier_offset(-30'000, 625'000), -30'000, 10);

  device_->setSampleRate(SOAPY_SDR_RX, 0, 312'500);  // while streaming
  EXPECT_NEAR(carrier_offset(-30'000, 312'500), -30'000, 10);
  EXPECT_EQ(receiver().frequency_hz, 100'029'750u);
  EXPECT_EQ(device_->getFrequency(SOAPY_SDR_RX, 0), 100.03e6);
}

// A reader that falls behind: the backlog is dropped, one SOAPY_SDR_OVERFLOW
// tells of it, and the stream carries on. Every block's time counts all the
// samples since the activation, dropped ones included, so the counter's jump
// over the gap equals the time's.
// The time a program reads between reads is on the reads' own clock: the
// next sample to come, from the activation; it stands still with the stream.
TEST_F(SoapyModule, TheHardwareTimeIsTheClockTheReadsCarry) {
  make();
  EXPECT_TRUE(device_->hasHardwareTime(""));
  EXPECT_FALSE(device_->hasHardwareTime("gps"));
  EXPECT_EQ(device_->getHardwareTime(""), 0);
  open_stream(SOAPY_SDR_CS16, 625'000);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> iq(2 * mtu);
  void* buffs[] = {iq.data()};
  long long last_end = 0;
  for (int i = 0; i < 8; ++i) {
    int flags = 0;
    long long time_ns = 0;
    const int got = device_->readStream(stream_, buffs, mtu, flags, time_ns, generous_timeout_us);
    ASSERT_GT(got, 0);
    ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    last_end = time_ns + static_cast<long long>(got) * 1600;  // 1.6 us a sample
    EXPECT_GE(device_->getHardwareTime(""), last_end);
  }
  ASSERT_EQ(device_->deactivateStream(stream_), 0);
  const long long stopped = device_->getHardwareTime("");
  EXPECT_GE(stopped, last_end);
  EXPECT_EQ(stopped % 1600, 0) << "a whole number of samples";
  EXPECT_EQ(device_->getHardwareTime(""), stopped);
  // The reads count from each activation, so the time cannot be set.
  const log_capture log;
  device_->setHardwareTime(123, "");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(device_->getHardwareTime(""), stopped);
}

TEST_F(SoapyModule, AnOverflowIsReportedOnceAndTheTimeCountsTheSamplesLost) {
  sim_set_content(SIM_CONTENT_COUNTER);
  constexpr double rate = 625'000;
  constexpr std::size_t buffers = 16;
  make();
  device_->setSampleRate(SOAPY_SDR_RX, 0, rate);
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"buffers", "16"}});
  ASSERT_NE(stream_, nullptr);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> iq(2 * mtu);
  void* buffs[] = {iq.data()};
  int flags = 0;
  long long time_ns = 0;
  ASSERT_GT(device_->readStream(stream_, buffs, 1, flags, time_ns, generous_timeout_us), 0);
  ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
  EXPECT_EQ(time_ns, 0);
  const std::uint32_t first = counter_value(iq[0], iq[1]);

  // Three times what the queue holds arrives while nobody reads.
  const std::uint64_t from = sim_stream_bytes_delivered();
  ASSERT_TRUE(
      eventually([&] { return sim_stream_bytes_delivered() > from + 3 * buffers * mtu * 4; }));
  int overflows = 0;
  bool last_was_overflow = false;
  std::uint32_t expected = first + 1;
  std::size_t after_overflow = 0;
  const auto until = clock_type::now() + std::chrono::seconds(60);
  while (after_overflow < 8 * mtu && clock_type::now() < until) {
    const int got = device_->readStream(stream_, buffs, mtu, flags, time_ns, generous_timeout_us);
    if (got == SOAPY_SDR_OVERFLOW) {
      EXPECT_FALSE(last_was_overflow);
      last_was_overflow = true;
      ++overflows;
      continue;
    }
    ASSERT_GT(got, 0);
    ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    const std::uint32_t at = counter_value(iq[0], iq[1]);
    // 1.6 us a sample at 625 kHz: the time is the sample's index, exactly.
    EXPECT_EQ(time_ns, static_cast<long long>(at - first) * 1600) << "counter " << at;
    if (last_was_overflow) {
      EXPECT_GT(at, expected);
    } else {
      EXPECT_EQ(at, expected) << "a jump with no overflow reported";
    }
    for (std::size_t k = 1; k < static_cast<std::size_t>(got); ++k)
      ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]), at + static_cast<std::uint32_t>(k));
    expected = at + static_cast<std::uint32_t>(got);
    if (overflows > 0) after_overflow += static_cast<std::size_t>(got);
    last_was_overflow = false;
  }
  EXPECT_GE(overflows, 1);
  EXPECT_GE(after_overflow, 8 * mtu);
}

// Samples received at the old rate are not handed out after a rate change.
TEST_F(SoapyModule, ARateChangeDropsTheOldRatesSamples) {
  sim_set_content(SIM_CONTENT_COUNTER);
  make();
  open_stream(SOAPY_SDR_CS16, 625'000);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> iq;
  read_exactly(iq, mtu);
  const std::uint64_t from = sim_stream_bytes_delivered();
  // A backlog of ten blocks builds up, then the rate changes.
  ASSERT_TRUE(eventually([&] { return sim_stream_bytes_delivered() > from + 10 * mtu * 4; }));
  const std::uint32_t first = counter_value(iq[0], iq[1]);
  const std::uint32_t delivered =
      first + static_cast<std::uint32_t>((sim_stream_bytes_delivered() - from) / 4 + mtu);
  device_->setSampleRate(SOAPY_SDR_RX, 0, 5e6);
  std::vector<std::int16_t> after(2 * mtu);
  void* buffs[] = {after.data()};
  int flags = 0;
  long long time_ns = 0;
  const int got = device_->readStream(stream_, buffs, mtu, flags, time_ns, generous_timeout_us);
  ASSERT_GT(got, 0);
  // At most the one stream read in flight at the change comes through.
  EXPECT_GE(counter_value(after[0], after[1]) + mtu, delivered);
  EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
  EXPECT_GE(time_ns, static_cast<long long>(delivered - first - mtu) * 1600);
}

// From 40 MS/s to the lowest rate: the receiver applies the rate some time
// after it is sent, and none of the old rate's samples may come out as the
// new rate's. Timed at the new rate they would put the stream's clock
// seconds ahead of the time it has run, and deliver far more than the new
// rate gives.
TEST_F(SoapyModule, AfterARateChangeTheReadsCarryOnlyTheNewRatesSamplesAtTheirOwnTimes) {
  sim_set_content(SIM_CONTENT_COUNTER);
  constexpr double new_rate = 39'062.5;
  constexpr long long new_ns_per_sample = 25'600;
  make();
  open_stream(SOAPY_SDR_CS16, 40e6);
  const auto activated = clock_type::now();
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::int16_t> before;
  read_exactly(before, 64 * mtu);
  const long long before_end_ns = static_cast<long long>(64 * mtu) * 25;
  // As a program sets up a new band: the rate waits behind the other commands.
  device_->setFrequency(SOAPY_SDR_RX, 0, 433.92e6);
  device_->setGain(SOAPY_SDR_RX, 0, "ATT", 0);
  device_->setGain(SOAPY_SDR_RX, 0, "GAIN", 10);
  device_->setSampleRate(SOAPY_SDR_RX, 0, new_rate);
  const auto changed = clock_type::now();
  EXPECT_TRUE(eventually([] { return receiver().sample_rate_hz == 39'062u; }));

  std::vector<std::int16_t> iq(2 * mtu);
  void* buffs[] = {iq.data()};
  std::size_t delivered = 0;
  std::uint32_t first_counter = 0;
  long long first_ns = 0;
  while (delivered < 4 * mtu) {
    int flags = 0;
    long long time_ns = 0;
    const int got = device_->readStream(stream_, buffs, mtu, flags, time_ns, generous_timeout_us);
    ASSERT_GT(got, 0) << "readStream: " << got;
    ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    const std::uint32_t at = counter_value(iq[0], iq[1]);
    if (delivered == 0) {
      first_counter = at;
      first_ns = time_ns;
      EXPECT_GE(time_ns, before_end_ns) << "the clock went back";
    }
    for (std::size_t k = 1; k < static_cast<std::size_t>(got); ++k)
      ASSERT_EQ(counter_value(iq[2 * k], iq[2 * k + 1]), at + static_cast<std::uint32_t>(k));
    EXPECT_EQ(at - first_counter, delivered) << "a gap at the new rate";
    EXPECT_EQ(time_ns - first_ns, static_cast<long long>(at - first_counter) * new_ns_per_sample);
    // The emulator never streams ahead of its rate, so samples timed at the
    // rate they came at never end after the time since the activation.
    const long long end_ns = time_ns + static_cast<long long>(got) * new_ns_per_sample;
    EXPECT_LE(end_ns,
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - activated)
                  .count());
    delivered += static_cast<std::size_t>(got);
  }
  // Two blocks to spare for where the emulator's pacing starts.
  const std::chrono::duration<double> window = clock_type::now() - changed;
  EXPECT_LE(static_cast<double>(delivered), new_rate * window.count() + 2.0 * mtu)
      << "in " << window.count() << " s";
}

TEST_F(SoapyModule, DirectAccessHandsOutTheQueuesBlocksInOrder) {
  sim_set_content(SIM_CONTENT_COUNTER);
  make();
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"buffers", "32"}});
  EXPECT_EQ(device_->getNumDirectAccessBuffers(stream_), 32u);
  ASSERT_EQ(device_->activateStream(stream_), 0);
  std::vector<std::uint32_t> values;
  auto take = [&](const std::int16_t* iq, int count) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k)
      values.push_back(counter_value(iq[2 * k], iq[2 * k + 1]));
  };
  // Half a block through readStream: the next acquire hands out its rest.
  std::vector<std::int16_t> part;
  read_exactly(part, mtu / 2);
  take(part.data(), static_cast<int>(mtu / 2));
  for (int round = 0; round < 4; ++round) {
    std::size_t handle = 0;
    const void* buffs[1] = {};
    int flags = 0;
    long long time_ns = 0;
    const int got =
        device_->acquireReadBuffer(stream_, handle, buffs, flags, time_ns, generous_timeout_us);
    ASSERT_GT(got, 0);
    EXPECT_EQ(static_cast<std::size_t>(got), round == 0 ? mtu / 2 : mtu);
    EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
    void* addrs[1] = {};
    ASSERT_EQ(device_->getDirectAccessBufferAddrs(stream_, handle, addrs), 0);
    EXPECT_EQ(
        static_cast<const std::int16_t*>(buffs[0]) - static_cast<const std::int16_t*>(addrs[0]),
        round == 0 ? static_cast<std::ptrdiff_t>(mtu) : 0);
    take(static_cast<const std::int16_t*>(buffs[0]), got);
    device_->releaseReadBuffer(stream_, handle);
  }
  for (std::size_t k = 1; k < values.size(); ++k) ASSERT_EQ(values[k], values[k - 1] + 1) << k;
  device_->closeStream(stream_);

  // Only the native format is handed out in place.
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
  EXPECT_EQ(device_->getNumDirectAccessBuffers(stream_), 0u);
  std::size_t handle = 0;
  const void* buffs[1] = {};
  int flags = 0;
  long long time_ns = 0;
  EXPECT_EQ(device_->acquireReadBuffer(stream_, handle, buffs, flags, time_ns, 0),
            SOAPY_SDR_NOT_SUPPORTED);
}

// A release of a buffer the program does not hold is refused with an error
// and changes nothing: every block after it still comes once, in order.
TEST_F(SoapyModule, AWrongReleaseOfABufferIsRefusedAndChangesNothing) {
  sim_set_content(SIM_CONTENT_COUNTER);
  constexpr std::size_t buffers = 8;
  struct misuse {
    const char* name;
    std::size_t (*wrong)(std::size_t released);  // the buffer released wrongly
  };
  const misuse cases[] = {
      {"released twice", [](std::size_t released) { return released; }},
      {"never handed out", [](std::size_t released) { return (released + 1) % buffers; }},
      {"beyond the buffers", [](std::size_t) { return buffers; }},
  };
  make();
  device_->setSampleRate(SOAPY_SDR_RX, 0, 625'000);
  for (const misuse& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0},
                                   {{"buffers", std::to_string(buffers)}});
    ASSERT_NE(stream_, nullptr);
    ASSERT_EQ(device_->activateStream(stream_), 0);
    std::uint32_t expected = 0;
    bool gap = true;    // the first block may start anywhere
    std::string fault;  // the first block found wrong
    auto take_block = [&] {
      std::size_t handle = 0;
      const void* buffs[1] = {};
      int flags = 0;
      long long time_ns = 0;
      int got =
          device_->acquireReadBuffer(stream_, handle, buffs, flags, time_ns, generous_timeout_us);
      if (got == SOAPY_SDR_OVERFLOW) {  // a loaded machine may fall behind
        gap = true;
        got =
            device_->acquireReadBuffer(stream_, handle, buffs, flags, time_ns, generous_timeout_us);
      }
      if (got <= 0) {
        fault = "acquireReadBuffer: " + std::to_string(got);
        return handle;
      }
      const auto* iq = static_cast<const std::int16_t*>(buffs[0]);
      const std::uint32_t at = counter_value(iq[0], iq[1]);
      if (gap ? at < expected : at != expected)
        fault =
            "block at " + std::to_string(at) + " where " + std::to_string(expected) + " was due";
      for (std::size_t k = 1; k < static_cast<std::size_t>(got) && fault.empty(); ++k)
        if (counter_value(iq[2 * k], iq[2 * k + 1]) != at + k)
          fault = "block at " + std::to_string(at) + " overwritten at sample " + std::to_string(k);
      // Held while the receiver sends more than a block: a block the reader
      // takes twice is filled again under the program's hands.
      const std::uint64_t from = sim_stream_bytes_delivered();
      EXPECT_TRUE(eventually([&] {
        return sim_stream_bytes_delivered() > from + 6 * mtu;
      }));  // 1.5 blocks of 4 bytes a sample
      if (fault.empty() && (counter_value(iq[0], iq[1]) != at ||
                            counter_value(iq[2 * got - 2], iq[2 * got - 1]) != at + got - 1))
        fault = "block at " + std::to_string(at) + " overwritten while handed out";
      expected = at + static_cast<std::uint32_t>(got);
      gap = false;
      return handle;
    };
    const std::size_t released = take_block();
    device_->releaseReadBuffer(stream_, released);
    {
      const log_capture log;
      device_->releaseReadBuffer(stream_, c.wrong(released));
      EXPECT_EQ(log.lines().size(), 1u);
    }
    for (std::size_t n = 0; n < 16 * buffers && fault.empty(); ++n)
      device_->releaseReadBuffer(stream_, take_block());
    EXPECT_EQ(fault, "");
    device_->closeStream(stream_);
    stream_ = nullptr;
  }
}

// closeStream while another thread is in readStream: the read is woken and
// ends with SOAPY_SDR_STREAM_ERROR instead of waiting out its timeout, as
// does every read of the stream after it, and the stream is freed only once
// the call has left.
TEST_F(SoapyModule, ClosingTheStreamEndsAReadInProgress) {
  constexpr long long long_timeout_us = 20'000'000;
  make();
  for (const bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "streaming" : "not activated");
    open_stream(SOAPY_SDR_CS16, 39'062.5);  // a block every 105 ms
    if (activated) {
      ASSERT_EQ(device_->activateStream(stream_), 0);
      ASSERT_GT(read_once(mtu, generous_timeout_us), 0);
    }
    std::atomic<int> reads{0};
    std::atomic<int> result{0};
    std::thread reader([&] {
      int got = 0;
      do {
        reads.fetch_add(1);
        got = read_once(mtu, long_timeout_us);
      } while (got > 0);
      result.store(got);
    });
    ASSERT_TRUE(eventually([&] { return reads.load() > 0; }));
    device_->closeStream(stream_);
    stream_ = nullptr;
    reader.join();
    EXPECT_EQ(result.load(), SOAPY_SDR_STREAM_ERROR);
    EXPECT_FALSE(receiver().streaming);
  }
}

TEST_F(SoapyModule, StreamArgumentsSizeTheQueue) {
  make();
  const SoapySDR::ArgInfoList info = device_->getStreamArgsInfo(SOAPY_SDR_RX, 0);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].key, "buffers");
  EXPECT_EQ(info[1].key, "buflen");
  EXPECT_EQ(info[1].value, "4096");
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"buflen", "8192"}});
  EXPECT_EQ(device_->getStreamMTU(stream_), 8192u);
  device_->closeStream(stream_);
  // An empty value, as a program replaying its saved arguments may pass, is
  // the default.
  stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"buflen", ""}});
  EXPECT_EQ(device_->getStreamMTU(stream_), 4096u);
  device_->closeStream(stream_);
  stream_ = nullptr;
  for (const char* bad : {"1", "x", "-4", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"buffers", bad}}),
                 std::invalid_argument);
  }
}

TEST_F(SoapyModule, BadSampleRatesAreRefusedAndOthersLogTheRateChosen) {
  make();
  for (double rate : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -625'000.0}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(device_->setSampleRate(SOAPY_SDR_RX, 0, rate), std::invalid_argument);
  }
  EXPECT_EQ(device_->getSampleRate(SOAPY_SDR_RX, 0), 625'000);
  struct row {
    double requested;
    const char* logged;  // null: nothing logged
  };
  const std::array<row, 3> table = {{
      {10e6,
       "tavik: 10000000.0 Hz is not one of the receiver's sample rates; running at 5000000.0 Hz"},
      {39'062, nullptr},
      {2.5e6, nullptr},
  }};
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    log_capture log;
    device_->setSampleRate(SOAPY_SDR_RX, 0, r.requested);
    if (r.logged == nullptr) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{r.logged});
    }
  }
}

TEST_F(SoapyModule, AnOffsetTunesTheReceiverAwayFromTheFrequency) {
  struct row {
    SoapySDR::Kwargs args;
    std::uint64_t sent;
  };
  const std::vector<row> table = {
      {{{"OFFSET", "250000"}}, 100'250'000},
      {{{"OFFSET", "-1e6"}}, 99'000'000},
      {{{"RF", "433.92e6"}}, 433'920'000},
      {{{"RF", "DEFAULT"}, {"OFFSET", "1000"}}, 100'001'000},
      {{{"RF", ""}, {"OFFSET", ""}}, 100'000'000},  // empty: the defaults
  };
  make();
  const SoapySDR::ArgInfoList info = device_->getFrequencyArgsInfo(SOAPY_SDR_RX, 0);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].key, "OFFSET");
  for (const row& r : table) {
    double reported = 0;
    EXPECT_EQ(commands_of([&] {
                device_->setFrequency(SOAPY_SDR_RX, 0, 100e6, r.args);
                reported = device_->getFrequency(SOAPY_SDR_RX, 0);
              }),
              (std::vector<command>{{cmd_tune, r.sent}}));
    // SoapySDR's overall frequency is the sum of the elements: here the RF one.
    EXPECT_EQ(reported, static_cast<double>(r.sent));
  }
  EXPECT_THROW(device_->setFrequency(SOAPY_SDR_RX, 0, 100e6, {{"OFFSET", "near"}}),
               std::invalid_argument);
}

TEST_F(SoapyModule, AnswersBandwidthAndVersions) {
  make();
  EXPECT_EQ(device_->getBandwidth(SOAPY_SDR_RX, 0), 625'000);
  device_->setSampleRate(SOAPY_SDR_RX, 0, 40e6);
  EXPECT_EQ(device_->getBandwidth(SOAPY_SDR_RX, 0), 40e6);
  EXPECT_EQ(device_->getBandwidthRange(SOAPY_SDR_RX, 0).size(), 10u);
  const SoapySDR::Kwargs info = device_->getHardwareInfo();
  EXPECT_EQ(info.at("library_version"), TAVIK_VERSION);
  // The emulator's numbers must not pass for FTDI's.
  EXPECT_EQ(info.at("d3xx_library_version"), "1.3.8 (emulated)");
  EXPECT_EQ(info.at("d3xx_driver_version"), "1.3.10 (emulated)");
  EXPECT_EQ(info.at("usb"), "3");  // the emulated bridge sits on a USB 3 link
}

// ---- What GUI programs call ----

// CubicSDR's device probe, in its order: every query for both directions and
// two channels, whether or not the receiver has them. None may throw, and the
// ones for a channel there is not answer as SoapySDR's base Device does.
void probe_like_cubicsdr(SoapySDR::Device& device) {
  for (int direction : {SOAPY_SDR_RX, SOAPY_SDR_TX}) {
    const bool rx = direction == SOAPY_SDR_RX;
    EXPECT_EQ(device.getNumChannels(direction), rx ? 1u : 0u);
    for (std::size_t channel : {0u, 1u}) {
      SCOPED_TRACE((rx ? "RX " : "TX ") + std::to_string(channel));
      const bool there = rx && channel == 0;
      EXPECT_FALSE(device.getFullDuplex(direction, channel));
      EXPECT_EQ(device.listAntennas(direction, channel).size(), there ? 1u : 0u);
      EXPECT_EQ(device.getAntenna(direction, channel), there ? "RX" : "");
      const std::vector<std::string> gains = device.listGains(direction, channel);
      EXPECT_EQ(gains.size(), there ? 2u : 0u);
      for (const std::string& gain : gains) {
        (void)device.getGainRange(direction, channel, gain);
        (void)device.getGain(direction, channel, gain);
      }
      EXPECT_FALSE(device.hasGainMode(direction, channel));
      EXPECT_FALSE(device.getGainMode(direction, channel));
      EXPECT_EQ(device.getGainRange(direction, channel).maximum(), there ? 70.0 : 0.0);
      EXPECT_EQ(device.getGain(direction, channel), there ? 40.0 : 0.0);
      EXPECT_EQ(device.listFrequencies(direction, channel).size(), there ? 2u : 0u);
      EXPECT_EQ(device.getFrequencyRange(direction, channel).size(), there ? 1u : 0u);
      EXPECT_EQ(device.getFrequencyRange(direction, channel, "RF").size(), there ? 1u : 0u);
      EXPECT_EQ(device.getFrequencyArgsInfo(direction, channel).size(), there ? 1u : 0u);
      EXPECT_EQ(device.getFrequency(direction, channel), 0.0);
      EXPECT_EQ(device.listSampleRates(direction, channel).size(), there ? 10u : 0u);
      EXPECT_EQ(device.getSampleRateRange(direction, channel).size(), there ? 10u : 0u);
      EXPECT_EQ(device.getSampleRate(direction, channel), there ? 625'000.0 : 0.0);
      (void)device.listBandwidths(direction, channel);
      EXPECT_EQ(device.getBandwidthRange(direction, channel).size(), there ? 10u : 0u);
      EXPECT_EQ(device.getBandwidth(direction, channel), there ? 625'000.0 : 0.0);
      EXPECT_EQ(device.getStreamFormats(direction, channel).size(), there ? 3u : 0u);
      double full_scale = 0;
      EXPECT_EQ(device.getNativeStreamFormat(direction, channel, full_scale), SOAPY_SDR_CS16);
      EXPECT_EQ(device.getStreamArgsInfo(direction, channel).size(), there ? 2u : 0u);
      (void)device.getSettingInfo(direction, channel);
      (void)device.hasDCOffsetMode(direction, channel);
      (void)device.hasFrequencyCorrection(direction, channel);
      (void)device.listSensors(direction, channel);
    }
  }
  (void)device.getHardwareInfo();
  (void)device.listSensors();
}

TEST_F(SoapyModule, CubicSdrsProbeStartAndSecondLaunch) {
  // First launch: find, make with what find listed, probe.
  const SoapySDR::KwargsList found = SoapySDR::Device::enumerate("driver=tavik");
  ASSERT_EQ(found.size(), 1u);
  SoapySDR::Kwargs saved = found[0];
  device_ = SoapySDR::Device::make(saved);
  ASSERT_NE(device_, nullptr);
  ASSERT_NO_THROW(probe_like_cubicsdr(*device_));
  // It saves every published setting and writes each back on the next start:
  // there are none that cannot be written.
  const SoapySDR::ArgInfoList settings = device_->getSettingInfo();
  EXPECT_TRUE(settings.empty());
  for (const SoapySDR::ArgInfo& setting : settings) {
    device_->writeSetting(setting.key, setting.value);
    saved[setting.key] = setting.value;
  }

  // Start, retune, a new rate, stop.
  ASSERT_NO_THROW({
    device_->setSampleRate(SOAPY_SDR_RX, 0, 2.4e6);  // its own default: not on the list
    device_->setAntenna(SOAPY_SDR_RX, 0, "");        // the antenna it saved: none yet
    device_->setFrequency(SOAPY_SDR_RX, 0, 100.05e6);
    stream_ = device_->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {0});
    ASSERT_EQ(device_->activateStream(stream_), 0);
  });
  std::vector<float> iq;
  read_exactly(iq, 4 * mtu);
  device_->setFrequency(SOAPY_SDR_RX, 0, 433.92e6);
  read_exactly(iq, 4 * mtu);
  device_->setSampleRate(SOAPY_SDR_RX, 0, 5e6);
  read_exactly(iq, 4 * mtu);
  // Commands reach the receiver one per 10 ms, after the calls return.
  EXPECT_TRUE(eventually([] {
    return receiver().frequency_hz == 433'920'000u && receiver().sample_rate_hz == 5'000'000u;
  }));
  EXPECT_EQ(device_->deactivateStream(stream_), 0);
  device_->closeStream(stream_);
  stream_ = nullptr;
  SoapySDR::Device::unmake(device_);
  device_ = nullptr;
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);

  // The second launch makes the receiver with the arguments it saved.
  device_ = SoapySDR::Device::make(saved);
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->getHardwareInfo().at("serial"), default_serial);
}

TEST_F(SoapyModule, ChangesForAChannelThereIsNotAreRefused) {
  make();
  for (int direction : {SOAPY_SDR_RX, SOAPY_SDR_TX}) {
    const std::size_t channel = direction == SOAPY_SDR_RX ? 1 : 0;
    SCOPED_TRACE(direction);
    EXPECT_THROW(device_->setFrequency(direction, channel, 100e6), std::invalid_argument);
    EXPECT_THROW(device_->setSampleRate(direction, channel, 625e3), std::invalid_argument);
    EXPECT_THROW(device_->setGain(direction, channel, 10), std::invalid_argument);
    EXPECT_THROW(device_->setGain(direction, channel, "GAIN", 10), std::invalid_argument);
    EXPECT_THROW(device_->setAntenna(direction, channel, "RX"), std::invalid_argument);
  }
}

// Programs restore the antenna they saved, empty for a new device (CubicSDR
// does so while starting and does not catch). One antenna: nothing changes.
TEST_F(SoapyModule, AnyAntennaNameIsTakenAndOnlyAnUnknownOneIsLogged) {
  make();
  for (const std::string name : {"", "RX", "TX", "ANT2"}) {
    SCOPED_TRACE(name);
    const log_capture log;
    EXPECT_NO_THROW(device_->setAntenna(SOAPY_SDR_RX, 0, name));
    EXPECT_EQ(device_->getAntenna(SOAPY_SDR_RX, 0), "RX");
    const bool known = name.empty() || name == "RX";
    EXPECT_EQ(log.lines().size(), known ? 0u : 1u);
  }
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
