// The command packet: the one wire format of everything the library sends to
// the receiver on the OUT pipe.
//
//   offset 0   u32 stream id (0)
//   offset 4   u32 header word: 0x80000000 | (12 + payload length)
//   offset 8   u32 command code (alternate forms carry the 0x80 bit)
//   offset 12  payload, then zero fill to 200 bytes
//
// Every field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

inline constexpr std::size_t packet_size = 200;
inline constexpr std::size_t packet_header_size = 12;
inline constexpr std::size_t packet_code_offset = 8;
inline constexpr std::size_t packet_payload_offset = 12;
inline constexpr std::uint32_t header_command_type = 0x80000000u;

// Command codes on the OUT pipe. A zero selector sends code | alternate_form.
namespace cmd {
inline constexpr std::uint32_t option = 1;
inline constexpr std::uint32_t frequency = 2;
inline constexpr std::uint32_t attenuation = 3;
inline constexpr std::uint32_t gain = 4;
inline constexpr std::uint32_t sample_rate = 5;
inline constexpr std::uint32_t start_stream = 6;
inline constexpr std::uint32_t stop_stream = 7;
inline constexpr std::uint32_t gain_stage = 8;
inline constexpr std::uint32_t hello = 9;
inline constexpr std::uint32_t goodbye = 10;
inline constexpr std::uint32_t read_serial = 65;
inline constexpr std::uint32_t config_transfer = 192;
inline constexpr std::uint32_t alternate_form = 0x80;
inline constexpr std::size_t config_block_size = 88;
}  // namespace cmd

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
