// Helpers shared by the stream benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "pattern/counter_pattern.h"

namespace bench {

// The library reports every block it has to drop on standard output; while
// a benchmark runs those lines go to /dev/null, not into the report.
class quiet_stdout {
public:
  quiet_stdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ::close(null);
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
  int saved_;
};

// The counter pattern only ever jumps forward where bytes were dropped, so
// the two end samples of a block find every loss in and before it: a check
// the benchmarks can afford without weighing on what they measure.
struct counter_check {
  counter_pattern::tracker pattern;
  std::uint64_t lost_samples = 0;

  explicit counter_check(counter_pattern::halves order = counter_pattern::halves::as_sent)
      : pattern(order) {}

  void take(const std::uint8_t* data, std::uint32_t length) {
    const auto e = pattern.ends(data, length / counter_pattern::bytes_per_sample);
    lost_samples += e.jump;
    lost_samples += e.inner_jump();
  }
};

// The plug-in keeps its settings in a file of the user's for hosts that keep
// none, and hands them back at the next run: a benchmark's own choices (the
// I/Q order above all) would carry into the user's next run, and the user's
// into the benchmark. While one of these lives the plug-in's file is in an
// empty folder of its own, removed afterwards.
class own_settings_folder {
public:
  own_settings_folder() {
    char pattern[] = "/tmp/tavik-bench-settings-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
      had_old_ = true;
      old_ = old;
    }
    setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  }
  ~own_settings_folder() {
    if (folder_.empty()) return;
    if (had_old_)
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  own_settings_folder(const own_settings_folder&) = delete;
  own_settings_folder& operator=(const own_settings_folder&) = delete;

private:
  std::string folder_;
  std::string old_;
  bool had_old_ = false;
};

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
