// tavik-rx's own buffer between the plug-in's callback and the outputs, so a
// slow file or pipe never holds up the plug-in's streaming thread. What does
// not fit is dropped whole, block by block, and remembered as a gap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host/extio_host.h"

namespace tavik_rx {

// Samples dropped at one place of the recording: `at` samples were kept
// before them.
struct sample_gap {
  std::uint64_t at = 0;
  std::uint64_t samples = 0;
  bool operator==(const sample_gap&) const = default;
};

// One producer (the plug-in's thread) and one consumer (the writer).
class sample_queue {
public:
  // Room for `capacity` samples of four bytes; with a `length`, no more
  // than that many samples are ever kept.
  explicit sample_queue(std::size_t capacity, std::optional<std::uint64_t> length = {});
  sample_queue(const sample_queue&) = delete;
  sample_queue& operator=(const sample_queue&) = delete;

  // Producer: copies the block in as I/Q, cut to the length, or drops it
  // whole when that does not fit: then false, and the gap at the current
  // place grows by the block's `count`, however much of it the length
  // wanted, since that is how far the samples jump there. False too, and no
  // gap, once the length is kept.
  bool push(const std::uint8_t* block, std::size_t count, host::sample_order order);
  // Producer: no more pushes; the consumer drains what is left.
  void close();

  // Consumer: waits up to `wait` for samples and returns the oldest ones
  // that lie together, an eighth of the queue at most, so that the producer
  // has room while they are written (empty if none came, or the queue is
  // closed and drained). They stay valid until pop().
  std::span<const std::uint8_t> front(std::chrono::steady_clock::duration wait);
  void pop(std::size_t count);
  bool drained() const;  // closed and nothing left

  std::size_t capacity() const { return capacity_; }
  std::uint64_t kept() const;  // samples pushed, that is the recording's length once drained
  std::uint64_t lost() const;
  std::vector<sample_gap> gaps() const;
  // The gaps that start within the first `samples` samples kept.
  std::vector<sample_gap> gaps_within(std::uint64_t samples) const;

private:
  const std::size_t capacity_;
  const std::optional<std::uint64_t> length_;
  std::unique_ptr<std::uint8_t[]> storage_;
  mutable std::mutex lock_;
  std::condition_variable filled_;
  // Running sample counts; the stored samples are [read_, write_), at
  // their count modulo the capacity.
  std::uint64_t write_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  std::vector<sample_gap> gaps_;
};

}  // namespace tavik_rx
