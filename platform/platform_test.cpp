#include "platform/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace {

using test_support::eventually;

struct counting_job {
  os::mutex* lock;
  long counter;  // guarded by lock, deliberately not atomic
  std::atomic<int> finished{0};
};

void count_under_lock(void* raw) {
  auto* job = static_cast<counting_job*>(raw);
  for (int i = 0; i < 20000; ++i) {
    os::mutex_guard hold(job->lock);
    ++job->counter;
  }
  job->finished.fetch_add(1);
}

TEST(Platform, ThreadsWithSmallStackRunAndMutexExcludes) {
  counting_job job{os::mutex_create(), 0};
  ASSERT_NE(job.lock, nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(os::thread_start(count_under_lock, &job, 64 * 1024));
  ASSERT_TRUE(eventually([&] { return job.finished.load() == 4; }));
  {
    os::mutex_guard hold(job.lock);
    EXPECT_EQ(job.counter, 4 * 20000);
  }
  os::mutex_close(job.lock);
}

TEST(Platform, SleepWaitsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  os::sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

TEST(Platform, LoadsLibraryAndFindsSymbol) {
  os::library* lib = os::library_load(PLATFORM_TEST_MODULE);
  ASSERT_NE(lib, nullptr) << os::library_error();
  using answer_fn = int (*)();
  auto answer = reinterpret_cast<answer_fn>(os::library_symbol(lib, "platform_test_answer"));
  ASSERT_NE(answer, nullptr) << os::library_error();
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(os::library_symbol(lib, "no_such_symbol"), nullptr);
  os::library_close(lib);
}

TEST(Platform, MissingLibraryIsNull) {
  EXPECT_EQ(os::library_load("no-such-library-here.module"), nullptr);
  EXPECT_STRNE(os::library_error(), "");
}

}  // namespace
