// The whole library's stream path: emulated bridge -> stream_thread -> sample
// ring -> read_samples, through sdr_api, with the counter pattern checked on
// the way out. Reported: bytes per second delivered and bytes lost, and the
// process's CPU time per second of a 40 MS/s stream paced in real time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "sim/sim_control.h"
#include "tavik/api/tavik.h"

namespace {

constexpr std::uint32_t block = 16384;

// Opens the emulated receiver through sdr_api, streaming the counter pattern.
sdr_handle* open_streaming(const sdr_api* api, sim_pacing pacing, std::uint32_t rate) {
  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(pacing);
  sdr_handle* h = api->open(SDR_DEVICE_RECEIVER);
  if (h == nullptr) return nullptr;
  api->set_sample_rate(h, rate);
  api->start_stream(h);
  return h;
}

// backoff_ms 0 polls without pause; otherwise the reader sleeps that long
// whenever less than a block is buffered, as the plug-in's streaming thread does.
void stream_through_library(benchmark::State& state, sim_pacing pacing, std::uint32_t rate,
                            unsigned backoff_ms = 0) {
  bench::quiet_stdout quiet;
  const sdr_api* api = tavik_init();
  sdr_handle* h = open_streaming(api, pacing, rate);
  if (h == nullptr) {
    state.SkipWithError("no emulated receiver");
    return;
  }
  std::vector<std::uint8_t> buffer(block);
  bench::counter_check check;
  std::uint64_t blocks = 0;
  double cpu_start = bench::process_cpu_seconds();
  for (auto _ : state) {
    while (!api->read_samples(h, buffer.data(), block)) {
      if (backoff_ms != 0) usleep(backoff_ms * 1000);
    }
    check.take(buffer.data(), block);
    ++blocks;
  }
  double cpu = bench::process_cpu_seconds() - cpu_start;
  api->stop_stream(h);
  api->close(h);
  state.SetBytesProcessed(static_cast<std::int64_t>(blocks * block));
  state.counters["lost_bytes"] = static_cast<double>(check.lost_samples * 4);
  state.counters["cpu_cores"] = benchmark::Counter(cpu, benchmark::Counter::kIsRate);
}

// As fast as the emulator delivers: the library drops what its ring cannot
// take, and lost_bytes says how much.
void BM_StreamUnthrottled(benchmark::State& state) {
  stream_through_library(state, SIM_PACING_UNTHROTTLED, 40'000'000);
}
BENCHMARK(BM_StreamUnthrottled)->UseRealTime()->Iterations(200'000);

// Paced at 500 MS/s (2 GB/s, five times the USB 3 bridge's 400 MB/s): every
// byte must arrive.
void BM_StreamPaced2GBps(benchmark::State& state) {
  stream_through_library(state, SIM_PACING_REALTIME, 500'000'000);
}
BENCHMARK(BM_StreamPaced2GBps)->UseRealTime()->Iterations(200'000);

// The receiver's top rate in real time, read with the plug-in's 25 ms
// back-off: cpu_cores is the process's CPU time (library, emulator and
// reader together) per second of stream.
void BM_Stream40MspsRealTime(benchmark::State& state) {
  stream_through_library(state, SIM_PACING_REALTIME, 40'000'000, 25);
}
BENCHMARK(BM_Stream40MspsRealTime)->UseRealTime()->Iterations(20'000);

}  // namespace
