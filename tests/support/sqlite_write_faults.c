/* A write-fault seam under SQLite for tests, built as a library named libsqlite3.so: it loads
 * the system's real SQLite ("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL; it never links it),
 * forwards every entry point the SQLite access library looks up, and fails chosen statements
 * as a full or failing disk would.
 *
 * A statement matches when its text (sqlite3_sql, or each statement of an sqlite3_exec text)
 * starts, after leading blanks, with the configured prefix, ASCII letter case ignored; the
 * prefix is compared as written ("CREATE INDEX" does not match "CREATE UNIQUE INDEX"), and an
 * empty prefix matches every statement. Each execution counts once: the sqlite3_step that
 * starts it, not the steps that fetch its later rows. The N-th match (or, with "from", every
 * match from the N-th on) is not run at all: sqlite3_step or sqlite3_exec returns the fault
 * code (SQLITE_FULL, SQLITE_IOERR, ...). Nothing is rolled back, so an open transaction stays
 * open, as after a real COMMIT that fails with SQLITE_FULL; a failed BEGIN opens none. After a
 * fault, sqlite3_errmsg / sqlite3_errcode on that connection give SQLite's own text and code
 * for it until the next prepare, step, exec or bind on that connection that succeeds, and
 * sqlite3_reset / sqlite3_finalize of the failed statement return the code, as SQLite's do.
 *
 * Configured when loaded from the environment:
 *   QUOR_WRITE_FAULT_SQL   the prefix; unset: no fault and no counting
 *   QUOR_WRITE_FAULT_AT    N (only the N-th match fails) or N+ (every match from the N-th on:
 *                          a full disk stays full); default 1
 *   QUOR_WRITE_FAULT_CODE  FULL (default), IOERR, or a primary result code (1-99) in decimal
 * A value it cannot read ends the process (abort) with a message on stderr, so a test never
 * runs without the fault it asked for. In-process tests look up the quor_write_fault_*
 * functions below with dlsym instead. The library is linked never to be unloaded, so counts
 * span the process even when its users dlclose it and load it again. Thread-safe. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SQLITE_OK 0
#define SQLITE_ERROR 1
#define SQLITE_ABORT 4
#define SQLITE_IOERR 10
#define SQLITE_FULL 13
#define SQLITE_MISUSE 21
#define SQLITE_ROW 100
#define SQLITE_DONE 101

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;
typedef int (*exec_callback)(void*, int, char**, char**);
typedef void (*destructor)(void*);

/* Called inside this file through these, never by their exported names: a process that links
 * SQLite itself would bind those names to the real library. */
static int faulting_step(sqlite3_stmt* stmt);
static const char* fault_errmsg(sqlite3* db);

static struct {
  int (*open_v2)(const char*, sqlite3**, int, const char*);
  int (*close)(sqlite3*);
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
  int (*step)(sqlite3_stmt*);
  int (*finalize)(sqlite3_stmt*);
  int (*reset)(sqlite3_stmt*);
  int (*clear_bindings)(sqlite3_stmt*);
  int (*busy_timeout)(sqlite3*, int);
  const char* (*errmsg)(sqlite3*);
  int (*errcode)(sqlite3*);
  int (*extended_errcode)(sqlite3*);
  const char* (*errstr)(int);
  const char* (*libversion)(void);
  int (*libversion_number)(void);
  void (*interrupt)(sqlite3*);
  void (*randomness)(int, void*);
  int (*changes)(sqlite3*);
  int (*config)(int, ...);
  int (*sleep)(int);
  void* (*malloc)(int);
  void (*free)(void*);
  const char* (*sql)(sqlite3_stmt*);
  sqlite3* (*db_handle)(sqlite3_stmt*);
  int (*stmt_busy)(sqlite3_stmt*);
  int (*column_count)(sqlite3_stmt*);
  const char* (*column_name)(sqlite3_stmt*, int);
  const char* (*column_decltype)(sqlite3_stmt*, int);
  int (*column_type)(sqlite3_stmt*, int);
  int (*column_int)(sqlite3_stmt*, int);
  long long (*column_int64)(sqlite3_stmt*, int);
  double (*column_double)(sqlite3_stmt*, int);
  const unsigned char* (*column_text)(sqlite3_stmt*, int);
  int (*column_bytes)(sqlite3_stmt*, int);
  const void* (*column_blob)(sqlite3_stmt*, int);
  int (*bind_parameter_count)(sqlite3_stmt*);
  const char* (*bind_parameter_name)(sqlite3_stmt*, int);
  int (*bind_int)(sqlite3_stmt*, int, int);
  int (*bind_int64)(sqlite3_stmt*, int, long long);
  int (*bind_double)(sqlite3_stmt*, int, double);
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, destructor);
  int (*bind_blob)(sqlite3_stmt*, int, const void*, int, destructor);
  int (*bind_null)(sqlite3_stmt*, int);
} real;

/* ---- the fault and what it left behind, under one lock ---- */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int armed;          /* a prefix is set: matches are counted */
static char prefix[256];
static long fault_at;      /* 0: count only */
static int fault_from;     /* every match from fault_at on */
static int fault_code = SQLITE_FULL;
static long matches;
static long failures;

/* Connections whose last call was a fault, and failed statements not yet reset. Few are open
 * at once in a test; running out ends the process rather than report wrong texts. */
#define SLOTS 64
struct slot {
  const void* object;
  int code;
};
static struct slot failed_connections[SLOTS], failed_statements[SLOTS];
/* Read without the lock on the hot paths: no slot in use means nothing to look up. */
static int slots_in_use;

static void die(const char* what, const char* detail) {
  fprintf(stderr, "sqlite_write_faults: %s%s\n", what, detail != NULL ? detail : "");
  abort();
}

/* Called with the lock held. */
static void remember(struct slot* slots, const void* object, int code) {
  int free_slot = -1;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].object == object) {
      slots[i].code = code;
      return;
    }
    if (slots[i].object == NULL && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) die("too many connections or statements with a pending fault", NULL);
  slots[free_slot].object = object;
  slots[free_slot].code = code;
  __atomic_add_fetch(&slots_in_use, 1, __ATOMIC_RELAXED);
}

/* The code recorded for `object`, 0 when none; `take` forgets it. */
static int recorded(struct slot* slots, const void* object, int take) {
  if (object == NULL || __atomic_load_n(&slots_in_use, __ATOMIC_RELAXED) == 0) return 0;
  int code = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < SLOTS; ++i)
    if (slots[i].object == object) {
      code = slots[i].code;
      if (take) {
        slots[i].object = NULL;
        __atomic_sub_fetch(&slots_in_use, 1, __ATOMIC_RELAXED);
      }
      break;
    }
  pthread_mutex_unlock(&lock);
  return code;
}

static void clear_connection(sqlite3* db) { recorded(failed_connections, db, 1); }

static void clear_statement_connection(sqlite3_stmt* stmt) {
  if (stmt != NULL && __atomic_load_n(&slots_in_use, __ATOMIC_RELAXED) != 0) clear_connection(real.db_handle(stmt));
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
static char fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

static int starts_with_prefix(const char* text) {
  if (text == NULL) return 0;
  while (is_blank(*text)) ++text;
  for (const char* p = prefix; *p != '\0'; ++p, ++text)
    if (fold(*text) != fold(*p)) return 0;
  return 1;
}

/* The fault code when this step starts an execution that is to fail, else 0. */
static int fault_for(sqlite3_stmt* stmt) {
  int code = 0;
  pthread_mutex_lock(&lock);
  if (armed && !real.stmt_busy(stmt) && starts_with_prefix(real.sql(stmt))) {
    const long n = ++matches;
    if (fault_at > 0 && fault_code != 0 && (n == fault_at || (fault_from && n > fault_at))) {
      code = fault_code;
      ++failures;
      remember(failed_connections, real.db_handle(stmt), code);
      remember(failed_statements, stmt, code);
    }
  }
  pthread_mutex_unlock(&lock);
  return code;
}

/* ---- configuration ---- */

static void configure(const char* text, long at, int from, int code) {
  pthread_mutex_lock(&lock);
  armed = text != NULL;
  snprintf(prefix, sizeof prefix, "%s", text != NULL ? text : "");
  fault_at = at;
  fault_from = from;
  fault_code = code;
  matches = 0;
  failures = 0;
  memset(failed_connections, 0, sizeof failed_connections);
  memset(failed_statements, 0, sizeof failed_statements);
  __atomic_store_n(&slots_in_use, 0, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&lock);
}

/* Fail only the nth statement that matches `sql_prefix` (nth <= 0: only count) with `code`, a
 * nonzero result code. Restarts the counts and forgets earlier faults. */
void quor_write_fault_set(const char* sql_prefix, long nth, int code) {
  configure(sql_prefix != NULL ? sql_prefix : "", nth, 0, code);
}
/* The same, but every match from the nth on fails. */
void quor_write_fault_set_from(const char* sql_prefix, long nth, int code) {
  configure(sql_prefix != NULL ? sql_prefix : "", nth, 1, code);
}
/* No fault, no counting, counts at zero. */
void quor_write_fault_clear(void) { configure(NULL, 0, 0, SQLITE_FULL); }
/* Executions of matching statements that reached sqlite3_step (failed ones included). */
long quor_write_fault_matches(void) {
  pthread_mutex_lock(&lock);
  const long n = matches;
  pthread_mutex_unlock(&lock);
  return n;
}
/* Statements failed so far. */
long quor_write_fault_failures(void) {
  pthread_mutex_lock(&lock);
  const long n = failures;
  pthread_mutex_unlock(&lock);
  return n;
}

static void configure_from_environment(void) {
  const char* text = getenv("QUOR_WRITE_FAULT_SQL");
  if (text == NULL) return;
  if (strlen(text) >= sizeof prefix) die("QUOR_WRITE_FAULT_SQL is too long: ", text);
  long at = 1;
  int from = 0;
  const char* at_text = getenv("QUOR_WRITE_FAULT_AT");
  if (at_text != NULL) {
    char* end = NULL;
    at = strtol(at_text, &end, 10);
    if (end != at_text && *end == '+') {
      from = 1;
      ++end;
    }
    if (end == at_text || *end != '\0' || at < 1) die("QUOR_WRITE_FAULT_AT is not N or N+ (N >= 1): ", at_text);
  }
  int code = SQLITE_FULL;
  const char* code_text = getenv("QUOR_WRITE_FAULT_CODE");
  if (code_text != NULL) {
    char* end = NULL;
    const long number = strtol(code_text, &end, 10);
    if (strcmp(code_text, "FULL") == 0) code = SQLITE_FULL;
    else if (strcmp(code_text, "IOERR") == 0) code = SQLITE_IOERR;
    else if (end != code_text && *end == '\0' && number > 0 && number < 100) code = (int)number;
    else die("QUOR_WRITE_FAULT_CODE is not FULL, IOERR or a result code: ", code_text);
  }
  configure(text, at, from, code);
}

#define BIND(field, name)                                                   \
  real.field = dlsym(library, name);                                        \
  if (real.field == NULL) die("the real SQLite library lacks ", name)

__attribute__((constructor)) static void load_real_sqlite(void) {
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) die("cannot load libsqlite3.so.0: ", dlerror());
  BIND(open_v2, "sqlite3_open_v2");
  BIND(close, "sqlite3_close");
  BIND(prepare_v2, "sqlite3_prepare_v2");
  BIND(step, "sqlite3_step");
  BIND(finalize, "sqlite3_finalize");
  BIND(reset, "sqlite3_reset");
  BIND(clear_bindings, "sqlite3_clear_bindings");
  BIND(busy_timeout, "sqlite3_busy_timeout");
  BIND(errmsg, "sqlite3_errmsg");
  BIND(errcode, "sqlite3_errcode");
  BIND(extended_errcode, "sqlite3_extended_errcode");
  BIND(errstr, "sqlite3_errstr");
  BIND(libversion, "sqlite3_libversion");
  BIND(libversion_number, "sqlite3_libversion_number");
  BIND(interrupt, "sqlite3_interrupt");
  BIND(randomness, "sqlite3_randomness");
  BIND(changes, "sqlite3_changes");
  BIND(config, "sqlite3_config");
  BIND(sleep, "sqlite3_sleep");
  BIND(malloc, "sqlite3_malloc");
  BIND(free, "sqlite3_free");
  BIND(sql, "sqlite3_sql");
  BIND(db_handle, "sqlite3_db_handle");
  BIND(stmt_busy, "sqlite3_stmt_busy");
  BIND(column_count, "sqlite3_column_count");
  BIND(column_name, "sqlite3_column_name");
  BIND(column_decltype, "sqlite3_column_decltype");
  BIND(column_type, "sqlite3_column_type");
  BIND(column_int, "sqlite3_column_int");
  BIND(column_int64, "sqlite3_column_int64");
  BIND(column_double, "sqlite3_column_double");
  BIND(column_text, "sqlite3_column_text");
  BIND(column_bytes, "sqlite3_column_bytes");
  BIND(column_blob, "sqlite3_column_blob");
  BIND(bind_parameter_count, "sqlite3_bind_parameter_count");
  BIND(bind_parameter_name, "sqlite3_bind_parameter_name");
  BIND(bind_int, "sqlite3_bind_int");
  BIND(bind_int64, "sqlite3_bind_int64");
  BIND(bind_double, "sqlite3_bind_double");
  BIND(bind_text, "sqlite3_bind_text");
  BIND(bind_blob, "sqlite3_bind_blob");
  BIND(bind_null, "sqlite3_bind_null");
  /* The real library stays loaded for the life of the process: the forwarders may run until
   * the very end. */
  configure_from_environment();
}

/* ---- the entry points that can fail or clear a fault ---- */

int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  const int rc = real.open_v2(name, db, flags, vfs);
  /* A new connection may reuse the address of a closed one. */
  if (db != NULL) clear_connection(*db);
  return rc;
}

int sqlite3_close(sqlite3* db) {
  const int rc = real.close(db);
  if (rc == SQLITE_OK) clear_connection(db);
  return rc;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int length, sqlite3_stmt** stmt, const char** tail) {
  const int rc = real.prepare_v2(db, sql, length, stmt, tail);
  if (rc == SQLITE_OK) clear_connection(db);
  return rc;
}

static int faulting_step(sqlite3_stmt* stmt) {
  if (stmt == NULL) return real.step(stmt);
  const int code = fault_for(stmt);
  if (code != 0) return code;
  recorded(failed_statements, stmt, 1); /* stepping again starts a new execution */
  const int rc = real.step(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) clear_statement_connection(stmt);
  return rc;
}

int sqlite3_reset(sqlite3_stmt* stmt) {
  const int code = recorded(failed_statements, stmt, 1);
  const int rc = real.reset(stmt);
  return code != 0 ? code : rc;
}

int sqlite3_finalize(sqlite3_stmt* stmt) {
  const int code = recorded(failed_statements, stmt, 1);
  const int rc = real.finalize(stmt);
  return code != 0 ? code : rc;
}

/* As SQLite's own sqlite3_exec: prepare, step to the end and finalize each statement in turn,
 * here through the faulting step so that exec'd statements count and fail like the others. */
int sqlite3_exec(sqlite3* db, const char* sql, exec_callback callback, void* argument, char** error) {
  if (error != NULL) *error = NULL;
  if (db == NULL) return SQLITE_MISUSE;
  clear_connection(db);
  int rc = SQLITE_OK;
  const char* rest = sql != NULL ? sql : "";
  while (rc == SQLITE_OK && *rest != '\0') {
    sqlite3_stmt* stmt = NULL;
    rc = real.prepare_v2(db, rest, -1, &stmt, &rest);
    if (rc != SQLITE_OK || stmt == NULL) break; /* an error, or only blanks and comments left */
    const int columns = real.column_count(stmt);
    char** names = NULL; /* then the values and a NULL, as sqlite3_exec hands them over */
    for (;;) {
      const int stepped = faulting_step(stmt);
      if (stepped == SQLITE_DONE) break;
      if (stepped != SQLITE_ROW) {
        rc = stepped;
        break;
      }
      if (callback == NULL) continue;
      if (names == NULL) {
        names = real.malloc((int)(sizeof(char*) * (size_t)(2 * columns + 1)));
        if (names == NULL) die("out of memory", NULL);
        for (int i = 0; i < columns; ++i) names[i] = (char*)real.column_name(stmt, i);
      }
      char** values = names + columns;
      for (int i = 0; i < columns; ++i) values[i] = (char*)real.column_text(stmt, i);
      values[columns] = NULL;
      if (callback(argument, columns, values, names) != 0) {
        rc = SQLITE_ABORT;
        pthread_mutex_lock(&lock);
        remember(failed_connections, db, SQLITE_ABORT); /* SQLite's "query aborted" */
        pthread_mutex_unlock(&lock);
        break;
      }
    }
    real.free(names);
    /* A faulted statement never ran, so its real finalize reports nothing; a real failure's
     * text stays on the connection either way. */
    recorded(failed_statements, stmt, 1);
    real.finalize(stmt);
  }
  if (rc != SQLITE_OK && error != NULL) {
    const char* text = fault_errmsg(db);
    const size_t length = strlen(text) + 1;
    *error = real.malloc((int)length);
    if (*error != NULL) memcpy(*error, text, length);
  }
  return rc;
}

static const char* fault_errmsg(sqlite3* db) {
  const int code = recorded(failed_connections, db, 0);
  return code != 0 ? real.errstr(code) : real.errmsg(db);
}

int sqlite3_step(sqlite3_stmt* stmt) { return faulting_step(stmt); }
const char* sqlite3_errmsg(sqlite3* db) { return fault_errmsg(db); }

int sqlite3_errcode(sqlite3* db) {
  const int code = recorded(failed_connections, db, 0);
  return code != 0 ? (code & 0xFF) : real.errcode(db);
}

int sqlite3_extended_errcode(sqlite3* db) {
  const int code = recorded(failed_connections, db, 0);
  return code != 0 ? code : real.extended_errcode(db);
}

#define BIND_CLEARS(call)                              \
  const int rc = call;                                 \
  if (rc == SQLITE_OK) clear_statement_connection(s);  \
  return rc

int sqlite3_bind_int(sqlite3_stmt* s, int i, int v) { BIND_CLEARS(real.bind_int(s, i, v)); }
int sqlite3_bind_int64(sqlite3_stmt* s, int i, long long v) { BIND_CLEARS(real.bind_int64(s, i, v)); }
int sqlite3_bind_double(sqlite3_stmt* s, int i, double v) { BIND_CLEARS(real.bind_double(s, i, v)); }
int sqlite3_bind_text(sqlite3_stmt* s, int i, const char* v, int n, destructor d) {
  BIND_CLEARS(real.bind_text(s, i, v, n, d));
}
int sqlite3_bind_blob(sqlite3_stmt* s, int i, const void* v, int n, destructor d) {
  BIND_CLEARS(real.bind_blob(s, i, v, n, d));
}
int sqlite3_bind_null(sqlite3_stmt* s, int i) { BIND_CLEARS(real.bind_null(s, i)); }

/* Options that take arguments cannot be passed on through "..."; the access library uses only
 * the threading options, which take none. */
int sqlite3_config(int option, ...) {
  if (option == 1 || option == 2 || option == 3) return real.config(option);
  return SQLITE_ERROR;
}

/* ---- plain forwarders ---- */

int sqlite3_clear_bindings(sqlite3_stmt* s) { return real.clear_bindings(s); }
int sqlite3_busy_timeout(sqlite3* db, int ms) { return real.busy_timeout(db, ms); }
const char* sqlite3_libversion(void) { return real.libversion(); }
int sqlite3_libversion_number(void) { return real.libversion_number(); }
void sqlite3_interrupt(sqlite3* db) { real.interrupt(db); }
void sqlite3_randomness(int n, void* p) { real.randomness(n, p); }
int sqlite3_changes(sqlite3* db) { return real.changes(db); }
int sqlite3_sleep(int ms) { return real.sleep(ms); }
void sqlite3_free(void* p) { real.free(p); }
int sqlite3_column_count(sqlite3_stmt* s) { return real.column_count(s); }
const char* sqlite3_column_name(sqlite3_stmt* s, int c) { return real.column_name(s, c); }
const char* sqlite3_column_decltype(sqlite3_stmt* s, int c) { return real.column_decltype(s, c); }
int sqlite3_column_type(sqlite3_stmt* s, int c) { return real.column_type(s, c); }
int sqlite3_column_int(sqlite3_stmt* s, int c) { return real.column_int(s, c); }
long long sqlite3_column_int64(sqlite3_stmt* s, int c) { return real.column_int64(s, c); }
double sqlite3_column_double(sqlite3_stmt* s, int c) { return real.column_double(s, c); }
const unsigned char* sqlite3_column_text(sqlite3_stmt* s, int c) { return real.column_text(s, c); }
int sqlite3_column_bytes(sqlite3_stmt* s, int c) { return real.column_bytes(s, c); }
const void* sqlite3_column_blob(sqlite3_stmt* s, int c) { return real.column_blob(s, c); }
int sqlite3_bind_parameter_count(sqlite3_stmt* s) { return real.bind_parameter_count(s); }
const char* sqlite3_bind_parameter_name(sqlite3_stmt* s, int i) { return real.bind_parameter_name(s, i); }
