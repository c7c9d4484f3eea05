// How the library's console lines become log messages: a run of equal lines
// summarised about once a second, at the level the library gave the line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "soapy/library_log.h"

namespace {

using tavik_soapy::repeat_summary;

TEST(LibraryLog, ARepeatedLineIsCountedAboutOnceASecond) {
  struct event {
    const char* line;  // null: a flush
    int at_ms;
  };
  struct row {
    const char* name;
    std::vector<event> events;
    std::vector<std::string> logged;
  };
  // Lines "w..." come as warnings, the others as debug messages; what is
  // logged is written "W:" or "D:" for its level.
  const std::vector<row> table = {
      {"different lines go out once each", {{"a\r\n", 0}, {"w\n", 1}}, {"D:a", "W:w"}},
      {"a run, then another line",
       {{"wx\n", 0}, {"wx\n", 10}, {"wx\n", 20}, {"y\n", 30}, {nullptr, 40}},
       {"W:wx", "D:y", "W:wx (repeated 2 times)"}},
      {"two lines alternating, each counted at its level",
       {{"wfull\n", 0},
        {"short\n", 1},
        {"wfull\n", 2},
        {"short\n", 3},
        {"wfull\n", 1500},
        {nullptr, 1600}},
       {"W:wfull", "D:short", "D:short (repeated 1 time)", "W:wfull (repeated 2 times)"}},
      {"a long run, once a second",
       {{"x\n", 0}, {"x\n", 500}, {"x\n", 1000}, {"x\n", 1500}, {"x\n", 2100}, {nullptr, 2200}},
       {"D:x", "D:x (repeated 2 times)", "D:x (repeated 2 times)"}},
      {"a run ended by a flush",
       {{"wx\n", 0}, {"wx\n", 10}, {nullptr, 20}},
       {"W:wx", "W:wx (repeated 1 time)"}},
      {"the same line after a quiet second",
       {{"x\n", 0}, {"x\n", 3000}},
       {"D:x", "D:x (repeated 1 time)"}},
      {"a count whose second is over goes out before the next line",
       {{"wx\n", 0}, {"wx\n", 10}, {"y\n", 1200}},
       {"W:wx", "W:wx (repeated 1 time)", "D:y"}},
      {"empty lines are dropped", {{"\r\n", 0}, {"", 1}}, {}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    repeat_summary summary;
    const repeat_summary::clock::time_point start{};
    std::vector<std::string> logged;
    for (const event& e : r.events) {
      const SoapySDRLogLevel level =
          e.line != nullptr && e.line[0] == 'w' ? SOAPY_SDR_WARNING : SOAPY_SDR_DEBUG;
      const std::vector<tavik_soapy::logged_line> out =
          e.line == nullptr
              ? summary.flush()
              : summary.line(level, e.line, start + std::chrono::milliseconds(e.at_ms));
      for (const tavik_soapy::logged_line& l : out)
        logged.push_back((l.level == SOAPY_SDR_WARNING ? "W:" : "D:") + l.text);
    }
    EXPECT_EQ(logged, r.logged);
  }
}

}  // namespace
