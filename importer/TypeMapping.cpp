/*
 * Turns a field type into a declared SQLite type through a list of "key=value" rows, and keeps
 * that list in a text file. MappingRowFor gives a row number and MappedDataType takes the text
 * after '=' in that row, so the order of the rows carries the meaning and the keys are not looked
 * up. MappingFilePath picks where a save goes and MappingFileToLoad what is read at start-up,
 * preferring the saved file. Loading replaces the caller's list only once the whole file is read,
 * and saving replaces the file by a rename.
 */
#include "importer/TypeMapping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "importer/SqlText.h"
#include "mssql/FieldType.h"

namespace importer {

// The position of a row is its meaning: MappingRowFor returns 5 for ftFloat, and row 5 here is
// "float,real=float". Moving a row needs the same change there, and files saved earlier keep the
// old order.
const std::vector<std::string>& DefaultMappingLines() {
  static const std::vector<std::string> lines = {
      "char,varchar=varchar",
      "smallint=smallint",
      "int=int",
      "tinyint=tinyint",
      "bit=bit",
      "float,real=float",
      "decimal,money,numeric,smallmoney=numeric",
      "datetime,smalldatetime=datetime",
      "binary,timestamp=binary",
      "varbinary=varbinary",
      "image=blob",
      "text=text",
      "nchar,nvarchar,sysname=nvarchar",
      "bigint=bigint",
      "sql_variant=variant",
      "uniqueidentifier=uniqueidentifier",
      "ntext=ntext",
      "default=char",
  };
  return lines;
}

std::string MappedDataType(const std::vector<std::string>& lines, int row) {
  // LoadMappingFile accepts any number of rows, so a short file shows up here: with 10 rows,
  // ftBlob (row 10) throws.
  if (row < 0 || static_cast<size_t>(row) >= lines.size())
    throw std::out_of_range("List index out of bounds (" + std::to_string(row) + ")");
  const std::string& line = lines[static_cast<size_t>(row)];
  // Without '=' the key is empty and the value still starts one character in.
  size_t eq = line.find('=');
  size_t start = eq == std::string::npos ? 1 : eq + 1;
  // "bit=" gives start 4 at size 4, so the type is empty. An empty row has start 1 at size 0;
  // substr would throw there.
  if (start >= line.size()) return std::string();
  return Trim(line.substr(start));
}

int MappingRowFor(int fieldType) {
  switch (fieldType) {
    case ftString: return 0;
    case ftSmallint: return 1;
    case ftInteger: return 2;
    case ftWord: return 3;
    case ftBoolean: return 4;
    case ftFloat: return 5;
    case ftBCD: return 6;
    case ftDateTime: return 7;
    case ftBytes: return 8;
    case ftVarBytes: return 9;
    case ftBlob: return 10;
    case ftMemo: return 11;
    case ftWideString: return 12;
    case ftLargeint: return 13;
    case ftVariant: return 14;
    case ftGuid: return 15;
    case ftWideMemo: return 16;
    default: return 17;
  }
}

bool LoadMappingFile(const std::string& path, std::vector<std::string>& lines) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Only a missing file or folder counts as "no file". Other errors, such as a denied
    // permission, are thrown, so that an unreadable mapping is not taken for an absent one.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  }
  // A folder opens as a stream on Linux and then reads as nothing.
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");

  std::vector<std::string> result;
  size_t i = 0;
  const size_t n = content.size();
  while (i < n) {
    // "a\r\n\nb" gives the rows "a", "" and "b". The blank row is kept, since dropping it would
    // shift the rows after it.
    size_t end = i;
    while (end < n && content[end] != '\r' && content[end] != '\n') ++end;
    result.emplace_back(content, i, end - i);
    if (end < n && content[end] == '\r' && end + 1 < n && content[end + 1] == '\n')
      i = end + 2;
    else
      i = end + 1;
  }
  lines.swap(result);
  return true;
}

namespace {

// "/a/b" gives "/a", "/b" gives "/", and a bare name gives ".". The temporary file must be in the
// target's folder because rename cannot cross file systems.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes the error number as an argument because close and unlink may overwrite errno before the
// message is built.
[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " \"" + path + "\". " + std::strerror(error));
}

}  // namespace

void SaveMappingFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += "\r\n";
  }

  // A reader (or a crash) must never see half a file, so the text goes to a sibling first.
  std::string temp = DirectoryOf(path) + "/.DataMapping.dat.XXXXXX";
  // mkstemp writes the name it chose into temp, so the later unlink and rename act on the real
  // file.
  int fd = mkstemp(temp.data());
  if (fd < 0) ThrowFileError("Cannot create file", path, errno);

  // mkstemp creates 0600; keep the mode of the file being replaced, else the usual one.
  struct stat st;
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fchmod(fd, mode);

  const char* data = content.data();
  size_t left = content.size();
  // write may take fewer bytes than asked for, so the loop continues from where it stopped; a call
  // interrupted by a signal is repeated.
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      unlink(temp.c_str());
      ThrowFileError("Cannot write file", path, error);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The data is flushed before the rename, so that the final name does not come to point at
  // content still only in memory.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int error = errno;
    unlink(temp.c_str());
    ThrowFileError("Cannot write file", path, error);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    ThrowFileError("Cannot create file", path, error);
  }
}

namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// "/a/b/" tries "/a", "/a/b" and "/a/b/". Results are ignored: an existing folder is the normal
// case, and a real failure appears when SaveMappingFile cannot create its temporary file.
void MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') mkdir(dir.substr(0, pos).c_str(), 0700);
  }
}

}  // namespace

std::string UserMappingDirectory() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && home[0] ? home : ".") + "/.config";
  }
  return WithSlash(base) + "QuorSQLiteImport/";
}

// Asking for the path can create the user's folder, so the returned path is ready for
// SaveMappingFile.
std::string MappingFilePath(const std::string& appDir) {
  std::string dir = WithSlash(appDir);
  // Installed programs share /usr (and /bin, /sbin) read-only; root could write there, but a
  // package's folders must not change under it.
  const bool systemFolder = dir.rfind("/usr/", 0) == 0 || dir.rfind("/bin/", 0) == 0 || dir.rfind("/sbin/", 0) == 0;
  // The atomic save renames inside the directory, so the directory itself must be writable.
  if (!systemFolder && access(dir.c_str(), W_OK | X_OK) == 0) return dir + "DataMapping.dat";
  std::string user = UserMappingDirectory();
  MakeDirectories(user);
  return user + "DataMapping.dat";
}

// For a program in /usr/bin the user's saved file wins, and /usr/bin/DataMapping.dat is the
// fallback. That file may be missing too, in which case LoadMappingFile returns false.
std::string MappingFileToLoad(const std::string& appDir) {
  std::string saved = MappingFilePath(appDir);
  if (access(saved.c_str(), F_OK) == 0) return saved;
  // A read-only installation may ship its own mapping beside the executable.
  return WithSlash(appDir) + "DataMapping.dat";
}

}  // namespace importer
