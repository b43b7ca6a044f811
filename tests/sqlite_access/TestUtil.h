#pragma once

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite_access/QuorException.h"
#include "tests/support/TempDir.h"

namespace quor_test {

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The text of the QuorException that `action` throws, or "<no exception>".
inline std::string ThrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const QuorException& e) {
    return e.Message;
  }
  return "<no exception>";
}

// A connection of the test's own, straight through the SQLite C interface.
class Direct {
 public:
  explicit Direct(const std::string& path)
      : owned_(true) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("direct open failed");
  }
  // A view of a connection owned by someone else (the library object).
  explicit Direct(void* borrowed) : db_(static_cast<sqlite3*>(borrowed)), owned_(false) {}
  ~Direct() {
    if (owned_) sqlite3_close(db_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("direct exec failed: " + text);
    }
  }
  // Column 0 of every row, as text ("<null>" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("direct prepare failed: ") + sqlite3_errmsg(db_));
    std::vector<std::string> values;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<size_t>(sqlite3_column_bytes(statement, 0)))
                            : "<null>");
    }
    sqlite3_finalize(statement);
    return values;
  }
  std::string Value(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "<no row>" : values.front();
  }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool owned_;
};

// Records every statement text that a connection starts to run.
class StatementLog {
 public:
  explicit StatementLog(void* connection) : db_(static_cast<sqlite3*>(connection)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::OnTrace, this);
  }
  ~StatementLog() {
    if (db_ != nullptr) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  // For a connection closed while logging: it is gone, so there is nothing to detach from.
  void Forget() { db_ = nullptr; }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> Texts;

 private:
  static int OnTrace(unsigned, void* self, void*, void* sql) {
    static_cast<StatementLog*>(self)->Texts.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  sqlite3* db_;
};

}  // namespace quor_test
