#include "tavik/ring/ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tavik/base/console.h"
#include "tavik/base/publish.h"

namespace tavik {

namespace {

ring_buffer* rb_create(std::uint32_t size);
bool rb_destroy(ring_buffer* ring);
bool rb_write(ring_buffer* ring, std::uint32_t length, const void* source);
bool rb_read(ring_buffer* ring, std::uint32_t length, void* destination);
bool usable(const ring_buffer* ring);
std::uint64_t bytes_refused(const ring_buffer* ring);

constexpr ring_table ring_functions = {
    rb_create, rb_destroy, rb_write, rb_read, usable, bytes_refused,
};

bool usable(const ring_buffer* ring) { return ring != nullptr && ring->storage != nullptr; }

std::uint64_t bytes_refused(const ring_buffer* ring) {
  return usable(ring) ? ring->bytes_refused.load(std::memory_order_relaxed) : 0;
}

ring_buffer* rb_create(std::uint32_t size) {
  auto* ring = new (std::nothrow) ring_buffer{};
  if (ring == nullptr) return nullptr;
  ring->capacity = size;
  ring->free_space.store(size, std::memory_order_relaxed);
  ring->write_pos = 0;
  ring->read_pos = 0;
  ring->storage = static_cast<std::uint8_t*>(std::calloc(std::max<std::uint32_t>(size, 1), 1));
  ring->lock = os::mutex_create();
  if (ring->lock == nullptr) {
    // Without its mutex the ring cannot be used: it answers as an absent one.
    std::free(ring->storage);
    ring->storage = nullptr;
  }
  return ring;
}

bool rb_destroy(ring_buffer* ring) {
  if (!usable(ring)) {
    console_warning("rb buffer is NULL!\n");
    // A record whose storage could not be allocated is still freed, with
    // the mutex made before that failed: this is its owner's last call with it.
    if (ring != nullptr && ring->lock != nullptr) os::mutex_close(ring->lock);
    delete ring;
    return false;
  }
  os::mutex_close(ring->lock);
  std::free(ring->storage);
  delete ring;
  return true;
}

bool rb_write(ring_buffer* ring, std::uint32_t length, const void* source) {
  if (!usable(ring)) {
    console_warning("rb buffer is NULL!\n");
    return false;
  }
  // One writer at a time: until the lock is held only the reader can change
  // the free space, and only upwards, so the room found here is still there.
  const std::uint32_t free = ring->free_space.load(std::memory_order_acquire);
  if (free < length) {
    console_warning("ring buffer is not enough!\n");
    ring->bytes_refused.fetch_add(length - free, std::memory_order_relaxed);
    length = free;
  }
  if (free == 0) {
    console_warning("ring buffer is full!\n");
    return false;
  }
  if (length == 0) return true;  // the source may be null then
  os::mutex_guard hold(ring->lock);
  ring->free_space.fetch_sub(length, std::memory_order_release);
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  std::uint32_t to_end = ring->capacity - ring->write_pos;
  if (length < to_end) {
    std::memcpy(ring->storage + ring->write_pos, bytes, length);
    ring->write_pos += length;
  } else {
    std::memcpy(ring->storage + ring->write_pos, bytes, to_end);
    std::memcpy(ring->storage, bytes + to_end, length - to_end);
    ring->write_pos = length - to_end;
  }
  return true;
}

bool rb_read(ring_buffer* ring, std::uint32_t length, void* destination) {
  if (!usable(ring)) {
    console_warning("rb buffer is NULL!\n");
    return false;
  }
  // One consumer per ring: the bytes found here cannot be taken by anyone
  // else before the lock is held, only more can arrive.
  std::uint32_t free = ring->free_space.load(std::memory_order_acquire);
  if (ring->capacity - free < length || free == ring->capacity) return false;

  if (length == 0) return true;
  os::mutex_guard hold(ring->lock);
  ring->free_space.fetch_add(length, std::memory_order_release);
  auto* bytes = static_cast<std::uint8_t*>(destination);
  std::uint32_t to_end = ring->capacity - ring->read_pos;
  if (length < to_end) {
    std::memcpy(bytes, ring->storage + ring->read_pos, length);
    ring->read_pos += length;
  } else {
    std::memcpy(bytes, ring->storage + ring->read_pos, to_end);
    std::memcpy(bytes + to_end, ring->storage, length - to_end);
    ring->read_pos = length - to_end;
  }
  return true;
}

}  // namespace

constinit ring_table ring_ops{};

void ring_register() { publish_table(ring_ops, ring_functions); }

}  // namespace tavik
