// Drives the library's stream path for a fixed number of blocks so that
// callgrind can count the instructions it spends per 16,384-byte block:
// the emulated bridge streams the counter pattern in real time, the library's
// stream_thread puts it into the sample ring, and this program takes it out
// through sdr_api, checking the pattern. scripts/bench.sh runs it under
// callgrind and divides the library's share by the blocks delivered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"
#include "platform/os.h"
#include "sim/sim_control.h"
#include "tavik/api/tavik.h"

int main(int argc, char** argv) {
  constexpr std::uint32_t block = 16384;
  const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  // Slow enough that the ring never fills while callgrind runs the whole
  // process on one core, so every block is copied in and out exactly once.
  const std::uint32_t rate =
      argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 2'500'000;
  if (blocks <= 0 || rate == 0) {
    std::fprintf(stderr, "usage: stream_cost [blocks] [sample rate]\n");
    return 2;
  }

  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(SIM_PACING_REALTIME);
  sim_set_pipe_timeout_ms(0);
  const sdr_api* api = tavik_init();
  sdr_handle* h = api->open(SDR_DEVICE_RECEIVER);
  if (h == nullptr) {
    std::fprintf(stderr, "stream_cost: no emulated receiver\n");
    return 1;
  }
  api->set_sample_rate(h, rate);
  api->start_stream(h);

  std::vector<std::uint8_t> buffer(block);
  bench::counter_check check;
  std::uint64_t empty_polls = 0;
  for (long i = 0; i < blocks; ++i) {
    while (!api->read_samples(h, buffer.data(), block)) {
      ++empty_polls;
      os::sleep_ms(1);
    }
    check.take(buffer.data(), block);
  }
  api->stop_stream(h);
  api->close(h);
  std::printf("blocks %ld\nempty_polls %llu\nlost_samples %llu\n", blocks,
              static_cast<unsigned long long>(empty_polls),
              static_cast<unsigned long long>(check.lost_samples));
  return check.lost_samples == 0 ? 0 : 1;
}
