// The SoapySDR module's receive path with the emulated receiver unthrottled:
// readStream in CF32 and in CS16, beside a plain int16-to-float loop over
// the same number of bytes (the most a CF32 reader could do on one core).
// Reported: samples per second handed out, the reading thread's CPU time per
// sample (readStream's own cost), and the whole process's CPU per sample
// (emulator, library, the module's reader thread and readStream together).
#include <benchmark/benchmark.h>
#include <SoapySDR/Formats.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/soapy_support.h"
#include "sim/sim_control.h"

namespace {

// One read: 16 of the module's blocks, as a GNU Radio source asks for.
constexpr std::size_t read_samples = 65536;
// The plain loop cycles through a source as large as the module's queue.
constexpr std::size_t queue_samples = 1024 * 4096;
constexpr float full_scale = 32768.0f;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, double samples, double thread_cpu, double process_cpu) {
  state.counters["samples_per_second"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["thread_cpu_ns_per_sample"] = thread_cpu * 1e9 / samples;
  state.counters["process_cpu_ns_per_sample"] = process_cpu * 1e9 / samples;
}

void read_module(benchmark::State& state, const char* format, std::size_t value_bytes) {
  sim_reset();
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  bench::module_stream module(state, SOAPY_SDR_WARNING, 40e6, format);
  if (module.device() == nullptr) return;
  SoapySDR::Device* device = module.device();
  SoapySDR::Stream* stream = module.stream();
  std::vector<std::uint8_t> out(read_samples * 2 * value_bytes);
  void* buffs[] = {out.data()};
  int flags = 0;
  long long time_ns = 0;
  // Warm up: the queue and the library's ring in use, pages touched.
  for (int i = 0; i < 200; ++i)
    device->readStream(stream, buffs, read_samples, flags, time_ns, 1'000'000);

  double samples = 0;
  std::int64_t overflows = 0;
  const double thread_start = thread_cpu_seconds();
  const double process_start = bench::process_cpu_seconds();
  for (auto _ : state) {
    const int got = device->readStream(stream, buffs, read_samples, flags, time_ns, 1'000'000);
    if (got > 0) samples += got;
    if (got == SOAPY_SDR_OVERFLOW) ++overflows;
    benchmark::DoNotOptimize(out.data());
  }
  report(state, samples, thread_cpu_seconds() - thread_start,
         bench::process_cpu_seconds() - process_start);
  state.counters["overflows"] = static_cast<double>(overflows);
}

void BM_SoapyCF32Unthrottled(benchmark::State& state) { read_module(state, SOAPY_SDR_CF32, 4); }
void BM_SoapyCS16Unthrottled(benchmark::State& state) { read_module(state, SOAPY_SDR_CS16, 2); }

// The limit: the same conversion, straight from memory, on one thread.
void BM_Int16ToFloatLoop(benchmark::State& state) {
  std::vector<std::int16_t> source(2 * queue_samples);
  for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::int16_t>(k * 7919);
  std::vector<float> out(2 * read_samples);
  std::size_t at = 0;
  double samples = 0;
  const double thread_start = thread_cpu_seconds();
  const double process_start = bench::process_cpu_seconds();
  for (auto _ : state) {
    const std::int16_t* in = source.data() + 2 * at;
    constexpr float scale = 1.0f / full_scale;
    for (std::size_t k = 0; k < 2 * read_samples; ++k) out[k] = static_cast<float>(in[k]) * scale;
    benchmark::DoNotOptimize(out.data());
    at = (at + read_samples) % queue_samples;
    samples += read_samples;
  }
  report(state, samples, thread_cpu_seconds() - thread_start,
         bench::process_cpu_seconds() - process_start);
}

BENCHMARK(BM_Int16ToFloatLoop)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SoapyCF32Unthrottled)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SoapyCS16Unthrottled)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
