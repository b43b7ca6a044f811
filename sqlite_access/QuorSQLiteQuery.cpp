/*
 * Runs one parameterised SQL statement on a connection borrowed from the database object, through
 * its own table of function pointers. Text is collected first, Prepare compiles it and builds a
 * table of parameter names, the setters bind values, and ExecSQL steps the statement. For many
 * rows the cycle is bind, execute, Reset, without compiling again. Names are matched without
 * regard to ASCII case, starting at the parameter after the last one found, so binding in
 * statement order needs about one comparison per value. Setters return false for a parameter they
 * can't address and throw when SQLite refuses the value.
 */
#include "sqlite_access/QuorSQLiteQuery.h"

#include <cstring>

#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/SqliteBinding.h"

using namespace quor_sqlite;

// Entries with a full signature are the ones called here. The plain pointers are merely checked
// for presence, so a library that lacks one of them is rejected in the constructor.
struct QuorSQLiteQuery::EntryPoints {
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*step)(sqlite3_stmt*) = nullptr;
  void* exec = nullptr;
  int (*reset)(sqlite3_stmt*) = nullptr;
  int (*finalize)(sqlite3_stmt*) = nullptr;
  int (*clear_bindings)(sqlite3_stmt*) = nullptr;
  const char* (*errmsg)(sqlite3*) = nullptr;
  // Required to be present although no operation calls them.
  void* column_count = nullptr;
  void* column_name = nullptr;
  void* column_decltype = nullptr;
  void* column_type = nullptr;
  void* column_int = nullptr;
  void* column_int64 = nullptr;
  void* column_double = nullptr;
  void* column_text = nullptr;
  void* column_bytes = nullptr;
  void* column_blob = nullptr;
  int (*bind_parameter_count)(sqlite3_stmt*) = nullptr;
  const char* (*bind_parameter_name)(sqlite3_stmt*, int) = nullptr;
  int (*bind_int)(sqlite3_stmt*, int, int) = nullptr;
  int (*bind_int64)(sqlite3_stmt*, int, long long) = nullptr;
  int (*bind_double)(sqlite3_stmt*, int, double) = nullptr;
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  int (*bind_blob)(sqlite3_stmt*, int, const void*, int, void (*)(void*)) = nullptr;
  void* sleep = nullptr;
  int (*bind_null)(sqlite3_stmt*, int) = nullptr;
};

namespace {

// SQLITE_TRANSIENT: SQLite copies the bytes before the bind call returns.
void (*const kTransient)(void*) = reinterpret_cast<void (*)(void*)>(-1);
// SQLITE_STATIC: SQLite reads the caller's bytes in place until the binding ends.
void (*const kStatic)(void*) = nullptr;

// Letters folded to lower case, everything else unchanged, with the bits a caller's byte needs
// OR-ed in to compare equal: b | 0x20 equals a lower-case letter only for that letter's two
// cases, so one OR and one comparison per byte decide the case-blind match exactly.
void BuildKey(const std::string& name, std::string& key, std::string& mask) {
  key.resize(name.size());
  mask.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // "Id_1" gives the key "id_1" with mask bytes 20 20 00 00 in hex. Other characters need a zero
    // mask, since setting that bit in '[' would make it equal to '{'. Bytes outside ASCII count as
    // non-letters and must match exactly.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    key[i] = static_cast<char>(letter ? (c | 0x20) : c);
    mask[i] = static_cast<char>(letter ? 0x20 : 0);
  }
}

sqlite3_stmt* AsStatement(void* statement) { return static_cast<sqlite3_stmt*>(statement); }

}  // namespace

// Runs for every bound value of every imported row, so it does not measure `name` first.
// Stored names hold no zero byte: a shorter name fails at its terminator, and the reads never go
// past it.
inline __attribute__((always_inline)) bool QuorSQLiteQuery::Matches(const ParamName& entry,
                                                                      const char* name) {
  const unsigned char* key = reinterpret_cast<const unsigned char*>(entry.Key.data());
  const unsigned char* mask = reinterpret_cast<const unsigned char*>(entry.Mask.data());
  const unsigned char* given = reinterpret_cast<const unsigned char*>(name);
  const size_t length = entry.Key.size();
  for (size_t i = 0; i < length; ++i)
    if ((given[i] | mask[i]) != key[i]) return false;
  // Rejects a longer name: against the key "id", "ids" passes the loop and fails here. The shorter
  // "i" fails inside the loop, where its terminator becomes a blank and not 'd'.
  return given[length] == '\0';
}

// The database object is borrowed, not owned, and must outlive the query. libraryPath has to lead
// to the same SQLite library that the database uses, because statements are compiled here on a
// connection that was opened there.
QuorSQLiteQuery::QuorSQLiteQuery(const char* libraryPath, QuorSQLiteDatabase* database)
    : Api(std::make_unique<EntryPoints>()) {
  if (database == nullptr) ThrowFixed("[QuorSQLiteQuery::QuorSQLiteQuery] No valid database found");
  Database = database;

  LibraryHandle = LoadLibraryAt(libraryPath);
  if (LibraryHandle == nullptr) ThrowFixed("[QuorSQLiteQuery::QuorSQLiteQuery] sqlite3.dll not found");

  EntryPoints& api = *Api;
  Resolve(LibraryHandle, "sqlite3_prepare_v2", api.prepare_v2);
  Resolve(LibraryHandle, "sqlite3_step", api.step);
  Resolve(LibraryHandle, "sqlite3_exec", api.exec);
  Resolve(LibraryHandle, "sqlite3_reset", api.reset);
  Resolve(LibraryHandle, "sqlite3_finalize", api.finalize);
  Resolve(LibraryHandle, "sqlite3_clear_bindings", api.clear_bindings);
  Resolve(LibraryHandle, "sqlite3_errmsg", api.errmsg);
  Resolve(LibraryHandle, "sqlite3_column_count", api.column_count);
  Resolve(LibraryHandle, "sqlite3_column_name", api.column_name);
  Resolve(LibraryHandle, "sqlite3_column_decltype", api.column_decltype);
  Resolve(LibraryHandle, "sqlite3_column_type", api.column_type);
  Resolve(LibraryHandle, "sqlite3_column_int", api.column_int);
  Resolve(LibraryHandle, "sqlite3_column_int64", api.column_int64);
  Resolve(LibraryHandle, "sqlite3_column_double", api.column_double);
  Resolve(LibraryHandle, "sqlite3_column_text", api.column_text);
  Resolve(LibraryHandle, "sqlite3_column_bytes", api.column_bytes);
  Resolve(LibraryHandle, "sqlite3_column_blob", api.column_blob);
  Resolve(LibraryHandle, "sqlite3_bind_parameter_count", api.bind_parameter_count);
  Resolve(LibraryHandle, "sqlite3_bind_parameter_name", api.bind_parameter_name);
  Resolve(LibraryHandle, "sqlite3_bind_int", api.bind_int);
  Resolve(LibraryHandle, "sqlite3_bind_int64", api.bind_int64);
  Resolve(LibraryHandle, "sqlite3_bind_double", api.bind_double);
  Resolve(LibraryHandle, "sqlite3_bind_text", api.bind_text);
  Resolve(LibraryHandle, "sqlite3_bind_blob", api.bind_blob);
  Resolve(LibraryHandle, "sqlite3_sleep", api.sleep);
  Resolve(LibraryHandle, "sqlite3_bind_null", api.bind_null);

  if (!api.prepare_v2 || !api.step || !api.exec || !api.reset || !api.finalize ||
      !api.clear_bindings || !api.errmsg || !api.column_count || !api.column_name ||
      !api.column_decltype || !api.column_type || !api.column_int || !api.column_int64 ||
      !api.column_double || !api.column_text || !api.column_bytes || !api.column_blob ||
      !api.bind_parameter_count || !api.bind_parameter_name || !api.bind_int || !api.bind_int64 ||
      !api.bind_double || !api.bind_text || !api.bind_blob || !api.sleep || !api.bind_null) {
    // The destructor does not run for a throwing constructor.
    ReleaseLibrary();
    ThrowFixed("[QuorSQLiteQuery::QuorSQLiteQuery] Could't load library functions");
  }
}

// Close finalizes the statement through the entry points, so it has to come before they are
// cleared and the library is released.
QuorSQLiteQuery::~QuorSQLiteQuery() {
  Close();
  ReleaseLibrary();
}

// The constructor also calls this when only some functions were found, so it must cope with a
// partly filled table. A second call does nothing more.
void QuorSQLiteQuery::ReleaseLibrary() {
  *Api = EntryPoints();
  if (LibraryHandle != nullptr) {
    dlclose(LibraryHandle);
    LibraryHandle = nullptr;
  }
}

// MessageText keeps the full text after the throw, while the exception holds a cut copy if the
// text is too long for it.
void QuorSQLiteQuery::ThrowFixed(const char* message) {
  MessageText = message;
  throw QuorException(message);
}

// The error text belongs to the connection and not to the statement, so this must run before any
// other SQLite call on the same connection.
void QuorSQLiteQuery::ThrowSqliteError(const char* prefix) {
  MessageText = prefix;
  sqlite3* connection = static_cast<sqlite3*>(Database->GetHandle());
  // sqlite3_errmsg(NULL) would claim "out of memory".
  const char* text = connection != nullptr ? Api->errmsg(connection) : "no open connection";
  if (text != nullptr) MessageText += text;
  throw QuorException(MessageText.c_str());
}

// Drops the compiled statement together with its text, so that ExecSQL can't run the old one after
// new text is set.
void QuorSQLiteQuery::ClearSQL() {
  Close();
  SQLText.clear();
}

// The line break separates tokens and ends a "--" comment, so the next piece can't run into this
// one. Null adds just the line break.
void QuorSQLiteQuery::AddSQLLine(const char* text) {
  if (text != nullptr) SQLText += text;
  SQLText += "\r\n";
}

// Adding text leaves an already compiled statement as it is. The addition takes effect at the next
// Prepare, and ExecSQL alone does not trigger one while a statement is prepared.
void QuorSQLiteQuery::AppendSQL(const char* text) {
  if (text != nullptr) SQLText += text;
}

// Null leaves the text empty, as AppendSQL skips it after the old text is gone.
void QuorSQLiteQuery::SetSQL(const char* text) {
  ClearSQL();
  AppendSQL(text);
}

// Compiles the collected text and rebuilds the parameter table. Must be called before binding by
// name, since the table is empty until then. A previous statement is finalized first, and its
// bindings go with it.
void QuorSQLiteQuery::Prepare() {
  if (Statement != nullptr) Close();

  sqlite3* connection = static_cast<sqlite3*>(Database->GetHandle());
  if (connection == nullptr)
    ThrowFixed("[QuorSQLiteQuery::Prepare] Can't prepare a statement on a closed connection!");

  sqlite3_stmt* statement = nullptr;
  // The length is passed, so SQLite need not search for the terminator. The tail argument is null:
  // the first statement in the text is compiled and anything after it is ignored.
  int result = Api->prepare_v2(connection, SQLText.data(), static_cast<int>(SQLText.size()),
                               &statement, nullptr);
  Statement = statement;
  if (result != kOk) {
    if (statement != nullptr) {  // SQLite never hands one out on failure; be safe anyway
      Api->finalize(statement);
      Statement = nullptr;
    }
    ThrowSqliteError("[QuorSQLiteQuery::Prepare] ");
  }

  // Blank or comment-only text compiles successfully to a null statement, which has no parameters
  // to ask for.
  ParamCount = statement != nullptr ? Api->bind_parameter_count(statement) : 0;
  ParamNames.clear();
  // SQLite reports the highest parameter number, not how many are written. A lone "?5" gives five
  // entries, of which the first four have no name.
  ParamNames.resize(static_cast<size_t>(ParamCount));
  for (int i = 0; i < ParamCount; ++i) {
    // SQLite numbers parameters from 1 and the table from 0, so entry i describes parameter i + 1.
    const char* written = Api->bind_parameter_name(statement, i + 1);
    ParamName& entry = ParamNames[static_cast<size_t>(i)];
    if (written == nullptr || written[0] == '\0') continue;  // a bare '?': never found by name
    // Drops the leading ':', '@', '$' or '?', so ":Id" is stored as "Id" and callers pass the name
    // without its prefix.
    entry.Name = written + 1;
    entry.Bindable = true;
    BuildKey(entry.Name, entry.Key, entry.Mask);
    // Only the lowest-numbered of equal names can be found; mark the others once, here.
    for (int j = 0; j < i; ++j) {
      const ParamName& earlier = ParamNames[static_cast<size_t>(j)];
      // SQLite treats ":id" and "@ID" as two parameters, but both get the key "id" here. The first
      // stays reachable by name and the second is marked unbindable. Keys are compared, not names,
      // so differences in case count as equal.
      if (earlier.Bindable && earlier.Key == entry.Key) {
        entry.Bindable = false;
        break;
      }
    }
  }
  NextParamHint = 0;
  Prepared = true;
}

// Compiles on demand, which suits statements without parameters; with parameters, Prepare has to
// come earlier so that they can be bound. Any result other than done throws, and that includes a
// returned row.
void QuorSQLiteQuery::ExecSQL() {
  if (!Prepared) Prepare();
  if (Api->step(AsStatement(Statement)) != kDone) ThrowSqliteError("[QuorSQLiteQuery::ExecSQL] ");
}

// Needed between two executions with new values, because SQLite refuses to bind on a statement
// that has been stepped and not reset. Clearing the bindings sets all parameters to NULL, so a
// value that is not set for the next row does not carry over from the last one.
void QuorSQLiteQuery::Reset() {
  // Skipped without a statement: sqlite3_clear_bindings does not accept NULL.
  if (!Prepared || Statement == nullptr) return;
  Api->reset(AsStatement(Statement));
  Api->clear_bindings(AsStatement(Statement));
  NextParamHint = 0;
}

// Keeps SQLText, so the same text can be prepared again. Without a statement it simply resets the
// bookkeeping.
void QuorSQLiteQuery::Close() {
  if (Statement != nullptr) {
    Api->finalize(AsStatement(Statement));
    Statement = nullptr;
  }
  ParamNames.clear();
  ParamCount = 0;
  NextParamHint = 0;
  Prepared = false;
}

// Returns SQLite's 1-based number, or 0 when the name is null or unknown. For parameters a, b and
// c bound in that order, the hint moves through 0, 1 and 2 and each call succeeds on its first
// comparison.
inline int QuorSQLiteQuery::LookUp(const char* name) {
  if (name == nullptr) return 0;
  const size_t count = ParamNames.size();
  const size_t hint = NextParamHint;
  if (hint < count) {
    const ParamName& entry = ParamNames[hint];
    if (entry.Bindable && Matches(entry, name)) {
      NextParamHint = hint + 1;
      return static_cast<int>(hint + 1);
    }
  }
  // Reached when the hint misses or has run past the end, as when a follows c in a three-parameter
  // statement. Bindable keys are unique, so the order of the scan can't change which entry is
  // found. A failed search leaves the hint where it was.
  for (size_t i = 0; i < count; ++i) {
    const ParamName& entry = ParamNames[i];
    if (entry.Bindable && Matches(entry, name)) {
      NextParamHint = i + 1;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

// The number can be passed to the setters ending in At, which saves the name search for each row.
// It holds for the current statement and should be looked up again after another Prepare. The
// search moves the hint, as a setter's would.
int QuorSQLiteQuery::FindParamIndex(const char* name) { return LookUp(name); }

// Like the other setters by name, it returns false for an unknown name without calling SQLite, and
// throws if the bind itself fails, for instance when Reset was left out after ExecSQL.
bool QuorSQLiteQuery::SetParamAsInteger(const char* name, int value) {
  int index = LookUp(name);
  if (index < 1) return false;
  if (Api->bind_int(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsInteger] ");
  return true;
}

bool QuorSQLiteQuery::SetParamAsInteger64(const char* name, long long value) {
  int index = LookUp(name);
  if (index < 1) return false;
  if (Api->bind_int64(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsInteger64] ");
  return true;
}

// SQLite stores a NaN as NULL.
bool QuorSQLiteQuery::SetParamAsDouble(const char* name, double value) {
  int index = LookUp(name);
  if (index < 1) return false;
  if (Api->bind_double(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsDouble] ");
  return true;
}

bool QuorSQLiteQuery::SetParamAsString(const char* name, const char* value) {
  int index = LookUp(name);
  if (index < 1) return false;
  // The length of -1 lets SQLite measure up to the terminating zero, so text with embedded zeros
  // needs SetParamAsTextAt. The bytes are copied, and the caller may free them right after the
  // call. A null value binds NULL.
  if (Api->bind_text(AsStatement(Statement), index, value, -1, kTransient) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsString] ");
  return true;
}

bool QuorSQLiteQuery::SetParamAsBlob(const char* name, const void* data, int size) {
  // Checked before the lookup, so a rejected blob does not move the hint. A null pointer is
  // refused and not bound as NULL; SetParamAsNull does that.
  if (data == nullptr || size < 0) return false;
  int index = LookUp(name);
  if (index < 1) return false;
  // With a non-null pointer SQLite stores a zero-length blob for size 0, not NULL.
  if (Api->bind_blob(AsStatement(Statement), index, data, size, kTransient) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsBlob] ");
  return true;
}

// Useful for overwriting a value that is already bound, since Reset has set the parameters to NULL
// anyway.
bool QuorSQLiteQuery::SetParamAsNull(const char* name) {
  int index = LookUp(name);
  if (index < 1) return false;
  if (Api->bind_null(AsStatement(Statement), index) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsNull] ");
  return true;
}

// Takes SQLite's 1-based number as returned by FindParamIndex. No name is compared and the hint
// stays unchanged, so calls by index and by name can be mixed. Errors carry the method name of the
// setter by name.
bool QuorSQLiteQuery::SetParamAsIntegerAt(int index, int value) {
  if (!InRange(index)) return false;
  if (Api->bind_int(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsInteger] ");
  return true;
}

bool QuorSQLiteQuery::SetParamAsInteger64At(int index, long long value) {
  if (!InRange(index)) return false;
  if (Api->bind_int64(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsInteger64] ");
  return true;
}

bool QuorSQLiteQuery::SetParamAsDoubleAt(int index, double value) {
  if (!InRange(index)) return false;
  if (Api->bind_double(AsStatement(Statement), index, value) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsDouble] ");
  return true;
}

// Measures and copies the text just as the setter by name does, so the caller's buffer is free
// again on return.
bool QuorSQLiteQuery::SetParamAsStringAt(int index, const char* value) {
  if (!InRange(index)) return false;
  if (Api->bind_text(AsStatement(Statement), index, value, -1, kTransient) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsString] ");
  return true;
}

// The size is in bytes and the text needs no terminator. With copy false SQLite reads the caller's
// buffer in place, so it must stay alive and unchanged until the parameter is bound again, Reset
// clears it or Close finalizes the statement. Null data binds NULL.
bool QuorSQLiteQuery::SetParamAsTextAt(int index, const char* data, int size, bool copy) {
  if (size < 0 || !InRange(index)) return false;
  if (Api->bind_text(AsStatement(Statement), index, data, size, copy ? kTransient : kStatic) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsString] ");
  return true;
}

// Follows the same buffer rule as SetParamAsTextAt when copy is false. Unlike there, null data is
// refused, while size 0 with a valid pointer stores an empty blob.
bool QuorSQLiteQuery::SetParamAsBlobAt(int index, const void* data, int size, bool copy) {
  if (data == nullptr || size < 0 || !InRange(index)) return false;
  if (Api->bind_blob(AsStatement(Statement), index, data, size, copy ? kTransient : kStatic) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsBlob] ");
  return true;
}

// The way to store NULL for a blob by index, since SetParamAsBlobAt rejects a null pointer.
bool QuorSQLiteQuery::SetParamAsNullAt(int index) {
  if (!InRange(index)) return false;
  if (Api->bind_null(AsStatement(Statement), index) != kOk)
    ThrowSqliteError("[QuorSQLiteQuery::SetParamAsNull] ");
  return true;
}
