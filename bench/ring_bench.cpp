// The sample ring's throughput: one producer thread and one consumer thread
// moving 16,384-byte blocks through a 16,384,000-byte ring, side by side with
// plain memcpy walking the same footprint in the same block size (two copies
// per block, as the ring makes: one in, one out).
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tavik/ring/ring.h"

namespace {

constexpr std::uint32_t block = 16384;
constexpr std::uint32_t ring_size = 16'384'000;
constexpr int blocks_per_iteration = 2000;  // two trips round the ring

void BM_RingProducerConsumer(benchmark::State& state) {
  tavik::ring_register();
  tavik::ring_buffer* ring = tavik::ring_ops.rb_create(ring_size);
  std::vector<std::uint8_t> in(block, 0x5A);
  std::vector<std::uint8_t> out(block);
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < blocks_per_iteration; ++i) {
        while (ring->free_space.load(std::memory_order_acquire) < block) std::this_thread::yield();
        tavik::ring_ops.rb_write(ring, block, in.data());
      }
    });
    for (int i = 0; i < blocks_per_iteration; ++i) {
      while (!tavik::ring_ops.rb_read(ring, block, out.data())) std::this_thread::yield();
    }
    producer.join();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * blocks_per_iteration * std::int64_t{block});
  tavik::ring_ops.rb_destroy(ring);
}
BENCHMARK(BM_RingProducerConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> footprint(ring_size, 0);
  std::vector<std::uint8_t> in(block, 0x5A);
  std::vector<std::uint8_t> out(block);
  std::size_t offset = 0;
  for (auto _ : state) {
    for (int i = 0; i < blocks_per_iteration; ++i) {
      std::memcpy(footprint.data() + offset, in.data(), block);
      std::memcpy(out.data(), footprint.data() + offset, block);
      offset += block;
      if (offset + block > ring_size) offset = 0;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * blocks_per_iteration * std::int64_t{block});
}
BENCHMARK(BM_MemcpyBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
