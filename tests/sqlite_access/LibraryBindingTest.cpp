#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

using testsupport::TempDir;
using quor_test::ThrownMessage;

namespace {

const char kNotFoundDb[] = "[QuorSQLiteDatabase::QuorSQLiteDatabase] sqlite3.dll not found";
const char kNoFunctionsDb[] =
    "[QuorSQLiteDatabase::QuorSQLiteDatabase] Could't load library functions";
const char kNotFoundQuery[] = "[QuorSQLiteQuery::QuorSQLiteQuery] sqlite3.dll not found";
const char kNoFunctionsQuery[] = "[QuorSQLiteQuery::QuorSQLiteQuery] Could't load library functions";

// The controls of a stand-in library, reached through the same loaded instance the library
// objects use. Holding the handle keeps the instance (and its counters) alive.
class StubControls {
 public:
  explicit StubControls(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    Reset = reinterpret_cast<void (*)()>(dlsym(handle_, "stub_reset"));
    ConfigCalls = reinterpret_cast<int (*)()>(dlsym(handle_, "stub_config_calls"));
    LastConfigOption = reinterpret_cast<int (*)()>(dlsym(handle_, "stub_last_config_option"));
    ScriptSteps = reinterpret_cast<void (*)(const int*, int)>(dlsym(handle_, "stub_script_steps"));
    Reset();
  }
  ~StubControls() { dlclose(handle_); }
  StubControls(const StubControls&) = delete;
  StubControls& operator=(const StubControls&) = delete;

  void (*Reset)() = nullptr;
  int (*ConfigCalls)() = nullptr;
  int (*LastConfigOption)() = nullptr;
  void (*ScriptSteps)(const int*, int) = nullptr;

 private:
  void* handle_;
};

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Runs the test body in another working directory and always comes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

struct LoadCase {
  const char* label;
  const char* path;
  const char* databaseMessage;  // "" when construction succeeds
  const char* queryMessage;
};

TEST(LibraryBinding, RequiredEntryPointsDecideConstruction) {
  const LoadCase cases[] = {
      {"complete stand-in", QUOR_STUB_FULL, "", ""},
      {"real library", QUOR_SYSTEM_SQLITE, "", ""},
      // Optional for the database object; the query does not look it up at all.
      {"no sqlite3_config", QUOR_STUB_NOCONFIG, "", ""},
      // Never called, still required by the query only.
      {"no sqlite3_sleep", QUOR_STUB_NOSLEEP, "", kNoFunctionsQuery},
      // Never called, still required by the database object only.
      {"no sqlite3_libversion", QUOR_STUB_NOLIBVERSION, kNoFunctionsDb, ""},
      {"missing file", "/nonexistent/quor/libsqlite3.so", kNotFoundDb, kNotFoundQuery},
  };
  QuorSQLiteDatabase host(QUOR_STUB_FULL, 3, 0);
  for (const LoadCase& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { QuorSQLiteDatabase db(c.path, 3, 0); }),
              *c.databaseMessage ? c.databaseMessage : "<no exception>")
        << c.label;
    EXPECT_EQ(ThrownMessage([&] { QuorSQLiteQuery query(c.path, &host); }),
              *c.queryMessage ? c.queryMessage : "<no exception>")
        << c.label;
  }
}

TEST(LibraryBinding, FailedOrFinishedObjectsReleaseTheLibrary) {
  ASSERT_FALSE(IsLoaded(QUOR_STUB_NOLIBVERSION));
  EXPECT_EQ(ThrownMessage([] { QuorSQLiteDatabase db(QUOR_STUB_NOLIBVERSION, 3, 0); }),
            kNoFunctionsDb);
  EXPECT_FALSE(IsLoaded(QUOR_STUB_NOLIBVERSION));

  ASSERT_FALSE(IsLoaded(QUOR_STUB_NOSLEEP));
  {
    QuorSQLiteDatabase db(QUOR_STUB_NOSLEEP, 3, 0);
    EXPECT_EQ(ThrownMessage([&] { QuorSQLiteQuery query(QUOR_STUB_NOSLEEP, &db); }),
              kNoFunctionsQuery);
    EXPECT_TRUE(IsLoaded(QUOR_STUB_NOSLEEP));  // the database's reference is still held
  }
  EXPECT_FALSE(IsLoaded(QUOR_STUB_NOSLEEP));

  ASSERT_FALSE(IsLoaded(QUOR_STUB_NOCONFIG));
  {
    QuorSQLiteDatabase db(QUOR_STUB_NOCONFIG, 0, 0);
    { QuorSQLiteQuery query(QUOR_STUB_NOCONFIG, &db); }
    EXPECT_TRUE(IsLoaded(QUOR_STUB_NOCONFIG));
  }
  EXPECT_FALSE(IsLoaded(QUOR_STUB_NOCONFIG));
}

TEST(LibraryBinding, NullDatabaseIsRefusedBeforeLoading) {
  // The missing path would give "not found" if loading came first.
  EXPECT_EQ(ThrownMessage([] { QuorSQLiteQuery query("/nonexistent/libsqlite3.so", nullptr); }),
            "[QuorSQLiteQuery::QuorSQLiteQuery] No valid database found");
}

TEST(LibraryBinding, ThreadingModeSelectsTheConfigurationCall) {
  struct ModeCase {
    unsigned char mode;
    int calls;
    int option;
  };
  const ModeCase cases[] = {
      {0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 0, -1}, {4, 1, 3}, {255, 1, 3},
  };
  StubControls stub(QUOR_STUB_FULL);
  for (const ModeCase& c : cases) {
    stub.Reset();
    QuorSQLiteDatabase db(QUOR_STUB_FULL, c.mode, 0);
    EXPECT_EQ(stub.ConfigCalls(), c.calls) << "mode " << int(c.mode);
    EXPECT_EQ(stub.LastConfigOption(), c.option) << "mode " << int(c.mode);
  }
}

TEST(LibraryBinding, NullPathLoadsDllFolderOfTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir.In("dll"));
  std::filesystem::create_symlink(QUOR_STUB_FULL, dir.In("dll/libsqlite3.so"));
  {
    StubControls stub(QUOR_STUB_FULL);
    WorkingDirectory inside(dir.path);
    QuorSQLiteDatabase db(nullptr, 0, 0);
    EXPECT_EQ(stub.ConfigCalls(), 1);  // the stand-in, not the system library, was bound
    QuorSQLiteQuery query(nullptr, &db);
  }
  // The loader matches a loaded object by the relative name it was opened under, whatever the
  // current directory; only once every reference is gone does the name lead to the file again.
  ASSERT_FALSE(IsLoaded(QUOR_STUB_FULL));
  TempDir empty;
  WorkingDirectory inside(empty.path);
  // No fallback to any other place.
  EXPECT_EQ(ThrownMessage([] { QuorSQLiteDatabase db(nullptr, 0, 0); }), kNotFoundDb);
  QuorSQLiteDatabase host(QUOR_STUB_FULL, 3, 0);
  EXPECT_EQ(ThrownMessage([&] { QuorSQLiteQuery query(nullptr, &host); }), kNotFoundQuery);
}

TEST(LibraryBinding, SamePathSharesOneLoadedInstance) {
  QuorSQLiteDatabase db(QUOR_SYSTEM_SQLITE, 0, 0);
  QuorSQLiteQuery query(QUOR_SYSTEM_SQLITE, &db);
  void* handle = dlopen(QUOR_SYSTEM_SQLITE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // The test binary's own SQLite is that instance, so it may inspect the library's handles.
  EXPECT_EQ(dlsym(handle, "sqlite3_open_v2"), reinterpret_cast<void*>(&sqlite3_open_v2));
  dlclose(handle);
}

TEST(LibraryBinding, CatalogStepFailureKeepsTheNamesReadSoFar) {
  StubControls stub(QUOR_STUB_FULL);
  const int steps[] = {SQLITE_ROW, SQLITE_ROW, SQLITE_IOERR};
  stub.ScriptSteps(steps, 3);
  QuorSQLiteDatabase db(QUOR_STUB_FULL, 0, 0);
  EXPECT_EQ(ThrownMessage([&] { db.Open("any.db"); }),
            "[QuorSQLiteDatabase::RefreshTablesName] stub failure");
  ASSERT_NE(db.GetHandle(), nullptr);  // the connection stays open
  EXPECT_EQ(db.GetTablesCount(), 2);
  EXPECT_STREQ(db.GetTableName(0), "t0");
  EXPECT_STREQ(db.GetTableName(1), "t1");
}

}  // namespace
