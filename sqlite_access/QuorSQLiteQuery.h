#pragma once

#include <memory>
#include <string>
#include <vector>

class QuorSQLiteDatabase;

// The statement object: one SQL text, one prepared statement on the connection of a
// QuorSQLiteDatabase, parameters bound by bare name (letter case ignored). It loads the
// SQLite library itself; pass the same path as the database's, so that the loader hands both
// the same instance. It reads the connection through Database->GetHandle() at each use.
//
// Failures are thrown as QuorException "[QuorSQLiteQuery::Method] " + a fixed text or SQLite's
// own error text. Not thread-safe: one thread only. The database must outlive the query.
// Binding, ExecSQL and Reset make no heap allocation of their own (SQLite may allocate).
class QuorSQLiteQuery {
 public:
  // Throws "... No valid database found" (null database, nothing loaded), "... sqlite3.dll not
  // found" or "... Could't load library functions" (any of the 26 entry points missing).
  // libraryPath: as for QuorSQLiteDatabase (null means "dll/libsqlite3.so").
  QuorSQLiteQuery(const char* libraryPath, QuorSQLiteDatabase* database);
  // Finalizes the statement, then drops the library reference.
  ~QuorSQLiteQuery();
  QuorSQLiteQuery(const QuorSQLiteQuery&) = delete;
  QuorSQLiteQuery& operator=(const QuorSQLiteQuery&) = delete;

  // Close, then empty the text.
  void ClearSQL();
  // Appends text + "\r\n"; a prepared statement is left as it is (null text appends nothing).
  void AddSQLLine(const char* text);
  // Appends text; a prepared statement is left as it is (null text appends nothing).
  void AppendSQL(const char* text);
  // ClearSQL, then AppendSQL.
  void SetSQL(const char* text);
  const std::string& GetSQL() const { return SQLText; }

  // Compiles the first statement of the text (the rest is ignored) and records each
  // parameter's name without its prefix character (":a" -> "a", "?7" -> "7"; a bare '?' gets
  // an empty name that no lookup matches). An empty text gives a prepared query with no
  // statement. Throws with SQLite's text; the SQL text is kept for a retry.
  void Prepare();
  // Prepares when needed, then steps once; only completion (SQLITE_DONE) counts as success, so
  // a statement yielding a row throws. Neither resets nor finalizes.
  void ExecSQL();
  // Resets the statement and sets every parameter back to NULL. Never throws.
  void Reset();
  // Finalizes the statement and forgets the parameter names. Never throws.
  void Close();

  // 1-based index of the first parameter whose stored name equals `name` ignoring ASCII letter
  // case; 0 when none (always 0 while not prepared, and for a null name).
  int FindParamIndex(const char* name);
  // Each returns false (nothing bound, nothing thrown) when no parameter has the name; true
  // when bound; throws with SQLite's text when SQLite refuses the value (for instance after
  // ExecSQL without Reset). Texts and blobs are copied by SQLite during the call.
  bool SetParamAsInteger(const char* name, int value);
  bool SetParamAsInteger64(const char* name, long long value);
  bool SetParamAsDouble(const char* name, double value);
  // A text ends at its first zero byte; a null text binds NULL.
  bool SetParamAsString(const char* name, const char* value);
  // data != null and size >= 0 binds (size 0 binds an empty blob, not NULL); a null data
  // pointer or a negative size returns false with nothing bound.
  bool SetParamAsBlob(const char* name, const void* data, int size);
  bool SetParamAsNull(const char* name);

  // The same by 1-based index (as FindParamIndex gives it), for callers that bind one prepared
  // statement many times and look each name up once. An index outside 1..count returns false
  // with nothing bound. SetParamAsBlobAt with `copy` false binds the bytes in place: they must
  // stay unchanged until the statement is reset, re-bound or closed.
  bool SetParamAsIntegerAt(int index, int value);
  bool SetParamAsInteger64At(int index, long long value);
  bool SetParamAsDoubleAt(int index, double value);
  bool SetParamAsStringAt(int index, const char* value);
  // Exactly `size` bytes of UTF-8 (size >= 0; a null pointer binds NULL), copied or, with
  // `copy` false, bound in place like SetParamAsBlobAt.
  bool SetParamAsTextAt(int index, const char* data, int size, bool copy = true);
  bool SetParamAsBlobAt(int index, const void* data, int size, bool copy = true);
  bool SetParamAsNullAt(int index);

 private:
  struct EntryPoints;
  struct ParamName {
    std::string Name;       // as written, without the prefix character
    std::string Key;        // Name with letters in lower case
    std::string Mask;       // 0x20 where Name has a letter, else 0
    bool Bindable = false;  // named, and no lower-numbered parameter has an equal name
  };
  static bool Matches(const ParamName& entry, const char* name);
  [[noreturn]] void ThrowSqliteError(const char* prefix);
  [[noreturn]] void ThrowFixed(const char* message);
  void ReleaseLibrary();
  int LookUp(const char* name);
  bool InRange(int index) const { return index >= 1 && index <= ParamCount && Statement != nullptr; }

  QuorSQLiteDatabase* Database = nullptr;
  std::string SQLText;
  void* Statement = nullptr;
  bool Prepared = false;
  std::string MessageText;
  std::vector<ParamName> ParamNames;  // element i is the parameter of index i + 1
  int ParamCount = 0;
  size_t NextParamHint = 0;  // callers bind in statement order; try the next one first
  void* LibraryHandle = nullptr;
  std::unique_ptr<EntryPoints> Api;
};
