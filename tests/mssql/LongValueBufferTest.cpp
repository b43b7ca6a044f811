// The room for long values: contents kept while it grows by moving pages, memory given back
// after a large value, and failures that leave it unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <new>
#include <utility>

#include "mssql/LongValueBuffer.h"

namespace mssql::detail {
namespace {

// Byte k of a value written piece by piece.
char PatternAt(std::size_t k) { return static_cast<char>('a' + (k * 7 + k / 4096) % 26); }

TEST(LongValueBuffer, KeepsEveryByteWhileGrowingPieceByPiece) {
  struct Case {
    std::size_t piece, total;
  };
  // Single bytes, pages with one byte left over, many middling pieces, and pieces of over 3 MiB
  // whose fourth and last is shorter than the others.
  const Case cases[] = {{1, 5000}, {4096, 4096 * 3 + 1}, {65536, 5u << 20}, {(3u << 20) + 17, 10u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + " by " + std::to_string(c.total));
    LongValueBuffer buffer;
    std::size_t written = 0;
    while (written < c.total) {
      const std::size_t n = std::min(c.piece, c.total - written);
      buffer.Resize(written + n);
      ASSERT_GE(buffer.capacity(), buffer.size());
      // data() is asked for again after each Resize, since growing may move the contents.
      for (std::size_t k = 0; k < n; ++k) buffer.data()[written + k] = PatternAt(written + k);
      written += n;
    }
    ASSERT_EQ(buffer.size(), c.total);
    // Mismatches are counted so that a damaged buffer gives one failure, not one for each byte.
    // The pattern also shifts with k / 4096, so exchanged pages show: byte 0 is 'a' and byte 4096
    // is 'v'.
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < c.total; ++k) wrong += buffer.data()[k] != PatternAt(k);
    EXPECT_EQ(wrong, 0u);
    // Reserving what is there already changes nothing; more room keeps the bytes too.
    buffer.Reserve(c.total);
    buffer.Reserve(c.total * 2 + 1);
    EXPECT_GE(buffer.capacity(), c.total * 2 + 1);
    EXPECT_EQ(buffer.data()[c.total - 1], PatternAt(c.total - 1));
    EXPECT_EQ(buffer.size(), c.total);
  }
}

// The limit between small and large lies somewhere between these two sizes; the test fixes only
// that 1000 bytes are kept and 8 MiB are given back.
TEST(LongValueBuffer, ClearGivesBackLargeRoomsAndKeepsSmallOnes) {
  LongValueBuffer small;
  small.Resize(1000);
  const std::size_t kept = small.capacity();
  small.Clear();
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.capacity(), kept);

  LongValueBuffer large;
  large.Resize(8u << 20);
  std::memset(large.data(), 'z', large.size());
  large.Clear();
  EXPECT_EQ(large.size(), 0u);
  EXPECT_EQ(large.capacity(), 0u);
  EXPECT_EQ(large.data(), nullptr);
  large.Resize(3);  // usable again
  std::memcpy(large.data(), "abc", 3);
  EXPECT_EQ(std::string(large.data(), large.size()), "abc");
}

TEST(LongValueBuffer, MovesTakeTheRoomAndARefusedReserveChangesNothing) {
  LongValueBuffer a;
  a.Resize(5);
  std::memcpy(a.data(), "hello", 5);
  LongValueBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(std::string(b.data(), b.size()), "hello");
  LongValueBuffer c;
  // Gives the target room of its own, so the move assignment has to replace a buffer and not just
  // fill an empty one.
  c.Resize(2u << 20);
  c = std::move(b);
  EXPECT_EQ(std::string(c.data(), c.size()), "hello");

  const char* before = c.data();
  const std::size_t capacity = c.capacity();
  EXPECT_THROW(c.Reserve(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
  // So close to the largest size that rounding it up by more than 10 bytes would wrap round to a
  // small number. It must throw instead of reserving too little.
  EXPECT_THROW(c.Resize(static_cast<std::size_t>(-1) - 10), std::bad_alloc);
  // The same pointer shows that the contents were not moved, on top of being equal.
  EXPECT_EQ(c.data(), before);
  EXPECT_EQ(c.capacity(), capacity);
  EXPECT_EQ(std::string(c.data(), c.size()), "hello");
}

}  // namespace
}  // namespace mssql::detail
