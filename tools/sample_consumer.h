// Whatever takes the captured samples: files, the counter check, the spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavik/api/receiver_profile.h"

namespace tavik_rx {

// Complex int16, little-endian, the receiver's size; here always I then Q.
inline constexpr std::size_t bytes_per_sample = tavik::bytes_per_sample;

// Called on tavik-rx's writer thread, in order, with the samples as I/Q
// whatever order the plug-in sent them in. Must not throw.
class sample_consumer {
public:
  virtual ~sample_consumer() = default;
  // False when the consumer cannot go on (its reason in error()); the
  // capture then ends.
  virtual bool take(const std::uint8_t* samples, std::size_t count) noexcept = 0;
  virtual std::string error() const { return {}; }
  // True when take() failed because the reader of a pipe went away, which
  // ends a capture as cleanly as a signal does.
  virtual bool closed_by_reader() const { return false; }
};

}  // namespace tavik_rx
