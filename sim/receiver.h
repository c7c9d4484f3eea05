// The receiver's reading of one command packet. It touches no state, so a
// fuzz target can feed it any bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct command {
  bool malformed;             // not a 200-byte command packet with a known code
  std::uint32_t code;         // as sent, the alternate bit included; 0 if malformed
  std::uint32_t base;         // the code without the alternate bit
  std::uint64_t value;        // the payload value of codes that carry one, else 0
  const std::uint8_t* block;  // the 88-byte block of a configuration transfer, else null
};

command parse_command(const std::uint8_t* packet, std::size_t length);

}  // namespace sim
