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
};

struct ring_table {
  ring_buffer* (*rb_create)(std::uint32_t size);
  bool (*rb_destroy)(ring_buffer* ring);
  // Appends length bytes; a write larger than the free space is cut to it.
  bool (*rb_write)(ring_buffer* ring, std::uint32_t length, const void* source);
  // Removes exactly length bytes, or nothing.
  bool (*rb_read)(ring_buffer* ring, std::uint32_t length, void* destination);
};

extern constinit ring_table ring_ops;

void ring_register();

}  // namespace tavik
