// The stream path through the whole stack, as a host program sees it: the
// plug-in loaded through host/, the emulated receiver streaming the counter
// pattern, and every block checked in the host's callback. Reported: bytes
// per second delivered, bytes lost, and the process's CPU time per second of
// stream (library, plug-in, emulator and host together), at 40 MS/s also
// with the plug-in swapping each sample to I first.
//
// The plug-in's streaming thread sleeps 25 ms whenever less than a block is
// buffered, and the library's ring holds 16,384,000 bytes, so a producer
// faster than 16,384,000 bytes per 25 ms (655 MB/s) overruns the ring during
// such a pause: the unthrottled run shows what is then lost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "bench/plugin_support.h"
#include "sim/sim_control.h"
#include "tavik/api/receiver_profile.h"

namespace {

constexpr std::int32_t bytes_per_sample = tavik::bytes_per_sample;
constexpr auto warm_up = std::chrono::milliseconds(500);
constexpr auto measured = std::chrono::seconds(3);
constexpr std::int32_t top_rate_index = 0;  // 40 MHz, the receiver's top rate

// paced_rate 0 paces at the commanded 40 MS/s; otherwise at that many samples per second.
// i_first: the plug-in swaps every sample to I first before the callback.
void stream_through_plugin(benchmark::State& state, sim_pacing pacing, std::uint32_t paced_rate = 0,
                           bool i_first = false) {
  bench::quiet_stdout quiet;
  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(pacing);
  sim_set_pacing_rate(paced_rate);
  bench::counter_check check(i_first ? counter_pattern::halves::swapped
                                     : counter_pattern::halves::as_sent);
  std::uint64_t bytes = 0;
  bench::plugin_stream plugin;
  const auto take = [&](const std::uint8_t* data, std::int32_t samples) {
    const auto length = static_cast<std::uint32_t>(samples * bytes_per_sample);
    check.take(data, length);
    bytes += length;
  };
  if (plugin.start(state, top_rate_index, take, i_first ? "I first" : nullptr)) {
    for (auto _ : state) {
      std::this_thread::sleep_for(warm_up);
      double cpu_start = bench::process_cpu_seconds();
      plugin.count(true);
      std::this_thread::sleep_for(measured);
      plugin.count(false);
      double cpu = bench::process_cpu_seconds() - cpu_start;
      const double seconds = std::chrono::duration<double>(measured).count();
      state.SetIterationTime(seconds);
      state.counters["cpu_cores"] = cpu / seconds;
    }
  }
  plugin.finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["lost_bytes"] = static_cast<double>(check.lost_samples * bytes_per_sample);
}

// The receiver's top rate, 40 MS/s (160 MB/s), in real time.
void BM_Plugin40MspsRealTime(benchmark::State& state) {
  stream_through_plugin(state, SIM_PACING_REALTIME);
}
BENCHMARK(BM_Plugin40MspsRealTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same with every sample swapped to I first in the plug-in.
void BM_Plugin40MspsRealTimeIFirst(benchmark::State& state) {
  stream_through_plugin(state, SIM_PACING_REALTIME, 0, true);
}
BENCHMARK(BM_Plugin40MspsRealTimeIFirst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The USB 3 bridge's ceiling, 400 MB/s: what the stack must keep up with.
void BM_PluginPaced400MBps(benchmark::State& state) {
  stream_through_plugin(state, SIM_PACING_REALTIME, 100'000'000);
}
BENCHMARK(BM_PluginPaced400MBps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// As fast as the emulator delivers.
void BM_PluginUnthrottled(benchmark::State& state) {
  stream_through_plugin(state, SIM_PACING_UNTHROTTLED);
}
BENCHMARK(BM_PluginUnthrottled)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
