#include "tavik/codec/codec.h"

#include <cstring>

#include "tavik/base/console.h"
#include "tavik/base/publish.h"

namespace tavik {

namespace {

void encode_command(std::uint32_t code, const std::uint8_t* payload, std::uint8_t payload_length,
                    std::uint8_t* packet, std::uint8_t total_length);

constexpr codec_table codec_functions = {
    encode_command,
};

void store_u32_le(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void encode_command(std::uint32_t code, const std::uint8_t* payload, std::uint8_t payload_length,
                    std::uint8_t* packet, std::uint8_t total_length) {
  store_u32_le(packet, 0);
  store_u32_le(packet + packet_header_word_offset,
               header_command_type | (packet_header_size + payload_length));
  store_u32_le(packet + packet_code_offset, code);
  if (payload != nullptr) std::memcpy(packet + packet_payload_offset, payload, payload_length);
  std::size_t fill_from = packet_payload_offset + payload_length;
  std::memset(packet + fill_from, 0, total_length - fill_from);
}

}  // namespace

constinit codec_table codec_ops{};

void codec_register() {
  console_info("It is %s endian arch\n", "little");
  publish_table(codec_ops, codec_functions);
}

}  // namespace tavik
