// The receiver's settings as SoapySDR sees them: the front end (attenuator
// and gain stage together) and the gain as evenly spaced dB steps a request
// snaps to. The lists, their split and the exact rates are the receiver
// profile's; this adds only the snapping.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"

namespace tavik_soapy {

using tavik::exact_sample_rate;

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

// The front end, in dB of gain: the profile's attenuator list, each entry
// less the attenuator's max (-30 to +40 dB in 10 dB steps for the receiver).
inline step_list front_end_steps(const value_range& attenuator) {
  return {static_cast<double>(-attenuator.max), static_cast<double>(attenuator.step),
          tavik::attenuator_entry_count(attenuator)};
}

// The gain: min + step x i up to max (0 to 30 dB in 10 dB steps).
inline step_list gain_steps(const value_range& gain) {
  return {static_cast<double>(gain.min), static_cast<double>(gain.step),
          tavik::gain_entry_count(gain)};
}

// What selecting front-end step i sends: an attenuation and a gain-stage
// level (0, 20 or 40) whose difference is the step's gain.
using front_end_split = tavik::attenuator_split;

constexpr front_end_split split_front_end(const value_range& attenuator, int index) {
  return tavik::split_attenuator_entry(attenuator, index);
}

}  // namespace tavik_soapy
