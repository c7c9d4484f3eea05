// The header decoder on any 200-byte packet: the input is cut or zero-padded
// to exactly one packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tavik/codec/codec.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder prints every field it reads.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  tavik::codec_register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // On the heap, each exactly its size, so that an overrun meets a redzone.
  auto packet = std::make_unique<std::uint8_t[]>(tavik::packet_size);
  auto body = std::make_unique<std::uint8_t[]>(tavik::packet_body_size);
  if (size != 0) std::memcpy(packet.get(), data, std::min(size, tavik::packet_size));
  tavik::packet_header header{};
  tavik::codec_ops.dump_header(packet.get(), body.get(), &header);
  return 0;
}
