// Where --summary-json may point, asked before a copy, and the write that leaves devices, FIFOs
// and symlinks as they are: real files, links, device nodes and FIFOs in a private folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/Summary.h"
#include "tests/support/TempDir.h"

namespace quorcli {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

struct stat Lstat(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

// A node with /dev/null's numbers, so that writing to it harms nothing. Needs root.
bool MakeNullDevice(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

// Relative spellings mean what a user standing in `dir` types.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    if (::getcwd(saved_, sizeof saved_) == nullptr || ::chdir(dir.c_str()) != 0)
      throw std::runtime_error("cannot enter " + dir);
  }
  ~InFolder() { static_cast<void>(::chdir(saved_) == 0); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  char saved_[PATH_MAX] = {};
};

// Root writes through permission bits; an immutable folder stops root as well.
class Immutable {
 public:
  explicit Immutable(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
      int frozen = flags_ | FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &frozen) == 0;
    }
  }
  ~Immutable() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool Set() const { return set_; }

 private:
  int fd_ = -1;
  int flags_ = 0;
  bool set_ = false;
};

TEST(SummaryTarget, RefusesTheDestinationItsSideFilesAndBadPaths) {
  testsupport::TempDir dir;
  const InFolder here(dir.path);
  Write("x.db3", "SQLite format 3");
  Write("x.db3-journal", "journal");
  Write("x.db3-wal", "wal");
  Write("old.json", "{}");
  ASSERT_EQ(::mkdir("real", 0700), 0);
  ASSERT_EQ(::symlink("real", "linked"), 0);
  ASSERT_EQ(::symlink("x.db3", "link.json"), 0);
  ASSERT_EQ(::link("x.db3", "hard.json"), 0);
  ASSERT_EQ(::symlink("x.db3-shm", "dangling.json"), 0);
  ASSERT_EQ(::symlink("old.json", "old-link.json"), 0);
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  const bool device = MakeNullDevice("null");
  const std::vector<std::string> before = dir.Entries();

  const struct {
    std::string summary, sqlite;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"x.db3", "x.db3", "is the SQLite file x.db3"},
      {"./x.db3", "x.db3", "is the SQLite file x.db3"},
      {"real/../x.db3", "x.db3", "is the SQLite file x.db3"},
      {"linked/../x.db3", "./x.db3", "is the SQLite file ./x.db3"},
      {dir.In("x.db3"), "x.db3", "is the SQLite file x.db3"},
      {"link.json", "x.db3", "is the SQLite file x.db3"},
      {"x.db3", "link.json", "is the SQLite file link.json"},
      {"hard.json", "x.db3", "is the SQLite file x.db3"},
      {"x.db3-journal", "x.db3", "is the SQLite file's journal x.db3-journal"},
      {"./x.db3-wal", dir.In("x.db3"), "is the SQLite file's write-ahead log"},
      {"x.db3-shm", "x.db3", "is the SQLite file's shared-memory index"},
      {"dangling.json", "x.db3", "is the SQLite file's shared-memory index"},
      {"x.db3-journal", "link.json", "is the SQLite file's journal"},
      // Older SQLite names the journal after the spelled path, not the symlink's target.
      {"link.json-journal", "link.json", "is the SQLite file's journal link.json-journal"},
      // A destination not created yet, reached through a symlinked folder either way.
      {"linked/new.db3", "real/new.db3", "is the SQLite file real/new.db3"},
      {"real/new.db3", "linked/new.db3", "is the SQLite file linked/new.db3"},
      {"real/new.db3-journal", "linked/new.db3", "is the SQLite file's journal"},
      {"linked/../new.db3", "new.db3", "is the SQLite file new.db3"},
      {"missing/s.json", "x.db3", "the folder missing does not exist"},
      {"real", "x.db3", "is a folder"},
      {"linked", "x.db3", "is a folder"},
      {"real/", "x.db3", "is a folder"},
      {"new/", "x.db3", "names a folder"},
      {"x.db3/s.json", "x.db3", "Not a directory"},
      {"loop", "x.db3", "Too many levels of symbolic links"},
      {"s.json", "x.db3", nullptr},
      {"old.json", "x.db3", nullptr},
      {"old-link.json", "x.db3", nullptr},
      {"linked/s.json", "real/x.db3", nullptr},
      {"x.db3.json", "x.db3", nullptr},
      {"x.db3", "", nullptr},
      {"fifo", "x.db3", nullptr},
      {"/dev/null", "x.db3", nullptr},
      {"-", "x.db3", nullptr},
      {"-", "-", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> error = CheckSummaryTarget(c.summary, c.sqlite);
    if (c.reason == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.summary << " / " << c.sqlite << ": " << error.value_or("");
      continue;
    }
    ASSERT_TRUE(error.has_value()) << c.summary << " / " << c.sqlite;
    EXPECT_NE(error->find("the summary file " + c.summary + " "), std::string::npos) << *error;
    EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
  }
  if (device) { EXPECT_FALSE(CheckSummaryTarget("null", "x.db3").has_value()); }
  EXPECT_EQ(dir.Entries(), before) << "a check changes nothing";
}

TEST(SummaryTarget, AReadOnlyFolderTakesOnlyDevicesAndFifos) {
  testsupport::TempDir dir;
  const std::string ro = dir.In("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
  Write(ro + "/old.json", "{}");
  ASSERT_EQ(::mkfifo((ro + "/fifo").c_str(), 0600), 0);
  const bool device = MakeNullDevice(ro + "/null");
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  std::optional<Immutable> frozen;
  if (::geteuid() == 0) {
    frozen.emplace(ro);
    if (!frozen->Set()) GTEST_SKIP() << "root writes past permission bits, and " << dir.path << " cannot be made immutable";
  }
  const struct {
    std::string summary;
    const char* reason;
  } cases[] = {
      {ro + "/s.json", "is not writable"},
      {ro + "/old.json", "is not writable"},
      {ro + "/fifo", nullptr},
      {device ? ro + "/null" : "/dev/null", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> error = CheckSummaryTarget(c.summary, dir.In("x.db3"));
    if (c.reason == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.summary << ": " << error.value_or("");
    } else {
      ASSERT_TRUE(error.has_value()) << c.summary;
      EXPECT_NE(error->find(c.summary), std::string::npos) << *error;
      EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
  }
}

enum class Reader { None, File, Fifo };

// A write that never opened the FIFO (`fifo` an O_PATH handle, valid even if its name was
// replaced) leaves the reader waiting in open(); a writer that comes and goes lets it go on.
void ReleaseReader(int fifo, const std::atomic<bool>& readerOpened) {
  const std::string self = "/proc/self/fd/" + std::to_string(fifo);
  while (!readerOpened) {
    const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::yield();
  }
}

TEST(SummaryTarget, WritesInPlaceWhatIsNotARegularFile) {
  // Larger than a pipe's buffer, so that the FIFO write waits for its reader more than once.
  std::string text;
  while (text.size() < 200000) text += "{\"status\": \"OK\", \"tableCount\": 14}\n";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool root = ::geteuid() == 0;

  const struct {
    const char* name;
    std::function<void(const testsupport::TempDir&)> make;  // makes "s.json" and what it points at
    mode_t type;        // what "s.json" is afterwards
    bool sameInode;     // "s.json" is the same node as before
    Reader reader;      // where the text is read back
    const char* readAt;  // the file (Reader::File) or FIFO it is read from
    mode_t mode;        // of the file read back, 0: not checked
    bool needsRoot;
  } cases[] = {
      {"missing file", [](const testsupport::TempDir&) {}, S_IFREG, false, Reader::File, "s.json", 0666 & ~mask, false},
      {"regular file",
       [](const testsupport::TempDir& d) {
         Write(d.In("s.json"), std::string(300000, 'o'));
         ::chmod(d.In("s.json").c_str(), 0640);
       },
       S_IFREG, false, Reader::File, "s.json", 0640, false},
      {"symlink to a regular file",
       [](const testsupport::TempDir& d) {
         Write(d.In("target.json"), "old");
         ::chmod(d.In("target.json").c_str(), 0604);
         ::symlink("target.json", d.In("s.json").c_str());
       },
       S_IFLNK, true, Reader::File, "target.json", 0604, false},
      {"symlink to a missing file", [](const testsupport::TempDir& d) { ::symlink("target.json", d.In("s.json").c_str()); },
       S_IFLNK, true, Reader::File, "target.json", 0666 & ~mask, false},
      {"character device", [](const testsupport::TempDir& d) { MakeNullDevice(d.In("s.json")); }, S_IFCHR, true,
       Reader::None, nullptr, 0, true},
      {"symlink to a character device",
       [](const testsupport::TempDir& d) {
         MakeNullDevice(d.In("null"));
         ::symlink(d.In("null").c_str(), d.In("s.json").c_str());
       },
       S_IFLNK, true, Reader::None, nullptr, 0, true},
      {"fifo", [](const testsupport::TempDir& d) { ::mkfifo(d.In("s.json").c_str(), 0600); }, S_IFIFO, true,
       Reader::Fifo, "s.json", 0, false},
      {"symlink to a fifo",
       [](const testsupport::TempDir& d) {
         ::mkfifo(d.In("fifo").c_str(), 0600);
         ::symlink("fifo", d.In("s.json").c_str());
       },
       S_IFLNK, true, Reader::Fifo, "fifo", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    testsupport::TempDir dir;
    c.make(dir);
    const std::string path = dir.In("s.json");
    std::vector<std::string> expected = dir.Entries();
    for (const char* name : {"s.json", c.readAt})
      if (name && std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const std::string readAt = c.readAt ? dir.In(c.readAt) : "";
    struct stat pointedBefore {};
    const bool pointedExisted = !readAt.empty() && ::lstat(readAt.c_str(), &pointedBefore) == 0;

    std::string received;
    std::atomic<bool> readerOpened{false};
    std::thread reader;
    // Holds the FIFO itself, so that the reader can be released even if the path was replaced.
    const int fifo = c.reader == Reader::Fifo ? ::open(readAt.c_str(), O_PATH | O_CLOEXEC) : -1;
    if (c.reader == Reader::Fifo)
      reader = std::thread([&] {
        const int fd = ::open(readAt.c_str(), O_RDONLY);
        readerOpened = true;
        char buffer[4096];
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
      });
    std::ostringstream unused;
    std::string error;
    try {
      WriteSummary(path, text, unused);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (reader.joinable()) {
      ReleaseReader(fifo, readerOpened);
      reader.join();
      ::close(fifo);
    }
    ASSERT_EQ(error, "");

    const struct stat after = Lstat(path);
    EXPECT_EQ(after.st_mode & S_IFMT, c.type);
    if (c.sameInode) { EXPECT_EQ(after.st_ino, before.st_ino); }
    if (existed && c.type == S_IFREG) { EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten in place"; }
    if (c.type == S_IFCHR) { EXPECT_EQ(after.st_rdev, makedev(1, 3)); }
    if (c.reader == Reader::File) {
      EXPECT_EQ(Read(readAt), text);
      EXPECT_EQ(Lstat(readAt).st_mode & 07777, c.mode);
      EXPECT_EQ(Lstat(readAt).st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    }
    if (c.reader == Reader::Fifo) {
      EXPECT_EQ(received, text);
      EXPECT_EQ(Lstat(readAt).st_mode & S_IFMT, static_cast<mode_t>(S_IFIFO));
      if (pointedExisted) { EXPECT_EQ(Lstat(readAt).st_ino, pointedBefore.st_ino); }
    }
    EXPECT_EQ(dir.Entries(), expected) << "no temporary file is left";
  }
}

TEST(SummaryTarget, DashGoesToTheStream) {
  std::ostringstream out;
  WriteSummary("-", "{\"status\": \"OK\"}\n", out);
  EXPECT_EQ(out.str(), "{\"status\": \"OK\"}\n");
}

TEST(SummaryTarget, FailuresNameThePathAndTheReason) {
  testsupport::TempDir dir;
  ASSERT_EQ(::symlink("loop", dir.In("loop").c_str()), 0);
  // A private /dev/full: a broken writer must not be able to replace the system's.
  const bool device = ::mknod(dir.In("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  ASSERT_EQ(::symlink("full", dir.In("full-link").c_str()), 0);
  const struct {
    std::string path;
    const char* reason;
    bool needsDevice;
  } cases[] = {
      {dir.In("full"), "No space left on device", true},
      {dir.In("full-link"), "No space left on device", true},
      {dir.In("missing/s.json"), "No such file or directory", false},
      {dir.path, "Is a directory", false},
      {dir.In("loop"), "Too many levels of symbolic links", false},
  };
  for (const auto& c : cases) {
    if (c.needsDevice && !device) continue;
    std::ostringstream unused;
    try {
      WriteSummary(c.path, "{}\n", unused);
      ADD_FAILURE() << c.path << " was written";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path + ": " + c.reason), std::string::npos) << what;
    }
  }
  if (device) {
    EXPECT_TRUE(S_ISCHR(Lstat(dir.In("full")).st_mode));
    EXPECT_TRUE(S_ISLNK(Lstat(dir.In("full-link")).st_mode));
  }
}

// Without SIGPIPE held back, the program would die here instead of reporting.
TEST(SummaryTarget, AFifoReaderThatLeavesEarlyIsReported) {
  testsupport::TempDir dir;
  const std::string path = dir.In("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int fifo = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  std::atomic<bool> readerOpened{false};
  std::thread reader([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    readerOpened = true;
    if (fd >= 0) ::close(fd);
  });
  // More than a pipe holds, so the write outlasts the reader.
  const std::string text(1 << 20, 'x');
  std::string error;
  std::ostringstream unused;
  try {
    WriteSummary(path, text, unused);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  ReleaseReader(fifo, readerOpened);
  reader.join();
  ::close(fifo);
  EXPECT_NE(error.find(path + ": " + std::strerror(EPIPE)), std::string::npos) << error;
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left to strike later";
  EXPECT_TRUE(S_ISFIFO(Lstat(path).st_mode));
}

// A file size limit makes the kernel fail the write part-way, as a full disk does.
TEST(SummaryTarget, AFailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const std::string path = dir.In("s.json");
  Write(path, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  std::ostringstream unused;
  try {
    WriteSummary(path, "a summary longer than the limit\n", unused);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(error.find(path + ": " + std::strerror(EFBIG)), std::string::npos) << error;
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"s.json"});
}

}  // namespace
}  // namespace quorcli
