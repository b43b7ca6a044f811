#pragma once

#include <map>
#include <string>

// The connection object: loads the SQLite shared library itself (dlopen) from a path, calls
// SQLite only through its table of entry points, and holds at most one connection.
// Every failure is thrown as QuorException "[QuorSQLiteDatabase::Method] ...".
// Use from one thread only.
class QuorSQLiteDatabase {
 public:
  // libraryPath: passed to dlopen unchanged; null means "dll/libsqlite3.so" relative to the
  // current directory. threadingMode: 0 single-thread, 1 multi-thread, 3 no configuration
  // call, other values serialized. busyTimeout in milliseconds, applied by every Open.
  QuorSQLiteDatabase(const char* libraryPath, unsigned char threadingMode, int busyTimeout);
  ~QuorSQLiteDatabase();
  QuorSQLiteDatabase(const QuorSQLiteDatabase&) = delete;
  QuorSQLiteDatabase& operator=(const QuorSQLiteDatabase&) = delete;

  void Open(const char* fileName);  // read-write, no creation; loads the table catalog
  void Close();                     // never throws
  void ExecPragma(const char* statement);
  void* GetHandle();                // sqlite3*, null when closed

  void BeginTransaction(unsigned char transactionType);  // 1 immediate, 2 exclusive, else deferred
  void CommitTransaction();
  void ForceTransactionToStop();

  void RefreshTablesName();
  int GetTablesCount();
  const char* GetTableName(int index);  // valid until the next call that sets the work text

 private:
  struct EntryPoints;
  [[noreturn]] void ThrowSqliteError(const char* prefix);

  void* Handle = nullptr;
  int BusyTimeout = 0;
  unsigned char InTransaction = 0;
  std::map<int, std::string> TablesName;
  int TablesCount = 0;
  std::string WorkText;
  void* LibraryHandle = nullptr;
  EntryPoints* Api = nullptr;
};
