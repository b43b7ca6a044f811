/*
 * Creates a uniquely named directory, hands out paths inside it and deletes the whole tree at the
 * end. Listing and deletion share one directory reader, so both skip the dot entries, without
 * which the recursion would never end.
 */
#include "tests/support/TempDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

std::string MakeDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern's own buffer becomes the
  // result.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  return pattern;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Remove(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a symlink to a directory is itself unlinked and its target
  // keeps its content.
  if (lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(p.c_str());
    return;
  }
  // Tests make directories read-only to provoke errors; give the rights back to empty them.
  chmod(p.c_str(), 0700);
  for (const std::string& n : Names(p)) Remove(p + "/" + n);
  rmdir(p.c_str());
}

}  // namespace

TempDir::TempDir() : path(MakeDir()) {}

TempDir::~TempDir() { Remove(path); }

std::string TempDir::In(const std::string& name) const { return path + "/" + name; }

std::vector<std::string> TempDir::Entries() const { return Names(path); }

}  // namespace testsupport
