// The first tavik_init of a process, made by several threads at once: each
// gets the same filled table, and (under ThreadSanitizer) none writes it
// while another reads or writes it. Its own program, so that no earlier
// call has filled the tables already.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavik/api/tavik.h"

namespace {

TEST(TavikInit, SeveralFirstCallsAtOnceGetOneFilledTable) {
  constexpr int callers = 8;
  std::vector<const sdr_api*> got(callers, nullptr);
  std::atomic<int> ready{0};
  test_support::captured_stdout([&] {
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < callers) std::this_thread::yield();
        got[t] = tavik_init();
      });
    }
    for (std::thread& t : threads) t.join();
  });
  for (int t = 0; t < callers; ++t) {
    ASSERT_EQ(got[t], got[0]) << "caller " << t;
  }
  ASSERT_NE(got[0], nullptr);
  EXPECT_NE(got[0]->open, nullptr);
  EXPECT_NE(got[0]->sample_rate_at, nullptr);
}

}  // namespace
