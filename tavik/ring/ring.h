// A fixed-capacity byte FIFO guarded by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os.h"

namespace tavik {

// Invariant: the held bytes run from read_pos forward, wrapping at capacity,
// up to write_pos; capacity - free_space of them are held. A full and an
// empty ring both have write_pos == read_pos and free_space tells them apart,
// so all capacity bytes can be filled.
struct ring_buffer {
  std::uint32_t capacity;
  std::atomic<std::uint32_t> free_space;  // changed under lock, read without it
  std::uint32_t write_pos;                // changed under lock
  std::uint32_t read_pos;                 // changed under lock
  std::uint8_t* storage;                  // null: the ring counts as absent
  os::mutex* lock;
  // Bytes that writes brought and could not place for want of room.
  std::atomic<std::uint64_t> bytes_refused;
};

// One thread at a time may write to a ring, and one thread at a time may
// read it, beside the writer; a ring with several producers has its owner
// serialise them (the command ring's hold the device's command lock).
// No operation waits for data or for room: each holds the ring's mutex only
// for its copies, and answers at once. A null ring, or one whose storage
// could not be allocated, is refused by every operation with the line
// "rb buffer is NULL!".
struct ring_table {
  // A ring of size bytes, all of them usable. Null when the record cannot be
  // allocated; a record without storage (refused by the others) when its
  // storage or mutex cannot.
  ring_buffer* (*rb_create)(std::uint32_t size);
  // Frees the ring and its mutex, also a ring without storage (then false).
  // No other call on it may be running or follow.
  bool (*rb_destroy)(ring_buffer* ring);
  // Appends length bytes; a write larger than the free space is cut to it
  // (printed), so the newest bytes are the ones lost; they are counted in
  // rb_bytes_refused. False, with nothing written, only when the ring is full.
  bool (*rb_write)(ring_buffer* ring, std::uint32_t length, const void* source);
  // Removes exactly length bytes, or nothing (false when fewer are held;
  // also for length 0 on an empty ring). Silent: an empty ring is no fault.
  bool (*rb_read)(ring_buffer* ring, std::uint32_t length, void* destination);
  // False for a null ring or one without storage, which the others refuse.
  bool (*rb_usable)(const ring_buffer* ring);
  // The bytes writes have brought and could not place since the ring was
  // made (0 for a ring that is not usable). Silent; any thread.
  std::uint64_t (*rb_bytes_refused)(const ring_buffer* ring);
};

extern constinit ring_table ring_ops;

void ring_register();

}  // namespace tavik
