// The console's door: what a log function gets, what standard output keeps,
// and when a change of function takes hold.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavik/api/tavik.h"
#include "tavik/base/console.h"

namespace {

using test_support::captured_stdout;
using test_support::eventually;

// The defaulted comparison is what lets the tests check a whole vector of lines in one EXPECT_EQ,
// so level, text and order must all match.
struct got_line {
  int level;
  std::string text;
  bool operator==(const got_line&) const = default;
};

// GoogleTest uses this to show a got_line in a failed comparison; without it the message would
// give raw bytes.
std::ostream& operator<<(std::ostream& out, const got_line& l) {
  return out << "{" << l.level << ", \"" << l.text << "\"}";
}

// The mutex is needed because the log function runs on whichever thread prints, as with the extra
// thread in the hold test.
struct line_log {
  std::mutex lock;
  std::vector<got_line> lines;
};

// The user pointer must be the line_log given to tavik_set_log_fn. The text is copied into a
// std::string, so the entry does not depend on the caller's buffer after the call.
void record(void* user, int level, const char* text) {
  auto* log = static_cast<line_log*>(user);
  std::lock_guard<std::mutex> hold(log->lock);
  log->lines.push_back({level, text});
}

// Sets the function for a scope, and the default back at its end.
struct log_fn_scope {
  explicit log_fn_scope(tavik_log_fn fn, void* user) { tavik_set_log_fn(fn, user); }
  ~log_fn_scope() { tavik_set_log_fn(nullptr, nullptr); }
};

TEST(Console, EachLineReachesTheFunctionWholeAndStandardOutputKeepsItsBytes) {
  const std::string long_text(3000, 'x');
  struct row {
    const char* name;
    bool warning;
    std::string printed;
    std::vector<std::string> lines;
  };
  const row table[] = {
      {"a line with \\n", false, "It is little endian arch\n", {"It is little endian arch"}},
      {"a line with \\r\\n", false, "Device[0]\r\n", {"Device[0]"}},
      {"a warning", true, "ring buffer is full!\n", {"ring buffer is full!"}},
      {"two lines in one call", false, "first\r\nsecond\n", {"first", "second"}},
      {"an empty line", false, "\n", {""}},
      {"longer than any buffer on the stack", true, long_text + "\r\n", {long_text}},
  };
  // Each row is printed twice: first with no function set, where the bytes must come out
  // unchanged, line ends included, then with record set, where standard output must stay empty.
  // "first\r\nsecond\n" thus becomes two entries of the same level.
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    auto print = [&] {
      if (r.warning)
        tavik::console_warning("%s", r.printed.c_str());
      else
        tavik::console_info("%s", r.printed.c_str());
    };
    EXPECT_EQ(captured_stdout(print), r.printed);
    line_log log;
    std::string out;
    {
      // Declared after the log, in a block of its own, so the default is back before log.lines is
      // read without its lock.
      const log_fn_scope with(record, &log);
      out = captured_stdout(print);
    }
    EXPECT_EQ(out, "");
    std::vector<got_line> expected;
    for (const std::string& l : r.lines)
      expected.push_back({r.warning ? TAVIK_LOG_WARNING : TAVIK_LOG_INFO, l});
    EXPECT_EQ(log.lines, expected);
  }
}

TEST(Console, LinesPrintedInAHoldReachTheFunctionAsTheOutermostEnds) {
  line_log log;
  const log_fn_scope with(record, &log);
  {
    const tavik::console_hold outer;
    tavik::console_warning("one\n");
    {
      // The end of this inner hold must deliver nothing: "two" stays back together with "one"
      // until the outer hold ends.
      const tavik::console_hold inner;
      tavik::console_info("two\n");
    }
    // Another thread's lines are not this thread's to hold.
    std::thread([] { tavik::console_info("beside\n"); }).join();
    // Being declared after outer, this guard is destroyed before it. That order matters: the end
    // of outer calls record, which takes the same mutex and would deadlock if it were still held
    // here.
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_EQ(log.lines, (std::vector<got_line>{{TAVIK_LOG_INFO, "beside"}}));
  }
  EXPECT_EQ(log.lines,
            (std::vector<got_line>{
                {TAVIK_LOG_INFO, "beside"}, {TAVIK_LOG_WARNING, "one"}, {TAVIK_LOG_INFO, "two"}}));
  // Without a function a hold keeps nothing back.
  tavik_set_log_fn(nullptr, nullptr);
  std::string out = captured_stdout([] {
    const tavik::console_hold hold;
    tavik::console_info("at once\n");
    std::fflush(stdout);
  });
  EXPECT_EQ(out, "at once\n");
}

// A function still running when another replaces it: the change returns only
// after that call has ended, and later lines go to the new one.
struct slow_fn {
  // The function sets entered and then spins until the test sets release; ended is its last store,
  // so reading true means that the call had got past its wait.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
};

void slow(void* user, int /*level*/, const char* /*text*/) {
  auto* s = static_cast<slow_fn*>(user);
  s->entered.store(true);
  while (!s->release.load()) std::this_thread::yield();
  s->ended.store(true);
}

TEST(Console, AChangeReturnsOnlyOnceNoThreadRunsTheFunctionItReplaced) {
  slow_fn first;
  line_log second;
  tavik_set_log_fn(slow, &first);
  std::thread printer([] { tavik::console_info("held up\n"); });
  // The change must find a call in progress, so the test goes on only once slow has been entered.
  ASSERT_TRUE(eventually([&] { return first.entered.load(); }));
  std::atomic<bool> changing{false};
  std::atomic<bool> ended_before_return{false};
  std::thread changer([&] {
    // Set before the call, so it shows only that the thread is about to make the change; the sleep
    // further down gives it time to get inside.
    changing.store(true);
    tavik_set_log_fn(record, &second);
    // Read straight after the change returns. Had it returned while slow was still spinning, this
    // would store false.
    ended_before_return.store(first.ended.load());
  });
  ASSERT_TRUE(eventually([&] { return changing.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the change reach its wait
  first.release.store(true);
  changer.join();
  printer.join();
  EXPECT_TRUE(ended_before_return.load());
  // "held up" went to slow, so this line must be the only one that record receives.
  tavik::console_info("after\n");
  tavik_set_log_fn(nullptr, nullptr);
  EXPECT_EQ(second.lines, (std::vector<got_line>{{TAVIK_LOG_INFO, "after"}}));
}

}  // namespace
