// Helpers shared by the stream benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "tavik/codec/codec.h"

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

// The counter pattern only ever jumps forward where bytes were dropped, so a
// block is whole exactly when its last sample is its first plus the block's
// length: two loads a block find every loss.
struct counter_check {
  std::uint32_t next = 0;
  bool started = false;
  std::uint64_t lost_samples = 0;

  void take(const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t first = tavik::load_u32_le(data);
    std::uint32_t last = tavik::load_u32_le(data + length - 4);
    if (started) lost_samples += static_cast<std::uint32_t>(first - next);
    lost_samples += static_cast<std::uint32_t>(last - first - (length / 4 - 1));
    next = last + 1;
    started = true;
  }
};

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
