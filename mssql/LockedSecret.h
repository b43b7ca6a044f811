#pragma once

// A secret (a password) kept for as long as a run may need it again, in memory of its own:
// whole pages mapped for it alone, locked against being swapped out (mlock; where the process
// may not lock memory, e.g. for lack of rights or over RLIMIT_MEMLOCK, they stay unlocked and
// Locked() says so), left out of core dumps (MADV_DONTDUMP), wiped with WipeSecret and unmapped
// when the object is destroyed. Never copied; never written anywhere.
//
// Threads: const members from any thread; construction and destruction on one.

#include <cstddef>
#include <string>
#include <string_view>

namespace mssql {

class LockedSecret {
 public:
  // Takes the characters of `secret` and wipes `secret` (WipeSecret), whatever happens.
  // Throws std::bad_alloc when no pages can be mapped.
  explicit LockedSecret(std::string& secret);
  ~LockedSecret();
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;

  // The secret's characters, valid while the object lives. Never throws.
  std::string_view View() const noexcept { return {static_cast<const char*>(pages_), size_}; }
  // Whether the pages are locked in memory. Never throws.
  bool Locked() const noexcept { return locked_; }

 private:
  void* pages_ = nullptr;
  std::size_t mapped_ = 0;  // bytes mapped: whole pages, at least one
  std::size_t size_ = 0;
  bool locked_ = false;
};

}  // namespace mssql
