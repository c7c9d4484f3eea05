// The step arithmetic: the front end's eight steps and what each sends, the
// gain's four, snapping to the nearest step, and the exact rates behind the
// ladder's whole-hertz values.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "soapy/steps.h"

namespace {

using namespace tavik_soapy;

// Both ranges come from the receiver profile while the expected numbers below are written out, so
// a changed profile fails these tests until the tables follow.
constexpr value_range receiver_attenuator = tavik::attenuator_range;
constexpr value_range receiver_gain = tavik::gain_range;

struct front_end_row {
  int index;
  double gain_db;
  int attenuation;
  int gain_stage;
};

// Every step's gain is its gain stage minus its attenuation.
constexpr std::array<front_end_row, 8> front_end_table = {{
    {0, -30, 30, 0},
    {1, -20, 20, 0},
    {2, -10, 30, 20},
    {3, 0, 20, 20},
    {4, 10, 30, 40},
    {5, 20, 20, 40},
    {6, 30, 10, 40},
    {7, 40, 0, 40},
}};

// Index 2 shows why the split needs its own check: its value is -30 + 10 x 2 = -10 dB, sent as 30
// dB of attenuation against a gain stage of 20, so attenuation does not simply fall as the index
// rises.
TEST(SoapySteps, FrontEndStepsSplitIntoAttenuationAndGainStage) {
  const step_list steps = front_end_steps(receiver_attenuator);
  EXPECT_EQ(steps.count, 8);
  EXPECT_EQ(steps.min, -30);
  EXPECT_EQ(steps.max(), 40);
  for (const front_end_row& row : front_end_table) {
    SCOPED_TRACE(row.index);
    EXPECT_EQ(steps.value(row.index), row.gain_db);
    const front_end_split split = split_front_end(receiver_attenuator, row.index);
    EXPECT_EQ(split.attenuation, row.attenuation);
    EXPECT_EQ(split.gain_stage, row.gain_stage);
    // Checks the table against itself, so a mistyped row is not taken for a fault in the split.
    EXPECT_EQ(row.gain_stage - row.attenuation, row.gain_db);
  }
}

TEST(SoapySteps, GainStepsRunFromZeroToThirty) {
  const step_list steps = gain_steps(receiver_gain);
  EXPECT_EQ(steps.count, 4);
  EXPECT_EQ(steps.value(0), 0);
  EXPECT_EQ(steps.value(3), 30);
}

// One request goes to both lists. For 25, the front end gets (25 + 30) / 10 = 5.5, rounded to
// index 6 (30 dB), and the gain 2.5, rounded to index 3 (30 dB). Infinity is capped at the last
// index before the conversion to int, and NaN fails the comparison with min and lands on index 0.
TEST(SoapySteps, RequestsSnapToTheNearestStep) {
  struct row {
    double requested;
    double front_end;
    double gain;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::array<row, 10> table = {{
      {-30, -30, 0},
      {-100, -30, 0},
      {4, 0, 0},
      {6, 10, 10},
      {14.9, 10, 10},
      {25, 30, 30},  // halfway: up
      {39, 40, 30},
      {1000, 40, 30},
      {inf, 40, 30},
      {nan, -30, 0},
  }};
  const step_list front = front_end_steps(receiver_attenuator);
  const step_list gain = gain_steps(receiver_gain);
  for (const row& r : table) {
    SCOPED_TRACE(r.requested);
    EXPECT_EQ(front.value(front.nearest(r.requested)), r.front_end);
    EXPECT_EQ(gain.value(gain.nearest(r.requested)), r.gain);
  }
}

// Of these rows only 39062 stands for a fractional rate, 78125 / 2 = 39062.5; the others, zero
// included, must come back unchanged.
TEST(SoapySteps, ExactRatesUndoTheLaddersTruncation) {
  struct row {
    std::uint32_t ladder_hz;
    double exact_hz;
  };
  constexpr std::array<row, 5> table = {{
      {40'000'000, 40'000'000.0},
      {5'000'000, 5'000'000.0},
      {78'125, 78'125.0},
      {39'062, 39'062.5},
      {0, 0.0},
  }};
  for (const row& r : table) EXPECT_EQ(exact_sample_rate(r.ladder_hz), r.exact_hz) << r.ladder_hz;
}

}  // namespace
