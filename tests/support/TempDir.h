#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A private directory (mode 0700, from mkdtemp under $TMPDIR or /tmp) for one test, removed
// with everything inside it when destroyed, whatever permissions the test left on its content.
// The constructor throws std::runtime_error when the directory cannot be made; the destructor
// never throws. Not copyable: one owner removes it once.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string path;  // absolute, without a trailing '/'

  // `name` inside the directory (need not exist).
  std::string In(const std::string& name) const;
  // The names directly inside, sorted.
  std::vector<std::string> Entries() const;
};

}  // namespace testsupport
