#include "sim/receiver.h"

#include <algorithm>
#include <cstring>

#include "sim/emulator.h"
#include "tavik/api/receiver_profile.h"

namespace sim {

namespace {

namespace cmd = tavik::cmd;

constexpr std::size_t reply_payload_offset = tavik::packet_payload_offset;

// Goes from the highest byte down, so the bytes 00 E1 F5 05 00 00 00 00 give 0x05F5E100, 100000000
// Hz. A width of 0 reads nothing and gives 0; widths above 8 would push the first bytes read out
// of the result.
std::uint64_t read_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void write_le(std::uint8_t* p, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Width of a command's payload value in bytes, or -1 for a code the receiver
// does not know.
int payload_width(std::uint32_t base) {
  switch (base) {
    case cmd::option:
    case cmd::attenuation:
    case cmd::gain:
    case cmd::gain_stage: return 1;
    case cmd::sample_rate: return 4;
    case cmd::frequency: return 8;
    case cmd::start_stream:
    case cmd::stop_stream:
    case cmd::hello:
    case cmd::goodbye:
    case cmd::read_serial:
    // Width 0 although a block follows: it does not fit a 64-bit value, so parse_command passes it
    // as a pointer instead.
    case cmd::config_transfer: return 0;
    default: return -1;
  }
}

// The codes 129 to 135 are the alternate forms of 1 to 7; no other code has one.
std::uint32_t base_code(std::uint32_t code) {
  const std::uint32_t first = cmd::option | cmd::alternate_form;
  const std::uint32_t last = cmd::stop_stream | cmd::alternate_form;
  // The range is tested rather than the bit alone, because code 192 has that bit too and would
  // turn into 64. So 131 becomes 3, while 192 stays.
  if (code >= first && code <= last) return code & ~cmd::alternate_form;
  return code;
}

// A reply as the receiver frames it: the header of a command packet with the
// same code, then the payload.
std::vector<std::uint8_t> make_reply(std::uint32_t code, const std::uint8_t* payload,
                                     std::size_t payload_length) {
  std::vector<std::uint8_t> reply(tavik::packet_size, 0);
  write_le(&reply[tavik::packet_header_word_offset],
           tavik::header_command_type | (tavik::packet_header_size + payload_length), 4);
  write_le(&reply[tavik::packet_code_offset], code, 4);
  std::memcpy(&reply[reply_payload_offset], payload, payload_length);
  return reply;
}

// Puts a reply on pipe 0x82 as the reply mode says.
void post_reply(receiver& rx, const std::vector<std::uint8_t>& reply) {
  if (rx.reply_mode == SIM_REPLY_NONE) return;
  std::vector<std::uint8_t> transfer;
  if (rx.reply_mode == SIM_REPLY_GARBAGE) {
    // No garbage byte is the sync pair's first byte, so the pair cannot start inside it.
    for (std::uint32_t i = 0; i < rx.reply_arg; ++i) {
      // Takes the top byte because the low bits of such a generator repeat after short periods.
      // The state stays in the receiver, so the next reply's noise continues the sequence.
      auto b = static_cast<std::uint8_t>(rx.noise_state >> 24);
      rx.noise_state = rx.noise_state * 1664525u + 1013904223u;
      transfer.push_back(b == (reply_sync_first & 0xFF) ? static_cast<std::uint8_t>(b - 1) : b);
    }
  }
  std::uint8_t sync[reply_sync_size];
  write_le(sync, reply_sync_first, 4);
  write_le(sync + 4, reply_sync_second, 4);
  transfer.insert(transfer.end(), sync, sync + reply_sync_size);
  transfer.insert(transfer.end(), reply.begin(), reply.end());
  rx.replies.push_back(std::move(transfer));
  // Set, not added: a second command restarts the countdown. The reply is already queued, and
  // read_reply_pipe holds it back until the count is used up.
  if (rx.reply_mode == SIM_REPLY_LATE) rx.late_reads = rx.reply_arg;
}

void act_on(emulator& e, receiver& rx, const command& c) {
  sim_receiver_state& r = rx.state;
  const auto byte_value = static_cast<std::uint8_t>(c.value);
  switch (c.base) {
    case cmd::option: r.option = byte_value; break;
    case cmd::frequency: r.frequency_hz = c.value; break;
    case cmd::attenuation: r.attenuation = byte_value; break;
    case cmd::gain: r.gain = byte_value; break;
    case cmd::gain_stage: r.gain_stage = byte_value; break;
    case cmd::sample_rate:
      settle_stream(e, rx);
      r.sample_rate_hz = static_cast<std::uint32_t>(c.value);
      rebase_stream(e, rx);
      break;
    case cmd::start_stream:
      ++r.start_count;
      start_stream(e, rx);
      break;
    case cmd::stop_stream:
      ++r.stop_count;
      stop_stream(e, rx);
      break;
    case cmd::hello: ++r.hello_count; break;
    case cmd::goodbye:
      ++r.goodbye_count;
      stop_stream(e, rx);
      break;
    case cmd::read_serial: {
      std::uint8_t serial[8];
      write_le(serial, rx.serial_number, sizeof serial);
      post_reply(rx, make_reply(c.code, serial, sizeof serial));
      break;
    }
    case cmd::config_transfer:
      post_reply(rx, make_reply(c.code, c.block, cmd::config_block_size));
      break;
    default: break;
  }
}

}  // namespace

command parse_command(const std::uint8_t* packet, std::size_t length) {
  command c{true, 0, 0, 0, nullptr};
  if (packet == nullptr || length != tavik::packet_size) return c;
  const auto header =
      static_cast<std::uint32_t>(read_le(packet + tavik::packet_header_word_offset, 4));
  if ((header & tavik::header_command_type) == 0) return c;
  const auto code = static_cast<std::uint32_t>(read_le(packet + tavik::packet_code_offset, 4));
  const std::uint32_t base = base_code(code);
  const int width = payload_width(base);
  if (width < 0) return c;
  const std::uint8_t* payload = packet + tavik::packet_payload_offset;
  c.malformed = false;
  c.code = code;
  c.base = base;
  c.value = read_le(payload, static_cast<std::size_t>(width));
  if (base == cmd::config_transfer) c.block = payload;
  return c;
}

void receive_packet(emulator& e, receiver& rx, const std::uint8_t* bytes, std::size_t length) {
  const command c = parse_command(bytes, length);
  sim_packet logged{};
  if (bytes != nullptr)
    std::memcpy(logged.bytes, bytes, std::min<std::size_t>(length, SIM_PACKET_SIZE));
  // The length as written, even where fewer bytes were kept: a write of 300 logs 300 with the
  // first 200 bytes.
  logged.length = static_cast<std::uint32_t>(length);
  logged.code = c.code;
  logged.malformed = c.malformed;
  logged.arrival_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - e.reset_time).count());
  rx.packets.push_back(logged);
  if (c.malformed)
    ++rx.state.malformed_count;
  else
    act_on(e, rx, c);
}

}  // namespace sim
