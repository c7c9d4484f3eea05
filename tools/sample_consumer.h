// Whatever takes the captured samples: files, the counter check, the spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik_rx {

inline constexpr std::size_t bytes_per_sample = 4;  // complex int16: I then Q, little-endian

// Called on the plug-in's streaming thread, one block at a time, in order.
// Must not throw: the call comes through the plug-in's C callback.
class sample_consumer {
public:
  virtual ~sample_consumer() = default;
  // False when the consumer cannot go on (its reason in error()); the
  // capture then ends.
  virtual bool take(const std::uint8_t* samples, std::size_t count) noexcept = 0;
  virtual std::string error() const { return {}; }
};

}  // namespace tavik_rx
