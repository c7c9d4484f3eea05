// host/ as an ExtIO host: it honours the plug-in's word on the sample
// layout, so the emulated scene comes out the right way round.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/plugin_fixture.h"
#include "support/tone.h"

namespace {

using test_support::generous;

class ExtioHost : public test_support::plugin_fixture {};

TEST(CopyAsIq, SwapsTheHalvesOnlyWhenQComesFirst) {
  // Two samples, Q first: (Q 0x0201, I 0x0403), (Q 0x0605, I 0x0807).
  const std::vector<std::uint8_t> q_first = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> swapped = {3, 4, 1, 2, 7, 8, 5, 6};
  struct row {
    host::sample_order order;
    const std::vector<std::uint8_t>& expected;
  };
  for (const row& r :
       {row{host::sample_order::q_first, swapped}, row{host::sample_order::i_first, q_first}}) {
    std::vector<std::uint8_t> out(q_first.size());
    host::copy_as_iq(q_first.data(), out.data(), 2, r.order);
    EXPECT_EQ(out, r.expected);
    std::vector<std::uint8_t> in_place = q_first;
    host::copy_as_iq(in_place.data(), in_place.data(), 2, r.order);
    EXPECT_EQ(in_place, r.expected);
  }
}

// The 100.000 and 100.150 MHz carriers, tuned at 100.05 MHz at the default
// 625 kS/s and gain, show at -50 kHz and +100 kHz, and nothing at their mirror
// images.
TEST_F(ExtioHost, TheSceneArrivesAsIqOnceOpenHwSaysQComesFirst) {
  install_recorder();
  EXPECT_EQ(recorder_.order(), host::sample_order::i_first);
  init_hw();
  ASSERT_TRUE(fn.OpenHW());
  EXPECT_EQ(recorder_.order(), host::sample_order::q_first);

  constexpr std::size_t blocks = 8;
  recorder_.keep_blocks(blocks);
  ASSERT_EQ(fn.StartHW64(100'050'000), 4096);
  ASSERT_TRUE(recorder_.wait_blocks(blocks, generous));
  fn.StopHW();

  std::vector<std::uint8_t> iq;
  for (const auto& block : recorder_.kept_blocks()) iq.insert(iq.end(), block.begin(), block.end());
  ASSERT_EQ(iq.size(), blocks * 4096 * 4);
  host::copy_as_iq(iq.data(), iq.data(), iq.size() / 4, recorder_.order());

  struct tone {
    double offset_hz;
    double min_dbfs, max_dbfs;
  };
  const tone tones[] = {
      {-50'000, -21.5, -18.5},
      {50'000, -200, -60},  // carrier A and its mirror
      {100'000, -31.5, -28.5},
      {-100'000, -200, -60},  // carrier B and its mirror
  };
  const auto x = test_support::complex_samples(iq.data(), iq.size() / 4);
  for (const tone& t : tones) {
    const double level =
        test_support::level_dbfs(x, t.offset_hz, 625'000, test_support::tone_window::hann);
    EXPECT_GE(level, t.min_dbfs) << t.offset_hz << " Hz: " << level;
    EXPECT_LE(level, t.max_dbfs) << t.offset_hz << " Hz: " << level;
  }
}

}  // namespace
