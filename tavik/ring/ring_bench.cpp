// The sample ring's throughput: one producer thread and one consumer thread
// moving 16,384-byte blocks through 16,384,000 bytes of storage, side by side
// with two baselines moving the same blocks over the same footprint:
// - plain memcpy on one thread, two copies per block as the ring makes (one
//   in, one out), the block read straight back while it is still in cache;
// - boost::lockfree::spsc_queue of 16,384-byte blocks between two threads,
//   1000 slots deep, whose copies in and out run at the same time.
// The ring makes both copies under its one mutex, so its writer and reader
// take turns where the lock-free queue's overlap.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tavik/api/receiver_profile.h"
#include "tavik/ring/ring.h"

namespace {

constexpr std::uint32_t block = tavik::stream_read_size;
constexpr std::uint32_t ring_size = tavik::sample_buffer_size;
constexpr std::uint32_t ring_blocks = ring_size / block;
constexpr int blocks_per_iteration = 2000;  // two trips round the storage

// Each iteration: a producer thread pushes blocks_per_iteration blocks, the
// benchmark's thread pops them; either side yields while it cannot go on.
template <typename Push, typename Pop>
void move_between_threads(benchmark::State& state, Push push, Pop pop) {
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < blocks_per_iteration; ++i) {
        while (!push()) std::this_thread::yield();
      }
    });
    for (int i = 0; i < blocks_per_iteration; ++i) {
      while (!pop()) std::this_thread::yield();
    }
    producer.join();
  }
  state.SetBytesProcessed(state.iterations() * blocks_per_iteration * std::int64_t{block});
}

void BM_Ring(benchmark::State& state) {
  tavik::ring_register();
  tavik::ring_buffer* ring = tavik::ring_ops.rb_create(ring_size);
  std::vector<std::uint8_t> in(block, 0x5A);
  std::vector<std::uint8_t> out(block);
  move_between_threads(
      state,
      [&] {
        // Waiting for room first: a write into too little room would be cut.
        if (ring->free_space.load(std::memory_order_acquire) < block) return false;
        return tavik::ring_ops.rb_write(ring, block, in.data());
      },
      [&] {
        bool got = tavik::ring_ops.rb_read(ring, block, out.data());
        benchmark::DoNotOptimize(out.data());
        return got;
      });
  tavik::ring_ops.rb_destroy(ring);
}
BENCHMARK(BM_Ring)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpscQueue(benchmark::State& state) {
  using block_bytes = std::array<std::uint8_t, block>;
  auto queue = std::make_unique<boost::lockfree::spsc_queue<block_bytes>>(ring_blocks);
  auto in = std::make_unique<block_bytes>();
  in->fill(0x5A);
  auto out = std::make_unique<block_bytes>();
  move_between_threads(
      state, [&] { return queue->push(*in); },
      [&] {
        bool got = queue->pop(*out);
        benchmark::DoNotOptimize(out->data());
        return got;
      });
}
BENCHMARK(BM_SpscQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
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
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
