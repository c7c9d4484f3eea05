// How the library's console lines become log messages: their level, and a
// run of equal lines summarised about once a second.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "soapy/library_log.h"

namespace {

using tavik_soapy::repeat_summary;

// Five rows each hit a different mark of the list, and three hit none. The line ends stay on
// because the sink passes lines to the level check unstripped.
TEST(LibraryLog, ErrorLinesAreWarningsTheRestDebugMessages) {
  struct row {
    const char* line;
    SoapySDRLogLevel level;
  };
  // The size must match the rows: one row fewer would leave a null line, from which no std::string
  // can be made.
  const std::array<row, 8> table = {{
      {"error: can not read data from device!->4\r\n", SOAPY_SDR_WARNING},
      {"create device failed!\n", SOAPY_SDR_WARNING},
      {"ring buffer is full!\n", SOAPY_SDR_WARNING},
      {"ring buffer is not enough!\n", SOAPY_SDR_WARNING},
      {"rb buffer is NULL!\n", SOAPY_SDR_WARNING},
      {"It is little endian arch\n", SOAPY_SDR_DEBUG},
      {"Library version:1.3.8\r\n", SOAPY_SDR_DEBUG},
      {"type = command\n", SOAPY_SDR_DEBUG},
  }};
  for (const row& r : table) EXPECT_EQ(tavik_soapy::library_line_level(r.line), r.level) << r.line;
}

// Times are passed in rather than slept through, so windows of seconds are tested at once and the
// results do not depend on the machine's load.
TEST(LibraryLog, ARepeatedLineIsCountedAboutOnceASecond) {
  struct event {
    // An empty string could not stand for the flush, as it is itself an input under test.
    const char* line;  // null: a flush
    int at_ms;
  };
  struct row {
    const char* name;
    std::vector<event> events;
    std::vector<std::string> logged;
  };
  // In the alternating row, "full" at 1500 ms first releases the count of "short", last logged at
  // 1 ms, and then its own: repeats at 2 and 1500 ms make two. In the long run the count at 1000
  // ms restarts the window, so the next is due from 2000 ms and comes with the arrival at 2100 ms;
  // the flush then finds nothing held.
  const std::vector<row> table = {
      {"different lines go out once each", {{"a\r\n", 0}, {"b\n", 1}}, {"a", "b"}},
      {"a run, then another line",
       {{"x\n", 0}, {"x\n", 10}, {"x\n", 20}, {"y\n", 30}, {nullptr, 40}},
       {"x", "y", "x (repeated 2 times)"}},
      {"two lines alternating, each counted",
       {{"full\n", 0},
        {"short\n", 1},
        {"full\n", 2},
        {"short\n", 3},
        {"full\n", 1500},
        {nullptr, 1600}},
       {"full", "short", "short (repeated 1 time)", "full (repeated 2 times)"}},
      {"a long run, once a second",
       {{"x\n", 0}, {"x\n", 500}, {"x\n", 1000}, {"x\n", 1500}, {"x\n", 2100}, {nullptr, 2200}},
       {"x", "x (repeated 2 times)", "x (repeated 2 times)"}},
      {"a run ended by a flush",
       {{"x\n", 0}, {"x\n", 10}, {nullptr, 20}},
       {"x", "x (repeated 1 time)"}},
      {"the same line after a quiet second",
       {{"x\n", 0}, {"x\n", 3000}},
       {"x", "x (repeated 1 time)"}},
      {"a count whose second is over goes out before the next line",
       {{"x\n", 0}, {"x\n", 10}, {"y\n", 1200}},
       {"x", "x (repeated 1 time)", "y"}},
      {"empty lines are dropped", {{"\r\n", 0}, {"", 1}}, {}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    // A fresh summary for each row, since lines followed in one row would count as repeats in the
    // next.
    repeat_summary summary;
    const repeat_summary::clock::time_point start{};
    std::vector<std::string> logged;
    for (const event& e : r.events) {
      const std::vector<std::string> out =
          e.line == nullptr ? summary.flush()
                            : summary.line(e.line, start + std::chrono::milliseconds(e.at_ms));
      // Joined across calls, so the comparison checks the order of the messages but not which
      // event released them.
      logged.insert(logged.end(), out.begin(), out.end());
    }
    EXPECT_EQ(logged, r.logged);
  }
}

}  // namespace
