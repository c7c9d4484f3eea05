// The plug-in's own settings file, for hosts that keep no settings: saved at
// CloseHW, given back at the next first InitHW unless the host restores its
// own, and read as a host would hand the values back, whatever the file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/plugin_fixture.h"

using namespace test_support;

namespace {

constexpr std::size_t setting_buffer_bytes = 1024;
constexpr std::size_t file_bound = std::size_t{64} * 1024;
#if defined(_WIN32)
constexpr const char* line_end = "\r\n";
constexpr DWORD unprivileged_link = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE

// The C++ run-time of these builds neither makes nor tells symbolic links.
bool is_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool make_link(const fs::path& text, const fs::path& link) {
  return CreateSymbolicLinkW(link.c_str(), text.c_str(), unprivileged_link) != 0 && is_link(link);
}
#else
constexpr const char* line_end = "\n";

bool is_link(const fs::path& path) { return fs::is_symlink(path); }

bool make_link(const fs::path& text, const fs::path& link) {
  std::error_code failed;
  fs::create_symlink(text, link, failed);
  return !failed;
}
#endif

// The three list positions that a restore can change. The defaulted comparison goes member by
// member, so one EXPECT_EQ checks all three, and the stream operator lets a failed one print them
// by name.
struct host_values {
  std::int32_t rate_index, att_index, mgc_index;
  bool operator==(const host_values&) const = default;
};
std::ostream& operator<<(std::ostream& os, const host_values& v) {
  return os << "rate index " << v.rate_index << ", att index " << v.att_index << ", mgc index "
            << v.mgc_index;
}
// What the getters report after an InitHW that restored nothing. Tests pick other values for what
// they save, so that a restored value cannot pass for a default.
constexpr host_values defaults{5, 5, 2};

// Each test plays several runs of a host in one process: it prepares or saves the file, calls
// InitHW, compares what the getters report, and moves on with next_run, whose fresh load makes the
// following InitHW a first one again.
class SettingsFile : public plugin_fixture {
protected:
  host_values reported() const {
    return {fn.ExtIoGetActualSrateIdx(), fn.GetActualAttIdx(), fn.ExtIoGetActualMgcIdx()};
  }

  std::string setting_value(std::int32_t index) const {
    std::vector<char> name(setting_buffer_bytes), value(setting_buffer_bytes);
    // A refused index gives a text that no saved value equals, so a comparison fails visibly
    // instead of reading an unfilled buffer.
    if (fn.ExtIoGetSetting(index, name.data(), value.data()) != 0) return "(none)";
    return value.data();
  }

  // Ends the host's run and starts the next one: CloseHW, unload, load.
  void next_run() {
    // CloseHW has to come before the unload, since it is the call that saves the settings.
    captured_stdout([&] { fn.CloseHW(); });
    host::unload(plugin_);
    std::string error;
    // A fatal failure only leaves this function, so callers wrap next_run in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
    // The old pointers led into the unloaded library; every later call must go through the newly
    // loaded exports.
    fn = plugin_.fn;
  }

  // The folder's entries other than the settings file.
  static std::vector<std::string> others_in_folder() {
    std::vector<std::string> out;
    // The iterator throws when the path is not a directory, so callers check that first.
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
    // A file with CRLF line ends leaves the carriage return on the line when it is read without
    // translation.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::vector<std::string> saved = {
      "LO frequency=433920000", "sample rate=2500000", "att index=6", "mgc index=1",
      "sample rate index=3",    "ppm correction=2.5",
  };
  // Fatal, because the next line takes six elements from the start and would run past the end of a
  // shorter list. Further settings after these six are allowed.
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
  // Entry 2 was set just before, and the file says 6. Getting 5 back shows that this InitHW
  // neither kept the current value nor read the file again.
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
  EXPECT_EQ(recorder_.status_codes(), (std::vector<std::int32_t>{EXTIO_STATUS_ATT_CHANGED}));
}

// One ExtIoSetSetting before InitHW is enough to set the whole file aside, even for values the
// host did not give: restoring only gain 0 yields {5, 5, 0}, not the file's rate 3 and attenuator
// 6. An index that is no setting counts too.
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
    // Written anew for each case, as the CloseHW in next_run saves over it.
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
  // Each comment line is 80 bytes. From the 12 bytes of the first line, 818 of them bring the text
  // to 65452; the padding line adds 74, giving 65526. The 10 characters of "att index=" then end
  // exactly at 65536. Taking that cut line would restore 0, as an empty value does, so the
  // expected 5 shows that it is dropped.
  const std::string comment_line = "# " + std::string(77, 'x') + "\n";
  while (huge.size() + comment_line.size() < file_bound - 10) huge += comment_line;
  huge += "#" + std::string(file_bound - 10 - huge.size() - 2, ' ') + "\n";
  huge += "att index=6\n" + comment_line + "sample rate index=3\n";
  struct damaged {
    const char* what;
    std::string bytes;
    host_values expected;
  };
  // Stray bytes before a name make it unknown, so the first two lines change nothing. In the third
  // the value ends at the NUL, giving 7. The string is built with an explicit length, or it would
  // end at its very first byte.
  const char binary[] = "\0att index=6\n\xff\xfe\x01mgc index=0\natt index=7\0 9\n";
  // Each line stands alone: an unknown name or a value outside its list leaves that setting as it
  // was, while good lines around it still count. Spaces around name and value are ignored, so "
  // sample rate = 1250000 " selects index 4.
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
    // Whatever the file holds, InitHW must succeed and the device must open.
    EXPECT_TRUE(result);
    EXPECT_EQ(reported(), c.expected);
    EXPECT_TRUE(fn.OpenHW());
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

TEST_F(SettingsFile, SomethingOtherThanAFileInItsPlaceIsPassedOver) {
  // The entry inside keeps the folder from being empty, so a plain remove or rename could not
  // replace it unnoticed.
  fs::create_directories(settings_file() / "inside");
  init_hw();
  EXPECT_EQ(reported(), defaults);
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_TRUE(fs::is_directory(settings_file() / "inside")) << "a folder is not written over";
#if !defined(_WIN32)
  // A FIFO with no writer: opening it to read must not wait for one.
  fs::remove_all(settings_file());
  ASSERT_EQ(mkfifo(settings_file().c_str(), 0600), 0);
  // On a thread of its own, so that a blocked open shows as a timeout here.
  auto init = std::async(std::launch::async, [&] { init_hw(); });
  const bool returned = init.wait_for(generous) == std::future_status::ready;
  if (!returned) {  // let it go, so that the test can end
    // Opening the write end releases a reader blocked in open. Without a reader, O_NONBLOCK makes
    // this fail at once instead of blocking the test too, hence the check before close.
    int writer = open(settings_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  // The getters below may only be asked once InitHW has ended.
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
  // Attenuator 6 comes from the real file; 7 would mean that the temporary one was read.
  EXPECT_EQ(reported(), (host_values{5, 6, 2}));
  ASSERT_EQ(fn.ExtIoSetMGC(3), 0);
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_EQ(read_file(leftover), "# saved\natt index=7\nmgc ind") << "not the plug-in's to touch";
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(read_file(settings_file()).find("\nmgc index=3"), std::string::npos);
  init_hw();
  EXPECT_EQ(reported(), (host_values{5, 6, 3}));
}

TEST_F(SettingsFile, AFileThatCannotBeWrittenNeverHoldsCloseHwUp) {
  // Both members are functions because the paths must be worked out after
  // use_fresh_settings_folder has run for the case, not when the table is built.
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
    // In the second case the folder's place holds a plain file, which cannot be listed.
    if (fs::is_directory(settings_folder())) {
      EXPECT_EQ(others_in_folder(), std::vector<std::string>{}) << "no temporary file is left";
    }
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

TEST_F(SettingsFile, WithoutAReceiverTheFileStaysAsItWas) {
  const std::string file = "# saved\natt index=6\n";
  ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), file));
  // Before InitHW, so that no device is found from the start.
  sim_set_device_count(0);
  init_hw();
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(fn.GetActualAttIdx(), 6) << "the values are taken all the same";
  ASSERT_NO_FATAL_FAILURE(next_run());
  // The file names one setting only, whereas a save writes at least six, so any save would change
  // these bytes.
  EXPECT_EQ(read_file(settings_file()), file);
}

// A receiver the file names that was replaced must not lock out a host that
// keeps no settings: the first free one opens, the console says so, and the
// next file no longer names it.
TEST_F(SettingsFile, ASavedReceiverThatIsGoneGivesWayToTheFirstFreeOne) {
  ASSERT_NO_FATAL_FAILURE(
      write_file(settings_file(), "# saved\nreceiver serial=7a5e00c0ffee4427\natt index=6\n"));
  testing::internal::CaptureStderr();
  init_hw();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fn.OpenHW());
  EXPECT_STREQ(name_, "tavik_441_7");
  EXPECT_STREQ(model_, "7a5e00c0ffee441") << "receiver 0, the only one attached";
  EXPECT_NE(said.find("the saved receiver 7a5e00c0ffee4427 is not attached"), std::string::npos)
      << said;
  EXPECT_EQ(setting_value(6), "");
  EXPECT_EQ(fn.GetActualAttIdx(), 6) << "the other saved values are taken";
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_NE(read_file(settings_file()).find(std::string("\nreceiver serial=") + line_end),
            std::string::npos)
      << read_file(settings_file());
}

// A serial the host restored itself stays its choice: nothing else opens,
// and InitHW's buffers say that no receiver opened and which one it looked for.
TEST_F(SettingsFile, AReceiverTheHostChoseStaysItsChoice) {
  ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), "# saved\nreceiver serial=\n"));
  const std::string file = read_file(settings_file());
  fn.ExtIoSetSetting(6, "7a5e00c0ffee4427");
  std::memset(name_, '#', sizeof name_);
  std::memset(model_, '#', sizeof model_);
  bool result = false;
  testing::internal::CaptureStderr();
  init_hw(&result);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(std::string(name_, sizeof name_), std::string("no receiver\0\0\0\0\0", 16));
  EXPECT_EQ(std::string(model_, sizeof model_), std::string("7a5e00c0ffee442\0", 16));
  EXPECT_EQ(said.find("the saved receiver"), std::string::npos) << said;
  EXPECT_EQ(setting_value(6), "7a5e00c0ffee4427");
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_EQ(read_file(settings_file()), file);
}

// A frequency in the file is checked as the host's would be, and the
// receiver's range applies at once, before any receiver is open: InitHW,
// which reads the file, tells the host of a frequency it moved (status 101).
TEST_F(SettingsFile, AFrequencyInTheFileIsCheckedAsTheHostsIs) {
  struct frequency_case {
    const char* lines;
    std::int64_t lo;
    bool moved;
  };
  const frequency_case cases[] = {
      {"LO frequency=-5\n", 0, true},
      {"LO frequency=99999999999999999999999\n", 12'400'000'000, true},
      {"LO frequency=12400000001\n", 12'400'000'000, true},
      {"LO frequency=433920000\nLO frequency=abc\n", 433'920'000, false},  // no number: ignored
      {"LO frequency=433920000\nLO frequency=\n", 433'920'000, false},
  };
  for (const frequency_case& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), std::string("# saved\n") + c.lines));
    install_recorder();
    recorder_.clear();
    init_hw();
    EXPECT_EQ(fn.GetHWLO64(), c.lo);
    EXPECT_EQ(setting_value(0), std::to_string(c.lo));
    EXPECT_EQ(recorder_.status_codes(), c.moved ? std::vector<std::int32_t>{EXTIO_STATUS_LO_CHANGED}
                                                : std::vector<std::int32_t>{});
    recorder_.detach();
    ASSERT_NO_FATAL_FAILURE(next_run());
  }
}

// A settings file that is a symbolic link stays one: the file it leads to
// is read and rewritten, wherever it lies.
TEST_F(SettingsFile, AFileThatIsALinkIsWrittenThroughToWhereItLeads) {
  const fs::path elsewhere = settings_folder().parent_path() / "elsewhere";
  struct link_case {
    const char* what;
    fs::path link_text;  // as the link holds it
    fs::path file;       // where it leads
    bool file_there;
  };
  const link_case cases[] = {
      {"relative", fs::path("..") / "elsewhere" / "mine.conf", elsewhere / "mine.conf", true},
      {"absolute", elsewhere / "mine.conf", elsewhere / "mine.conf", true},
      {"to a file not there yet", elsewhere / "new.conf", elsewhere / "new.conf", false},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_settings_folder();
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories(settings_folder());
    if (c.file_there) {
      ASSERT_NO_FATAL_FAILURE(write_file(c.file, "# mine\natt index=6\n"));
    }
#if defined(_WIN32)
    // Windows lets only some users make links (and wine 8 only pretends to).
    if (!make_link(c.link_text, settings_file()))
      GTEST_SKIP() << "this system makes no symbolic links here";
#else
    ASSERT_TRUE(make_link(c.link_text, settings_file()));
#endif
    init_hw();
    EXPECT_EQ(fn.GetActualAttIdx(), c.file_there ? 6 : 5);
    ASSERT_EQ(fn.SetAttenuator(3), 0);
    ASSERT_NO_FATAL_FAILURE(next_run());
    EXPECT_TRUE(is_link(settings_file())) << "the link was replaced";
    EXPECT_NE(read_file(c.file).find("\natt index=3"), std::string::npos) << read_file(c.file);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(elsewhere))
      beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{c.file.filename().string()})
        << "no temporary file is left";
  }
}

// A program that makes each run its own keeps the file out: it is neither
// read nor written while the variable is set.
TEST_F(SettingsFile, AProgramCanKeepTheFileOutOfItsRuns) {
  const std::string file = "# saved\natt index=6\n";
  ASSERT_NO_FATAL_FAILURE(write_file(settings_file(), file));
  struct variable_set {
    variable_set() { set_environment(EXTIO_NO_SETTINGS_FILE_VARIABLE, "1"); }
    ~variable_set() { set_environment(EXTIO_NO_SETTINGS_FILE_VARIABLE, nullptr); }
  } kept_out;
  init_hw();
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  ASSERT_EQ(fn.SetAttenuator(3), 0);
  ASSERT_NO_FATAL_FAILURE(next_run());
  EXPECT_EQ(read_file(settings_file()), file);
}

}  // namespace
