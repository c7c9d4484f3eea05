/*
 * Fills a table of function pointers from a plug-in library and collects what the plug-in sends
 * back. The plug-in calls a plain static function, which finds the current recorder through one
 * process-wide atomic pointer and hands the call on. There it is sorted into a status or a sample
 * block and stored under the recorder's mutex, and waiting threads are woken to test their
 * condition again. The sample order is a separate atomic, read without the mutex.
 */
#include "host/extio_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace host {

namespace {

// The installed recorder: the callback reaches it through this.
std::atomic<recorder*> installed{nullptr};

template <typename Fn>
void resolve(plugin& p, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(os::library_symbol(p.library, name));
  if (slot == nullptr) p.missing.emplace_back(name);
}

}  // namespace

bool load(const char* path, plugin& out, std::string* error) {
  // Assigning a fresh plugin closes nothing, so a library still held in out has to go through
  // unload first.
  out = plugin{};
  out.library = os::library_load(path);
  if (out.library == nullptr) {
    if (error != nullptr) *error = std::string("cannot load ") + path + ": " + os::library_error();
    return false;
  }
// The slot and the looked-up symbol come from the same token, so an entry in EXTIO_EXPORTS is
// enough to have an export resolved.
#define HOST_RESOLVE(result, name, args) resolve(out, out.fn.name, #name);
  EXTIO_EXPORTS(HOST_RESOLVE)
#undef HOST_RESOLVE
  return true;
}

void unload(plugin& p) {
  if (p.library != nullptr) os::library_close(p.library);
  // Also nulls the export slots, which would otherwise point into unloaded code, and makes a
  // second unload do nothing.
  p = plugin{};
}

void copy_as_iq(const std::uint8_t* from, std::uint8_t* to, std::size_t samples,
                sample_order order) {
  if (order == sample_order::i_first) {
    if (from != to) std::memmove(to, from, samples * 4);
    return;
  }
  // Swapping the two int16 halves is a 16-bit rotation of the 32-bit word,
  // on either byte order.
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t word;
    // The word is read whole before anything is written, which is what lets from equal to. Bytes 1
    // 2 3 4 come out as 3 4 1 2; memcpy because the buffers need not be aligned.
    std::memcpy(&word, from + i * 4, 4);
    word = (word >> 16) | (word << 16);
    std::memcpy(to + i * 4, &word, 4);
  }
}

recorder::~recorder() { detach(); }

void recorder::install(const plugin& p) {
  // Both stores precede SetCallback, so a status call made during registration reaches this
  // recorder and its order is not overwritten.
  order_.store(sample_order::i_first);
  installed.store(this);
  if (p.fn.SetCallback != nullptr) p.fn.SetCallback(&recorder::callback);
}

void recorder::detach() {
  recorder* self = this;
  // Clears the pointer only if it still names this recorder, so destroying an old one leaves its
  // successor installed.
  installed.compare_exchange_strong(self, nullptr);
}

void recorder::callback(std::int32_t count, std::int32_t status, float value, void* data) {
  if (recorder* r = installed.load()) r->receive(count, status, value, data);
}

// The sink runs with the recorder's lock released: it may call the plug-in,
// whose status calls come back here on the same thread. A block counts once
// its sink has run.
void recorder::receive(std::int32_t count, std::int32_t status, float value, void* data) {
  std::unique_lock<std::mutex> hold(lock_);
  // A zero count with a data pointer is still a block; a negative count or null data makes it a
  // status call.
  if (count < 0 || data == nullptr) {
    statuses_.push_back(status);
    if (status == EXTIO_STATUS_Q_FIRST) order_.store(sample_order::q_first);
  } else {
    // Evaluated before the push below, so the first block, also the first after clear(), has
    // nothing to differ from and becomes the reference.
    const bool like_first = first_calls_.empty() || (count == first_calls_.front().count &&
                                                     data == first_calls_.front().data);
    if (status != 0 || value != 0.0f || !like_first) uniform_ = false;
    if (first_calls_.size() < first_calls_kept)
      first_calls_.push_back({count, status, value, data});
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t size = static_cast<std::size_t>(count) * 4;
    if (kept_.size() < keep_) kept_.emplace_back(bytes, bytes + size);
    // Works on a copy taken under the lock, so set_sink may replace the member while this one
    // runs.
    if (block_sink sink = sink_) {
      hold.unlock();
      sink(bytes, count);
      hold.lock();
    }
    ++blocks_;
  }
  hold.unlock();
  changed_.notify_all();
}

void recorder::set_sink(block_sink sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

// The limit is compared with the copies already held: raising it keeps later blocks too, lowering
// it discards none.
void recorder::keep_blocks(std::size_t max_blocks) {
  std::lock_guard<std::mutex> hold(lock_);
  keep_ = max_blocks;
}

std::vector<std::int32_t> recorder::status_codes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return statuses_;
}

sample_order recorder::order() const { return order_.load(); }

std::uint64_t recorder::block_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return blocks_;
}

std::vector<callback_call> recorder::block_calls(std::size_t max) const {
  std::lock_guard<std::mutex> hold(lock_);
  return {first_calls_.begin(),
          first_calls_.begin() + static_cast<std::ptrdiff_t>(std::min(max, first_calls_.size()))};
}

bool recorder::blocks_uniform() const {
  std::lock_guard<std::mutex> hold(lock_);
  return uniform_;
}

std::vector<std::vector<std::uint8_t>> recorder::kept_blocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return kept_;
}

// The sink, the keep limit and the sample order survive; wait_blocks counts from zero again.
void recorder::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  statuses_.clear();
  first_calls_.clear();
  blocks_ = 0;
  uniform_ = true;
  kept_.clear();
}

bool recorder::wait_blocks(std::uint64_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, deadline, [&] { return blocks_ >= n; });
}

bool recorder::wait_status(std::int32_t code, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, deadline, [&] {
    // Searches the whole history, so a code that arrived before the wait satisfies it at once
    // unless clear() came between.
    return std::find(statuses_.begin(), statuses_.end(), code) != statuses_.end();
  });
}

}  // namespace host
