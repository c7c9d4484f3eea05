/*
 * Checks the packet codec through codec_ops, the way the library's callers use it. Encoding is
 * compared with complete expected packets, including the zero fill and the byte just behind the
 * packet. Decoding is compared by printed text, by header fields and by how much of the body was
 * copied. The buffers are filled beforehand with marker values, so a byte that was wrongly written
 * or wrongly left alone stands out.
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

// Registers the codec before each test, because the table's entries are null until then, and gives
// the tests one way to build a full-size packet.
class Codec : public testing::Test {
protected:
  void SetUp() override {
    // Registration prints a line; capturing it keeps it out of the test's own output.
    captured_stdout([] { codec_register(); });
  }

  // A packet with a canary byte behind its 200 bytes.
  std::vector<std::uint8_t> encode(std::uint32_t code, std::vector<std::uint8_t> payload) {
    // The 0xAA fill also exposes any byte inside the packet that the encoder fails to write.
    std::vector<std::uint8_t> packet(packet_size + 1, 0xAA);
    // An empty payload goes in as an explicit null, the form the encoder accepts for length 0.
    codec_ops.encode_command(code, payload.empty() ? nullptr : payload.data(),
                             static_cast<std::uint8_t>(payload.size()), packet.data(),
                             static_cast<std::uint8_t>(packet_size));
    EXPECT_EQ(packet.back(), 0xAA) << "byte past the packet was touched";
    // Drops the canary so that callers can compare exactly 200 bytes.
    packet.pop_back();
    return packet;
  }
};

struct encode_case {
  const char* name;
  std::uint32_t code;
  std::vector<std::uint8_t> payload;
  // Holds the 12 header bytes and the payload; the test pads it with zeros to 200 bytes before
  // comparing, so the fill is checked too.
  std::vector<std::uint8_t> head;  // expected bytes 0.. of the packet; zero after
};

// In the first case 100,000,000 is 0x05F5E100, sent lowest byte first in eight bytes, and the
// length byte is 12 + 8 = 0x14. The alternate form changes only the code byte, from 0x02 to 0x82.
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
    std::vector<std::uint8_t> expected(packet_size, 0);
    std::copy(c.head.begin(), c.head.end(), expected.begin());
    EXPECT_EQ(packet, expected);
  }
}

TEST_F(Codec, ConfigBlockFillsHundredBytesThenZeros) {
  std::vector<std::uint8_t> block(cmd::config_block_size);
  // The values run from 1 to 88, so no payload byte can be mistaken for the zero fill.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  auto packet = encode(cmd::config_transfer, block);
  EXPECT_EQ(packet[4], 0x64);  // header word 0x80000064: length 100
  EXPECT_EQ(packet[7], 0x80);
  EXPECT_EQ(packet[8], 0xC0);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), packet.begin() + 12));
  EXPECT_TRUE(std::all_of(packet.begin() + 100, packet.end(), [](auto b) { return b == 0; }));
}

TEST_F(Codec, ReusedBufferNeedsNoClearing) {
  // Starts from 0xFF everywhere, as if an earlier packet had left its bytes behind; the encoder
  // has to zero everything after the header itself.
  std::vector<std::uint8_t> packet(packet_size, 0xFF);
  codec_ops.encode_command(cmd::hello, nullptr, 0, packet.data(), packet_size);
  EXPECT_TRUE(std::all_of(packet.begin() + 12, packet.end(), [](auto b) { return b == 0; }));
}

// Feeds the encoder's output to the decoder. The encoder wrote 20 as a byte count (12 + 8), while
// the decoder takes it as 20 words, so the copy runs past the payload into the zero fill.
TEST_F(Codec, DumpsHeaderAndCopiesItsBody) {
  auto packet = encode(cmd::frequency, bytes({0x00, 0xE1, 0xF5, 0x05, 0, 0, 0, 0}));
  std::vector<std::uint8_t> body(packet_body_size + 1, 0xAA);
  packet_header header{};
  std::string out =
      captured_stdout([&] { codec_ops.dump_header(packet.data(), body.data(), &header); });
  EXPECT_EQ(out,
            "type = command\ntime flag = false\nserial number = 0\nlength = 20\nstream id = 0\n");
  EXPECT_EQ(header.type, 8u);
  EXPECT_EQ(header.time_flag, 0);
  EXPECT_EQ(header.serial_number, 0);
  EXPECT_EQ(header.length, 20);
  EXPECT_EQ(header.stream_id, 0u);
  // 20 words less the two header words: 72 bytes from offset 8.
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 72, packet.begin() + 8));
  // The first byte after the copied body keeps its marker, so exactly 72 bytes were written.
  EXPECT_EQ(body[72], 0xAA);
}

struct decode_case {
  const char* name;
  std::uint32_t word;
  std::uint32_t stream_id;
  const char* printed;
  std::uint32_t type;
  // Body bytes the decoder should copy: length * 4 - 8, at most 192, and 0 for a length below 2.
  // Length 12 gives 40.
  std::size_t copied;
};

// The words exercise each header field separately. 0xA0000000 sets the time flag yet keeps type 8,
// 0x7000FFFF gives type 5 because the mask drops bit 29, and 0x8FFF0001 fills all twelve serial
// bits for 4095. The lengths cover both sides of the minimum of 2 and of the 50 words that make up
// a whole packet.
TEST_F(Codec, DecodesHeaderWordsAndBoundsTheBody) {
  const std::vector<decode_case> cases = {
      {"bits 31 and 29", 0xA0000000u | 12, 0,
       "type = command\ntime flag = true\nserial number = 0\nlength = 12\nstream id = 0\n", 8, 40},
      {"bit 30 alone", 0x40000000u | 2, 7,
       "type = flow control\ntime flag = false\nserial number = 0\nlength = 2\nstream id = 7\n", 4,
       0},
      {"serial bits, length 1", 0x8FFF0001u, 0xFFFFFFFFu,
       "type = command\ntime flag = false\nserial number = 4095\nlength = 1\nstream id = "
       "4294967295\n",
       8, 0},
      {"length 0", 0x80000000u, 0,
       "type = command\ntime flag = false\nserial number = 0\nlength = 0\nstream id = 0\n", 8, 0},
      {"length 50: the whole packet", 0x80000000u | 50, 0,
       "type = command\ntime flag = false\nserial number = 0\nlength = 50\nstream id = 0\n", 8,
       192},
      {"length 100: cut at the packet's end", 0x80000000u | 100, 0,
       "type = command\ntime flag = false\nserial number = 0\nlength = 100\nstream id = 0\n", 8,
       192},
      {"length 65535", 0x7000FFFFu, 0,
       "type = flow control\ntime flag = true\nserial number = 0\nlength = 65535\nstream id = 0\n",
       5, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly-sized buffers: a copy past either end is caught by the sanitizer build.
    std::vector<std::uint8_t> packet(packet_size);
    // Each byte holds its own offset, so a body copied from the wrong place would not match.
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    // Writes the stream id and the header word over the first eight bytes, lowest byte first. The
    // body starts right behind them, so its pattern stays intact.
    for (int i = 0; i < 4; ++i) {
      packet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.stream_id >> (8 * i));
      packet[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.word >> (8 * i));
    }
    std::vector<std::uint8_t> body(packet_body_size, 0xEE);
    packet_header header{};
    std::string out =
        captured_stdout([&] { codec_ops.dump_header(packet.data(), body.data(), &header); });
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.stream_id, c.stream_id);
    EXPECT_TRUE(
        std::equal(body.begin(), body.begin() + static_cast<long>(c.copied), packet.begin() + 8));
    // Beyond the expected count the 0xEE marker must survive, which catches a copy that is too
    // long but still fits the buffer.
    EXPECT_TRUE(std::all_of(body.begin() + static_cast<long>(c.copied), body.end(),
                            [](auto b) { return b == 0xEE; }));
  }
}

// The table itself is publish_table's (its own test).
TEST_F(Codec, RegisteringAgainPrintsTheLineAgain) {
  // SetUp has registered once already, so both calls here are repeats; each still prints, and the
  // table and the flag stay set.
  std::string out = captured_stdout([] {
    codec_register();
    codec_register();
  });
  EXPECT_EQ(out, "It is little endian arch\nIt is little endian arch\n");
  EXPECT_NE(codec_ops.encode_command, nullptr);
  EXPECT_EQ(little_endian_host, 1);
}

}  // namespace
}  // namespace tavik
