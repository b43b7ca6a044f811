#pragma once

// What the server-backed importer tests share: a test server with the importer's fixture,
// a connection to it, a destination SQLite file, and reading that file back with the
// system's SQLite C API (independent of the library under test).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "mssql/MsConnection.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "tests/support/TempDir.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TestServerProcess.h"

namespace importertest {

constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

inline std::string ImporterFixture() { return std::string(IMPORTER_FIXTURES_DIR) + "/conversion.sql"; }

inline testsupport::TestServerProcess::Options ServerOptions(std::vector<std::string> generated = {},
                                                              long long failAfterRows = -1,
                                                              bool withSample = false) {
  testsupport::TestServerProcess::Options o;
  if (withSample) o.scripts.push_back(testsupport::TestServerProcess::SampleScript());
  o.scripts.push_back(ImporterFixture());
  o.generated = std::move(generated);
  o.failAfterRows = failAfterRows;
  return o;
}

inline void Connect(mssql::MsConnection& connection, const testsupport::TestServerProcess& server) {
  connection.Connect(testsupport::FreeTdsLogin(server));
}

// One value read back from the destination: SQLite's storage class and a text of the value
// (blobs in hex, reals with 17 significant digits).
struct Stored {
  std::string type;
  std::string text;
  bool operator==(const Stored& o) const { return type == o.type && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const Stored& s) { return os << s.type << ":" << s.text; }

class SqliteFile {
 public:
  SqliteFile() : path_(dir_.path + "/dest.db3") {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);  // creates the empty file the tool would create
    sqlite3_close(db);
  }
  const std::string& Path() const { return path_; }

  void Exec(const std::string& sql) {
    sqlite3* db = OpenRaw();
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
  }

  std::vector<std::vector<Stored>> Query(const std::string& sql) {
    std::vector<std::vector<Stored>> rows;
    sqlite3* db = OpenRaw();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<Stored> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) row.push_back(Cell(stmt, c));
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  long long Count(const std::string& table) {
    auto rows = Query("SELECT count(*) FROM " + table);
    return rows.empty() ? -1 : std::stoll(rows[0][0].text);
  }

  // True when another connection can write at once: nobody holds a transaction open.
  bool Writable() {
    sqlite3* db = OpenRaw();
    sqlite3_busy_timeout(db, 0);
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
  }

  static Stored Cell(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: return {"integer", std::to_string(sqlite3_column_int64(stmt, c))};
      case SQLITE_FLOAT: {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, c));
        return {"real", buf};
      }
      case SQLITE_TEXT:
        return {"text", std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, c)))};
      case SQLITE_BLOB: {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
        std::string hex;
        static const char* digits = "0123456789ABCDEF";
        for (int k = 0; k < sqlite3_column_bytes(stmt, c); ++k) {
          hex += digits[p[k] >> 4];
          hex += digits[p[k] & 15];
        }
        return {"blob", hex};
      }
      default: return {"null", ""};
    }
  }

 private:
  sqlite3* OpenRaw() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 2000);
    return db;
  }

  testsupport::TempDir dir_;
  std::string path_;
};

// The destination as the window holds it: the library's database object on the file.
inline std::unique_ptr<QuorSQLiteDatabase> OpenDestination(const SqliteFile& file) {
  auto db = std::make_unique<QuorSQLiteDatabase>(kSqliteLibrary, 0, 60000);
  db->Open(file.Path().c_str());
  return db;
}

// A suite with a test server of its own, started before its first test and stopped after its
// last, and for each test a connection to it and a new destination file. The suite names how
// its server starts: `static testsupport::TestServerProcess::Options ServerStart()`.
template <typename Suite>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testsupport::TestServerProcess>(Suite::ServerStart()); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    Connect(connection_, *server_);
    destination_ = OpenDestination(file_);
  }

  static inline std::unique_ptr<testsupport::TestServerProcess> server_;
  mssql::MsConnection connection_;
  SqliteFile file_;
  std::unique_ptr<QuorSQLiteDatabase> destination_;
};

}  // namespace importertest
