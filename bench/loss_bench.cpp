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
  state.counters["device_lost_samples"] = static_cast<double>(device_lost);
  state.counters["seen_lost_share"] =
      static_cast<double>(seen_lost) / static_cast<double>(samples + seen_lost);
}

// Under the Windows model the stream is read as on Windows, with queued
// requests; under the Linux model, as the library reads on Linux by default.
//
// A change of rate in the rows that have one: the stream runs at one end of
// the ladder and is switched to the other as the measured time begins, or
// back and forth every rate_storm_period until it ends.
enum class rate_change { none, up, down, storm };
constexpr std::int32_t lowest_rate_index = tavik::offered_rate_count - 1;
constexpr auto rate_storm_period = std::chrono::milliseconds(100);

struct conditions {
  sim_timing model;
  // The host's scheduler holding the reader back: hold_ms of every every_ms.
  std::uint32_t hold_ms = 0;
  std::uint32_t every_ms = 0;
  rate_change change = rate_change::none;
};

void prepare(conditions c) {
  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_timing(c.model);
  if (c.hold_ms != 0) sim_set_hiccup(c.hold_ms, c.every_ms);
  if (c.model == SIM_TIMING_WINDOWS)
    setenv("TAVIK_QUEUED_READS", "1", 1);
  else
    unsetenv("TAVIK_QUEUED_READS");
}

// The rate the stream starts at, and the one it is switched to.
std::int32_t first_rate(conditions c, ladder_rate rate) {
  return c.change == rate_change::up ? lowest_rate_index : rate.index;
}
std::int32_t second_rate(conditions c, ladder_rate rate) {
  return c.change == rate_change::down || c.change == rate_change::storm ? lowest_rate_index
                                                                         : rate.index;
}

// Sleeps through the measured time, changing the rate as the row asks.
void measure(bench::plugin_stream& plugin, conditions c, ladder_rate rate) {
  if (c.change == rate_change::none) {
    std::this_thread::sleep_for(measured);
    return;
  }
  plugin.set_rate(second_rate(c, rate));
  if (c.change != rate_change::storm) {
    std::this_thread::sleep_for(measured);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + measured;
  bool at_second = true;
  while (std::chrono::steady_clock::now() + rate_storm_period < until) {
    std::this_thread::sleep_for(rate_storm_period);
    at_second = !at_second;
    plugin.set_rate(at_second ? second_rate(c, rate) : first_rate(c, rate));
  }
  std::this_thread::sleep_until(until);
}

void through_plugin(benchmark::State& state, conditions model, ladder_rate rate) {
  bench::quiet_stdout quiet;
  prepare(model);
  bench::counter_check check;
  std::uint64_t samples = 0;
  std::uint64_t device_lost = 0;
  double seconds = 0;
  bench::plugin_stream plugin;
  if (plugin.start(state, first_rate(model, rate),
                   [&](const std::uint8_t* data, std::int32_t count) {
                     check.take(data, static_cast<std::uint32_t>(count * bytes_per_sample));
                     samples += static_cast<std::uint64_t>(count);
                   })) {
    for (auto _ : state) {
      std::this_thread::sleep_for(warm_up);
      const std::uint64_t lost_before = sim_stream_samples_lost();
      const auto start = std::chrono::steady_clock::now();
      plugin.count(true);
      measure(plugin, model, rate);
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
  std::string name = c.model == SIM_TIMING_WINDOWS ? "windows" : "linux";
  if (c.hold_ms != 0)
    name += "-hiccup-" + std::to_string(c.hold_ms) + "-of-" + std::to_string(c.every_ms);
  if (c.change == rate_change::up) name += "-rate-up";
  if (c.change == rate_change::down) name += "-rate-down";
  if (c.change == rate_change::storm) name += "-rate-storm";
  return name;
}

// Names read BM_Loss/<path>/<model>/<rate in Hz>. The rows with a change of
// rate go through the plug-in alone.
int register_all() {
  constexpr conditions rows[] = {
      {SIM_TIMING_WINDOWS},
      {SIM_TIMING_WINDOWS, 5, 100},
      {SIM_TIMING_WINDOWS, 16, 100},
      {SIM_TIMING_WINDOWS, 50, 200},
      {SIM_TIMING_WINDOWS, 0, 0, rate_change::up},
      {SIM_TIMING_WINDOWS, 0, 0, rate_change::down},
      {SIM_TIMING_WINDOWS, 0, 0, rate_change::storm},
      {SIM_TIMING_LINUX},
      {SIM_TIMING_LINUX, 5, 100},
      {SIM_TIMING_LINUX, 16, 100},
      {SIM_TIMING_LINUX, 0, 0, rate_change::storm},
  };
  for (conditions model : rows) {
    for (std::int32_t index = 0; index < ladder_rates_measured; ++index) {
      const ladder_rate rate{index, tavik::offered_rates_hz[static_cast<std::size_t>(index)]};
      const std::string tail = "/" + model_name(model) + "/" + std::to_string(rate.hz);
      benchmark::RegisterBenchmark(("BM_Loss/plugin" + tail).c_str(), through_plugin, model, rate)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
#if defined(TAVIK_SOAPY_MODULE_DIR)
      if (model.change != rate_change::none) continue;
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
