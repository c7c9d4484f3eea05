/*
 * Drives the ring through ring_ops, the table its callers use, and compares returned values,
 * bytes, positions and printed lines with exact expectations. The fixture fills the table before
 * each test, keeps the rings a test makes and destroys them afterwards. Its write helper also
 * captures what the ring prints, so silence can be checked as well as a message. Absent rings are
 * tested without the fixture, because destroying one answers false. The last test runs a producer
 * thread against a consumer, with nothing but the ring between them.
 */
#include "tavik/ring/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tavik/codec/codec.h"

namespace tavik {
namespace {

using test_support::captured_stdout;

constexpr const char* not_enough = "ring buffer is not enough!\n";
constexpr const char* full = "ring buffer is full!\n";
constexpr const char* null_ring = "rb buffer is NULL!\n";

// The count is kept in a byte, so a sequence running past 255 goes on from 0.
std::vector<std::uint8_t> sequence(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class Ring : public testing::Test {
protected:
  void SetUp() override { ring_register(); }
  void TearDown() override {
    // rb_destroy answers true only for a ring with storage, so this also checks that each
    // allocation worked. A test must not destroy a ring from make() itself, or it would be freed
    // twice.
    for (auto* r : rings_) EXPECT_TRUE(ring_ops.rb_destroy(r));
  }

  ring_buffer* make(std::uint32_t capacity) {
    ring_buffer* r = ring_ops.rb_create(capacity);
    EXPECT_NE(r, nullptr);
    rings_.push_back(r);
    return r;
  }

  // Replaces *out on each call rather than appending, so a test sees the lines of its latest write
  // only. An empty vector's data() may be null, which rb_write allows for length 0.
  static bool write(ring_buffer* r, const std::vector<std::uint8_t>& data,
                    std::string* out = nullptr) {
    bool ok = false;
    std::string printed = captured_stdout(
        [&] { ok = ring_ops.rb_write(r, static_cast<std::uint32_t>(data.size()), data.data()); });
    if (out != nullptr) *out = printed;
    return ok;
  }

  static bool read(ring_buffer* r, std::size_t n, std::vector<std::uint8_t>& into) {
    // Clearing first means that after a refused read the vector holds n zeros, not bytes of an
    // earlier read.
    into.assign(n, 0);
    return ring_ops.rb_read(r, static_cast<std::uint32_t>(n), into.data());
  }

private:
  std::vector<ring_buffer*> rings_;
};

TEST_F(Ring, NewRingIsEmptyZeroedAndRefusesEveryReadSilently) {
  ring_buffer* r = make(16);
  EXPECT_EQ(r->capacity, 16u);
  EXPECT_EQ(r->free_space.load(), 16u);
  EXPECT_EQ(r->write_pos, 0u);
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_TRUE(std::all_of(r->storage, r->storage + 16, [](auto b) { return b == 0; }));
  std::vector<std::uint8_t> got;
  std::string out = captured_stdout([&] {
    // Zero bytes are refused here too: rb_read tests for an empty ring before it looks at the
    // length.
    EXPECT_FALSE(read(r, 0, got));
    EXPECT_FALSE(read(r, 1, got));
    EXPECT_FALSE(read(r, 16, got));
  });
  EXPECT_EQ(out, "");
}

TEST_F(Ring, FillsToCapacityThenRefusesWithBothLines) {
  const std::uint32_t n = 32;
  ring_buffer* r = make(n);
  auto data = sequence(n);
  std::string out;
  EXPECT_TRUE(write(r, data, &out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(r->free_space.load(), 0u);
  // The 32 bytes reach exactly to the end, so the position returns to 0, the same as in an empty
  // ring. Only free_space shows that it is full.
  EXPECT_EQ(r->write_pos, 0u);

  // One byte against no room passes both checks: 0 < 1 prints the first line and cuts the length
  // to 0, then the full ring prints the second and refuses. The empty write below skips the first,
  // as 0 < 0 is false.
  EXPECT_FALSE(write(r, {0x55}, &out));
  EXPECT_EQ(out, std::string(not_enough) + full);
  EXPECT_FALSE(write(r, {}, &out));
  EXPECT_EQ(out, full);

  std::vector<std::uint8_t> got;
  EXPECT_TRUE(read(r, n, got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(r->free_space.load(), n);
  EXPECT_EQ(r->read_pos, 0u);
}

TEST_F(Ring, ZeroByteWriteIntoRoomChangesNothing) {
  ring_buffer* r = make(8);
  std::string out;
  EXPECT_TRUE(write(r, {1, 2, 3}, &out));
  EXPECT_TRUE(write(r, {}, &out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(r->free_space.load(), 5u);
  EXPECT_EQ(r->write_pos, 3u);
}

TEST_F(Ring, WriteLargerThanRoomKeepsTheHeadAndSucceeds) {
  ring_buffer* r = make(10);
  ASSERT_TRUE(write(r, sequence(6, 100)));
  std::string out;
  // Six of ten bytes are held, so this write is cut to 4: the values 1 to 4 are stored and 5 to 10
  // are dropped.
  EXPECT_TRUE(write(r, sequence(10, 1), &out));
  EXPECT_EQ(out, not_enough);
  EXPECT_EQ(r->free_space.load(), 0u);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(read(r, 10, got));
  std::vector<std::uint8_t> expected = sequence(6, 100);
  for (int b : {1, 2, 3, 4}) expected.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(got, expected);
}

TEST_F(Ring, ReadIsWholeOrNothing) {
  ring_buffer* r = make(10);
  ASSERT_TRUE(write(r, {1, 2, 3, 4}));
  std::vector<std::uint8_t> got;
  // Four bytes are held. The refusal must leave read_pos alone, or the read of 4 below would miss
  // the first ones.
  EXPECT_FALSE(read(r, 5, got));
  EXPECT_EQ(r->free_space.load(), 6u);
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_TRUE(read(r, 4, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(Ring, WrapsWithTwoCopiesAndKeepsOrder) {
  ring_buffer* r = make(10);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(write(r, sequence(8)));
  ASSERT_TRUE(read(r, 8, got));
  // Writing starts at 8 with 2 bytes left before the end: 21 and 22 go to offsets 8 and 9, the
  // other three to 0 to 2, and write_pos becomes 5 - 2 = 3.
  ASSERT_TRUE(write(r, {21, 22, 23, 24, 25}));
  EXPECT_EQ(r->storage[8], 21);
  EXPECT_EQ(r->storage[9], 22);
  EXPECT_EQ(r->storage[0], 23);
  EXPECT_EQ(r->storage[2], 25);
  EXPECT_EQ(r->write_pos, 3u);
  ASSERT_TRUE(read(r, 5, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{21, 22, 23, 24, 25}));
  EXPECT_EQ(r->read_pos, 3u);
}

TEST_F(Ring, EndingExactlyAtTheEndWrapsPositionToZero) {
  ring_buffer* r = make(10);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(write(r, sequence(4)));
  ASSERT_TRUE(read(r, 4, got));
  // From position 4 there are 6 bytes to the end, equal to the length, so the wrapping branch runs
  // with an empty second copy and stores 0, not 10.
  ASSERT_TRUE(write(r, sequence(6, 50)));
  EXPECT_EQ(r->write_pos, 0u);
  ASSERT_TRUE(read(r, 6, got));
  EXPECT_EQ(r->read_pos, 0u);
  EXPECT_EQ(got, sequence(6, 50));
}

TEST(RingNull, NullRingIsRefusedWithItsLine) {
  ring_register();
  std::uint8_t byte = 0;
  std::string out = captured_stdout([&] {
    EXPECT_FALSE(ring_ops.rb_destroy(nullptr));
    EXPECT_FALSE(ring_ops.rb_write(nullptr, 1, &byte));
    EXPECT_FALSE(ring_ops.rb_read(nullptr, 1, &byte));
  });
  EXPECT_EQ(out, std::string(null_ring) + null_ring + null_ring);
}

TEST(RingNull, RingWithoutStorageCountsAsAbsent) {
  ring_register();
  // What rb_create returns when the storage cannot be allocated: its mutex
  // was made, and is freed with it (the leak checker sees it otherwise).
  auto* r = new ring_buffer{};
  r->capacity = 8;
  // Room is set so that only the null storage can be the reason for the refusals.
  r->free_space = 8;
  r->lock = os::mutex_create();
  std::uint8_t byte = 0;
  std::string out = captured_stdout([&] {
    EXPECT_FALSE(ring_ops.rb_write(r, 1, &byte));
    EXPECT_FALSE(ring_ops.rb_read(r, 1, &byte));
    EXPECT_FALSE(ring_ops.rb_destroy(r));  // frees the record all the same
  });
  EXPECT_EQ(out, std::string(null_ring) + null_ring + null_ring);
}

// A byte stream that does not repeat with the ring's period.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 11)); }

// One producer and one consumer through a ring of the sample ring's shape:
// every byte must arrive exactly once and in order across many wraps. The
// capacity is not a multiple of the block so that blocks straddle the end.
TEST_F(Ring, ProducerAndConsumerThreadsMoveEveryByteInOrder) {
  constexpr std::uint32_t block = 16384;
  // Seven blocks leave 1000 bytes before the end, so on the first lap the eighth block is split
  // into 1000 and 15384 bytes.
  constexpr std::uint32_t capacity = block * 7 + 1000;
  constexpr std::uint64_t blocks = 3000;  // about 440 wraps
  ring_buffer* r = make(capacity);

  std::thread producer([&] {
    std::vector<std::uint8_t> buf(block);
    std::uint64_t counter = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      for (auto& byte : buf) byte = pattern(counter++);
      // Writes only whole blocks: waits for room instead of being cut.
      while (r->free_space.load() < block) std::this_thread::yield();
      // The room seen by the wait cannot shrink before this call, since this thread is the only
      // writer.
      ASSERT_TRUE(ring_ops.rb_write(r, block, buf.data()));
    }
  });

  std::vector<std::uint8_t> buf(block);
  const std::uint64_t total = blocks * block;
  std::uint64_t counter = 0;
  std::uint64_t mismatches = 0;
  // Sizes run from 14385 to 16384. The last read is cut to what remains, or it would wait for
  // bytes that never come.
  for (std::uint64_t reads = 0; counter < total; ++reads) {
    // Varying read sizes exercise every split point.
    auto want = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(block - (reads * 977) % 2000, total - counter));
    while (!ring_ops.rb_read(r, want, buf.data())) std::this_thread::yield();
    // counter advances here, once per byte checked, and so also ends the outer loop.
    for (std::uint32_t i = 0; i < want; ++i)
      if (buf[i] != pattern(counter++)) ++mismatches;
  }
  // Joined before the fixture destroys the ring, which no other thread may be using by then.
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(r->free_space.load(), capacity);
}

}  // namespace
}  // namespace tavik
