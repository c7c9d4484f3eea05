// The first tavik_init of a process, made by several threads at once. Its
// own program, so that no earlier call has filled the tables already.
//
// What a racing caller could get wrong is a table that another caller is
// still filling: a slot read as null, or as a value about to be replaced.
// Each caller therefore copies the table the moment its call returns. The
// registrations are serialised, so the copies always agree; the test bites
// under ThreadSanitizer, which reports a fill that races a read or another
// fill even when the values happen to come out right.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavik/api/tavik.h"

namespace {

using slot = void (*)();
constexpr std::size_t slot_count = sizeof(sdr_api) / sizeof(slot);

std::vector<slot> slots_of(const sdr_api* api) {
  std::vector<slot> out(slot_count);
  std::memcpy(out.data(), api, sizeof(sdr_api));
  return out;
}

TEST(TavikInit, SeveralFirstCallsAtOnceEachSeeTheWholeTable) {
  constexpr int callers = 8;
  std::vector<std::vector<slot>> seen(callers);
  std::atomic<int> ready{0};
  std::vector<slot> filled;
  const std::string out = test_support::captured_stdout([&] {
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < callers) std::this_thread::yield();
        seen[t] = slots_of(tavik_init());
      });
    }
    for (std::thread& t : threads) t.join();
    filled = slots_of(tavik_init());
  });
  for (std::size_t i = 0; i < slot_count; ++i) {
    const bool empty_slot = i == 8 || i == 17;
    EXPECT_EQ(filled[i] == nullptr, empty_slot) << "slot " << i;
  }
  for (int t = 0; t < callers; ++t) EXPECT_EQ(seen[t], filled) << "caller " << t;
  // Each call prints its line whole, however the calls interleave.
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_EQ(line, "It is little endian arch") << "line " << count;
  EXPECT_EQ(count, callers + 1);
}

}  // namespace
