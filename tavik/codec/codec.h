// Building and reading command packets; their layout and codes are the
// receiver's (tavik/api/receiver_profile.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavik/api/receiver_profile.h"

namespace tavik {

// The decoder's view of a packet: everything from the code word on.
inline constexpr std::size_t packet_body_size = packet_size - packet_code_offset;

// A little-endian 32-bit word, on any host.
inline std::uint32_t load_u32_le(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// A header as the decoder reads it.
struct packet_header {
  std::uint32_t type;           // (header word >> 28) & 0xD; 8 is "command"
  std::uint8_t time_flag;       // bit 29
  std::uint16_t serial_number;  // bits 27..16
  std::uint16_t length;         // bits 15..0, in the decoder's unit of 32-bit words
  std::uint32_t stream_id;
};

// Both operations are pure functions of their arguments (dump_header also
// prints), safe from any thread at once; neither checks its pointers.
struct codec_table {
  // Builds a packet of total_length bytes; needs 12 + payload_length <= total_length.
  // The header word counts bytes (12 + payload_length). A null payload is
  // for payload_length 0: with a nonzero length its bytes are left as the
  // packet buffer had them.
  void (*encode_command)(std::uint32_t code, const std::uint8_t* payload,
                         std::uint8_t payload_length, std::uint8_t* packet,
                         std::uint8_t total_length);
  // Prints the header of a 200-byte packet, fills header_out and copies the
  // body the length field describes into body_out, which must hold
  // packet_body_size (192) bytes: the copy is cut at the packet's end, and a
  // length below 2 copies nothing.
  void (*dump_header)(const std::uint8_t* packet, std::uint8_t* body_out,
                      packet_header* header_out);
};

extern constinit codec_table codec_ops;
// 1 once codec_register has run: packets are built byte by byte in
// little-endian order whatever the host's order.
extern constinit std::uint8_t little_endian_host;

// Fills codec_ops and prints the library's endianness line; every tavik_init
// calls it again, which rewrites nothing that threads already read.
void codec_register();

}  // namespace tavik
