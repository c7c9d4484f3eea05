// The counter pattern's check on blocks of the plug-in's size (4096 samples,
// in cache): the walk over every sample that tavik-rx and the tests make, and
// the two loads the stream benchmarks make. At the receiver's top rate a
// check has to keep up with 160 MB/s.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pattern/counter_pattern.h"

namespace {

using counter_pattern::halves;

constexpr std::size_t block_samples = 4096;

template <halves order, bool every_sample>
void BM_CounterCheck(benchmark::State& state) {
  std::vector<std::uint8_t> block(block_samples * counter_pattern::bytes_per_sample);
  for (std::size_t i = 0; i < block_samples; ++i) {
    const auto w = static_cast<std::uint32_t>(i);
    const std::uint32_t sent = order == halves::swapped ? std::rotl(w, 16) : w;
    std::memcpy(block.data() + counter_pattern::bytes_per_sample * i, &sent, sizeof sent);
  }
  counter_pattern::tracker pattern(order);
  std::uint64_t out_of_step = 0;
  for (auto _ : state) {
    // The same block each time, each one a run of its own.
    pattern.restart();
    benchmark::DoNotOptimize(block.data());
    if constexpr (every_sample)
      out_of_step += pattern.walk(block.data(), block_samples).out_of_step();
    else
      out_of_step += pattern.ends(block.data(), block_samples).inner_jump();
    benchmark::ClobberMemory();
  }
  if (out_of_step != 0) state.SkipWithError("the pattern broke");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

BENCHMARK(BM_CounterCheck<halves::as_sent, true>)->Name("BM_CounterWalk");
BENCHMARK(BM_CounterCheck<halves::swapped, true>)->Name("BM_CounterWalk/swapped");
BENCHMARK(BM_CounterCheck<halves::as_sent, false>)->Name("BM_CounterEnds");

}  // namespace
