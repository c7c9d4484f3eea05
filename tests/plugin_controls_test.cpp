// The host's controls: the sample-rate, attenuator, gain and gain-mode lists,
// their setters and repeat guards, tuning with clamping to the device's
// range, the 32-bit views of 64-bit values, and the settings the host
// saves and restores as text. Everything goes through host/, as a host
// program would call it, and is checked against what the receiver got.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using namespace test_support;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

constexpr std::int64_t top_frequency = 12'400'000'000;
// GetHWLO gives what the host's C long holds: all of the LO on Linux, its
// low 32 bits on Windows.
constexpr bool long_is_64_bits = sizeof(extio_long) == 8;
constexpr extio_long as_long(std::int64_t lo) {
  return long_is_64_bits
             ? static_cast<extio_long>(lo)
             : static_cast<extio_long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(lo)));
}

// Gain-stage levels as they travel: 0 dB, 20 dB, 40 dB.
constexpr std::uint64_t stage_0db = 0xFF;
constexpr std::uint64_t stage_20db = 0x00;
constexpr std::uint64_t stage_40db = 0x01;

// Selecting the last ladder entry ends every command sequence a test looks
// at: the sample-rate setter always sends, so once its packet is in, every
// packet queued before it is in too.
constexpr std::int32_t marker_rate_index = 9;
constexpr std::uint64_t marker_rate = 39'062;

constexpr std::size_t setting_buffer_bytes = 1024;
constexpr char untouched = '\x5a';

bool is_marker(const sim_packet& p) {
  return p.code == cmd_sample_rate && payload_value(p, 4) == marker_rate;
}

// The text in a host buffer up to its terminating zero; a buffer without
// one gives a text that no expectation matches.
std::string text_in(const std::vector<char>& buffer) {
  const void* end = std::memchr(buffer.data(), '\0', buffer.size());
  if (end == nullptr) return "<no terminating zero>";
  return std::string(buffer.data(), static_cast<const char*>(end));
}

struct setting_text {
  std::int32_t result;
  std::string name;
  std::string value;
};

class PluginControls : public test_support::plugin_fixture {
protected:
  // The first InitHW of a freshly loaded plug-in, waiting until its commands
  // are all in: hello, serial number, sample rate, attenuation, gain stage
  // and gain.
  void open_receiver() {
    const std::uint32_t before = sim_packet_count();
    bool ok = false;
    init_hw(&ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(received(before + 6));
  }

  // The commands that `action` sent. Every packet queued earlier must have
  // arrived already; afterwards the stream is stopped and the sample rate is
  // at the marker entry.
  template <typename Action>
  std::vector<command> sent_during(Action&& action) {
    const std::uint32_t before = sim_packet_count();
    action();
    // A stop returns once every packet queued before it has left, so the
    // marker cannot supersede a rate the action left queued. The stop, when
    // an open device sends one, is not the action's.
    const std::uint32_t stops = test_support::receiver_state().stop_count;
    fn.StopHW();
    const bool stop_sent = test_support::receiver_state().stop_count != stops;
    EXPECT_EQ(fn.ExtIoSetSrate(marker_rate_index), 0);
    std::vector<command> out;
    for (std::uint32_t n = before + 1;; ++n) {
      if (!received(n)) {
        ADD_FAILURE() << "the marker command did not arrive";
        return out;
      }
      sim_packet p{};
      sim_packet_at(n - 1, &p);
      if (is_marker(p)) {
        if (stop_sent && !out.empty() && out.back().code == cmd_stop) out.pop_back();
        return out;
      }
      out.push_back(as_command(p));
    }
  }

  setting_text read_setting(std::int32_t index) {
    std::vector<char> name(setting_buffer_bytes, untouched);
    std::vector<char> value(setting_buffer_bytes, untouched);
    std::int32_t result = fn.ExtIoGetSetting(index, name.data(), value.data());
    return {result, text_in(name), text_in(value)};
  }

  // A text setting's cases: each text is restored after `before`, and the
  // setting then holds `kept`. No receiver is open, so nothing is sent.
  struct kept_text {
    const char* text;
    const char* kept;
  };
  template <std::size_t N>
  void expect_kept(std::int32_t index, const char* before, const kept_text (&cases)[N]) {
    for (const kept_text& c : cases) {
      SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
      fn.ExtIoSetSetting(index, before);
      fn.ExtIoSetSetting(index, c.text);
      const setting_text s = read_setting(index);
      EXPECT_EQ(s.result, 0);
      EXPECT_EQ(s.value, c.kept);
    }
    EXPECT_EQ(sim_packet_count(), 0u);
  }

  void close_device() {
    captured_stdout([&] { fn.CloseHW(); });
  }
};

// ---- Tuning ----

struct tuning_case {
  const char* what;
  std::int64_t requested;
  std::int64_t used;  // sent to the receiver and stored
  std::int64_t result;
};

TEST_F(PluginControls, TuningClampsToTheDeviceRangeAndTellsTheHostWhenItDid) {
  install_recorder();
  open_receiver();
  const tuning_case cases[] = {
      {"just above the range", top_frequency + 1, top_frequency, top_frequency},
      {"far above the range", int64_max, top_frequency, top_frequency},
      {"just below the range", -1, 0, 0},
      {"far below the range", int64_min, 0, 0},
      {"the lower end", 0, 0, 0},
      {"the upper end", top_frequency, top_frequency, 0},
      {"inside, 32 bits", 100'000'000, 100'000'000, 0},
      {"inside, beyond 32 bits", 5'000'000'000, 5'000'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.clear();
    std::int64_t result = -99;
    auto sent = sent_during([&] { result = fn.SetHWLO64(c.requested); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, static_cast<std::uint64_t>(c.used)}}));
    EXPECT_EQ(fn.GetHWLO64(), c.used);
    const bool clamped = c.used != c.requested;
    EXPECT_EQ(recorder_.status_codes(), clamped ? std::vector<std::int32_t>{EXTIO_STATUS_LO_CHANGED}
                                                : std::vector<std::int32_t>{});
  }
}

TEST_F(PluginControls, TuningToTheSameFrequencyAgainSendsItAgain) {
  install_recorder();
  open_receiver();
  // One by one: a second tune queued behind the first would supersede it.
  for (int i = 0; i < 2; ++i) {
    auto sent = sent_during([&] { EXPECT_EQ(fn.SetHWLO64(433'920'000), 0); });
    EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, 433'920'000}}));
  }
  EXPECT_TRUE(recorder_.status_codes().empty());
}

TEST_F(PluginControls, TuningWithoutADeviceStoresTheFrequencyAsGiven) {
  install_recorder();
  for (std::int64_t f : {std::int64_t{20'000'000'000}, std::int64_t{-1}, int64_min}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(fn.SetHWLO64(f), 0);
    EXPECT_EQ(fn.GetHWLO64(), f);
  }
  EXPECT_EQ(fn.SetHWLO(-5), 0);
  EXPECT_EQ(fn.GetHWLO64(), -5);
  EXPECT_TRUE(recorder_.status_codes().empty());
  EXPECT_EQ(sim_packet_count(), 0u) << "no device was opened, so nothing can be under way";
}

TEST_F(PluginControls, GetHwloGivesWhatTheHostsLongHolds) {
  struct view_case {
    std::int64_t lo;
    std::int32_t low_bits;
  };
  const view_case cases[] = {
      {5'000'000'000, 705'032'704},
      {top_frequency, -484'901'888},  // the low 32 bits have the top bit set
      {4'294'967'296, 0},
      {-7, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lo);
    fn.SetHWLO64(c.lo);
    EXPECT_EQ(fn.GetHWLO(), long_is_64_bits ? static_cast<extio_long>(c.lo) : c.low_bits);
  }
}

// Linux hosts pass a 64-bit long: 2.4 GHz must not be cut to 32 bits.
TEST_F(PluginControls, ALongLoAbove32BitsTunesWholeOnLinux) {
  if (!long_is_64_bits) GTEST_SKIP() << "a long has 32 bits here";
  open_receiver();
  const auto lo = static_cast<extio_long>(2'400'000'000LL);
  std::int32_t result = -99;
  auto sent = sent_during([&] { result = fn.SetHWLO(lo); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, 2'400'000'000}}));
  EXPECT_EQ(fn.GetHWLO(), lo);
  EXPECT_EQ(fn.GetHWLO64(), 2'400'000'000);

  sent = sent_during([&] { EXPECT_EQ(fn.StartHW(lo + 1), 4096); });
  EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, 2'400'000'001}, {cmd_start, 0}}));
  EXPECT_EQ(fn.GetHWLO(), lo + 1);
  fn.StopHW();
}

TEST_F(PluginControls, ThirtyTwoBitTuningOfANegativeFrequencyTunesToTheLowerEnd) {
  install_recorder();
  open_receiver();
  for (std::int32_t f : {-5, int32_min}) {
    SCOPED_TRACE(f);
    recorder_.clear();
    std::int32_t result = -99;
    auto sent = sent_during([&] { result = fn.SetHWLO(f); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, 0}}));
    EXPECT_EQ(fn.GetHWLO64(), 0);
    EXPECT_EQ(recorder_.status_codes(), (std::vector<std::int32_t>{EXTIO_STATUS_LO_CHANGED}));
  }
  recorder_.clear();
  std::int32_t result = -99;
  auto sent = sent_during([&] { result = fn.SetHWLO(int32_max); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sent, (std::vector<command>{{cmd_tune, static_cast<std::uint64_t>(int32_max)}}));
  EXPECT_TRUE(recorder_.status_codes().empty());
}

// ---- The lists ----

// A list as a host reads it: entry by entry from index 0, each written into
// the host's variable, and a refused index leaves the variable untouched.
struct list_case {
  const char* name;
  std::int32_t (*get)(const host::extio_exports& fn, std::int32_t index, double* out);
  std::vector<double> entries;
  std::vector<std::int32_t> refused;
};

// The host's variable of the export's own type, seen as a double.
template <typename T, typename Get>
std::int32_t read_into(Get get, std::int32_t index, double* out) {
  T value = static_cast<T>(*out);
  const std::int32_t result = get(index, &value);
  *out = static_cast<double>(value);
  return result;
}

const list_case list_cases[] = {
    // 65536 has the low 16 bits of index 0.
    {"sample rate",
     [](const host::extio_exports& f, std::int32_t i, double* out) {
       return read_into<double>(f.ExtIoGetSrates, i, out);
     },
     {40'000'000, 20'000'000, 5'000'000, 2'500'000, 1'250'000, 625'000, 312'500, 156'250, 78'125,
      39'062},
     {10, -1, 65'536, int32_max, int32_min}},
    // 70 dB in 10 dB steps. 214748365 and 429496730 times the step of 10
    // wrap in 32 bits, to a negative value and to 4.
    {"attenuator",
     [](const host::extio_exports& f, std::int32_t i, double* out) {
       return read_into<float>(f.GetAttenuators, i, out);
     },
     {-30, -20, -10, 0, 10, 20, 30, 40},
     {8, -1, 214'748'365, 429'496'730, int32_max, int32_min}},
    {"gain",
     [](const host::extio_exports& f, std::int32_t i, double* out) {
       return read_into<float>(f.ExtIoGetMGCs, i, out);
     },
     {0, 10, 20, 30},
     {4, -1, 429'496'730, int32_max, int32_min}},
};

TEST_F(PluginControls, EachListHoldsItsEntriesAndRefusesEveryOtherIndex) {
  open_receiver();
  constexpr double unwritten = -99.0;
  for (const list_case& list : list_cases) {
    SCOPED_TRACE(list.name);
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      SCOPED_TRACE(i);
      double value = unwritten;
      EXPECT_EQ(list.get(fn, static_cast<std::int32_t>(i), &value), EXTIO_ACCEPTED);
      EXPECT_EQ(value, list.entries[i]);
    }
    for (std::int32_t i : list.refused) {
      SCOPED_TRACE(i);
      double value = unwritten;
      EXPECT_EQ(list.get(fn, i, &value), EXTIO_REFUSED);
      EXPECT_EQ(value, unwritten);
    }
  }
}

// The bandwidth is not known: the rate list's entries answer 0, the rest
// are refused as the rate list refuses them.
TEST_F(PluginControls, TheBandwidthIsAnsweredForTheRateEntriesOnly) {
  open_receiver();
  for (std::int32_t i = 0; i < 10; ++i) EXPECT_EQ(fn.ExtIoGetBandwidth(i), 0) << i;
  for (std::int32_t i : {10, -1, 65'536, int32_max, int32_min})
    EXPECT_EQ(fn.ExtIoGetBandwidth(i), EXTIO_REFUSED) << i;
}

// ---- Sample rate ----

TEST_F(PluginControls, SelectingASampleRateSendsItEveryTime) {
  open_receiver();
  // The first selection has left before the second: one queued behind the
  // other would supersede it.
  const std::uint32_t before = sim_packet_count();
  EXPECT_EQ(fn.ExtIoSetSrate(3), 0);
  EXPECT_EQ(fn.GetHWSR(), 2'500'000);
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 3);
  ASSERT_TRUE(received(before + 1));
  auto sent = sent_during([&] {
    EXPECT_EQ(fn.ExtIoSetSrate(3), 0);
    for (std::int32_t i : {10, -1, 65'536}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fn.ExtIoSetSrate(i), 1);
      EXPECT_EQ(fn.GetHWSR(), 2'500'000);
      EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 3);
    }
  });
  EXPECT_EQ(sent, (std::vector<command>{{cmd_sample_rate, 2'500'000}}));
}

// ---- Attenuator ----

TEST_F(PluginControls, EachAttenuatorEntrySendsAttenuationThenGainStageOnce) {
  open_receiver();
  struct att_case {
    std::int32_t index;
    std::uint64_t attenuation;
    std::uint64_t stage;
  };
  const att_case cases[] = {
      {0, 30, stage_0db},  {1, 20, stage_0db},  {2, 30, stage_20db}, {3, 20, stage_20db},
      {4, 30, stage_40db}, {5, 20, stage_40db}, {6, 10, stage_40db}, {7, 0, stage_40db},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The second selection of the same entry is stopped by the repeat guard.
    auto sent = sent_during([&] {
      EXPECT_EQ(fn.SetAttenuator(c.index), 0);
      EXPECT_EQ(fn.GetActualAttIdx(), c.index);
      EXPECT_EQ(fn.SetAttenuator(c.index), 0);
    });
    EXPECT_EQ(sent,
              (std::vector<command>{{cmd_attenuation, c.attenuation}, {cmd_gain_stage, c.stage}}));
  }
}

TEST_F(PluginControls, RefusedAttenuatorEntryChangesNothing) {
  open_receiver();
  auto sent = sent_during([&] {
    ASSERT_EQ(fn.SetAttenuator(6), 0);
    for (std::int32_t i : {8, -1, 214'748'365, 429'496'730, int32_max, int32_min}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fn.SetAttenuator(i), 1);
      EXPECT_EQ(fn.GetActualAttIdx(), 6);
    }
  });
  EXPECT_EQ(sent, (std::vector<command>{{cmd_attenuation, 10}, {cmd_gain_stage, stage_40db}}));
}

// ---- Gain ----

TEST_F(PluginControls, EachGainEntrySendsOneGainCommand) {
  open_receiver();
  // InitHW applied entry 2 last, so the walk starts elsewhere.
  for (std::int32_t i : {0, 1, 2, 3}) {
    SCOPED_TRACE(i);
    auto sent = sent_during([&] {
      EXPECT_EQ(fn.ExtIoSetMGC(i), 0);
      EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), i);
      EXPECT_EQ(fn.ExtIoSetMGC(i), 0);
    });
    EXPECT_EQ(sent, (std::vector<command>{{cmd_gain, static_cast<std::uint64_t>(10 * i)}}));
  }
  auto sent = sent_during([&] {
    for (std::int32_t i : {4, -1, 429'496'730, int32_min}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fn.ExtIoSetMGC(i), 1);
      EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 3);
    }
  });
  EXPECT_TRUE(sent.empty());
}

// ---- Without a device ----

TEST_F(PluginControls, WithoutADeviceListsAndSelectionsAreRefused) {
  double rate = -1.0;
  float db = -99.0f;
  EXPECT_EQ(fn.ExtIoGetSrates(0, &rate), 1);
  EXPECT_EQ(fn.GetAttenuators(0, &db), 1);
  EXPECT_EQ(fn.ExtIoGetMGCs(0, &db), 1);
  EXPECT_EQ(rate, -1.0);
  EXPECT_EQ(db, -99.0f);
  EXPECT_EQ(fn.ExtIoGetBandwidth(0), 1);
  EXPECT_EQ(fn.ExtIoSetSrate(5), 1);
  EXPECT_EQ(fn.SetAttenuator(5), 1);
  EXPECT_EQ(fn.ExtIoSetMGC(2), 1);
  // The refused selections leave the defaults, which a start would send.
  EXPECT_EQ(fn.GetHWSR(), 625'000);
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 5);
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
  // Nothing has been applied yet, which the repeat guards hold as -1: that
  // is no entry either.
  EXPECT_EQ(fn.SetAttenuator(-1), 1);
  EXPECT_EQ(fn.ExtIoSetMGC(-1), 1);
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
}

// The repeat guards belong to the device that was told: after a close no
// entry counts as applied.
TEST_F(PluginControls, AfterCloseNoEntryIsAccepted) {
  open_receiver();
  close_device();
  EXPECT_EQ(fn.SetAttenuator(5), 1);
  EXPECT_EQ(fn.ExtIoSetMGC(2), 1);
  EXPECT_EQ(fn.SetAttenuator(4), 1);
  EXPECT_EQ(fn.ExtIoSetMGC(1), 1);
  EXPECT_EQ(fn.ExtIoSetSrate(5), 1);
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
  EXPECT_EQ(fn.GetHWSR(), 625'000);
}

// A reopened device may be a replugged, reset receiver: it is told every
// default again, whatever the device before it was given last.
TEST_F(PluginControls, ReopenedDeviceGetsEveryDefaultAgain) {
  struct reopen_case {
    const char* what;
    std::int32_t att_before_close;  // -1: no selection
    std::int32_t mgc_before_close;
    std::vector<command> after_hello;
  };
  const command rate{cmd_sample_rate, 625'000};
  const command att{cmd_attenuation, 20};
  const command stage{cmd_gain_stage, stage_40db};
  const command gain{cmd_gain, 20};
  const reopen_case cases[] = {
      {"the defaults were last applied", -1, -1, {rate, att, stage, gain}},
      {"another attenuator entry", 3, -1, {rate, att, stage, gain}},
      {"another gain entry", -1, 0, {rate, att, stage, gain}},
      {"both", 7, 3, {rate, att, stage, gain}},
  };
  open_receiver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.att_before_close >= 0 || c.mgc_before_close >= 0) {
      sent_during([&] {
        if (c.att_before_close >= 0) {
          EXPECT_EQ(fn.SetAttenuator(c.att_before_close), 0);
        }
        if (c.mgc_before_close >= 0) {
          EXPECT_EQ(fn.ExtIoSetMGC(c.mgc_before_close), 0);
        }
      });
    }
    close_device();
    auto sent = sent_during([&] {
      bool ok = false;
      init_hw(&ok);
      EXPECT_TRUE(ok);
      EXPECT_EQ(fn.GetActualAttIdx(), 5);
      EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
      EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 5);
    });
    std::vector<command> expected{{cmd_hello, 0}, {cmd_read_serial, 0}};
    expected.insert(expected.end(), c.after_hello.begin(), c.after_hello.end());
    EXPECT_EQ(sent, expected);
  }
}

// ---- Gain mode ----

TEST_F(PluginControls, TheOnlyGainModeIsManual) {
  char text[8];
  std::memset(text, untouched, sizeof text);
  EXPECT_EQ(fn.ExtIoGetAGCs(0, text), 0);  // needs no device
  EXPECT_EQ(std::memcmp(text, "MGC\0", 4), 0);
  for (std::size_t i = 4; i < sizeof text; ++i) EXPECT_EQ(text[i], untouched) << "byte " << i;

  std::memset(text, untouched, sizeof text);
  for (std::int32_t i : {1, -1, int32_max}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fn.ExtIoGetAGCs(i, text), 1);
    EXPECT_EQ(fn.ExtIoShowMGC(i), 0);
  }
  for (char c : text) EXPECT_EQ(c, untouched);
  EXPECT_EQ(fn.ExtIoShowMGC(0), 1);

  open_receiver();
  auto sent = sent_during([&] {
    for (std::int32_t i : {0, 1, -1, int32_min}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fn.ExtIoSetAGC(i), 1);
      EXPECT_EQ(fn.ExtIoGetActualAGCidx(), -1);
    }
  });
  EXPECT_TRUE(sent.empty());
}

// ---- Null buffers from the host ----

TEST_F(PluginControls, NullBuffersAreRefusedLikeABadIndex) {
  open_receiver();
  EXPECT_EQ(fn.ExtIoGetSrates(0, nullptr), 1);
  EXPECT_EQ(fn.GetAttenuators(0, nullptr), 1);
  EXPECT_EQ(fn.ExtIoGetMGCs(0, nullptr), 1);
  EXPECT_EQ(fn.ExtIoGetAGCs(0, nullptr), 1);

  std::vector<char> buffer(setting_buffer_bytes, untouched);
  const std::vector<char> fresh = buffer;
  EXPECT_EQ(fn.ExtIoGetSetting(0, nullptr, buffer.data()), -1);
  EXPECT_EQ(buffer, fresh);
  EXPECT_EQ(fn.ExtIoGetSetting(0, buffer.data(), nullptr), -1);
  EXPECT_EQ(buffer, fresh);

  const std::int64_t lo = fn.GetHWLO64();
  fn.ExtIoSetSetting(0, nullptr);
  fn.ExtIoSetSetting(2, nullptr);
  EXPECT_EQ(fn.GetHWLO64(), lo);
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
}

// ---- Settings ----

TEST_F(PluginControls, SettingsRightAfterLoadAreNamedAndHoldTheDefaults) {
  const char* names[] = {"LO frequency",      "sample rate",    "att index",       "mgc index",
                         "sample rate index", "ppm correction", "receiver serial", "I/Q order"};
  // No receiver chosen: the first free one; the samples as the receiver sends them.
  const char* values[] = {"0", "625000", "5", "2", "5", "0", "", "Q first"};
  for (std::int32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    setting_text s = read_setting(i);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.name, names[i]);
    EXPECT_EQ(s.value, values[i]);
  }
}

TEST_F(PluginControls, SettingsAfterInitHoldTheDefaults) {
  open_receiver();
  const char* values[] = {"0", "625000", "5", "2", "5", "0", "", "Q first"};
  for (std::int32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    setting_text s = read_setting(i);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.value, values[i]);
  }
}

TEST_F(PluginControls, SettingsOutsideTheEightAreIgnored) {
  std::array<std::string, 8> before;
  for (std::int32_t i = 0; i < 8; ++i) {
    fn.ExtIoSetSetting(i, i == 7 ? "I first" : "11");
    before[static_cast<std::size_t>(i)] = read_setting(i).value;
  }
  for (std::int32_t i : {8, -1, int32_max, int32_min}) {
    SCOPED_TRACE(i);
    std::vector<char> name(setting_buffer_bytes, untouched);
    std::vector<char> value(setting_buffer_bytes, untouched);
    const std::vector<char> fresh = name;
    EXPECT_EQ(fn.ExtIoGetSetting(i, name.data(), value.data()), -1);
    EXPECT_EQ(name, fresh);
    EXPECT_EQ(value, fresh);
    fn.ExtIoSetSetting(i, "77");
  }
  for (std::int32_t i = 0; i < 8; ++i)
    EXPECT_EQ(read_setting(i).value, before[static_cast<std::size_t>(i)]);
}

// What each setting's value reads back as through its getter.
std::int64_t value_of(const host::extio_exports& fn, std::int32_t index) {
  switch (index) {
    case 0: return fn.GetHWLO64();
    case 1: return fn.GetHWSR();
    case 2: return fn.GetActualAttIdx();
    case 3: return fn.ExtIoGetActualMgcIdx();
    default: return fn.ExtIoGetActualSrateIdx();
  }
}

// Restored values are parsed, saturated to their width, and kept only when
// the receiver can have them; otherwise the value before stays. A frequency
// is taken as the nearer end of the receiver's range at once, also with no
// receiver open.
TEST_F(PluginControls, RestoringParsesADecimalAndKeepsOnlyWhatTheListsHold) {
  struct restore_case {
    std::int32_t index;
    const char* text;
    std::int64_t value;
  };
  const char* const before[] = {"42", "625000", "2", "2", "2"};
  const restore_case cases[] = {
      {0, "-7", 0},
      {0, "12400000000", top_frequency},
      {0, "12400000001", top_frequency},
      {0, "9223372036854775807", top_frequency},
      {0, "9223372036854775808", top_frequency},
      {0, "-9223372036854775808", 0},
      {0, "-9223372036854775809", 0},
      {0, "123456789012345678901234567890", top_frequency},
      {0, "-123456789012345678901234567890", 0},
      {0, "007", 7},
      {0, "\n-15", 0},
      {0, "433920000 Hz", 433'920'000},
      {0, "abc", 42},  // no number
      {0, "", 42},
      {0, "- 4", 42},
      {1, "39062", 39'062},
      {1, "5000000 Hz", 5'000'000},
      {1, "5000001", 625'000},  // off the ladder
      {1, "0", 625'000},
      {1, "-1", 625'000},
      {1, "2147483647", 625'000},
      {1, "4294967295", 625'000},
      {2, "7", 7},
      {2, "0", 0},
      {2, "8", 2},  // past the attenuator list
      {2, "99", 2},
      {2, "-3", 2},
      {2, "2147483647", 2},
      {2, "4294967297", 2},  // saturates, so it cannot wrap into the list
      {3, "abc", 0},
      {3, "", 0},
      {3, "-", 0},
      {3, "+", 0},
      {3, "- 4", 0},
      {3, "3 dB", 3},
      {3, "3dB", 3},
      {3, "1e3", 1},
      {3, "  \t+3", 3},
      {3, "4", 2},  // past the gain list
      {3, "-15", 2},
      {4, "9", 9},
      {4, "10", 2},
      {4, "2147483648", 2},
      {4, "-2147483648", 2},
      {4, "4294967301", 2},
      {4, "99999999999999999999", 2},
      {4, "-99999999999999999999", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << c.index << ", text \"" << c.text << "\"");
    fn.ExtIoSetSetting(c.index, before[c.index]);
    fn.ExtIoSetSetting(c.index, c.text);
    EXPECT_EQ(value_of(fn, c.index), c.value);
    EXPECT_EQ(read_setting(c.index).value, std::to_string(c.value));
  }
  EXPECT_EQ(sim_packet_count(), 0u);
}

// The receiver serial is read by the clients' one rule (1 to 16 hex digits,
// after 0x or 0X or not) and kept as the receiver gives it; "" goes back to
// the first free receiver; anything else leaves the value before.
TEST_F(PluginControls, TheReceiverSerialSettingKeepsHexSerialsOnly) {
  const kept_text cases[] = {
      {"7A5E00C0FFEE4427", "7a5e00c0ffee4427"},
      {"1", "1"},
      {"", ""},
      {"0x7a5e00c0ffee4427", "7a5e00c0ffee4427"},
      {"0X007A5E", "7a5e"},
      {"0x", "abc"},
      {"7a5e00c0ffee44270", "abc"},  // 17 digits
      {"7a5e 00c0", "abc"},
      {" 7a5e", "abc"},
      {"-1", "abc"},
      {"xyz", "abc"},
  };
  expect_kept(6, "abc", cases);
}

// The sample order is "Q first" or "I first", in any case; anything else
// leaves the value before.
TEST_F(PluginControls, TheIQOrderSettingKeepsItsTwoTextsOnly) {
  const kept_text from_i_first[] = {
      {"Q first", "Q first"},  {"q FIRST", "Q first"},  {"", "I first"},
      {"Q", "I first"},        {" Q first", "I first"}, {"Q first ", "I first"},
      {"Q firsts", "I first"}, {"0", "I first"},        {"IQ", "I first"},
  };
  expect_kept(7, "I first", from_i_first);
  const kept_text from_q_first[] = {
      {"I first", "I first"},
      {"i first", "I first"},
      {"I first\n", "Q first"},
      {"1", "Q first"},
  };
  expect_kept(7, "Q first", from_q_first);
}

// With two receivers attached, the serial restored before InitHW picks the
// one that opens; without it, the first free one opens.
TEST_F(PluginControls, TheReceiverSerialChoosesTheReceiverAtTheNextOpen) {
  sim_set_device_count(2);
  struct choice_case {
    const char* setting;
    const char* model;  // the serial InitHW reports, cut to 15 digits
  };
  const choice_case cases[] = {
      {"7a5e00c0ffee4427", "7a5e00c0ffee442"},  // receiver 1
      {"7A5E00C0FFEE4417", "7a5e00c0ffee441"},  // receiver 0
      {"", "7a5e00c0ffee441"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    fn.ExtIoSetSetting(6, c.setting);
    bool ok = false;
    init_hw(&ok);
    ASSERT_TRUE(fn.OpenHW());
    EXPECT_STREQ(model_, c.model);
    close_device();
  }
}

// The correction is read as ppm with up to two decimals, whatever the
// host's locale, and kept only within +-200 ppm; otherwise the value before
// stays. It reads back with as few decimals as it needs.
TEST_F(PluginControls, TheCorrectionSettingKeepsHundredthsOfAPpmWithinTheRange) {
  const kept_text cases[] = {
      {"2.5", "2.5"},
      {"-0.25", "-0.25"},
      {"+200", "200"},
      {"-200.00", "-200"},
      {" 0.01 ", "0.01"},
      {"12.", "12"},
      {".5", "0.5"},
      {"007.10", "7.1"},
      {"200.01", "1"},
      {"-201", "1"},
      {"1e2", "1"},
      {"2,5", "1"},
      {"0.125", "0.13"},
      {"", "1"},
      {"-", "1"},
      {"abc", "1"},
      {"99999999999999999999", "1"},
  };
  expect_kept(5, "1", cases);
}

// The correction says the receiver's reference runs fast: it is sent the LO
// divided by (1 + ppm x 1e-6), to the hertz, while the host reads back the LO
// it asked for. A correction restored while streaming retunes at once.
TEST_F(PluginControls, TheCorrectionRetunesAtOnceAndTheHostKeepsItsLo) {
  open_receiver();
  EXPECT_EQ(fn.StartHW64(100'000'000), 4096);
  EXPECT_TRUE(eventually([] { return receiver_state().frequency_hz == 100'000'000; }, generous));
  auto retuned = sent_during([&] {
    EXPECT_TRUE(receiver_state().streaming);
    fn.ExtIoSetSetting(5, "2.5");
  });
  EXPECT_EQ(retuned, (std::vector<command>{{cmd_tune, 99'999'750}}));
  EXPECT_EQ(fn.GetHWLO64(), 100'000'000);
  auto tuned = sent_during([&] { EXPECT_EQ(fn.SetHWLO64(433'920'000), 0); });
  EXPECT_EQ(tuned, (std::vector<command>{{cmd_tune, 433'918'915}}));
  EXPECT_EQ(fn.GetHWLO64(), 433'920'000);
  EXPECT_EQ(read_setting(0).value, "433920000");
  // The top of the range, corrected by a slow reference, stays at the top.
  auto top = sent_during([&] {
    fn.ExtIoSetSetting(5, "-200");
    EXPECT_EQ(fn.SetHWLO64(top_frequency), 0);
  });
  EXPECT_EQ(top.back(), (command{cmd_tune, 12'400'000'000}));
}

TEST_F(PluginControls, RestoredLoTextRoundTripsAndTunesTheOpenDevice) {
  open_receiver();
  std::string saved;
  // One tune at a time: a second one queued behind the first would supersede it.
  auto tuned = sent_during([&] {
    fn.SetHWLO64(top_frequency);
    saved = read_setting(0).value;
  });
  EXPECT_EQ(saved, "12400000000");
  EXPECT_EQ(tuned, (std::vector<command>{{cmd_tune, 12'400'000'000}}));
  tuned = sent_during([&] { fn.SetHWLO64(100'000'000); });
  EXPECT_EQ(tuned, (std::vector<command>{{cmd_tune, 100'000'000}}));

  auto restored = sent_during([&] {
    fn.ExtIoSetSetting(0, saved.c_str());
    EXPECT_EQ(fn.GetHWLO64(), top_frequency);
    EXPECT_EQ(fn.GetHWLO(), as_long(top_frequency));
  });
  EXPECT_EQ(restored, (std::vector<command>{{cmd_tune, 12'400'000'000}}));
  EXPECT_EQ(receiver_state().frequency_hz, 12'400'000'000u);
}

TEST_F(PluginControls, RestoringWhileOpenSendsWhatTheGettersThenReport) {
  open_receiver();
  // InitHW applied attenuator entry 5 and gain entry 2. The rate is restored
  // twice, as hertz and as an index: the later one wins, and the rate and
  // its index always agree.
  auto restored = sent_during([&] {
    fn.ExtIoSetSetting(1, "1250000");
    fn.ExtIoSetSetting(2, "7");
    fn.ExtIoSetSetting(3, "0");
    fn.ExtIoSetSetting(4, "3");
    EXPECT_EQ(fn.GetActualAttIdx(), 7);
    EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 0);
    EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 3);
    EXPECT_EQ(fn.GetHWSR(), 2'500'000);
  });
  // The first rate is superseded unless it left before the second was queued.
  std::erase(restored, command{cmd_sample_rate, 1'250'000});
  EXPECT_EQ(restored, (std::vector<command>{{cmd_attenuation, 0},
                                            {cmd_gain_stage, stage_40db},
                                            {cmd_gain, 0},
                                            {cmd_sample_rate, 2'500'000}}));

  // Selecting what was restored repeats nothing.
  auto selected = sent_during([&] {
    EXPECT_EQ(fn.SetAttenuator(7), 0);
    EXPECT_EQ(fn.ExtIoSetMGC(0), 0);
  });
  EXPECT_TRUE(selected.empty());

  // An index outside its list is not restored, and refused when selected.
  auto refused = sent_during([&] {
    fn.ExtIoSetSetting(2, "99");
    fn.ExtIoSetSetting(4, "10");
    fn.ExtIoSetSetting(1, "1000000");
    EXPECT_EQ(fn.GetActualAttIdx(), 7);
    EXPECT_EQ(fn.SetAttenuator(99), 1);
    EXPECT_EQ(fn.GetActualAttIdx(), 7);
  });
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(read_setting(2).value, "7");
  EXPECT_EQ(read_setting(3).value, "0");
}

TEST_F(PluginControls, InitKeepsRestoredIndicesAndRate) {
  fn.ExtIoSetSetting(1, "5000000");
  fn.ExtIoSetSetting(2, "7");
  fn.ExtIoSetSetting(3, "0");
  EXPECT_EQ(fn.GetHWSR(), 5'000'000);
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 2);
  EXPECT_EQ(read_setting(1).value, "5000000");
  EXPECT_EQ(sim_packet_count(), 0u) << "nothing is sent without a device";
  open_receiver();
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 2);
  EXPECT_EQ(fn.GetActualAttIdx(), 7);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 0);
  EXPECT_EQ(fn.GetHWSR(), 5'000'000);
  const sim_receiver_state rx = receiver_state();
  EXPECT_EQ(rx.sample_rate_hz, 5'000'000u);
  EXPECT_EQ(rx.attenuation, 0u);
  EXPECT_EQ(rx.gain_stage, stage_40db);
  EXPECT_EQ(rx.gain, 0u);

  // A later InitHW takes the defaults again for what was not restored since.
  fn.ExtIoSetSetting(3, "1");
  init_hw();
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 5);
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 1);
  EXPECT_EQ(fn.GetHWSR(), 625'000);
}

// ---- Restored settings against the order of the host's calls ----

// The six settings as a host hands them back, and what the receiver runs
// with for them: rate entry 7, attenuator entry 1 (20 dB off, stage 0 dB),
// gain entry 0, the LO corrected by 2.5 ppm. Every one differs from the
// defaults.
constexpr std::array<const char*, 6> saved_settings = {"433920000", "156250", "1", "0", "7", "2.5"};
constexpr std::int64_t saved_lo = 433'920'000;
constexpr std::uint64_t saved_lo_sent = 433'918'915;
constexpr std::uint32_t saved_rate = 156'250;

struct restore_order_case {
  const char* name;
  void (*run)(const host::extio_exports& f);
  bool sent_before_start;  // the receiver has the values when its stream starts
};

void PrintTo(const restore_order_case& c, std::ostream* os) { *os << c.name; }

void restore_all(const host::extio_exports& f) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(saved_settings.size()); ++i)
    f.ExtIoSetSetting(i, saved_settings[static_cast<std::size_t>(i)]);
}

char host_name[16];
char host_model[16];
std::int32_t host_type;

void init(const host::extio_exports& f) { f.InitHW(host_name, host_model, &host_type); }

// A host starts at the LO it reads back, as it shows it.
void start_at_shown_lo(const host::extio_exports& f) { f.StartHW64(f.GetHWLO64()); }

const restore_order_case restore_orders[] = {
    {"RestoreBeforeInit",
     [](const host::extio_exports& f) {
       restore_all(f);
       init(f);
       f.OpenHW();
       start_at_shown_lo(f);
     },
     true},
    {"RestoreBetweenInitAndOpen",
     [](const host::extio_exports& f) {
       init(f);
       restore_all(f);
       f.OpenHW();
       start_at_shown_lo(f);
     },
     true},
    {"RestoreAfterOpenTuneThenStartHW",
     [](const host::extio_exports& f) {
       init(f);
       f.OpenHW();
       f.SetHWLO64(100'000'000);
       restore_all(f);
       f.StartHW(static_cast<extio_long>(f.GetHWLO64()));
     },
     true},
    {"RestoreWhileStreaming",
     [](const host::extio_exports& f) {
       init(f);
       f.OpenHW();
       f.StartHW64(100'000'000);
       restore_all(f);
     },
     false},
    {"RestoreWithoutInit",
     [](const host::extio_exports& f) {
       restore_all(f);
       start_at_shown_lo(f);
     },
     true},
    {"RestoreWhileClosedAfterInit",
     [](const host::extio_exports& f) {
       init(f);
       f.OpenHW();
       f.CloseHW();
       restore_all(f);
       start_at_shown_lo(f);
     },
     true},
};

class RestoreOrder : public PluginControls,
                     public testing::WithParamInterface<restore_order_case> {};

TEST_P(RestoreOrder, TheReceiverRunsWithWhatTheHostIsTold) {
  const restore_order_case& c = GetParam();
  captured_stdout([&] { c.run(fn); });

  EXPECT_EQ(fn.GetHWSR(), static_cast<extio_long>(saved_rate));
  EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 7);
  EXPECT_EQ(fn.GetActualAttIdx(), 1);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 0);
  EXPECT_EQ(fn.GetHWLO64(), saved_lo);
  EXPECT_EQ(read_setting(5).value, "2.5");

  auto runs_as_told = [] {
    const sim_receiver_state rx = receiver_state();
    return rx.streaming && rx.sample_rate_hz == saved_rate && rx.attenuation == 20 &&
           rx.gain_stage == stage_0db && rx.gain == 0 && rx.frequency_hz == saved_lo_sent;
  };
  EXPECT_TRUE(eventually(runs_as_told, generous))
      << "rate " << receiver_state().sample_rate_hz << ", attenuation "
      << int{receiver_state().attenuation} << ", stage " << int{receiver_state().gain_stage}
      << ", gain " << int{receiver_state().gain} << ", LO " << receiver_state().frequency_hz;

  if (c.sent_before_start) {
    // The last rate the receiver got before its stream started.
    std::uint64_t rate_at_start = 0;
    for (const sim_packet& p : received_packets()) {
      if (p.code == cmd_sample_rate) rate_at_start = payload_value(p, 4);
      if (p.code == cmd_start) break;
    }
    EXPECT_EQ(rate_at_start, saved_rate);
  }
}

INSTANTIATE_TEST_SUITE_P(HostOrders, RestoreOrder, testing::ValuesIn(restore_orders),
                         [](const testing::TestParamInfo<restore_order_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
