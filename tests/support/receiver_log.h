// What the emulated receiver was told and what the stream carried, as tests
// read them back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "pattern/counter_pattern.h"
#include "sim/sim_control.h"
#include "tavik/api/receiver_profile.h"

namespace test_support {

// Command codes as the receiver logs them.
inline constexpr std::uint32_t cmd_tune = tavik::cmd::frequency;
inline constexpr std::uint32_t cmd_attenuation = tavik::cmd::attenuation;
inline constexpr std::uint32_t cmd_gain = tavik::cmd::gain;
inline constexpr std::uint32_t cmd_sample_rate = tavik::cmd::sample_rate;
inline constexpr std::uint32_t cmd_start = tavik::cmd::start_stream;
inline constexpr std::uint32_t cmd_stop = tavik::cmd::stop_stream;
inline constexpr std::uint32_t cmd_gain_stage = tavik::cmd::gain_stage;
inline constexpr std::uint32_t cmd_hello = tavik::cmd::hello;
inline constexpr std::uint32_t cmd_goodbye = tavik::cmd::goodbye;
inline constexpr std::uint32_t cmd_read_serial = tavik::cmd::read_serial;

// Every packet the receiver got, in order of arrival.
inline std::vector<sim_packet> received_packets() {
  std::vector<sim_packet> out(sim_packet_count());
  for (std::uint32_t i = 0; i < out.size(); ++i) sim_packet_at(i, &out[i]);
  return out;
}

inline std::vector<std::uint32_t> received_codes() {
  std::vector<std::uint32_t> out;
  for (const auto& p : received_packets()) out.push_back(p.code);
  return out;
}

// The receiver's state as it stands now.
inline sim_receiver_state receiver_state() {
  sim_receiver_state rx{};
  sim_get_receiver_state(&rx);
  return rx;
}

// The payload byte or little-endian value of a logged packet.
inline std::uint64_t payload_value(const sim_packet& p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p.bytes[12 + i];
  return v;
}

// Payload bytes of the control commands tests look at.
inline int payload_width(std::uint32_t code) {
  switch (code) {
    case cmd_tune: return 8;
    case cmd_sample_rate: return 4;
    case cmd_attenuation:
    case cmd_gain:
    case cmd_gain_stage: return 1;
    default: return 0;
  }
}

// One command the receiver got: its code and payload value.
struct command {
  std::uint32_t code;
  std::uint64_t value;
  bool operator==(const command&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const command& c) {
  return out << "{code " << c.code << ", " << c.value << "}";
}

inline command as_command(const sim_packet& p) {
  EXPECT_FALSE(p.malformed) << "code " << p.code;
  return {p.code, payload_value(p, payload_width(p.code))};
}

// Checks, on whatever thread hands it blocks, that each 4-byte sample of the
// counter pattern is the one before plus one; other threads read the counts.
struct counter_sink {
  counter_pattern::tracker pattern;
  std::atomic<std::uint64_t> breaks{0};
  std::atomic<std::uint64_t> samples{0};

  void take(const std::uint8_t* data, std::int32_t count) {
    const auto f = pattern.walk(data, static_cast<std::size_t>(count));
    if (f.out_of_step() != 0) breaks.fetch_add(f.out_of_step());
    samples.fetch_add(static_cast<std::uint64_t>(count));
  }
};

}  // namespace test_support
