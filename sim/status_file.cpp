// The status file that TAVIK_SIM_STATUS_FILE asks for: what a program that
// loads the emulator into its own process has made the receiver do, for a
// test outside that process to read. It is rewritten beside and renamed over,
// so a reader never sees half a file.
#include <cstdio>
#include <string>

#include "sim/emulator.h"

namespace sim {

namespace {

// Often enough for a test to see the stream grow, rarely enough that the
// stream path pays a clock read a call and nothing more.
constexpr auto status_period = std::chrono::milliseconds(200);

}  // namespace

void write_status(emulator& e, const receiver& rx, steady::time_point now) {
  if (e.status_file.empty() || rx.index != e.status_receiver) return;
  e.status_written = now;
  const std::string beside = e.status_file + ".new";
  std::FILE* f = std::fopen(beside.c_str(), "w");
  if (f == nullptr) return;
  const sim_receiver_state& r = rx.state;
  std::fprintf(f, "bytes %llu\nfrequency_hz %llu\nsample_rate_hz %lu\nstreaming %d\n",
               static_cast<unsigned long long>(rx.bytes_delivered),
               static_cast<unsigned long long>(r.frequency_hz),
               static_cast<unsigned long>(r.sample_rate_hz), r.streaming ? 1 : 0);
  const bool written = std::fclose(f) == 0;
  // Windows does not rename over an existing file.
  if (!written || (std::rename(beside.c_str(), e.status_file.c_str()) != 0 &&
                   (std::remove(e.status_file.c_str()) != 0 ||
                    std::rename(beside.c_str(), e.status_file.c_str()) != 0)))
    std::remove(beside.c_str());
}

void write_status_if_due(emulator& e, const receiver& rx, steady::time_point now) {
  if (!e.status_file.empty() && now - e.status_written >= status_period) write_status(e, rx, now);
}

}  // namespace sim
