// The emulated receiver's cost: the share of one core that the whole process
// spends keeping up with a 40 MS/s stream in real time, read in 16,384-byte
// blocks as the library reads it, beside the share that the bare copies of
// the same bytes take at the same pace (the least any emulator serving them
// can cost), and the bytes per second it delivers unthrottled, for both
// stream contents.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "d3xx/d3xx.h"
#include "sim/sim_control.h"
#include "tavik/api/receiver_profile.h"

namespace {

constexpr UCHAR command_pipe = 0x02;
constexpr UCHAR stream_pipe = 0x83;
constexpr ULONG block = 16384;
constexpr std::uint32_t fast_rate = 40'000'000;
constexpr double stream_seconds = 2.0;
constexpr std::uint32_t bench_timeout_ms = 1000;

// The last argument of the pipe calls: a timeout on Linux, no overlapped structure on Windows.
#if FT_PIPE_CALLS_TAKE_TIMEOUT
constexpr DWORD pipe_call_wait = bench_timeout_ms;
#else
void* const pipe_call_wait = nullptr;
#endif

void send(FT_HANDLE h, std::uint32_t code, std::uint64_t value = 0, std::size_t width = 0) {
  std::uint8_t packet[tavik::packet_size] = {};
  const std::uint32_t header = tavik::header_command_type | static_cast<std::uint32_t>(12 + width);
  std::memcpy(packet + 4, &header, 4);
  std::memcpy(packet + tavik::packet_code_offset, &code, 4);
  std::memcpy(packet + tavik::packet_payload_offset, &value, width);
  ULONG sent = 0;
  FT_WritePipe(h, command_pipe, packet, tavik::packet_size, &sent, pipe_call_wait);
}

// A fresh emulator streaming at 40 MS/s with the given content and pacing.
FT_HANDLE start_stream(sim_content content, sim_pacing pacing) {
  sim_reset();
  sim_set_content(content);
  sim_set_pacing(pacing);
  sim_set_pipe_timeout_ms(bench_timeout_ms);
  FT_HANDLE h = nullptr;
  FT_Create(nullptr, FT_OPEN_BY_INDEX, &h);
  send(h, tavik::cmd::frequency, SIM_CARRIER_A_HZ, 8);  // two carriers in band
  send(h, tavik::cmd::sample_rate, fast_rate, 4);
  send(h, tavik::cmd::start_stream);
  return h;
}

// One whole block from the stream pipe; a failure ends the benchmark with an error.
bool read_block(benchmark::State& state, FT_HANDLE h, std::vector<std::uint8_t>& buffer) {
  ULONG received = 0;
  if (FT_ReadPipe(h, stream_pipe, buffer.data(), block, &received, pipe_call_wait) != FT_OK ||
      received != block) {
    state.SkipWithError("stream read failed");
    return false;
  }
  benchmark::DoNotOptimize(buffer.data());
  return true;
}

void BM_RealtimeScene40MSps(benchmark::State& state) {
  FT_HANDLE h = start_stream(SIM_CONTENT_SCENE, SIM_PACING_REALTIME);
  std::vector<std::uint8_t> buffer(block);
  const auto blocks = static_cast<std::int64_t>(stream_seconds * fast_rate * 4 / block);
  double cpu = 0, real = 0;
  for (auto _ : state) {
    const double cpu_start = bench::process_cpu_seconds();
    const auto real_start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < blocks; ++i) {
      if (!read_block(state, h, buffer)) break;
    }
    cpu += bench::process_cpu_seconds() - cpu_start;
    real += std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  }
  const double streamed = static_cast<double>(state.iterations()) * stream_seconds;
  // Share of one core per second of stream, and stream seconds per real second (1: kept up).
  state.counters["core_fraction"] = cpu / streamed;
  state.counters["realtime_ratio"] = streamed / real;
  state.SetBytesProcessed(state.iterations() * blocks * std::int64_t{block});
  FT_Close(h);
  sim_reset();
}
BENCHMARK(BM_RealtimeScene40MSps)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The floor for the benchmark above: every 2 ms (the emulator's pacing grid)
// the stream bytes due by then are copied in 16,384-byte blocks out of a
// 256 KiB table, the scene's size. Both start on a page, as a copy that lands
// just past its source modulo a page runs many times slower on some processors.
void BM_RealtimeMemcpy40MSps(benchmark::State& state) {
  constexpr std::size_t table_size = 65536 * 4;
  constexpr std::uintptr_t page = 4096;
  constexpr auto tick = std::chrono::milliseconds(2);
  std::vector<std::uint8_t> table_store(table_size + page, 0x5A), buffer_store(block + page);
  auto on_page = [](std::vector<std::uint8_t>& v) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + ((page - at % page) % page);
  };
  std::uint8_t* const table = on_page(table_store);
  std::uint8_t* const buffer = on_page(buffer_store);
  const auto blocks = static_cast<std::int64_t>(stream_seconds * fast_rate * 4 / block);
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    std::int64_t copied = 0;
    for (auto wake = start + tick; copied < blocks; wake += tick) {
      std::this_thread::sleep_until(wake);
      const double due = std::chrono::duration<double>(wake - start).count() * fast_rate * 4;
      for (; copied < blocks && double(copied + 1) * block <= due; ++copied) {
        std::memcpy(buffer, table + offset, block);
        benchmark::DoNotOptimize(buffer);
        offset = (offset + block) % table_size;
      }
    }
    cpu += bench::process_cpu_seconds() - cpu_start;
  }
  state.counters["core_fraction"] =
      cpu / (static_cast<double>(state.iterations()) * stream_seconds);
  state.SetBytesProcessed(state.iterations() * blocks * std::int64_t{block});
}
BENCHMARK(BM_RealtimeMemcpy40MSps)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_Unthrottled(benchmark::State& state) {
  const auto content = static_cast<sim_content>(state.range(0));
  FT_HANDLE h = start_stream(content, SIM_PACING_UNTHROTTLED);
  std::vector<std::uint8_t> buffer(block);
  for (auto _ : state) {
    if (!read_block(state, h, buffer)) break;
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{block});
  state.SetLabel(content == SIM_CONTENT_SCENE ? "scene" : "counter");
  FT_Close(h);
  sim_reset();
}
BENCHMARK(BM_Unthrottled)
    ->Arg(SIM_CONTENT_SCENE)
    ->Arg(SIM_CONTENT_COUNTER)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
