/*
 * Checks the encoder's output byte by byte, and the line that registration prints. The fixture
 * registers the codec before each test, because the encoder is reached through codec_ops. Its
 * encode helper fills the buffer with a non-zero pattern first, so a byte that the encoder fails
 * to write shows up as a difference.
 */
#include "tavik/codec/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/test_support.h"

namespace tavik {
namespace {

using test_support::bytes;
using test_support::captured_stdout;

class Codec : public testing::Test {
protected:
  void SetUp() override {
    // Capturing here keeps the endianness line out of the test's own output.
    captured_stdout([] { codec_register(); });
  }

  // A packet with a canary byte behind its 200 bytes.
  std::vector<std::uint8_t> encode(std::uint32_t code, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> packet(packet_size + 1, 0xAA);
    // An empty vector is passed as an explicit null, so the "hello" row also covers the null
    // payload path.
    codec_ops.encode_command(code, payload.empty() ? nullptr : payload.data(),
                             static_cast<std::uint8_t>(payload.size()), packet.data(),
                             static_cast<std::uint8_t>(packet_size));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The canary is then dropped, so callers compare exactly packet_size bytes.
    EXPECT_EQ(packet.back(), 0xAA) << "byte past the packet was touched";
    packet.pop_back();
    return packet;
  }
};

struct encode_case {
  const char* name;
  std::uint32_t code;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> head;  // expected bytes 0.. of the packet; zero after
};

// The head bytes are the zero word, the header word, the code and the payload. In the alternate
// rows only the code byte changes, from 0x02 to 0x82 for frequency.
TEST_F(Codec, EncodesPacketsByteForByte) {
  const std::vector<encode_case> cases = {
      {"frequency 100 MHz", cmd::frequency, bytes({0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}),
       bytes({0, 0, 0, 0, 0x14, 0, 0, 0x80, 0x02, 0, 0, 0, 0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0})},
      {"frequency 100 MHz, alternate", cmd::frequency | cmd::alternate_form,
       bytes({0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}),
       bytes({0, 0, 0, 0, 0x14, 0, 0, 0x80, 0x82, 0, 0, 0, 0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0})},
      {"hello, no payload", cmd::hello, {}, bytes({0, 0, 0, 0, 0x0C, 0, 0, 0x80, 0x09, 0, 0, 0})},
      {"sample rate 625000", cmd::sample_rate, bytes({0x68, 0x89, 0x09, 0x00}),
       bytes({0, 0, 0, 0, 0x10, 0, 0, 0x80, 0x05, 0, 0, 0, 0x68, 0x89, 0x09, 0x00})},
      {"attenuation 20, alternate", cmd::attenuation | cmd::alternate_form, bytes({0x14}),
       bytes({0, 0, 0, 0, 0x0D, 0, 0, 0x80, 0x83, 0, 0, 0, 0x14})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = encode(c.code, c.payload);
    // Starting from zeros makes the comparison cover the padding behind the head as well.
    std::vector<std::uint8_t> expected(packet_size, 0);
    std::copy(c.head.begin(), c.head.end(), expected.begin());
    EXPECT_EQ(packet, expected);
  }
}

TEST_F(Codec, ConfigBlockFillsHundredBytesThenZeros) {
  std::vector<std::uint8_t> block(cmd::config_block_size);
  // Counting from 1 leaves no zero in the block, so payload bytes cannot be mistaken for padding.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  auto packet = encode(cmd::config_transfer, block);
  EXPECT_EQ(packet[4], 0x64);  // header word 0x80000064: length 100
  EXPECT_EQ(packet[7], 0x80);
  EXPECT_EQ(packet[8], 0xC0);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), packet.begin() + 12));
  // The header's 100 bytes are 12 of header and code plus an 88-byte block, so padding starts at
  // offset 100.
  EXPECT_TRUE(std::all_of(packet.begin() + 100, packet.end(), [](auto b) { return b == 0; }));
}

TEST_F(Codec, ReusedBufferNeedsNoClearing) {
  std::vector<std::uint8_t> packet(packet_size, 0xFF);
  codec_ops.encode_command(cmd::hello, nullptr, 0, packet.data(), packet_size);
  // The buffer began as 0xFF throughout, so zeros from offset 12 can only come from the encoder.
  EXPECT_TRUE(std::all_of(packet.begin() + 12, packet.end(), [](auto b) { return b == 0; }));
}

// The table itself is publish_table's (its own test).
TEST_F(Codec, RegisteringAgainPrintsTheLineAgain) {
  // SetUp has already registered once, so both calls here are repeats, and each must still print.
  std::string out = captured_stdout([] {
    codec_register();
    codec_register();
  });
  EXPECT_EQ(out, "It is little endian arch\nIt is little endian arch\n");
  EXPECT_NE(codec_ops.encode_command, nullptr);
}

}  // namespace
}  // namespace tavik
