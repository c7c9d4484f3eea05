/*
 * Builds command packets and takes received ones apart, with both directions using little-endian
 * words whatever the host. Callers reach the functions through codec_ops, which stays empty until
 * codec_register has filled it. The functions keep no state between calls and work only on the
 * buffers they are given.
 */
#include "tavik/codec/codec.h"

#include <algorithm>
#include <cstring>

#include "tavik/base/console.h"
#include "tavik/base/publish.h"

namespace tavik {

namespace {

void encode_command(std::uint32_t code, const std::uint8_t* payload, std::uint8_t payload_length,
                    std::uint8_t* packet, std::uint8_t total_length);
void dump_header(const std::uint8_t* packet, std::uint8_t* body_out, packet_header* header_out);

constexpr codec_table codec_functions = {
    encode_command,
    dump_header,
};

// The lowest byte goes first, which load_u32_le reverses: 100000000 is 0x05F5E100 and is stored as
// 00 E1 F5 05.
void store_u32_le(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void encode_command(std::uint32_t code, const std::uint8_t* payload, std::uint8_t payload_length,
                    std::uint8_t* packet, std::uint8_t total_length) {
  store_u32_le(packet, 0);
  // Eight payload bytes give 12 + 8 = 20, so the word is 0x80000014. Even 255 payload bytes make
  // only 267, which stays inside the low 16 bits that hold the length.
  store_u32_le(packet + 4, header_command_type | (packet_header_size + payload_length));
  store_u32_le(packet + packet_code_offset, code);
  // memcpy must not be given a null source, even for zero bytes, hence the test.
  if (payload != nullptr) std::memcpy(packet + packet_payload_offset, payload, payload_length);
  std::size_t fill_from = packet_payload_offset + payload_length;
  // Clears the rest, so a reused buffer leaks no old bytes into the packet. The subtraction is
  // unsigned, so total_length must not be below fill_from.
  std::memset(packet + fill_from, 0, total_length - fill_from);
}

void dump_header(const std::uint8_t* packet, std::uint8_t* body_out, packet_header* header_out) {
  std::uint32_t stream_id = load_u32_le(packet);
  std::uint32_t word = load_u32_le(packet + 4);

  // The mask 0xD leaves out bit 29, which is the time flag: top nibbles 0x8 and 0xA both give type
  // 8.
  header_out->type = (word >> 28) & 0xDu;
  console_info("type = %s\n", header_out->type == 8 ? "command" : "flow control");
  header_out->time_flag = static_cast<std::uint8_t>((word >> 29) & 1u);
  console_info("time flag = %s\n", header_out->time_flag ? "true" : "false");
  header_out->serial_number = static_cast<std::uint16_t>((word >> 16) & 0xFFFu);
  console_info("serial number = %d\n", header_out->serial_number);
  header_out->length = static_cast<std::uint16_t>(word & 0xFFFFu);
  console_info("length = %d\n", header_out->length);
  header_out->stream_id = stream_id;
  console_info("stream id = %u\n", stream_id);

  // The length counts 32-bit words including the first two. The encoder
  // counts bytes instead, so its longer packets claim more than 200 bytes:
  // copy only what lies inside the packet.
  if (header_out->length < 2) return;
  // Length is at least 2 here, so the subtraction cannot wrap; a length of 20 asks for 72 bytes. A
  // shorter length has already returned with the header filled in and body_out untouched.
  std::size_t body = std::size_t{header_out->length} * 4 - 8;
  std::memcpy(body_out, packet + 8, std::min(body, packet_body_size));
}

}  // namespace

constinit codec_table codec_ops{};
constinit std::uint8_t little_endian_host = 0;

void codec_register() {
  // Packets are assembled byte by byte in little-endian order on any host.
  if (little_endian_host != 1) little_endian_host = 1;
  console_info("It is %s endian arch\n", "little");
  publish_table(codec_ops, codec_functions);
}

}  // namespace tavik
