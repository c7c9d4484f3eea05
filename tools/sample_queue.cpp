/*
 * Carries samples from one producer thread to one consumer thread through a ring of fixed size.
 * push() checks for room under the lock, copies the block outside it and only then advances
 * write_; front() lends a stretch of the ring and pop() gives it back by advancing read_. Both
 * counts only grow, so their difference is the fill and their remainder by capacity_ the place in
 * storage. close() wakes a waiting front().
 */
#include "tools/sample_queue.h"

#include <algorithm>

#include "tools/sample_consumer.h"

namespace tavik_rx {

// The storage is left uninitialised: a large queue costs memory only as far
// as the outputs ever fall behind.
sample_queue::sample_queue(std::size_t capacity, std::optional<std::uint64_t> length)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      length_(length),
      storage_(new std::uint8_t[capacity_ * bytes_per_sample]) {}

bool sample_queue::push(const std::uint8_t* block, std::size_t count, host::sample_order order) {
  std::uint64_t at = 0;
  std::size_t kept = count;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    if (length_) {
      if (write_ >= *length_) return false;
      kept = static_cast<std::size_t>(std::min<std::uint64_t>(count, *length_ - write_));
    }
    if (capacity_ - (write_ - read_) < kept) {
      lost_ += count;
      // write_ has not moved since the last drop, so this is the same gap: with 48 samples kept,
      // two refused blocks of 32 make one entry {48, 64}.
      if (!gaps_.empty() && gaps_.back().at == write_)
        gaps_.back().samples += count;
      else
        gaps_.push_back({write_, count});
      return false;
    }
    at = write_;
  }
  // The free space is the producer's alone until write_ moves past it.
  const std::size_t start = static_cast<std::size_t>(at % capacity_);
  // With a capacity of 64 and start at 60, a block of 8 goes in as 4 samples at the end and 4 at
  // the beginning.
  const std::size_t first = std::min(kept, capacity_ - start);
  host::copy_as_iq(block, storage_.get() + start * bytes_per_sample, first, order);
  host::copy_as_iq(block + first * bytes_per_sample, storage_.get(), kept - first, order);
  {
    // Advancing write_ before the copy would let front() hand out bytes still being written.
    std::lock_guard<std::mutex> hold(lock_);
    write_ += kept;
  }
  filled_.notify_one();
  return true;
}

void sample_queue::close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  filled_.notify_one();
}

std::span<const std::uint8_t> sample_queue::front(std::chrono::steady_clock::duration wait) {
  std::unique_lock<std::mutex> hold(lock_);
  filled_.wait_for(hold, wait, [&] { return write_ != read_ || closed_; });
  const std::size_t start = static_cast<std::size_t>(read_ % capacity_);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(
      {write_ - read_, capacity_ - start, std::max<std::size_t>(capacity_ / 8, 1)}));
  return {storage_.get() + start * bytes_per_sample, count * bytes_per_sample};
}

void sample_queue::pop(std::size_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  // The clamp keeps read_ from passing write_, which would make the unsigned fill wrap.
  read_ += std::min<std::uint64_t>(count, write_ - read_);
}

bool sample_queue::drained() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_ && read_ == write_;
}

std::uint64_t sample_queue::kept() const {
  std::lock_guard<std::mutex> hold(lock_);
  return write_;
}

std::uint64_t sample_queue::lost() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lost_;
}

std::vector<sample_gap> sample_queue::gaps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return gaps_;
}

std::vector<sample_gap> sample_queue::gaps_within(std::uint64_t samples) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<sample_gap> out;
  for (const sample_gap& g : gaps_)
    if (g.at <= samples) out.push_back(g);
  return out;
}

}  // namespace tavik_rx
