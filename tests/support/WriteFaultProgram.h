#pragma once

// A built program run over the write-fault shim (tests/support/sqlite_write_faults.c): a
// private folder holding a copy of the program and the shim as libsqlite3.so, which the
// program loads from its own folder instead of the system's SQLite. A copy, not a link: the
// program finds its folder through /proc/self/exe, which names a link's target.

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

// The built shim.
std::string WriteFaultShimPath();

// How the shim is told, when the program starts, which statements fail.
struct WriteFault {
  std::string sqlPrefix;  // e.g. "COMMIT", "CREATE INDEX" (blanks before the text and letter case ignored)
  long nth = 1;           // the nth matching statement fails
  bool fromNth = false;   // and every later match too (a full disk stays full)
  std::string code = "FULL";  // FULL, IOERR or a result code in decimal
};

// The "NAME=value" variables that configure the shim with `fault`.
std::vector<std::string> WriteFaultEnvironment(const WriteFault& fault);

// Copies `program` (keeping it executable) and the shim into a new temporary folder, removed
// with the object. Throws std::runtime_error when a copy fails. Not copyable.
class WriteFaultProgram {
 public:
  explicit WriteFaultProgram(const std::string& program);
  // The copied program.
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
