// What a real receiver would lose: the emulator's timing model (a cost per
// pipe call, the bus ceiling, a device buffer that drops what does not fit)
// under the Windows and the Linux figures, at each rate of the ladder from
// 40 MS/s down to 1.25 MS/s, through the whole stack to an ExtIO host's
// callback and through the SoapySDR module's readStream. The emulator sends
// the counter pattern, so every sample lost anywhere shows as a jump.
// Reported per run: samples per second delivered, the share of the
// receiver's samples the device dropped, and the share missing where they
// were taken (the device's losses plus any further down the stack).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/plugin_support.h"
#include "sim/sim_control.h"
#include "tavik/api/receiver_profile.h"

#if defined(TAVIK_SOAPY_MODULE_DIR)
#include <SoapySDR/Formats.hpp>

#include "bench/soapy_support.h"
#endif

namespace {

constexpr std::int32_t bytes_per_sample = tavik::bytes_per_sample;
constexpr auto warm_up = std::chrono::milliseconds(300);
constexpr auto measured = std::chrono::milliseconds(1200);

// One of the rates the plug-in offers: its index there and its rate.
struct ladder_rate {
  std::int32_t index;
  std::uint32_t hz;
};
// The ladder's first five entries are measured (index 0 first).
constexpr std::int32_t ladder_rates_measured = 5;

void report(benchmark::State& state, std::uint32_t rate, double seconds, std::uint64_t samples,
            std::uint64_t device_lost, std::uint64_t seen_lost) {
  const double made = rate * seconds;
  state.SetIterationTime(seconds);
  state.counters["samples_per_second"] = static_cast<double>(samples) / seconds;
  state.counters["device_lost_share"] = static_cast<double>(device_lost) / made;
  state.counters["seen_lost_share"] =
      static_cast<double>(seen_lost) / static_cast<double>(samples + seen_lost);
}

// Under the Windows model the stream is read as on Windows, with queued
// requests (the library takes them at open when asked).
// The host's scheduler holding the reader back, in the rows that have it:
// 5 ms of every 100 ms.
constexpr std::uint32_t hiccup_hold_ms = 5;
constexpr std::uint32_t hiccup_every_ms = 100;

struct conditions {
  sim_timing model;
  bool hiccup;
};

void prepare(conditions c) {
  const sim_timing model = c.model;
  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_timing(model);
  if (c.hiccup) sim_set_hiccup(hiccup_hold_ms, hiccup_every_ms);
  if (model == SIM_TIMING_WINDOWS)
    setenv("TAVIK_QUEUED_READS", "1", 1);
  else
    unsetenv("TAVIK_QUEUED_READS");
}

void through_plugin(benchmark::State& state, conditions model, ladder_rate rate) {
  bench::quiet_stdout quiet;
  prepare(model);
  bench::counter_check check;
  std::uint64_t samples = 0;
  std::uint64_t device_lost = 0;
  double seconds = 0;
  bench::plugin_stream plugin;
  if (plugin.start(state, rate.index, [&](const std::uint8_t* data, std::int32_t count) {
        check.take(data, static_cast<std::uint32_t>(count * bytes_per_sample));
        samples += static_cast<std::uint64_t>(count);
      })) {
    for (auto _ : state) {
      std::this_thread::sleep_for(warm_up);
      const std::uint64_t lost_before = sim_stream_samples_lost();
      const auto start = std::chrono::steady_clock::now();
      plugin.count(true);
      std::this_thread::sleep_for(measured);
      plugin.count(false);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      device_lost = sim_stream_samples_lost() - lost_before;
    }
  }
  plugin.finish();
  if (seconds > 0) report(state, rate.hz, seconds, samples, device_lost, check.lost_samples);
}

#if defined(TAVIK_SOAPY_MODULE_DIR)
void through_soapy(benchmark::State& state, conditions model, ladder_rate rate) {
  prepare(model);
  std::uint64_t samples = 0, device_lost = 0;
  double seconds = 0;
  // The module hands out I/Q: the receiver's words with their halves swapped.
  bench::counter_check check(counter_pattern::halves::swapped);
  {
    bench::module_stream module(state, SOAPY_SDR_CRITICAL, rate.hz, SOAPY_SDR_CS16);
    if (module.device() == nullptr) return;
    SoapySDR::Device* device = module.device();
    SoapySDR::Stream* stream = module.stream();
    constexpr std::size_t read_samples = 65536;
    std::vector<std::int16_t> out(2 * read_samples);
    void* buffs[] = {out.data()};
    auto read_for = [&](std::chrono::milliseconds span, bool counting) {
      const auto until = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < until) {
        int flags = 0;
        long long time_ns = 0;
        const int got = device->readStream(stream, buffs, read_samples, flags, time_ns, 100'000);
        if (got <= 0 || !counting) continue;
        check.take(reinterpret_cast<const std::uint8_t*>(out.data()),
                   static_cast<std::uint32_t>(got * bytes_per_sample));
        samples += static_cast<std::uint64_t>(got);
      }
    };
    for (auto _ : state) {
      read_for(warm_up, false);
      const std::uint64_t lost_before = sim_stream_samples_lost();
      const auto start = std::chrono::steady_clock::now();
      read_for(measured, true);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      device_lost = sim_stream_samples_lost() - lost_before;
    }
  }
  report(state, rate.hz, seconds, samples, device_lost, check.lost_samples);
}
#endif

std::string model_name(conditions c) {
  return std::string(c.model == SIM_TIMING_WINDOWS ? "windows" : "linux") +
         (c.hiccup ? "-hiccup" : "");
}

// Names read BM_Loss/<path>/<model>/<rate in Hz>.
int register_all() {
  for (conditions model : {conditions{SIM_TIMING_WINDOWS, false},
                           {SIM_TIMING_WINDOWS, true},
                           {SIM_TIMING_LINUX, false},
                           {SIM_TIMING_LINUX, true}}) {
    for (std::int32_t index = 0; index < ladder_rates_measured; ++index) {
      const ladder_rate rate{index, tavik::offered_rates_hz[static_cast<std::size_t>(index)]};
      const std::string tail = "/" + model_name(model) + "/" + std::to_string(rate.hz);
      benchmark::RegisterBenchmark(("BM_Loss/plugin" + tail).c_str(), through_plugin, model, rate)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
#if defined(TAVIK_SOAPY_MODULE_DIR)
      benchmark::RegisterBenchmark(("BM_Loss/soapy" + tail).c_str(), through_soapy, model, rate)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
#endif
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
