// How long a stop takes: stop_stream from its call until it returns, with
// the stream running for a while first, at the ladder's lowest and highest
// rates, under the emulator's Windows and Linux timing models and both
// generations of FTDI's Linux library. Under the Windows model the stream
// is read as on Windows, with queued requests. A sample drain of the ring
// runs meanwhile, as a host's reader would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "sim/sim_control.h"
#include "tavik/api/tavik.h"

namespace {

constexpr auto streaming_for = std::chrono::milliseconds(500);

void stop_time(benchmark::State& state, sim_timing model, sim_d3xx_model generation,
               std::uint32_t rate) {
  bench::quiet_stdout quiet;
  const sdr_api* api = tavik_init();
  double stopped_ms = 0;
  for (auto _ : state) {
    sim_reset();
    sim_set_content(SIM_CONTENT_COUNTER);
    sim_set_timing(model);
    sim_set_d3xx_model(generation);
    if (model == SIM_TIMING_WINDOWS) setenv("TAVIK_QUEUED_READS", "1", 1);
    sdr_handle* h = api->open(SDR_DEVICE_RECEIVER);
    unsetenv("TAVIK_QUEUED_READS");
    if (h == nullptr) {
      state.SkipWithError("no emulated receiver");
      return;
    }
    api->set_sample_rate(h, rate);
    api->start_stream(h);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
      std::vector<std::uint8_t> block(16384);
      while (draining.load())
        if (!api->read_samples(h, block.data(), 16384))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::this_thread::sleep_for(streaming_for);
    const auto start = std::chrono::steady_clock::now();
    api->stop_stream(h);
    const auto took = std::chrono::steady_clock::now() - start;
    draining.store(false);
    drain.join();
    api->close(h);
    stopped_ms = std::chrono::duration<double, std::milli>(took).count();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["stop_ms"] = stopped_ms;
}

// Names read BM_Stop/<model>/<library generation>/<rate in Hz>.
int register_all() {
  for (sim_timing model : {SIM_TIMING_WINDOWS, SIM_TIMING_LINUX}) {
    for (sim_d3xx_model generation : {SIM_D3XX_1_0, SIM_D3XX_1_1}) {
      for (std::uint32_t rate : {39'062u, 40'000'000u}) {
        const std::string name =
            std::string("BM_Stop/") + (model == SIM_TIMING_WINDOWS ? "windows" : "linux") + "/" +
            (generation == SIM_D3XX_1_0 ? "1.0" : "1.1") + "/" + std::to_string(rate);
        benchmark::RegisterBenchmark(name.c_str(), stop_time, model, generation, rate)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
