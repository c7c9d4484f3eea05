/*
 * Tests the services of os.h against the real system: threads that contend for one mutex, the stop
 * protocol of a worker, the shortest length of a sleep, and the loading of libraries that are
 * good, missing or no library at all. The jobs handed to threads live on the test's own stack, so
 * the threads must be joined before the test returns. PLATFORM_TEST_MODULE, a path set by the
 * build, names the library to load.
 */
#include "platform/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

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
  // Counted outside the lock, which is why finished is atomic and counter is not.
  job->finished.fetch_add(1);
}

TEST(Platform, ThreadsWithSmallStackRunAndMutexExcludes) {
  counting_job job{os::mutex_create(), 0};
  ASSERT_NE(job.lock, nullptr);
  os::thread* threads[4];
  for (auto& t : threads)
    ASSERT_NE(t = os::thread_start(count_under_lock, &job, std::size_t{64} * 1024), nullptr);
  for (auto* t : threads) os::thread_join(t);
  EXPECT_EQ(job.finished.load(), 4);
  {
    os::mutex_guard hold(job.lock);
    // Two threads inside the lock at once could lose an increment and leave less than 80000.
    EXPECT_EQ(job.counter, 4 * 20000);
  }
  os::mutex_close(job.lock);
}

// A worker that, like the project's own, clears its running flag a little
// before it has really ended.
struct lingering_job {
  os::worker* w;
  std::atomic<bool> ended{false};
};

void run_until_stopped_then_linger(void* raw) {
  auto* job = static_cast<lingering_job*>(raw);
  while (!job->w->stop.load()) os::sleep_ms(1);
  job->w->running.store(false);
  // A stop that waited only for the running flag would return during this sleep and find ended
  // still false.
  os::sleep_ms(50);  // the last instructions, drawn out
  job->ended.store(true);
}

TEST(Platform, StoppingAWorkerWaitsForTheEndOfItsThread) {
  os::worker w;
  lingering_job job{&w};
  // The same worker is used again each round, so a stop flag left set by the round before would
  // end the new thread early and could fail the running check.
  for (int round = 0; round < 3; ++round) {
    job.ended.store(false);
    ASSERT_TRUE(os::start_worker(w, run_until_stopped_then_linger, &job, std::size_t{64} * 1024));
    EXPECT_TRUE(w.running.load());
    os::stop_worker(w, 10);
    EXPECT_TRUE(job.ended.load()) << "round " << round;
    EXPECT_FALSE(w.running.load());
    EXPECT_EQ(w.handle, nullptr);
  }
  os::stop_worker(w, 10);  // nothing runs: returns at once
}

TEST(Platform, SleepWaitsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  os::sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Platform, LoadsLibraryAndFindsSymbol) {
  os::library* lib = os::library_load(PLATFORM_TEST_MODULE);
  ASSERT_NE(lib, nullptr) << os::library_error();
  using answer_fn = int (*)();
  auto answer = reinterpret_cast<answer_fn>(os::library_symbol(lib, "platform_test_answer"));
  ASSERT_NE(answer, nullptr) << os::library_error();
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(os::library_symbol(lib, "no_such_symbol"), nullptr);
  // The file it came from, whole, or nothing.
  char file[4096];
  ASSERT_TRUE(os::library_file(lib, file, sizeof file));
  // Only the file name is compared, since the loader may report another form of the folder.
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // text.
  const std::string_view name =
      std::string_view(PLATFORM_TEST_MODULE)
          .substr(std::string_view(PLATFORM_TEST_MODULE).find_last_of("/\\") + 1);
  EXPECT_TRUE(std::string_view(file).ends_with(name)) << file;
  char short_file[4];
  EXPECT_FALSE(os::library_file(lib, short_file, sizeof short_file));
  EXPECT_STREQ(short_file, "");
  os::library_close(lib);
}

TEST(Platform, MissingLibraryIsNull) {
  constexpr const char* missing = "no-such-library-here.module";
  EXPECT_EQ(os::library_load(missing), nullptr);
  // Copied at once, because the text library_error returns does not last through later calls.
  const std::string error = os::library_error();
  EXPECT_NE(error, "");
  EXPECT_TRUE(os::library_not_found(error.c_str(), missing)) << error;
}

// A file that is there but is no library is told apart from one not found.
TEST(Platform, AFileThatIsNoLibraryIsNotMissing) {
  // A name of its own: builds run their tests side by side.
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("tavik-no-library-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".module"))
          .string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library\n", f);
  std::fclose(f);
  EXPECT_EQ(os::library_load(path.c_str()), nullptr);
  // Fetched before the file is removed, so that the clean-up cannot replace the error of the
  // failed load.
  const std::string error = os::library_error();
  std::remove(path.c_str());
  EXPECT_FALSE(os::library_not_found(error.c_str(), path.c_str())) << error;
}

}  // namespace
