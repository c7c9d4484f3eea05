// Building and reading command packets; their layout and codes are the
// receiver's (tavik/api/receiver_profile.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavik/api/receiver_profile.h"

namespace tavik {

// A little-endian 32-bit word, on any host.
inline std::uint32_t load_u32_le(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// The encoder is a pure function of its arguments, safe from any thread at
// once; it does not check its pointers.
struct codec_table {
  // Builds a packet of total_length bytes; needs 12 + payload_length <= total_length.
  // The header word counts bytes (12 + payload_length). A null payload is
  // for payload_length 0: with a nonzero length its bytes are left as the
  // packet buffer had them.
  void (*encode_command)(std::uint32_t code, const std::uint8_t* payload,
                         std::uint8_t payload_length, std::uint8_t* packet,
                         std::uint8_t total_length);
};

extern constinit codec_table codec_ops;

// Fills codec_ops and prints the library's endianness line (packets are built
// byte by byte in little-endian order, whatever the host's order); every
// tavik_init calls it again, which rewrites nothing that threads already read.
void codec_register();

}  // namespace tavik
