#include "cli/Summary.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorcli {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a write to `path` lands: the symlinks of its last name followed to the end of the
// chain, which need not exist. Empty when the chain loops (ELOOP, as the kernel counts).
std::string EndOfLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    // Unreadable: the open or stat that follows reports why.
    if (n <= 0) return current;
    const std::string link(target, static_cast<size_t>(n));
    current = link[0] == '/' ? link : FolderOf(current) + "/" + link;
  }
  return {};
}

// One file as the kernel sees it (when it exists) and as a canonical path (when its folder
// resolves), so that two spellings of one file compare equal before and after it is created.
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string canonical;
};

Place Locate(const std::string& path) {
  Place place;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    place.exists = true;
    place.device = info.st_dev;
    place.inode = info.st_ino;
  }
  const std::string end = EndOfLinks(path);
  if (end.empty()) return place;
  if (char* folder = ::realpath(FolderOf(end).c_str(), nullptr)) {
    place.canonical = folder;
    std::free(folder);
    if (place.canonical.back() != '/') place.canonical += '/';
    place.canonical += NameOf(end);
  }
  return place;
}

bool SamePlace(const Place& a, const Place& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return !a.canonical.empty() && a.canonical == b.canonical;
}

bool Accessible(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw std::runtime_error(std::string("cannot ") + what + " " + importer::WithoutControlCharacters(path, '?') + ": " + std::strerror(error));
}

// A reader that closes a FIFO early must give an error, not end the program by SIGPIPE.
// Blocks SIGPIPE for this thread and discards one raised while blocked.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (!wasPending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool wasPending_ = false;
};

// 0 or the errno of the first failed write.
int WriteAll(int fd, const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  return 0;
}

// A new file beside `target`, created exclusively with mode 0666 so that the kernel applies the
// umask or the folder's default ACL: reading the umask would mean changing it for every thread.
int CreateTemporary(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  // Short enough for NAME_MAX whatever the target's name.
  const std::string stem = FolderOf(target) + "/." + NameOf(target).substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    temp = stem + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(clock % 1000000);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// `target` is replaced through a temporary file beside it; errors name `shown`.
void ReplaceFile(const std::string& target, const std::string& shown, const std::string& content) {
  std::string temp;
  const int fd = CreateTemporary(target, temp);
  if (fd < 0) Fail("create", shown, errno);
  int error = 0;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    // Best effort: root rewriting someone's summary should leave it theirs.
    static_cast<void>(::fchown(fd, existing.st_uid, existing.st_gid) == 0);
    if (::fchmod(fd, existing.st_mode & 07777) != 0) error = errno;
  }
  if (error == 0) error = WriteAll(fd, content);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Fail("write", shown, error);
  }
  // The rename itself survives a crash only once the folder is on disk; the file is whole either way.
  const int folder = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Devices, FIFOs and terminals are written as they are: O_CREAT or O_TRUNC could only replace
// or truncate what the user pointed at.
void WriteInPlace(const std::string& target, const std::string& shown, const std::string& content) {
  const SigpipeHeld held;
  int fd = -1;
  do fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("open", shown, errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Became a regular file since it was looked at: replace it as any other.
    ::close(fd);
    ReplaceFile(target, shown, content);
    return;
  }
  int error = WriteAll(fd, content);
  if (error == 0 && S_ISBLK(info.st_mode) && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) Fail("write", shown, error);
}

const char* SqliteFileRole(const std::string& suffix) {
  if (suffix == "-journal") return "the SQLite file's journal";
  if (suffix == "-wal") return "the SQLite file's write-ahead log";
  if (suffix == "-shm") return "the SQLite file's shared-memory index";
  return "the SQLite file";
}

}  // namespace

std::optional<std::string> CheckSummaryTarget(const std::string& path, const std::string& sqliteFile) {
  if (path == "-") return std::nullopt;
  const std::string named = "the summary file " + importer::WithoutControlCharacters(path, '?');
  if (path.empty()) return std::string("the summary file name is empty");
  const std::string end = EndOfLinks(path);
  if (end.empty()) return named + " cannot be used: " + std::strerror(ELOOP);
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  const int statError = errno;
  if (!exists && statError != ENOENT) return named + " cannot be used: " + std::strerror(statError);
  if (exists && S_ISDIR(info.st_mode)) return named + " is a folder";
  if (exists && S_ISSOCK(info.st_mode)) return named + " is a socket";
  if (!exists && (NameOf(end).empty() || NameOf(end) == "." || NameOf(end) == ".."))
    return named + " names a folder";

  if (!sqliteFile.empty()) {
    const Place summary = Locate(path);
    // SQLite names its side files after the database's resolved path; older versions after the
    // spelled one.
    const std::string bases[] = {sqliteFile, EndOfLinks(sqliteFile)};
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      for (const std::string& base : bases)
        if (!base.empty() && SamePlace(summary, Locate(base + suffix)))
          return named + " is " + SqliteFileRole(suffix) + " " + importer::WithoutControlCharacters(sqliteFile + suffix, '?');
  }

  if (exists && !S_ISREG(info.st_mode)) {
    if (!Accessible(path, W_OK)) {
      const int error = errno;
      return named + " cannot be opened for writing: " + std::strerror(error);
    }
    return std::nullopt;
  }
  // Replacing needs the folder writable, not the file: the folder at the end of the links.
  const std::string folder = FolderOf(end);
  struct stat folderInfo {};
  const std::string inFolder = named + " cannot be written: the folder " + importer::WithoutControlCharacters(folder, '?');
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    const int error = errno;
    return inFolder + (error == ENOENT ? std::string(" does not exist") : std::string(": ") + std::strerror(error));
  }
  if (!S_ISDIR(folderInfo.st_mode)) return inFolder + " is not a folder";
  if (!Accessible(folder, W_OK | X_OK)) {
    const int error = errno;
    return inFolder + " is not writable (" + std::strerror(error) + ")";
  }
  return std::nullopt;
}

void WriteSummary(const std::string& path, const std::string& text, std::ostream& stdoutStream) {
  if (path == "-") {
    stdoutStream << text;
    stdoutStream.flush();
    if (!stdoutStream) throw std::runtime_error("cannot write the summary to stdout");
    return;
  }
  const std::string end = EndOfLinks(path);
  if (end.empty()) Fail("write", path, ELOOP);
  struct stat info {};
  if (::stat(end.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) Fail("write", path, EISDIR);
    WriteInPlace(end, path, text);
    return;
  }
  ReplaceFile(end, path, text);
}

}  // namespace quorcli
