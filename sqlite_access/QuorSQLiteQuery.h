#pragma once

#include <map>
#include <string>

class QuorSQLiteDatabase;

// The statement object: one SQL text, one prepared statement on the connection of a
// QuorSQLiteDatabase, parameters bound by bare name (letter case ignored). It loads the
// SQLite library itself from the same path as its database (the loader shares one
// instance). Failures are thrown as QuorException "[QuorSQLiteQuery::Method] ...".
// Use from one thread only; destroy before the database.
class QuorSQLiteQuery {
 public:
  QuorSQLiteQuery(const char* libraryPath, QuorSQLiteDatabase* database);
  ~QuorSQLiteQuery();
  QuorSQLiteQuery(const QuorSQLiteQuery&) = delete;
  QuorSQLiteQuery& operator=(const QuorSQLiteQuery&) = delete;

  void ClearSQL();
  void AddSQLLine(const char* text);  // appends text + "\r\n"
  void AppendSQL(const char* text);
  void SetSQL(const char* text);
  const std::string& GetSQL() const { return SQLText; }

  void Prepare();
  void ExecSQL();  // prepares when needed; only SQLITE_DONE counts as success
  void Reset();    // reset + clear bindings; never throws
  void Close();    // finalize; never throws

  int FindParamIndex(const char* name);  // 0 when absent
  bool SetParamAsInteger(const char* name, int value);
  bool SetParamAsInteger64(const char* name, long long value);
  bool SetParamAsDouble(const char* name, double value);
  bool SetParamAsString(const char* name, const char* value);
  // data != null and size >= 0 binds (size 0 binds an empty blob); otherwise false.
  bool SetParamAsBlob(const char* name, const void* data, int size);
  bool SetParamAsNull(const char* name);

 private:
  struct EntryPoints;
  [[noreturn]] void ThrowSqliteError(const char* prefix);

  QuorSQLiteDatabase* Database = nullptr;
  std::string SQLText;
  void* Statement = nullptr;
  bool Prepared = false;
  std::string MessageText;
  std::map<int, std::string> ParamNames;
  int ParamCount = 0;
  void* LibraryHandle = nullptr;
  EntryPoints* Api = nullptr;
};
