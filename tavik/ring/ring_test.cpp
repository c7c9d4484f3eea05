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

// Every case looks at the ring as its users do: what a read gives back, and
// how much a write can place (a write that fits is taken silently and whole).

TEST_F(Ring, NewRingIsEmptyAndRefusesEveryReadSilently) {
  ring_buffer* r = make(16);
  std::vector<std::uint8_t> got;
  std::string out = captured_stdout([&] {
    EXPECT_FALSE(read(r, 0, got));
    EXPECT_FALSE(read(r, 1, got));
    EXPECT_FALSE(read(r, 16, got));
  });
  EXPECT_EQ(out, "");
  // All its capacity is free.
  EXPECT_TRUE(write(r, sequence(16), &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(read(r, 16, got));
  EXPECT_EQ(got, sequence(16));
}

TEST_F(Ring, FillsToCapacityThenRefusesWithBothLines) {
  const std::uint32_t n = 32;
  ring_buffer* r = make(n);
  auto data = sequence(n);
  std::string out;
  EXPECT_TRUE(write(r, data, &out));
  EXPECT_EQ(out, "");

  EXPECT_FALSE(write(r, {0x55}, &out));
  EXPECT_EQ(out, std::string(not_enough) + full);
  EXPECT_FALSE(write(r, {}, &out));
  EXPECT_EQ(out, full);

  std::vector<std::uint8_t> got;
  EXPECT_TRUE(read(r, n, got));
  EXPECT_EQ(got, data);
  // Empty again, and all of it free again.
  EXPECT_FALSE(read(r, 1, got));
  EXPECT_TRUE(write(r, sequence(n, 100), &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(read(r, n, got));
  EXPECT_EQ(got, sequence(n, 100));
}

TEST_F(Ring, ZeroByteWriteIntoRoomChangesNothing) {
  ring_buffer* r = make(8);
  std::string out;
  EXPECT_TRUE(write(r, {1, 2, 3}, &out));
  EXPECT_TRUE(write(r, {}, &out));
  EXPECT_EQ(out, "");
  // Still three bytes held and five free.
  EXPECT_TRUE(write(r, {4, 5, 6, 7, 8}, &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(write(r, {9}, &out));
  EXPECT_EQ(out, std::string(not_enough) + full);
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(read(r, 8, got));
  EXPECT_EQ(got, sequence(8));
}

TEST_F(Ring, WriteLargerThanRoomKeepsTheHeadAndSucceeds) {
  ring_buffer* r = make(10);
  ASSERT_TRUE(write(r, sequence(6, 100)));
  std::string out;
  EXPECT_TRUE(write(r, sequence(10, 1), &out));
  EXPECT_EQ(out, not_enough);
  // The cut write took all the room there was, and counts what it lost.
  EXPECT_FALSE(write(r, {0x55}, &out));
  EXPECT_EQ(out, std::string(not_enough) + full);
  EXPECT_EQ(ring_ops.rb_bytes_refused(r), 6u + 1u);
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
  EXPECT_FALSE(read(r, 5, got));
  // The refused read took nothing: the four bytes come whole, and the room
  // beside them is still six bytes.
  std::string out;
  EXPECT_TRUE(write(r, sequence(6, 5), &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(read(r, 4, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(read(r, 6, got));
  EXPECT_EQ(got, sequence(6, 5));
}

// Writes and reads that cross the end of the storage, or end exactly on it,
// give the bytes back in order, and leave every byte of the ring usable.
TEST_F(Ring, WritesAndReadsAcrossTheEndKeepOrderAndCapacity) {
  struct wrap_case {
    const char* name;
    std::size_t before;  // bytes written and read first, to move both ends
    std::size_t length;  // then written and read back
  };
  const wrap_case cases[] = {
      {"split in two copies", 8, 5},
      {"ending exactly at the end", 4, 6},
      {"starting exactly at the end", 10, 7},
      {"the whole ring, from the middle", 3, 10},
  };
  for (const wrap_case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_buffer* r = make(10);
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(write(r, sequence(c.before)));
    ASSERT_TRUE(read(r, c.before, got));
    std::string out;
    EXPECT_TRUE(write(r, sequence(c.length, 21), &out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(read(r, c.length, got));
    EXPECT_EQ(got, sequence(c.length, 21));
    EXPECT_FALSE(read(r, 1, got));
    // And again from where that left both ends: the whole capacity.
    EXPECT_TRUE(write(r, sequence(10, 50), &out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(read(r, 10, got));
    EXPECT_EQ(got, sequence(10, 50));
  }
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
  constexpr std::uint32_t capacity = block * 7 + 1000;
  constexpr std::uint64_t blocks = 3000;  // about 440 wraps
  ring_buffer* r = make(capacity);
  // What the consumer has taken so far, so that the producer knows the room
  // as any user of the ring would: at least the capacity less what it wrote
  // and the consumer has not yet taken.
  std::atomic<std::uint64_t> taken{0};

  std::thread producer([&] {
    std::vector<std::uint8_t> buf(block);
    std::uint64_t counter = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      for (auto& byte : buf) byte = pattern(counter++);
      // Writes only whole blocks: waits for room instead of being cut.
      while (b * block - taken.load() > capacity - block) std::this_thread::yield();
      ASSERT_TRUE(ring_ops.rb_write(r, block, buf.data()));
    }
  });

  std::vector<std::uint8_t> buf(block);
  const std::uint64_t total = blocks * block;
  std::uint64_t counter = 0;
  std::uint64_t mismatches = 0;
  for (std::uint64_t reads = 0; counter < total; ++reads) {
    // Varying read sizes exercise every split point.
    auto want = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(block - (reads * 977) % 2000, total - counter));
    while (!ring_ops.rb_read(r, want, buf.data())) std::this_thread::yield();
    taken.fetch_add(want);
    for (std::uint32_t i = 0; i < want; ++i)
      if (buf[i] != pattern(counter++)) ++mismatches;
  }
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring_ops.rb_bytes_refused(r), 0u);
  // Nothing is left, and the whole capacity is free again.
  EXPECT_FALSE(ring_ops.rb_read(r, 1, buf.data()));
  std::vector<std::uint8_t> fill(capacity, 0x5A);
  std::string out;
  EXPECT_TRUE(write(r, fill, &out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tavik
