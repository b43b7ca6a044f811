#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testserver/Engine.h"

namespace enginetest {

// Everything a batch produced, in order.
struct Result {
  std::vector<testserver::ColumnInfo> columns;
  std::vector<std::vector<testserver::Value>> rows;
  bool done = false, hasCount = false;
  int64_t count = 0;
};

struct Error {
  int number, severity, state;
  std::string message;
};

class RecordingSink : public testserver::ResultSink {
 public:
  void Columns(const std::vector<testserver::ColumnInfo>& c) override {
    results.emplace_back();
    results.back().columns = c;
    open = true;
  }
  bool Row(const std::vector<testserver::Value>& r) override {
    results.back().rows.push_back(r);
    return stopAfterRows < 0 || static_cast<int64_t>(results.back().rows.size()) < stopAfterRows;
  }
  void Done(bool hasCount, int64_t count) override {
    ++dones;
    if (!open) return;
    results.back().done = true;
    results.back().hasCount = hasCount;
    results.back().count = count;
    open = false;
  }
  void Error(int number, int severity, int state, const std::string& message) override {
    errors.push_back({number, severity, state, message});
    open = false;
  }
  void Info(int number, const std::string& message) override {
    infos.push_back(std::to_string(number) + " " + message);
  }
  void Transaction(testserver::TransactionChange change, uint64_t descriptor) override {
    transactions.push_back({change, descriptor});
  }

  std::vector<Result> results;
  std::vector<enginetest::Error> errors;
  std::vector<std::string> infos;
  std::vector<std::pair<testserver::TransactionChange, uint64_t>> transactions;
  int dones = 0;
  int64_t stopAfterRows = -1;
  bool open = false;
};

inline RecordingSink Exec(testserver::Session& s, const std::string& sql) {
  RecordingSink sink;
  s.ExecuteBatch(sql, sink);
  return sink;
}

inline std::string SampleScript() { return ENGINE_FIXTURES_DIR "/sample.sql"; }
inline std::string KeysScript() { return ENGINE_FIXTURES_DIR "/keys.sql"; }

// An engine with the scripts loaded, for a whole suite to share (loading the sample takes a
// while). What loading wrote to stderr goes to *log when one is given.
inline std::unique_ptr<testserver::Engine> LoadedEngine(const std::vector<std::string>& scripts,
                                                        std::string* log = nullptr) {
  auto engine = std::make_unique<testserver::Engine>();
  testing::internal::CaptureStderr();
  for (const std::string& script : scripts) engine->LoadScript(script);
  std::string written = testing::internal::GetCapturedStderr();
  if (log) *log = std::move(written);
  return engine;
}

// A value as the tests write it: integers in decimal, a variant by its text (its integer when
// it has none), NULL as "NULL", anything else by its text.
inline std::string CellText(const testserver::Value& v, testserver::SqlType type) {
  using testserver::SqlType;
  if (v.isNull) return "NULL";
  switch (type) {
    case SqlType::Bit: case SqlType::TinyInt: case SqlType::SmallInt: case SqlType::Int:
    case SqlType::BigInt:
      return std::to_string(v.i);
    case SqlType::SqlVariant:
      return v.text.empty() ? std::to_string(v.i) : v.text;
    default:
      return v.text;
  }
}

// The rows of the batch's first result, each as "a|b|c"; errors as "error N: text".
inline std::vector<std::string> Rows(testserver::Session& s, const std::string& sql) {
  RecordingSink r = Exec(s, sql);
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back("error " + std::to_string(e.number) + ": " + e.message);
  if (!out.empty() || r.results.empty()) return out;
  const auto& res = r.results[0];
  for (const auto& row : res.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + CellText(row[i], res.columns[i].type);
    out.push_back(line);
  }
  return out;
}

// The errors a batch gave as "N: text" joined by "; ", "" when none.
inline std::string Errors(testserver::Session& s, const std::string& sql) {
  RecordingSink r = Exec(s, sql);
  std::string out;
  for (const auto& e : r.errors) out += (out.empty() ? "" : "; ") + std::to_string(e.number) + ": " + e.message;
  return out;
}

// A script file in the temporary directory, removed with the object.
class TempScript {
 public:
  explicit TempScript(const std::string& bytes) {
    char name[] = "/tmp/engine_script_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempScript() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace enginetest
