// The plug-in's own settings file, for hosts that keep no settings: saved at
// CloseHW, given back at the next first InitHW unless the host restores its
// own, and read as a host would hand the values back, whatever the file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/plugin_fixture.h"

using namespace test_support;

namespace {

constexpr std::size_t setting_buffer_bytes = 1024;
constexpr std::size_t file_bound = std::size_t{64} * 1024;

struct host_values {
  std::int32_t rate_index, att_index, mgc_index;
  bool operator==(const host_values&) const = default;
};
std::ostream& operator<<(std::ostream& os, const host_values& v) {
  return os << "rate index " << v.rate_index << ", att index " << v.att_index << ", mgc index "
            << v.mgc_index;
}
constexpr host_values defaults{5, 5, 2};

class SettingsFile : public plugin_fixture {
protected:
  host_values reported() const {
    return {fn.ExtIoGetActualSrateIdx(), fn.GetActualAttIdx(), fn.ExtIoGetActualMgcIdx()};
  }

  std::string setting_value(std::int32_t index) const {
    std::vector<char> name(setting_buffer_bytes), value(setting_buffer_bytes);
    if (fn.ExtIoGetSetting(index, name.data(), value.data()) != 0) return "(none)";
    return value.data();
  }

  // Ends the host's run and starts the next one: CloseHW, unload, load.
  void next_run() {
    captured_stdout([&] { fn.CloseHW(); });
    host::unload(plugin_);
    std::string error;
    ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
    fn = plugin_.fn;
  }

  // The folder's entries other than the settings file.
  static std::vector<std::string> others_in_folder() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(settings_folder()))
      if (entry.path().filename() != settings_file().filename())
        out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(SettingsFile, AHostThatRestoresNothingGetsTheLastRunsSettingsBack) {
  init_hw();
  ASSERT_EQ(fn.ExtIoSetSrate(3), 0);
  ASSERT_EQ(fn.SetAttenuator(6), 0);
  ASSERT_EQ(fn.ExtIoSetMGC(1), 0);
  fn.ExtIoSetSetting(5, "2.5");
  fn.SetHWLO64(433'920'000);
  ASSERT_NO_FATAL_FAILURE(next_run());

  // One comment line, then every setting by name and value text.
  std::istringstream text(read_file(settings_file()));
  std::string line;
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_EQ(line.substr(0, 2), "# ") << line;
  std::vector<std::string> lines;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::vector<std::string> saved = {
      "LO frequency=433920000", "sample rate=2500000", "att index=6", "mgc index=1",
      "sample rate index=3",    "ppm correction=2.5",
  };
  ASSERT_GE(lines.size(), saved.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), saved);

  init_hw();
  EXPECT_EQ(reported(), (host_values{3, 6, 1}));
  EXPECT_EQ(fn.GetHWSR(), 2'500'000);
  EXPECT_EQ(fn.GetHWLO64(), 433'920'000);
  EXPECT_EQ(setting_value(5), "2.5");
  // And the receiver runs with them: attenuator entry 6 is 10 dB of
  // attenuation after a 40 dB stage.
  EXPECT_TRUE(eventually([] {
    const sim_receiver_state rx = receiver_state();
    return rx.sample_rate_hz == 2'500'000 && rx.attenuation == 10 && rx.gain == 10;
  })) << "rate "
      << receiver_state().sample_rate_hz << ", attenuation " << int{receiver_state().attenuation}
      << ", gain " << int{receiver_state().gain};

  // Only the first InitHW since the load reads the file.
  ASSERT_EQ(fn.SetAttenuator(2), 0);
  init_hw();
  EXPECT_EQ(reported(), defaults);
}

// A host that drops status calls often keeps no settings either: the order
// chosen for it (in the plug-in's window, say) comes back at its next run,
// and OpenHW then leaves out the status call 135 again.
TEST_F(SettingsFile, TheSampleOrderChosenOnceStaysForTheNextRun) {
  init_hw();
  fn.ExtIoSetSetting(7, "I first");
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_NE(read_file(settings_file()).find("\nI/Q order=I first"), std::string::npos);

  install_recorder();
  init_hw();
  EXPECT_EQ(setting_value(7), "I first");
  ASSERT_TRUE(fn.OpenHW());
  EXPECT_EQ(recorder_.status_codes(), (std::vector<std::int32_t>{125}));
}

TEST_F(SettingsFile, AHostThatRestoresItsOwnSettingsWins) {
  const std::string file = "# saved\nsample rate index=3\natt index=6\nmgc index=1\n";
  struct restore {
    const char* what;
    std::int32_t index;
    const char* text;
    host_values expected;
  };
  const restore cases[] = {
      {"the gain", 3, "0", {5, 5, 0}},
      {"only the LO", 0, "7000000", defaults},
      {"an index that is no setting", 99, "1", defaults},
  };
  for (const restore& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), file));
    fn.ExtIoSetSetting(c.index, c.text);
    init_hw();
    EXPECT_EQ(reported(), c.expected);
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

TEST_F(SettingsFile, ADamagedFileIsTakenValueByValueAsTheHostsWouldBe) {
  // A line that the bound cuts just after its equals sign, then one wholly
  // past it.
  std::string huge = "mgc index=1\n";
  const std::string comment_line = "# " + std::string(77, 'x') + "\n";
  while (huge.size() + comment_line.size() < file_bound - 10) huge += comment_line;
  huge += "#" + std::string(file_bound - 10 - huge.size() - 2, ' ') + "\n";
  huge += "att index=6\n" + comment_line + "sample rate index=3\n";
  struct damaged {
    const char* what;
    std::string bytes;
    host_values expected;
  };
  const char binary[] = "\0att index=6\n\xff\xfe\x01mgc index=0\natt index=7\0 9\n";
  const damaged cases[] = {
      {"empty", "", defaults},
      {"cut short in a name", "# saved\nsample rate index=3\natt ind", {3, 5, 2}},
      {"cut short after the equals sign, which restores 0",
       "sample rate index=3\natt index=",
       {3, 0, 2}},
      {"garbage", "hello\n===\n=5\n\n  \t\natt index\n", defaults},
      {"binary", std::string(binary, sizeof binary - 1), {5, 7, 2}},
      {"huge: nothing past the bound is read",
       huge + "att index=6\nsample rate index=3\n",
       {5, 5, 1}},
      {"values out of range", "att index=99\nmgc index=-1\nsample rate index=10\nsample rate=123\n",
       defaults},
      {"another program's file",
       "[ExtIO]\nname=other\natt=1\n sample rate = 1250000 \n",
       {4, 5, 2}},
      {"names it does not know", "att idx=6\nATT INDEX=6\natt index 6\n", defaults},
      {"names given twice: the last counts", "att index=6\nmgc index=0\natt index=7\n", {5, 7, 0}},
      {"CRLF line ends", "# saved\r\natt index=6\r\nmgc index=1\r\n", {5, 6, 1}},
      {"an editor's UTF-8 mark first",
       "\xEF\xBB\xBF"
       "att index=6\n",
       {5, 6, 2}},
  };
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), c.bytes));
    bool result = false;
    init_hw(&result);
    EXPECT_TRUE(result);
    EXPECT_EQ(reported(), c.expected);
    EXPECT_TRUE(fn.OpenHW());
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

TEST_F(SettingsFile, SomethingOtherThanAFileInItsPlaceIsPassedOver) {
  fs::create_directories(settings_file() / "inside");
  init_hw();
  EXPECT_EQ(reported(), defaults);
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_TRUE(fs::is_directory(settings_file() / "inside")) << "a folder is not written over";
#if !defined(_WIN32)
  // A FIFO with no writer: opening it to read must not wait for one.
  fs::remove_all(settings_file());
  ASSERT_EQ(mkfifo(settings_file().c_str(), 0600), 0);
  auto init = std::async(std::launch::async, [&] { init_hw(); });
  const bool returned = init.wait_for(generous) == std::future_status::ready;
  if (!returned) {  // let it go, so that the test can end
    int writer = open(settings_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  init.wait();
  EXPECT_TRUE(returned) << "InitHW waited for a writer of the FIFO";
  EXPECT_EQ(reported(), defaults);
#endif
}

TEST_F(SettingsFile, AWriteCutShortByACrashLeavesTheOldFile) {
  // A crash while writing leaves a temporary file beside the old one.
  ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), "# saved\natt index=6\n"));
  const fs::path leftover = settings_folder() / (settings_file().filename().string() + ".1-2.tmp");
  ASSERT_NO_FATAL_FAILURE(write_file(leftover, "# saved\natt index=7\nmgc ind"));
  init_hw();
  EXPECT_EQ(reported(), (host_values{5, 6, 2}));
  ASSERT_EQ(fn.ExtIoSetMGC(3), 0);
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_EQ(read_file(leftover), "# saved\natt index=7\nmgc ind") << "not the plug-in's to touch";
  EXPECT_NE(read_file(settings_file()).find("\nmgc index=3"), std::string::npos);
  init_hw();
  EXPECT_EQ(reported(), (host_values{5, 6, 3}));
}

TEST_F(SettingsFile, AFileThatCannotBeWrittenNeverHoldsCloseHwUp) {
  struct obstacle {
    const char* what;
    void (*make)();
    fs::path (*stays)();
  };
  const obstacle cases[] = {
      {"a folder where the file goes", [] { fs::create_directories(settings_file() / "inside"); },
       [] { return settings_file() / "inside"; }},
      {"a file where the plug-in's folder goes",
       [] {
         fs::create_directories(settings_folder().parent_path());
         write_file(settings_folder(), "not a folder");
       },
       [] { return settings_folder(); }},
  };
  for (const obstacle& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_settings_folder();
    c.make();
    init_hw();
    ASSERT_EQ(fn.SetAttenuator(6), 0);
    auto close = std::async(std::launch::async, [&] { captured_stdout([&] { fn.CloseHW(); }); });
    ASSERT_EQ(close.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u) << "the device is closed all the same";
    EXPECT_TRUE(fs::exists(c.stays()));
    if (fs::is_directory(settings_folder())) {
      EXPECT_EQ(others_in_folder(), std::vector<std::string>{}) << "no temporary file is left";
    }
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

TEST_F(SettingsFile, WithoutAReceiverTheFileStaysAsItWas) {
  const std::string file = "# saved\natt index=6\n";
  ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), file));
  sim_set_device_count(0);
  init_hw();
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(fn.GetActualAttIdx(), 6) << "the values are taken all the same";
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_EQ(read_file(settings_file()), file);
}

}  // namespace
