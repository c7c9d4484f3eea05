// The module's own buffering between the library and the stream's reader: a
// fixed set of blocks, each held by one side at a time. The reader thread
// takes a free block, fills it from the library and queues it; readStream (or
// a direct-access client) takes queued blocks in order and releases them.
// When the reader finds no free block the consumer has fallen behind: the
// queued backlog is dropped whole, and the consumer is told once, ahead of
// the first block that follows the gap. Each block knows who holds it, so a
// program's wrong or repeated release of a lent block changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tavik_soapy {

class sample_queue {
public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // What the reader records about a block before queueing it.
  struct block_info {
    std::int64_t time_ns = 0;      // of the first sample, since activation
    double ns_per_sample = 0;      // at the rate the block was received
    std::uint32_t generation = 0;  // the activation or rate it belongs to
  };

  enum class wait_result { block, timeout, overflow, fault, closed };

  sample_queue(std::size_t blocks, std::size_t block_samples)
      : block_samples_(block_samples),
        storage_(blocks * block_samples),
        info_(blocks),
        holder_(blocks, holder::free) {
    for (std::size_t b = 0; b < blocks; ++b) free_.push_back(b);
  }

  std::size_t block_count() const { return info_.size(); }
  std::size_t block_samples() const { return block_samples_; }
  // Each sample is one 32-bit word: I in the first int16, Q in the second.
  std::uint32_t* data(std::size_t block) { return storage_.data() + block * block_samples_; }
  const block_info& info(std::size_t block) const { return info_[block]; }

  // ---- The reader thread ----

  // A free block; with none free, the queued backlog is dropped to make room.
  // none when the consumer holds every block.
  std::size_t take_free() {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty() && !queued_.empty()) {
      lost_samples_ += queued_.size() * block_samples_;
      free_queued();
      overflow_ = true;
    }
    if (free_.empty()) return none;
    const std::size_t block = free_.front();
    free_.pop_front();
    holder_[block] = holder::reader;
    return block;
  }

  void queue(std::size_t block, const block_info& info) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      info_[block] = info;
      holder_[block] = holder::queued;
      queued_.push_back(block);
    }
    ready_.notify_one();
  }

  // Samples the reader received but had no block for.
  void note_lost(std::uint64_t samples) {
    std::lock_guard<std::mutex> hold(lock_);
    lost_samples_ += samples;
    overflow_ = true;
  }

  // The reader has ended on a stream fault: once the queue is empty, every
  // wait reports it.
  void end_with_fault() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      fault_ = true;
    }
    ready_.notify_all();
  }

  // ---- The consumer ----

  // The next queued block, in order. An overflow is reported first, once
  // (and left to report again with keep_overflow); a fault once nothing is
  // queued any more; closed before anything else, and at once to a wait in
  // progress.
  wait_result take_queued(std::size_t& block, clock::time_point deadline, bool keep_overflow) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (closed_) return wait_result::closed;
      if (overflow_) {
        overflow_ = keep_overflow;
        return wait_result::overflow;
      }
      if (!queued_.empty()) {
        block = queued_.front();
        queued_.pop_front();
        holder_[block] = holder::consumer;
        return wait_result::block;
      }
      if (fault_) return wait_result::fault;
      if (ready_.wait_until(hold, deadline) == std::cv_status::timeout && queued_.empty() &&
          !overflow_ && !fault_ && !closed_)
        return wait_result::timeout;
    }
  }

  // Either side: a block taken and not queued, or handed out and done with.
  void release(std::size_t block) {
    std::lock_guard<std::mutex> hold(lock_);
    if (holder_[block] != holder::reader && holder_[block] != holder::consumer) return;
    holder_[block] = holder::free;
    free_.push_back(block);
  }

  // A block the consumer holds goes to the program, which gives it back by
  // its index. false, and nothing changes, for a block the program does not
  // hold: never lent, already given back, or out of range.
  void lend(std::size_t block) {
    std::lock_guard<std::mutex> hold(lock_);
    if (holder_[block] == holder::consumer) holder_[block] = holder::lent;
  }
  bool give_back(std::size_t block) {
    std::lock_guard<std::mutex> hold(lock_);
    if (block >= holder_.size() || holder_[block] != holder::lent) return false;
    holder_[block] = holder::free;
    free_.push_back(block);
    return true;
  }

  // The stream is being closed: every wait returns at once, and so does
  // every later one.
  void close() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // A fresh start (activation, with no reader running): queued blocks are
  // freed, flags cleared; blocks the consumer holds stay held.
  void restart() {
    std::lock_guard<std::mutex> hold(lock_);
    free_queued();
    overflow_ = false;
    fault_ = false;
  }

  std::uint64_t lost_samples() {
    std::lock_guard<std::mutex> hold(lock_);
    return lost_samples_;
  }

private:
  enum class holder : std::uint8_t { free, reader, queued, consumer, lent };

  void free_queued() {  // lock_ held
    for (const std::size_t block : queued_) holder_[block] = holder::free;
    free_.insert(free_.end(), queued_.begin(), queued_.end());
    queued_.clear();
  }

  const std::size_t block_samples_;
  std::vector<std::uint32_t> storage_;
  std::vector<block_info> info_;

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::size_t> free_;    // guarded by lock_
  std::deque<std::size_t> queued_;  // guarded by lock_, oldest first
  bool overflow_ = false;           // guarded by lock_
  bool fault_ = false;              // guarded by lock_
  bool closed_ = false;             // guarded by lock_
  std::vector<holder> holder_;      // guarded by lock_
  std::uint64_t lost_samples_ = 0;  // guarded by lock_
};

}  // namespace tavik_soapy
