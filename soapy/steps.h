// The receiver's settings as steps: the front end (attenuator and gain
// stage together), the gain, and the exact sample rates behind the ladder's
// whole-hertz values. Pure arithmetic on the device's ranges, so that the
// module's settings and its tests share one definition.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tavik/api/tavik.h"

namespace tavik_soapy {

// The rate every ladder entry divides.
inline constexpr double base_sample_rate_hz = 40'000'000.0;
// The highest gain-stage level: the front end reaches this far above the
// attenuator's range.
inline constexpr std::int64_t top_gain_stage_db = 40;

// Evenly spaced values min, min + step, ..., the last one at most max.
struct step_list {
  double min;
  double step;
  int count;

  constexpr double max() const { return min + step * (count - 1); }
  constexpr double value(int index) const { return min + step * index; }
  // The index of the value nearest to v; values outside land on an end.
  int nearest(double v) const {
    if (!(v > min)) return 0;  // also NaN
    const double index = std::round((v - min) / step);
    return static_cast<int>(std::min<double>(index, count - 1));
  }
};

// The front end, in dB of gain: step x i minus the attenuator's max, for
// every i whose step x i reaches at most the attenuator's max plus the top
// gain stage (-30 to +40 dB in 10 dB steps for the receiver).
inline step_list front_end_steps(const value_range& attenuator) {
  const std::int64_t top = attenuator.max + top_gain_stage_db;
  const int count = attenuator.step > 0 ? static_cast<int>(top / attenuator.step) + 1 : 1;
  return {static_cast<double>(-attenuator.max), static_cast<double>(attenuator.step), count};
}

// The gain: min + step x i up to max (0 to 30 dB in 10 dB steps).
inline step_list gain_steps(const value_range& gain) {
  const std::int64_t span = gain.max - gain.min;
  const int count = gain.step > 0 ? static_cast<int>(span / gain.step) + 1 : 1;
  return {static_cast<double>(gain.min), static_cast<double>(gain.step), count};
}

// What selecting front-end step i sends: an attenuation and a gain-stage
// level (0, 20 or 40) whose difference is the step's gain.
struct front_end_split {
  std::uint8_t attenuation;
  std::uint8_t gain_stage;
};

constexpr front_end_split split_front_end(const value_range& attenuator, int index) {
  const std::int64_t v = std::int64_t{attenuator.step} * index;
  const std::int64_t g = 20 * (v / 20);
  const std::int64_t stage = g <= top_gain_stage_db ? g : g - 20;
  const std::int64_t rest = g <= top_gain_stage_db ? v - g : v - g + 20;
  return {static_cast<std::uint8_t>(attenuator.max - rest), static_cast<std::uint8_t>(stage)};
}

// The ladder hands out whole hertz (39062 for 40 MHz / 1024); the receiver
// runs at the base rate divided by a whole divisor, which this recovers.
inline double exact_sample_rate(std::uint32_t ladder_hz) {
  if (ladder_hz == 0) return 0.0;
  const double divisor = std::round(base_sample_rate_hz / ladder_hz);
  return base_sample_rate_hz / divisor;
}

}  // namespace tavik_soapy
