/* A stand-in for the SQLite shared library: exports the entry points the access library looks
 * up, minus the one named by a STUB_OMIT_* definition, and records or scripts what the tests
 * need to see. It does not link the real library, so a missing name stays missing. */
#include <stddef.h>
#include <string.h>

/* Defined here because the real sqlite3.h is not included: its prototypes use other pointer types
   and would clash with the void* versions below. */
#define SQLITE_OK 0
#define SQLITE_ERROR 1
#define SQLITE_ROW 100
#define SQLITE_DONE 101

/* Gives callers non-null handles to pass around. The functions here never look inside them, and
   every open or prepare hands out the same object. */
typedef struct stub_object { int unused; } stub_object;
static stub_object fake_connection;
static stub_object fake_statement;

/* All state is static and shared by the whole process, so it lasts from one test to the next until
   stub_reset is called. */
static int config_calls;
static int last_config_option;
static int step_script[16];
static int step_script_length;
static int step_position;
static int row_number;
static char column_buffer[32];

/* Test controls. */
void stub_reset(void) {
  config_calls = 0;
  /* Stands for "not called yet" until sqlite3_config stores a real option. */
  last_config_option = -1;
  step_script_length = 0;
  step_position = 0;
  row_number = 0;
}
int stub_config_calls(void) { return config_calls; }
int stub_last_config_option(void) { return last_config_option; }
/* The results the next sqlite3_step calls return, then SQLITE_DONE. */
void stub_script_steps(const int* results, int count) {
  /* Results beyond the size of the array are dropped, and the steps they were meant for return
     SQLITE_DONE. */
  if (count > 16) count = 16;
  /* Copied, so the caller's array need not outlive the call. */
  memcpy(step_script, results, sizeof(int) * (size_t)count);
  step_script_length = count;
  /* Playback starts at the first result again, and the column texts start at "t0" again. */
  step_position = 0;
  row_number = 0;
}

#ifndef STUB_OMIT_CONFIG
int sqlite3_config(int option, ...) {
  ++config_calls;
  /* Only the option is kept; the further arguments are not read. */
  last_config_option = option;
  return SQLITE_OK;
}
#endif

int sqlite3_open_v2(const char* name, void** db, int flags, const char* vfs) {
  (void)name; (void)flags; (void)vfs;
  *db = &fake_connection;
  return SQLITE_OK;
}
int sqlite3_close(void* db) { (void)db; return SQLITE_OK; }
/* Succeeds for whatever text it gets, even an invalid one. The tail pointer is not written, so a
   caller gets nothing from it. */
int sqlite3_prepare_v2(void* db, const char* sql, int length, void** statement, const char** tail) {
  (void)db; (void)sql; (void)length; (void)tail;
  *statement = &fake_statement;
  return SQLITE_OK;
}
int sqlite3_step(void* statement) {
  (void)statement;
  /* With the script ROW, ROW the calls return ROW, ROW, DONE, DONE and so on. Neither
     sqlite3_reset nor sqlite3_finalize rewinds it. */
  if (step_position < step_script_length) return step_script[step_position++];
  return SQLITE_DONE;
}
int sqlite3_exec(void* db, const char* sql, void* callback, void* argument, char** error) {
  (void)db; (void)sql; (void)callback; (void)argument; (void)error;
  return SQLITE_OK;
}
int sqlite3_finalize(void* statement) { (void)statement; return SQLITE_OK; }
int sqlite3_reset(void* statement) { (void)statement; return SQLITE_OK; }
int sqlite3_clear_bindings(void* statement) { (void)statement; return SQLITE_OK; }
/* The timeout is ignored, since no call here ever waits. */
int sqlite3_busy_timeout(void* db, int milliseconds) { (void)db; (void)milliseconds; return SQLITE_OK; }
/* The texts run "t0", "t1" up to "t9" and then start over. The number counts calls and not rows,
   so reading two columns of one row gives two different texts. Every call returns the same buffer,
   so a caller must copy the text before the next call. */
const unsigned char* sqlite3_column_text(void* statement, int column) {
  (void)statement; (void)column;
  column_buffer[0] = 't';
  column_buffer[1] = (char)('0' + row_number++ % 10);
  column_buffer[2] = '\0';
  return (const unsigned char*)column_buffer;
}
const char* sqlite3_errmsg(void* db) { (void)db; return "stub failure"; }
#ifndef STUB_OMIT_LIBVERSION
const char* sqlite3_libversion(void) { return "0.0.0-stub"; }
#endif
int sqlite3_libversion_number(void) { return 0; }
/* Fills the buffer with zeros, which makes whatever is derived from it the same in every run. */
void sqlite3_randomness(int count, void* buffer) { memset(buffer, 0, (size_t)count); }
int sqlite3_changes(void* db) { (void)db; return 0; }
int sqlite3_column_count(void* statement) { (void)statement; return 0; }
const char* sqlite3_column_name(void* statement, int column) { (void)statement; (void)column; return ""; }
const char* sqlite3_column_decltype(void* statement, int column) { (void)statement; (void)column; return ""; }
int sqlite3_column_type(void* statement, int column) { (void)statement; (void)column; return 5; }
int sqlite3_column_int(void* statement, int column) { (void)statement; (void)column; return 0; }
long long sqlite3_column_int64(void* statement, int column) { (void)statement; (void)column; return 0; }
double sqlite3_column_double(void* statement, int column) { (void)statement; (void)column; return 0; }
int sqlite3_column_bytes(void* statement, int column) { (void)statement; (void)column; return 0; }
const void* sqlite3_column_blob(void* statement, int column) { (void)statement; (void)column; return NULL; }
/* Reports no parameters whatever the SQL text says, which fits the null name returned below. */
int sqlite3_bind_parameter_count(void* statement) { (void)statement; return 0; }
const char* sqlite3_bind_parameter_name(void* statement, int index) { (void)statement; (void)index; return NULL; }
/* Like the other bind functions, accepts any index and keeps nothing, so a test cannot read bound
   values back. */
int sqlite3_bind_int(void* s, int i, int v) { (void)s; (void)i; (void)v; return SQLITE_OK; }
int sqlite3_bind_int64(void* s, int i, long long v) { (void)s; (void)i; (void)v; return SQLITE_OK; }
int sqlite3_bind_double(void* s, int i, double v) { (void)s; (void)i; (void)v; return SQLITE_OK; }
/* The destructor argument is never called, so a buffer handed over with one would not be released. */
int sqlite3_bind_text(void* s, int i, const char* v, int n, void* d) { (void)s; (void)i; (void)v; (void)n; (void)d; return SQLITE_OK; }
int sqlite3_bind_blob(void* s, int i, const void* v, int n, void* d) { (void)s; (void)i; (void)v; (void)n; (void)d; return SQLITE_OK; }
int sqlite3_bind_null(void* s, int i) { (void)s; (void)i; return SQLITE_OK; }
#ifndef STUB_OMIT_SLEEP
/* Returns at once, so code that waits between retries costs the tests no time. */
int sqlite3_sleep(int milliseconds) { (void)milliseconds; return 0; }
#endif
