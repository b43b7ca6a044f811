/*
 * Checks how mapping rows are looked up, loaded, saved and located on disk. A row is a plain
 * `types=name` string: a field type code picks a row index, and the text after that row's first
 * '=' is the answer. The load and save cases use real files in a temporary directory and compare
 * raw bytes, so line breaks count. Permission cases run through WithoutRootRights, because root is
 * not held back by mode bits. Location cases set XDG_CONFIG_HOME or HOME for one scope, so the
 * answers do not depend on who runs the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "importer/TypeMapping.h"
#include "mssql/FieldType.h"
#include "tests/importer/TestEnv.h"
#include "tests/support/TempDir.h"

using importer::DefaultMappingLines;
using importer::MappedDataType;

namespace {

// Stream buffer iterators copy the bytes as they are, where formatted reading would skip blanks
// and line breaks. A file that cannot be opened also gives an empty string, so an empty result
// alone does not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unnamed stream is destroyed at the end of the statement, so the content is flushed and the
// file closed before the caller goes on. Existing content is truncated first.
void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(TypeMapping, DefaultRowsAndTheirTypes) {
  const auto& lines = DefaultMappingLines();
  // An ASSERT, because the lines below index up to row 17 and must not run on a shorter list.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "char,varchar=varchar");
  EXPECT_EQ(lines[6], "decimal,money,numeric,smallmoney=numeric");
  EXPECT_EQ(lines[17], "default=char");
  struct Case { int fieldType; int row; const char* type; };
  const Case cases[] = {
      {ftString, 0, "varchar"}, {ftSmallint, 1, "smallint"}, {ftInteger, 2, "int"},
      {ftWord, 3, "tinyint"}, {ftBoolean, 4, "bit"}, {ftFloat, 5, "float"}, {ftBCD, 6, "numeric"},
      {ftDateTime, 7, "datetime"}, {ftBytes, 8, "binary"}, {ftVarBytes, 9, "varbinary"},
      {ftBlob, 10, "blob"}, {ftMemo, 11, "text"}, {ftWideString, 12, "nvarchar"},
      {ftLargeint, 13, "bigint"}, {ftVariant, 14, "variant"}, {ftGuid, 15, "uniqueidentifier"},
      {ftWideMemo, 16, "ntext"}, {ftFixedChar, 17, "char"}, {ftFMTBcd, 17, "char"},
      {ftAutoInc, 17, "char"}, {ftUnknown, 17, "char"}, {ftCurrency, 17, "char"}, {999, 17, "char"},
  };
  // Codes without a row of their own, and the unknown 999, must land on row 17, whose text
  // `default=char` then gives "char".
  for (const auto& c : cases) {
    EXPECT_EQ(importer::MappingRowFor(c.fieldType), c.row) << c.fieldType;
    EXPECT_EQ(MappedDataType(lines, importer::MappingRowFor(c.fieldType)), c.type) << c.fieldType;
  }
}

// The first '=' ends the type list, so "a=b=c" gives "b=c", and blanks and tabs around the name
// are trimmed.
TEST(TypeMapping, MappedDataTypeEdgeCases) {
  const std::vector<std::string> lines = {
      "int=integer", "float,real=  real \t", "bit=", "noequals", "", "x", "a=b=c", "=lead", "k= "};
  EXPECT_EQ(MappedDataType(lines, 0), "integer");
  EXPECT_EQ(MappedDataType(lines, 1), "real");
  EXPECT_EQ(MappedDataType(lines, 2), "");
  EXPECT_EQ(MappedDataType(lines, 3), "oequals");  // no '=': from the second character
  EXPECT_EQ(MappedDataType(lines, 4), "");
  EXPECT_EQ(MappedDataType(lines, 5), "");
  EXPECT_EQ(MappedDataType(lines, 6), "b=c");
  EXPECT_EQ(MappedDataType(lines, 7), "lead");
  EXPECT_EQ(MappedDataType(lines, 8), "");
  // There are nine rows, so 9 is the first index past the end. Both ends must throw instead of
  // reading outside the vector.
  EXPECT_THROW(MappedDataType(lines, 9), std::out_of_range);
  EXPECT_THROW(MappedDataType(lines, -1), std::out_of_range);
}

TEST(TypeMapping, LoadSplitsOnEveryLineBreakKind) {
  testsupport::TempDir dir;
  struct Case { const char* what; std::string content; std::vector<std::string> expected; };
  // A break ends a line and does not open a new one: "a=1\n" is one row, while text after the last
  // break still counts as a row.
  const std::vector<Case> cases = {
      {"CR LF", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
      {"LF", "a=1\nb=2\n", {"a=1", "b=2"}},
      {"CR", "a=1\rb=2\r", {"a=1", "b=2"}},
      {"mixed, no final break", "a=1\rb=2\nc=3\r\nd=4", {"a=1", "b=2", "c=3", "d=4"}},
      {"empty lines count", "a=1\r\n\r\nb=\n", {"a=1", "", "b="}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"empty file", "", {}},
      {"only a break", "\r\n", {""}},
      {"UTF-8 kept", "x=\xe6\x96\x87\xe5\xad\x97\r\n", {"x=\xe6\x96\x87\xe5\xad\x97"}},
  };
  for (const auto& c : cases) {
    std::string path = dir.path + "/m.dat";
    WriteAll(path, c.content);
    // The old element shows that a successful load replaces the vector, even when the file is
    // empty and the result has no rows.
    std::vector<std::string> lines = {"old"};
    ASSERT_TRUE(importer::LoadMappingFile(path, lines)) << c.what;
    EXPECT_EQ(lines, c.expected) << c.what;
  }
}

// A missing file is an ordinary answer, false, and not an error. The caller can fill in the
// defaults first and keep them when nothing is there to load.
TEST(TypeMapping, LoadOfAMissingFileKeepsTheLines) {
  testsupport::TempDir dir;
  std::vector<std::string> lines = DefaultMappingLines();
  EXPECT_FALSE(importer::LoadMappingFile(dir.path + "/none.dat", lines));
  EXPECT_EQ(lines, DefaultMappingLines());
}

TEST(TypeMapping, LoadOfAnUnreadableFileThrows) {
  testsupport::TempDir dir;
  // mkdtemp makes the directory with mode 0700, which would stop the unprivileged child before it
  // reached the file. Opened up to 0755, the file's own mode 0 is what refuses the read.
  chmod(dir.path.c_str(), 0755);
  std::string path = dir.path + "/m.dat";
  WriteAll(path, "a=1\r\n");
  chmod(path.c_str(), 0);
  // As root the lambda runs in a forked child, where a failed EXPECT would not reach this process.
  // The verdict therefore travels as the returned bool.
  EXPECT_TRUE(WithoutRootRights([&] {
    std::vector<std::string> lines = {"keep"};
    try {
      importer::LoadMappingFile(path, lines);
      return false;
    } catch (const std::runtime_error&) {
      return lines == std::vector<std::string>{"keep"};
    }
  }));
}

TEST(TypeMapping, SaveWritesCrLfAfterEveryLineAndRoundTrips) {
  testsupport::TempDir dir;
  std::string path = dir.path + "/DataMapping.dat";
  std::vector<std::string> lines = DefaultMappingLines();
  // A changed row makes sure the round trip cannot pass by handing back the defaults.
  lines[2] = "int=integer";
  importer::SaveMappingFile(path, lines);
  std::string content = ReadAll(path);
  // 47 characters are 20 + 2 for the first row, 17 + 2 for the second and 6 of the third, so two
  // CR LF pairs are covered.
  EXPECT_EQ(content.substr(0, 47), "char,varchar=varchar\r\nsmallint=smallint\r\nint=in");
  EXPECT_EQ(content.substr(content.size() - 14), "default=char\r\n");
  std::vector<std::string> loaded;
  ASSERT_TRUE(importer::LoadMappingFile(path, loaded));
  EXPECT_EQ(loaded, lines);
  EXPECT_EQ(MappedDataType(loaded, importer::MappingRowFor(ftInteger)), "integer");

  // Replacing keeps nothing of the longer old content and leaves no temporary file behind.
  importer::SaveMappingFile(path, {"a=b"});
  EXPECT_EQ(ReadAll(path), "a=b\r\n");
  importer::SaveMappingFile(path, {});
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"DataMapping.dat"});
}

TEST(TypeMapping, SaveReplacesTheFileAtomically) {
  testsupport::TempDir dir;
  std::string path = dir.path + "/DataMapping.dat";
  importer::SaveMappingFile(path, {"a=1"});
  // A mode set by hand, so that the check further down can tell that the replacement file takes
  // over the old file's permissions.
  chmod(path.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // A reader holding the old file keeps reading the old content: the name was re-pointed,
  // the old file was never truncated in place.
  std::ifstream reader(path, std::ios::binary);
  importer::SaveMappingFile(path, {"b=2", "c=3"});
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string old((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "a=1\r\n");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The open reader keeps the old inode in use, so its number cannot be given to the new file and
  // the comparison is reliable.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadAll(path), "b=2\r\nc=3\r\n");
}

TEST(TypeMapping, FailedSaveThrowsAndKeepsTheOldFile) {
  testsupport::TempDir dir;
  std::string path = dir.path + "/DataMapping.dat";
  importer::SaveMappingFile(path, {"a=1"});
  chmod(path.c_str(), 0666);
  chmod(dir.path.c_str(), 0555);
  // The file itself is writable, the directory is not: an in-place write would succeed,
  // the atomic save must refuse.
  EXPECT_TRUE(WithoutRootRights([&] {
    try {
      importer::SaveMappingFile(path, {"b=2"});
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  // Made writable again so that the last check fails for its own reason, the missing folder, and
  // not because of this directory's mode.
  chmod(dir.path.c_str(), 0755);
  EXPECT_EQ(ReadAll(path), "a=1\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"DataMapping.dat"});
  EXPECT_THROW(importer::SaveMappingFile(dir.path + "/missing/DataMapping.dat", {"x"}), std::runtime_error);
}

TEST(TypeMapping, FilePathIsTheAppDirWhenWritableElseTheConfigDir) {
  testsupport::TempDir app, config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path.c_str());
  EXPECT_EQ(importer::MappingFilePath(app.path), app.path + "/DataMapping.dat");
  // A final slash on the program directory must not be doubled in the result.
  EXPECT_EQ(importer::MappingFilePath(app.path + "/"), app.path + "/DataMapping.dat");
  EXPECT_EQ(importer::MappingFileToLoad(app.path), app.path + "/DataMapping.dat");

  // A shipped mapping beside a read-only executable is loaded until the user saves one.
  WriteAll(app.path + "/DataMapping.dat", "shipped=1\r\n");
  chmod(app.path.c_str(), 0555);
  // When the tests run as root, the child is another user and has to create the folder inside this
  // directory itself.
  chmod(config.path.c_str(), 0777);
  const std::string user = config.path + "/QuorSQLiteImport/DataMapping.dat";
  EXPECT_TRUE(WithoutRootRights([&] {
    // Once the user path has been returned, its folder must already exist, because saving does not
    // create missing folders.
    if (importer::MappingFilePath(app.path) != user) return false;
    struct stat st;
    if (stat((config.path + "/QuorSQLiteImport").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The load path still points at the shipped file here, since no user file exists yet. After
    // the save below it must switch to the user's.
    if (importer::MappingFileToLoad(app.path) != app.path + "/DataMapping.dat") return false;
    importer::SaveMappingFile(importer::MappingFilePath(app.path), {"int=integer"});
    return importer::MappingFileToLoad(app.path) == user;
  }));
  chmod(app.path.c_str(), 0755);
  EXPECT_EQ(ReadAll(user), "int=integer\r\n");
  EXPECT_EQ(ReadAll(app.path + "/DataMapping.dat"), "shipped=1\r\n");
}

// An installed program never writes into the system's program folders, not even when root (who
// may write there) runs it: the saved mapping goes to the user's configuration folder.
TEST(TypeMapping, SystemProgramFoldersAreNeverWritten) {
  // A fresh directory holds no saved mapping, which the check of the load path below relies on.
  testsupport::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path.c_str());
  const std::string user = config.path + "/QuorSQLiteImport/DataMapping.dat";
  for (const char* dir : {"/usr/bin", "/usr/bin/", "/usr/local/bin", "/usr", "/bin", "/sbin/", "/usr/lib/quor"})
    EXPECT_EQ(importer::MappingFilePath(dir), user) << dir;
  // A mapping shipped beside the program is still what a user without a saved one starts with.
  EXPECT_EQ(importer::MappingFileToLoad("/usr/bin"), "/usr/bin/DataMapping.dat");

  testsupport::TempDir app;  // under /tmp: a portable copy keeps its mapping beside itself
  EXPECT_EQ(importer::MappingFilePath(app.path), app.path + "/DataMapping.dat");
}

TEST(TypeMapping, ConfigDirFallsBackToHomeWhenXdgIsUnsetOrRelative) {
  testsupport::TempDir home;
  ScopedEnv homeEnv("HOME", home.path.c_str());
  {
    // A null value removes the variable. Each inner scope restores it at its closing brace, so the
    // three cases do not affect one another.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(importer::UserMappingDirectory(), home.path + "/.config/QuorSQLiteImport/");
  }
  {
    // A relative path is treated as if the variable were not set.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(importer::UserMappingDirectory(), home.path + "/.config/QuorSQLiteImport/");
  }
  {
    // The result ends in a single slash, ready for a file name to be appended.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/somewhere/");
    EXPECT_EQ(importer::UserMappingDirectory(), "/somewhere/QuorSQLiteImport/");
  }
}
