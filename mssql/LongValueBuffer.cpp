/*
 * Maps, grows and unmaps one private anonymous mapping, tracked as a pointer, a used size and a
 * mapped capacity. Resize gets room through Reserve before it moves the size, while Clear and the
 * destructor hand memory back through Release. A null pointer goes with capacity 0, and that pair
 * tells Reserve to map afresh instead of remapping.
 */
#include "mssql/LongValueBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace mssql::detail {

namespace {

// Rooms up to this size stay between values: small long values are the common case and
// need no system call each.
constexpr std::size_t kKeptRoom = 1u << 20;

std::size_t PageRounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Keeps the sum below from wrapping round to a tiny room. With 4096-byte pages, 5000 bytes
  // become 9095 / 4096 * 4096 = 8192.
  if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

LongValueBuffer::~LongValueBuffer() { Release(); }

LongValueBuffer::LongValueBuffer(LongValueBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LongValueBuffer& LongValueBuffer::operator=(LongValueBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void LongValueBuffer::Reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t room = PageRounded(bytes);
  void* p = data_ ? mremap(data_, capacity_, room, MREMAP_MAYMOVE)
                  : mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The members change after this test, so a refused request leaves the old mapping in place and
  // still described correctly.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = room;
}

void LongValueBuffer::Resize(std::size_t bytes) {
  if (bytes > capacity_) Reserve(bytes > 2 * capacity_ ? bytes : 2 * capacity_);
  size_ = bytes;
}

void LongValueBuffer::Clear() noexcept {
  size_ = 0;
  if (capacity_ > kKeptRoom) Release();
}

void LongValueBuffer::Release() noexcept {
  if (data_) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace mssql::detail
