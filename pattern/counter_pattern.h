// The emulated receiver's counter pattern, and the one check of it that
// tavik-rx, the tests and the benchmarks share.
//
// Every 4-byte sample, as the receiver sends it, is a u32 little-endian word
// one above the sample before, modulo 2^32. Samples the device drops make the
// words jump forward by exactly the samples dropped, so a forward jump is a
// loss; anything else that breaks the run (a jump back, a word that is not
// the one due) is corruption.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace counter_pattern {

inline constexpr std::size_t bytes_per_sample = 4;
inline constexpr std::size_t no_break = static_cast<std::size_t>(-1);

// Whether a sample's two 16-bit halves stand as the receiver sent them
// (Q, then I) or were swapped to I/Q on the way.
enum class halves { as_sent, swapped };

// A jump of the counter: what came minus what was due, modulo 2^32. A run
// moves forward only where samples were lost; a jump back, or as far forward
// as half the counter's range, is corruption.
inline bool is_loss(std::uint32_t jump) { return jump != 0 && jump < 0x80000000u; }
inline bool is_corruption(std::uint32_t jump) { return jump >= 0x80000000u; }

// What the two end samples of a block tell: enough to count the samples lost
// in and before it, which is all a benchmark at the top rate can afford.
struct block_ends {
  std::size_t samples = 0;
  std::uint32_t first = 0;  // the receiver's words of the first and last sample
  std::uint32_t last = 0;
  bool followed = false;   // a sample was due before the block: not the first of a run
  std::uint32_t jump = 0;  // into the block: its first word minus the one due

  // How far the words ran ahead of one a sample between the first and the
  // last: in a block that only moves forward, the samples lost inside it.
  std::uint32_t inner_jump() const {
    return samples == 0 ? 0 : last - first - static_cast<std::uint32_t>(samples - 1);
  }
};

// What a walk over every sample of a block tells.
struct block_facts : block_ends {
  // Samples after the first that are not one above the sample before.
  std::size_t breaks = 0;
  // The first sample that was not the one due (0 when the block jumped into
  // it), with the word due there and the word that came; no_break when none.
  std::size_t first_break = no_break;
  std::uint32_t expected = 0;
  std::uint32_t found = 0;

  // Every sample that was not the one due: the breaks, and the first one
  // when the block jumped.
  std::size_t out_of_step() const { return breaks + (jump != 0 ? 1 : 0); }
};

namespace detail {

template <halves order>
inline std::uint32_t word(const std::uint8_t* at) {
  std::uint32_t v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, sizeof v);
  } else {
    v = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
        std::uint32_t{at[3]} << 24;
  }
  if constexpr (order == halves::swapped) v = std::rotl(v, 16);
  return v;
}

template <halves order>
inline bool steps(const std::uint8_t* data, std::size_t i) {
  return word<order>(data + bytes_per_sample * i) ==
         word<order>(data + bytes_per_sample * (i - 1)) + 1u;
}

// Counted in chunks of a fixed length so that the compilers vectorise the
// loop at -O2 (gcc only does so when the trip count leaves no remainder).
template <halves order>
inline std::size_t count_breaks(const std::uint8_t* data, std::size_t samples) {
  constexpr std::size_t chunk = 64;
  std::size_t breaks = 0;
  std::size_t i = 1;
  for (; i + chunk <= samples; i += chunk) {
    std::uint32_t in_chunk = 0;
    for (std::size_t j = 0; j < chunk; ++j) in_chunk += steps<order>(data, i + j) ? 0u : 1u;
    breaks += in_chunk;
  }
  for (; i < samples; ++i) breaks += steps<order>(data, i) ? 0u : 1u;
  return breaks;
}

template <halves order>
inline std::size_t find_break(const std::uint8_t* data, std::size_t samples) {
  for (std::size_t i = 1; i < samples; ++i)
    if (!steps<order>(data, i)) return i;
  return no_break;
}

}  // namespace detail

// Follows the pattern from block to block on one thread: the word due next
// and whether any is due yet.
class tracker {
public:
  explicit tracker(halves order = halves::as_sent) : order_(order) {}

  // Looks at every sample of the block.
  block_facts walk(const std::uint8_t* data, std::size_t samples) {
    return order_ == halves::swapped ? walk_as<halves::swapped>(data, samples)
                                     : walk_as<halves::as_sent>(data, samples);
  }

  // Looks at the first and last sample only.
  block_ends ends(const std::uint8_t* data, std::size_t samples) {
    return order_ == halves::swapped ? ends_as<halves::swapped>(data, samples)
                                     : ends_as<halves::as_sent>(data, samples);
  }

  bool started() const { return started_; }
  std::uint32_t next() const { return next_; }
  // Forgets the word due: the next block starts a run of its own.
  void restart() { started_ = false; }

private:
  template <halves order>
  block_ends ends_as(const std::uint8_t* data, std::size_t samples) {
    block_ends e;
    e.followed = started_;
    if (samples == 0) return e;
    e.samples = samples;
    e.first = detail::word<order>(data);
    e.last = detail::word<order>(data + bytes_per_sample * (samples - 1));
    if (started_) e.jump = e.first - next_;
    next_ = e.last + 1;
    started_ = true;
    return e;
  }

  template <halves order>
  block_facts walk_as(const std::uint8_t* data, std::size_t samples) {
    const std::uint32_t due = next_;
    block_facts f;
    static_cast<block_ends&>(f) = ends_as<order>(data, samples);
    f.breaks = detail::count_breaks<order>(data, samples);
    if (f.jump != 0) {
      f.first_break = 0;
      f.expected = due;
      f.found = f.first;
    } else if (f.breaks != 0) {
      f.first_break = detail::find_break<order>(data, samples);
      f.expected = detail::word<order>(data + bytes_per_sample * (f.first_break - 1)) + 1;
      f.found = detail::word<order>(data + bytes_per_sample * f.first_break);
    }
    return f;
  }

  halves order_;
  bool started_ = false;
  std::uint32_t next_ = 0;
};

}  // namespace counter_pattern
