/*
 * Checks the counter-pattern tracker on synthetic blocks. A block is described by its first word
 * and optional restarts, turned into bytes in either half order, and fed to two trackers: one that
 * walks all samples and one that reads only the ends. The table states what the last block of each
 * row must show, and the two trackers must agree on what both can see. Further tests cover the
 * wrong half order, the border between loss and corruption, and empty blocks and restarts.
 */
#include "pattern/counter_pattern.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using counter_pattern::halves;
using counter_pattern::no_break;

// A block of the pattern from `first` on; from each restart's sample on, the
// words run on from its value instead.
struct block_spec {
  std::uint32_t first;
  std::size_t samples;
  // Pairs of sample index and new value, applied in order, each overwriting the words to the
  // block's end. A later pair can thus undo an earlier one: {2000, 0xDEADBEEF} then {2001, 2001}
  // leaves a single wrong word.
  std::vector<std::pair<std::size_t, std::uint32_t>> restarts = {};
};

// The bytes as they arrive: little-endian words, their halves swapped when
// they were turned to I/Q on the way.
std::vector<std::uint8_t> bytes_of(const block_spec& b, halves order) {
  std::vector<std::uint32_t> words(b.samples);
  for (std::size_t i = 0; i < b.samples; ++i) words[i] = b.first + static_cast<std::uint32_t>(i);
  for (auto [at, value] : b.restarts)
    for (std::size_t i = at; i < b.samples; ++i)
      words[i] = value + static_cast<std::uint32_t>(i - at);
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    // A rotation by 16 is its own inverse, so the tracker's rotation restores the word.
    if (order == halves::swapped) w = std::rotl(w, 16);
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return out;
}

// The count starts at sample 1, so 63 chunks of 64 cover samples 1 to 4032 and the tail loop takes
// the last 63.
constexpr std::size_t block = 4096;  // long enough for the chunked count and its tail

// The facts of a row's last block.
struct wanted {
  // Modulo 2^32, so a step back shows as a large value: word 0 where 4096 was due gives
  // 0xFFFFF000.
  std::uint32_t jump;
  std::size_t breaks;
  std::size_t first_break;
  // Compared only when first_break is not no_break; the zeros in other rows are fillers.
  std::uint32_t expected, found;
  std::uint32_t inner_jump;
  std::size_t out_of_step;  // the breaks, and the first sample when the block jumped
};

struct row {
  const char* story;
  halves order;
  std::vector<block_spec> blocks;
  wanted want;
};

constexpr halves sent = halves::as_sent;
constexpr halves swapped = halves::swapped;

// Where 5 samples are lost, sample 100 carries 105 and the last word is 4100, so inner_jump is
// 4100 - 0 - 4095 = 5. A single corrupted word breaks the step into it and the step out of it, yet
// the last word is still 4095, so inner_jump stays 0 and only the full walk notices. The swapped
// rows cross 0x0001FFFF to 0x00020000, where the carry passes between the halves.
TEST(CounterPattern, WalksEachBlockAndTheStepIntoIt) {
  const std::uint32_t back_a_block = 0u - std::uint32_t{block};
  const std::vector<row> rows = {
      {"no break", sent, {{7, block}}, {0, 0, no_break, 0, 0, 0, 0}},
      {"across the u32 wrap",
       sent,
       {{0xFFFFFFF0u, 8}, {0xFFFFFFF8u, 16}},
       {0, 0, no_break, 0, 0, 0, 0}},
      {"a forward jump inside: 5 lost",
       sent,
       {{0, block, {{100, 105}}}},
       {0, 1, 100, 100, 105, 5, 1}},
      {"a forward jump that carries on", sent, {{0, 10}, {15, 10}}, {5, 0, 0, 10, 15, 0, 1}},
      {"a backward jump inside", sent, {{0, block, {{10, 5}}}}, {0, 1, 10, 10, 5, 0u - 5, 1}},
      {"a single corrupted word: two breaks, the ends intact",
       sent,
       {{0, block, {{2000, 0xDEADBEEFu}, {2001, 2001}}}},
       {0, 2, 2000, 2000, 0xDEADBEEFu, 0, 2}},
      {"a break at the first sample", sent, {{0, 8}, {10, 8}}, {2, 0, 0, 8, 10, 0, 1}},
      {"a break at the last sample",
       sent,
       {{0, block, {{block - 1, 9000}}}},
       {0, 1, block - 1, block - 1, 9000, 9000 - (block - 1), 1}},
      {"a lost block between blocks",
       sent,
       {{0, block}, {2 * block, block}},
       {block, 0, 0, block, 2 * block, 0, 1}},
      {"a repeated block", sent, {{0, block}, {0, block}}, {back_a_block, 0, 0, block, 0, 0, 1}},
      {"the halves swapped to I/Q, read back as sent",
       swapped,
       {{0x0001FFF0u, 64}, {0x00020030u, block}},
       {0, 0, no_break, 0, 0, 0, 0}},
      {"a jump in swapped halves",
       swapped,
       {{0x0001FFF0u, 16}, {0x00020010u, 16}},
       {0x10, 0, 0, 0x00020000u, 0x00020010u, 0, 1}},
  };
  for (const row& r : rows) {
    // Both trackers are new for each row but live across its blocks, since the jump is measured
    // from the block before. They are separate because either call moves the word due.
    counter_pattern::tracker walker(r.order);
    counter_pattern::tracker cheap(r.order);
    counter_pattern::block_facts f;
    counter_pattern::block_ends e;
    for (const block_spec& b : r.blocks) {
      const auto bytes = bytes_of(b, r.order);
      f = walker.walk(bytes.data(), b.samples);
      e = cheap.ends(bytes.data(), b.samples);
    }
    SCOPED_TRACE(r.story);
    const wanted& w = r.want;
    EXPECT_EQ(f.samples, r.blocks.back().samples);
    EXPECT_EQ(f.followed, r.blocks.size() > 1);
    EXPECT_EQ(f.jump, w.jump);
    EXPECT_EQ(f.breaks, w.breaks);
    EXPECT_EQ(f.first_break, w.first_break);
    if (w.first_break != no_break) {
      EXPECT_EQ(f.expected, w.expected);
      EXPECT_EQ(f.found, w.found);
    }
    EXPECT_EQ(f.out_of_step(), w.out_of_step);
    EXPECT_EQ(f.inner_jump(), w.inner_jump);
    // The two loads see the same ends, the same jump and the same drift.
    EXPECT_EQ(e.first, f.first);
    EXPECT_EQ(e.last, f.last);
    EXPECT_EQ(e.jump, f.jump);
    EXPECT_EQ(e.inner_jump(), f.inner_jump());
    // The tracker goes on from the word that came, not the one due, so one jump is not reported
    // again in the next block.
    EXPECT_EQ(walker.next(), f.last + 1);
  }
}

// Read unrotated, the counter's low half sits in the upper 16 bits: the words run 0xFFF00001,
// 0xFFF10001, stepping by 0x10000 instead of 1.
TEST(CounterPattern, SwappedHalvesReadAsSentAreBroken) {
  const auto bytes = bytes_of({0x0001FFF0u, 64}, swapped);
  counter_pattern::tracker unaware;
  EXPECT_GT(unaware.walk(bytes.data(), 64).breaks, 0u);
}

// Zero belongs to neither class. 0x7FFFFFFF is the largest loss, and 0xFFFFFFFF is a step back by
// one.
TEST(CounterPattern, JumpsForwardAreLossesAndTheRestCorruption) {
  EXPECT_FALSE(counter_pattern::is_loss(0));
  EXPECT_FALSE(counter_pattern::is_corruption(0));
  EXPECT_TRUE(counter_pattern::is_loss(1));
  EXPECT_TRUE(counter_pattern::is_loss(0x7FFFFFFFu));
  EXPECT_TRUE(counter_pattern::is_corruption(0x80000000u));
  EXPECT_TRUE(counter_pattern::is_corruption(0xFFFFFFFFu));
}

TEST(CounterPattern, AnEmptyBlockChangesNothingAndARestartForgetsTheWordDue) {
  const auto a = bytes_of({100, 4}, sent);
  const auto b = bytes_of({500, 4}, sent);
  counter_pattern::tracker t;
  EXPECT_FALSE(t.walk(a.data(), 0).followed);
  EXPECT_FALSE(t.started());
  t.walk(a.data(), 4);
  // The block before held 100 to 103, so 104 is due. An empty block reports that a run is under
  // way but must leave that word as it is.
  const auto empty = t.walk(b.data(), 0);
  EXPECT_TRUE(empty.followed);
  EXPECT_EQ(empty.samples, 0u);
  EXPECT_EQ(empty.out_of_step(), 0u);
  EXPECT_EQ(t.next(), 104u);
  t.restart();
  // Without the restart, 500 against the due 104 would show as a jump of 396.
  const auto fresh = t.walk(b.data(), 4);
  EXPECT_FALSE(fresh.followed);
  EXPECT_EQ(fresh.jump, 0u);
  EXPECT_EQ(fresh.first_break, no_break);
}

}  // namespace
