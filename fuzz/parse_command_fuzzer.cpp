// The emulated receiver's reading of a command packet, on the input as it is
// (any length) and cut or zero-padded to one 200-byte packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/receiver.h"
#include "tavik/api/receiver_profile.h"

namespace {

volatile std::uint8_t sink;

void parse(const std::uint8_t* packet, std::size_t length) {
  const sim::command c = sim::parse_command(packet, length);
  if (c.malformed) {
    if (c.code != 0 || c.block != nullptr) std::abort();
    return;
  }
  if (length != tavik::packet_size) std::abort();
  if (c.block != nullptr) {
    // The block must lie inside the packet: touch every byte of it.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < tavik::cmd::config_block_size; ++i)
      sum = static_cast<std::uint8_t>(sum + c.block[i]);
    sink = sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // On the heap, each exactly its size, so that an overrun meets a redzone.
  auto exact = std::make_unique<std::uint8_t[]>(size);
  if (size != 0) std::memcpy(exact.get(), data, size);
  parse(exact.get(), size);

  auto packet = std::make_unique<std::uint8_t[]>(tavik::packet_size);
  if (size != 0) std::memcpy(packet.get(), data, std::min(size, tavik::packet_size));
  parse(packet.get(), tavik::packet_size);
  return 0;
}
