// RingBuffer: all-or-nothing moves, the tie-breaks at the end of the storage, full versus
// empty, and one appending and one consuming thread moving many bytes through a small ring.
#include "net/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

// Checks RingBuffer mostly at capacity 8, where each wrap can be counted by hand. A test brings
// the ring to a chosen pair of read and write positions with PlaceAt, moves bytes, and compares
// what ReadAll, Peek or PeekInPlace gives with a literal list from Bytes. Stored bytes count up
// from 100 and filler is 0xEE, so a byte from the wrong index shows in the values. The last test
// leaves the fixed positions and runs a producer and a consumer thread over one shared ring.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A short read fails the expectation but still returns len bytes, with zeros where nothing was
// copied, so the caller's comparison fails as well.
std::vector<uint8_t> ReadAll(RingBuffer& ring, int len) {
  std::vector<uint8_t> out(static_cast<size_t>(len));
  EXPECT_EQ(ring.Read(len, out.data()), len);
  return out;
}

// Puts a ring of capacity 8 into the state read position r, write position w by writing
// and reading filler bytes; the stored bytes are 100, 101, ...
void PlaceAt(RingBuffer& ring, int r, int w) {
  // Starts from an empty ring even if it held bytes before, so a test may call this twice on one
  // ring.
  ring.Allocate(8);
  std::vector<uint8_t> filler(8, 0xEE);
  std::vector<uint8_t> sink(8);
  if (w >= r) {
    ring.Write(r, filler.data());
    ring.Read(r, sink.data());
  } else {
    // A write position below the read position needs a lap first. For r = 6, w = 2: 8 bytes in and
    // out, 6 in and out, then 4 stored bytes fill 6, 7, 0 and 1.
    ring.Write(8, filler.data());
    ring.Read(8, sink.data());     // read position at 8, write position at 8
    ring.Write(r, filler.data());  // goes on at 0
    ring.Read(r, sink.data());
  }
  // Equal positions give 0 here, so this helper makes an empty ring, never a full one.
  int used = w >= r ? w - r : 8 - r + w;
  std::vector<uint8_t> data(static_cast<size_t>(used));
  for (int i = 0; i < used; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(100 + i);
  ring.Write(used, data.data());
  // A fatal assertion needs a void function and leaves only this helper; the calling test still
  // goes on.
  ASSERT_EQ(ring.Used(), used);
}

TEST(RingBuffer, NewRingHoldsNothingAndRefusesEverything) {
  RingBuffer ring;
  EXPECT_EQ(ring.Capacity(), 0);
  EXPECT_EQ(ring.Used(), 0);
  EXPECT_EQ(ring.Free(), 0);
  uint8_t b = 1;
  ring.Write(1, &b);
  EXPECT_EQ(ring.Used(), 0);
  EXPECT_FALSE(ring.Peek(1, &b));
}

TEST(RingBuffer, ExactlyFullThenDrainedThenWrapsToIndexZero) {
  RingBuffer ring;
  ring.Allocate(8);
  auto eight = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  ring.Write(8, eight.data());
  EXPECT_EQ(ring.Used(), 8);
  EXPECT_EQ(ring.Free(), 0);
  uint8_t extra = 9;
  ring.Write(1, &extra);
  EXPECT_EQ(ring.Used(), 8) << "a full ring refuses a further byte";
  EXPECT_EQ(ReadAll(ring, 8), eight);
  EXPECT_EQ(ring.Used(), 0);
  auto three = Bytes({10, 11, 12});
  ring.Write(3, three.data());
  EXPECT_EQ(ring.Used(), 3);
  EXPECT_EQ(ReadAll(ring, 3), three);
}

TEST(RingBuffer, WriteOfExactlyTheFreeSpaceAcrossTheEndLeavesItFull) {
  RingBuffer ring;
  PlaceAt(ring, 5, 8);  // 3 bytes at indices 5 to 7
  // 3 of 8 bytes are used, so 5 are free. They land at 0 to 4 and bring the write position to 5,
  // where the read position stands.
  auto five = Bytes({1, 2, 3, 4, 5});
  ring.Write(5, five.data());
  EXPECT_EQ(ring.Used(), 8) << "positions are equal but the ring is full, not empty";
  EXPECT_EQ(ring.Free(), 0);
  EXPECT_EQ(ReadAll(ring, 8), Bytes({100, 101, 102, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ring.Used(), 0);
}

TEST(RingBuffer, PeekAndSkipAcrossTheEnd) {
  RingBuffer ring;
  PlaceAt(ring, 6, 2);  // 4 bytes at 6, 7, 0, 1
  EXPECT_EQ(ring.Used(), 4);
  EXPECT_EQ(ring.Free(), 4);
  std::vector<uint8_t> out(4);
  ASSERT_TRUE(ring.Peek(4, out.data()));
  EXPECT_EQ(out, Bytes({100, 101, 102, 103}));
  EXPECT_EQ(ring.Used(), 4);
  ring.Skip(5);
  EXPECT_EQ(ring.Used(), 4) << "skip of more than is stored removes nothing";
  EXPECT_FALSE(ring.Peek(5, out.data()));
  ring.Skip(2);  // reaches the tail exactly: the read position goes on at 0
  EXPECT_EQ(ring.Used(), 2);
  EXPECT_EQ(ReadAll(ring, 2), Bytes({102, 103}));
}

TEST(RingBuffer, PeekInPlaceEndsAtTheStorageEndAndAtTheStoredBytes) {
  RingBuffer ring;
  PlaceAt(ring, 6, 2);  // 4 bytes at 6, 7, 0, 1
  // Points into the ring's own storage, so the bytes are compared before a later write can reuse
  // their place.
  const uint8_t* at = nullptr;
  ASSERT_EQ(ring.PeekInPlace(10, at), 2) << "the storage ends after index 7";
  EXPECT_EQ(std::vector<uint8_t>(at, at + 2), Bytes({100, 101}));
  EXPECT_EQ(ring.Used(), 4) << "nothing taken out";
  EXPECT_EQ(ring.PeekInPlace(1, at), 1);
  ring.Skip(2);
  ASSERT_EQ(ring.PeekInPlace(10, at), 2) << "the rest, from index 0";
  EXPECT_EQ(std::vector<uint8_t>(at, at + 2), Bytes({102, 103}));
  ring.Skip(2);
  EXPECT_EQ(ring.PeekInPlace(10, at), 0);
  // A full ring, positions equal: all of it from the read position to the storage's end.
  auto eight = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  // Both positions are at 2 now, so values 1 to 6 fill indices 2 to 7, and 7 and 8 go to 0 and 1,
  // outside the run that can be seen in place.
  ring.Write(8, eight.data());
  ASSERT_EQ(ring.PeekInPlace(10, at), 6);
  EXPECT_EQ(std::vector<uint8_t>(at, at + 6), Bytes({1, 2, 3, 4, 5, 6}));
}

TEST(RingBuffer, ReadUpToTheEndOfStorageGoesOnAtIndexZero) {
  RingBuffer ring;
  PlaceAt(ring, 6, 2);
  EXPECT_EQ(ReadAll(ring, 2), Bytes({100, 101}));
  // Read position now 0, write position 2: a write of 6 fits exactly.
  auto six = Bytes({1, 2, 3, 4, 5, 6});
  ring.Write(6, six.data());
  EXPECT_EQ(ring.Used(), 8);
  EXPECT_EQ(ReadAll(ring, 8), Bytes({102, 103, 1, 2, 3, 4, 5, 6}));
}

TEST(RingBuffer, ZeroAndNegativeLengthsMoveNothing) {
  RingBuffer ring;
  ring.Allocate(8);
  auto two = Bytes({1, 2});
  ring.Write(2, two.data());
  uint8_t b = 0;
  // A negative length converted to size_t would become a huge copy, so it has to be turned away
  // before any such conversion.
  for (int len : {0, -1, -100}) {
    ring.Write(len, &b);
    ring.Skip(len);
    EXPECT_FALSE(ring.Peek(len, &b));
    EXPECT_EQ(ring.Read(len, &b), 0);
    EXPECT_EQ(ring.Used(), 2) << "len " << len;
  }
}

TEST(RingBuffer, AllocateAndResetEmptyARingThatHoldsBytes) {
  RingBuffer ring;
  PlaceAt(ring, 5, 8);
  ring.Reset();
  EXPECT_EQ(ring.Used(), 0);
  EXPECT_EQ(ring.Capacity(), 8);
  PlaceAt(ring, 6, 2);
  ring.Allocate(16);
  EXPECT_EQ(ring.Used(), 0);
  EXPECT_EQ(ring.Capacity(), 16);
  EXPECT_EQ(ring.Free(), 16);
}

TEST(RingBuffer, AllocateThatCannotGetStorageLeavesCapacityZero) {
  RingBuffer ring;
  ring.Allocate(8);
  ring.Allocate(0x7fffffff);  // 2 GiB: refused by the allocator under the sanitizers' limits too
  // Whether the large request fails depends on the machine. If it succeeds these checks are
  // skipped, and the negative size below still has to end at capacity 0.
  if (ring.Capacity() == 0) {
    uint8_t b = 1;
    ring.Write(1, &b);
    EXPECT_EQ(ring.Used(), 0);
  }
  ring.Allocate(-5);
  EXPECT_EQ(ring.Capacity(), 0);
  EXPECT_EQ(ring.Free(), 0);
}

TEST(RingBuffer, ReadOfMoreThanStoredTakesOnlyWhatIsThere) {
  RingBuffer ring;
  ring.Allocate(8);
  auto two = Bytes({7, 8});
  ring.Write(2, two.data());
  std::vector<uint8_t> out(5, 0);
  // Read shortens the request to what is stored, while Peek and Skip refuse one that is too long.
  EXPECT_EQ(ring.Read(5, out.data()), 2);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(ring.Used(), 0);
}

TEST(RingBuffer, TwoThreadsMoveManyMegabytesThroughASmallRing) {
  constexpr int kTotal = 24 * 1024 * 1024;
  RingBuffer ring;
  // Must be at least the longest chunk, 3000, or the producer would wait forever for enough free
  // space. The 24 MiB go round this storage more than 6,000 times.
  ring.Allocate(4093);
  std::thread producer([&] {
    // Fixed seeds repeat the same chunk lengths in each run; only the interleaving of the threads
    // differs.
    std::mt19937 rng(1);
    std::vector<uint8_t> chunk(3000);
    int sent = 0;
    while (sent < kTotal) {
      int len = std::min<int>(1 + static_cast<int>(rng() % 3000), kTotal - sent);
      // Each value follows from its position in the whole stream. The factor 7 alone repeats every
      // 256 bytes; the shift adds 1 every 8192, so position 0 gives 0 and 8192 gives 1.
      for (int i = 0; i < len; ++i)
        chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((sent + i) * 7 + ((sent + i) >> 13));
      while (ring.Free() < len) std::this_thread::yield();
      // Only this thread adds bytes, so the free space seen by the loop above cannot shrink before
      // the write.
      ring.Write(len, chunk.data());
      sent += len;
    }
  });
  std::mt19937 rng(2);
  std::vector<uint8_t> chunk(3000);
  int received = 0;
  int mismatches = 0;
  while (received < kTotal) {
    int want = 1 + static_cast<int>(rng() % 3000);
    // Only this thread removes bytes, so at least this many are still there for the Peek or Read
    // below, even while the producer writes.
    int used = ring.Used();
    if (used == 0) {
      std::this_thread::yield();
      continue;
    }
    int len = std::min(want, used);
    if (rng() % 2 == 0) {
      ASSERT_TRUE(ring.Peek(len, chunk.data()));
      ring.Skip(len);
    } else {
      ASSERT_EQ(ring.Read(len, chunk.data()), len);
    }
    for (int i = 0; i < len; ++i) {
      // Counted rather than asserted per byte, so one slip in the stream gives one failure, not
      // millions.
      if (chunk[static_cast<size_t>(i)] != static_cast<uint8_t>((received + i) * 7 + ((received + i) >> 13)))
        ++mismatches;
    }
    received += len;
  }
  producer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(ring.Used(), 0);
}

}  // namespace
