#include "mssql/LockedSecret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "mssql/MsConnection.h"

namespace mssql {

LockedSecret::LockedSecret(std::string& secret) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t size = secret.size();
  mapped_ = (size / pageSize + 1) * pageSize;
  void* pages = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    WipeSecret(secret);
    throw std::bad_alloc();
  }
  pages_ = pages;
  // Locked before the secret is copied in, so it is never in a page that may be swapped.
  locked_ = ::mlock(pages_, mapped_) == 0;
#ifdef MADV_DONTDUMP
  ::madvise(pages_, mapped_, MADV_DONTDUMP);
#endif
  if (size > 0) std::memcpy(pages_, secret.data(), size);
  size_ = size;
  WipeSecret(secret);
}

LockedSecret::~LockedSecret() {
  WipeSecret(pages_, mapped_);
  if (locked_) ::munlock(pages_, mapped_);
  ::munmap(pages_, mapped_);
}

}  // namespace mssql
