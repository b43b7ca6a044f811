#pragma once

// Room for one long value (a varchar(max) text, a varbinary(max) blob), read piece by piece
// while its final length is unknown.
//
// Memory: the room is an anonymous mapping of its own. The system supplies a page only when
// it is first written, and growing moves the pages rather than copying them (mremap), so a
// value of N bytes costs about N bytes however often the room doubled on the way, and no
// moment needs the old and the new room at once. Memory goes back to the system when a long
// value is followed by a much smaller one and when the buffer dies.
//
// Failures: Reserve throws std::bad_alloc when the system refuses the memory; the buffer is
// then unchanged. Nothing else throws.
//
// Threads: none of its own; one thread at a time.

#include <cstddef>

namespace mssql::detail {

class LongValueBuffer {
 public:
  LongValueBuffer() noexcept = default;
  ~LongValueBuffer();
  LongValueBuffer(LongValueBuffer&& other) noexcept;
  LongValueBuffer& operator=(LongValueBuffer&& other) noexcept;
  LongValueBuffer(const LongValueBuffer&) = delete;
  LongValueBuffer& operator=(const LongValueBuffer&) = delete;

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Room for at least `bytes`; the first size() bytes are kept. The room may move.
  void Reserve(std::size_t bytes);
  // Sets the size, growing the room when needed (at least doubling it, so that a value read
  // in pieces is moved only a few times). New bytes are not initialised.
  void Resize(std::size_t bytes);
  // Size 0. A large room is given back, since the next value may be much smaller; a small one
  // is kept for the next value.
  void Clear() noexcept;

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mssql::detail
