#include <cstdio>
#include <cstring>

#include "testserver/engine/DateTime.h"
#include "testserver/engine/Internal.h"
#include "testserver/engine/Types.h"

namespace testserver {

namespace {

ColumnInfo G(const char* name, SqlType t, int len, int p, int s, bool nullable) {
  ColumnInfo c = engine::TypeOf(t, len, p, s);
  c.name = name;
  c.nullable = nullable;
  return c;
}

// Appends v in decimal, at least `width` digits.
void AppendNumber(std::string& out, uint64_t v, int width) {
  // A 64-bit value has at most 20 decimal digits, so 24 bytes suffice. Digits are collected lowest
  // first and copied out backwards; the do-while makes zero yield one digit.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int k = n; k < width; ++k) out += '0';
  while (n) out += buf[--n];
}

// Appends exactly `width` upper-case hex digits of v.
void AppendHex(std::string& out, uint64_t v, int width) {
  static const char digits[] = "0123456789ABCDEF";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

// Writes an integer count of 10^-scale units without going through floating point. With scale 2,
// -1234 becomes "-12.34" and 5 becomes "0.05", because the fraction is padded to the scale.
void AppendFixed(std::string& out, int64_t units, int scale) {
  if (units < 0) {
    out += '-';
    units = -units;
  }
  uint64_t p = 1;
  for (int k = 0; k < scale; ++k) p *= 10;
  AppendNumber(out, static_cast<uint64_t>(units) / p, 1);
  out += '.';
  AppendNumber(out, static_cast<uint64_t>(units) % p, scale);
}

}  // namespace

std::vector<ColumnInfo> GeneratedColumns() {
  ColumnInfo id = G("Id", SqlType::Int, 0, 0, 0, false);
  id.identity = true;
  return {id,
          G("Code", SqlType::VarChar, 20, 0, 0, false),
          G("Label", SqlType::NVarChar, 50, 0, 0, true),
          G("Amount", SqlType::Decimal, 0, 12, 2, true),
          G("Price", SqlType::Money, 0, 19, 4, true),
          G("Qty", SqlType::SmallInt, 0, 0, 0, true),
          G("Active", SqlType::Bit, 0, 0, 0, true),
          G("Created", SqlType::DateTime, 0, 0, 0, true),
          G("Ratio", SqlType::Float, 0, 0, 0, true),
          G("Payload", SqlType::VarBinary, 32, 0, 0, true),
          G("Guid", SqlType::UniqueIdentifier, 0, 0, 0, true)};
}

// Needs a non-negative n, since remainders of n serve as an array index and a length. The same n
// gives the same row each time, so a point lookup and a full scan agree.
void GeneratedRow(int64_t n, std::vector<Value>& row) {
  row.resize(11);
  // The caller may pass the same vector again, so a null left in Payload by an earlier row must be
  // reset here. Reuse also lets the strings keep their buffers.
  for (auto& v : row) v.isNull = false;
  uint64_t u = static_cast<uint64_t>(n);
  row[0].i = n;
  std::string& code = row[1].text;
  code.assign("CODE-");
  AppendNumber(code, u, 8);
  std::string& label = row[2].text;
  // The literal is UTF-8 bytes. Each hex escape run ends at a character that is not a hex digit;
  // putting a letter from a to f straight after one would change the byte.
  label.assign("Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC #");
  AppendNumber(label, u, 1);
  row[3].text.clear();
  int64_t cents = static_cast<int64_t>((u * 7919) % 100000000);
  // Every fifth row is negative: row 1 gives 79.19 and row 5 gives -395.95.
  AppendFixed(row[3].text, n % 5 == 0 ? -cents : cents, 2);
  row[4].text.clear();
  AppendFixed(row[4].text, static_cast<int64_t>((u * 12345) % 1000000000), 4);
  // Shifts 0..65535 down to the full SmallInt range, -32768..32767; row 1 gives -32731.
  row[5].i = static_cast<int64_t>((u * 37) % 65536) - 32768;
  row[6].i = n % 2;
  {
    // Rows are 3607 seconds apart, so the time of day moves in hours and seconds alike. Row 1 is
    // 2000-01-01 01:00:07.003, its last digits picked by n % 3.
    int64_t secs = n * 3607;
    int64_t days = engine::DaysFromCivil(2000, 1, 1) + secs / 86400;
    int64_t sod = secs % 86400;
    int y, m, d;
    engine::CivilFromDays(days, y, m, d);
    static const char* ms[3] = {"000", "003", "007"};
    // Formatted by hand: this runs for every row the server streams.
    std::string& t = row[7].text;
    t.clear();
    AppendNumber(t, static_cast<uint64_t>(y), 4);
    t += '-';
    AppendNumber(t, static_cast<uint64_t>(m), 2);
    t += '-';
    AppendNumber(t, static_cast<uint64_t>(d), 2);
    t += ' ';
    AppendNumber(t, static_cast<uint64_t>(sod / 3600), 2);
    t += ':';
    AppendNumber(t, static_cast<uint64_t>(sod / 60 % 60), 2);
    t += ':';
    AppendNumber(t, static_cast<uint64_t>(sod % 60), 2);
    t += '.';
    t += ms[n % 3];
  }
  row[8].d = static_cast<double>(n) / 7.0;
  if (n % 7 == 0) {
    row[9].isNull = true;
    row[9].text.clear();
  } else {
    // Length cycles through 1..32, which matches the declared VarBinary size; row 1 gets the two
    // bytes 1F 20.
    size_t len = static_cast<size_t>(n % 32) + 1;
    row[9].text.resize(len);
    for (size_t k = 0; k < len; ++k) row[9].text[k] = static_cast<char>((u * 31 + k) & 0xFF);
  }
  {
    // Multiplying and folding the high bits down scatters neighbouring row numbers. The first
    // group is the low 32 bits of n itself, so values stay distinct for row numbers below 2^32.
    // The literal 4 and 8 are the version and variant digits of a random-style GUID.
    uint64_t h = u * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 31;
    std::string& g = row[10].text;
    g.clear();
    AppendHex(g, u & 0xFFFFFFFFULL, 8);
    g += '-';
    AppendHex(g, (h >> 48) & 0xFFFF, 4);
    g += "-4";
    AppendHex(g, (h >> 36) & 0xFFF, 3);
    g += "-8";
    AppendHex(g, (h >> 24) & 0xFFF, 3);
    g += '-';
    AppendHex(g, h & 0xFFFFFFFFFFFFULL, 12);
  }
}

namespace engine {

namespace {

// A virtual table over the generator, so that any query (WHERE, joins, subqueries) can read a
// generated table through SQLite without its rows ever being stored.
struct GenTable {
  // Must stay the first member: SQLite hands back a pointer to base, which the callbacks cast to
  // the whole struct. The same holds for GenCursor.
  sqlite3_vtab base;
  int64_t rows;
};
struct GenCursor {
  sqlite3_vtab_cursor base;
  // The scan covers n through last inclusive, and n > last means it is finished or empty.
  int64_t n, last;
  // True while row holds the values for the current n; whatever moves n must clear it.
  bool filled;
  std::vector<Value> row;
};

int GenConnect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db,
      "CREATE TABLE x(c0 INTEGER, c1 TEXT, c2 TEXT, c3 TEXT, c4 TEXT, c5 INTEGER, c6 INTEGER,"
      " c7 TEXT, c8 REAL, c9 BLOB, c10 TEXT)");
  if (rc != SQLITE_OK) return rc;
  auto t = std::make_unique<GenTable>();
  std::memset(&t->base, 0, sizeof t->base);
  // SQLite passes the module, database and table names first, so argv[3] is the first argument
  // written in parentheses: tsq_gen(1000) gives 1000 rows. With no argument the table is empty.
  t->rows = argc > 3 ? std::atoll(argv[3]) : 0;
  *out = &t.release()->base;
  return SQLITE_OK;
}

// Taking ownership back from SQLite frees the table allocated in GenConnect.
int GenDisconnect(sqlite3_vtab* v) {
  std::unique_ptr<GenTable> owned(reinterpret_cast<GenTable*>(v));
  return SQLITE_OK;
}

int GenBestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  auto* t = reinterpret_cast<GenTable*>(v);
  for (int k = 0; k < info->nConstraint; ++k) {
    const auto& c = info->aConstraint[k];
    // Column -1 is SQLite's rowid, which equals column 0 here, so equality on either one can jump
    // straight to a single row.
    if (c.usable && (c.iColumn == 0 || c.iColumn == -1) && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // argvIndex 1 makes the compared value arrive as argv[0] in GenFilter. With omit set SQLite
      // may skip its own check of the condition, so GenFilter has to apply it exactly.
      info->aConstraintUsage[k].argvIndex = 1;
      info->aConstraintUsage[k].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 1;
      info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
      return SQLITE_OK;
    }
  }
  info->idxNum = 0;
  info->estimatedCost = static_cast<double>(t->rows) + 1;
  info->estimatedRows = t->rows;
  // A full scan counts upwards from 1, so ascending order on Id or rowid comes for free and SQLite
  // can skip the sort.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn <= 0 && !info->aOrderBy[0].desc)
    info->orderByConsumed = 1;
  return SQLITE_OK;
}

int GenOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto c = std::make_unique<GenCursor>();
  std::memset(&c->base, 0, sizeof c->base);
  c->n = 1;
  c->last = 0;
  c->filled = false;
  *out = &c.release()->base;
  return SQLITE_OK;
}

int GenClose(sqlite3_vtab_cursor* c) {
  std::unique_ptr<GenCursor> owned(reinterpret_cast<GenCursor*>(c));
  return SQLITE_OK;
}

// Can run many times on one cursor, for instance once per outer row of a join, so it resets all
// scan state. A key that is not an integer, or lies outside 1..rows, selects the empty range n =
// 1, last = 0.
int GenFilter(sqlite3_vtab_cursor* cur, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<GenCursor*>(cur);
  auto* t = reinterpret_cast<GenTable*>(cur->pVtab);
  c->filled = false;
  if (idxNum == 1 && argc == 1) {
    int64_t k = sqlite3_value_type(argv[0]) == SQLITE_INTEGER ? sqlite3_value_int64(argv[0]) : 0;
    if (k >= 1 && k <= t->rows) {
      c->n = k;
      c->last = k;
    } else {
      c->n = 1;
      c->last = 0;
    }
  } else {
    c->n = 1;
    c->last = t->rows;
  }
  return SQLITE_OK;
}

int GenNext(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<GenCursor*>(cur);
  ++c->n;
  c->filled = false;
  return SQLITE_OK;
}

int GenEof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<GenCursor*>(cur);
  return c->n > c->last;
}

int GenColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<GenCursor*>(cur);
  // The row is built at the first column read and shared by the others, so a scan that reads no
  // columns, such as a plain count, generates nothing.
  if (!c->filled) {
    GeneratedRow(c->n, c->row);
    c->filled = true;
  }
  static const std::vector<ColumnInfo> cols = GeneratedColumns();
  ResultStored(ctx, c->row[static_cast<size_t>(col)], cols[static_cast<size_t>(col)]);
  return SQLITE_OK;
}

int GenRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* id) {
  *id = reinterpret_cast<GenCursor*>(cur)->n;
  return SQLITE_OK;
}

// Entries left null are optional methods; without xUpdate SQLite refuses writes. Create and
// connect can share one function, as can destroy and disconnect, because the table has no stored
// data to set up or remove.
sqlite3_module MakeModule() {
  sqlite3_module m;
  std::memset(&m, 0, sizeof m);
  m.iVersion = 1;
  m.xCreate = GenConnect;
  m.xConnect = GenConnect;
  m.xBestIndex = GenBestIndex;
  m.xDisconnect = GenDisconnect;
  m.xDestroy = GenDisconnect;
  m.xOpen = GenOpen;
  m.xClose = GenClose;
  m.xFilter = GenFilter;
  m.xNext = GenNext;
  m.xEof = GenEof;
  m.xColumn = GenColumn;
  m.xRowid = GenRowid;
  return m;
}

// SQLite keeps the pointer to this struct instead of copying it, so it needs static lifetime.
const sqlite3_module kGenModule = MakeModule();

}  // namespace

// Modules belong to one connection, so each connection that touches a generated table needs this
// call first.
void RegisterGeneratedModule(sqlite3* db) {
  sqlite3_create_module_v2(db, "tsq_gen", &kGenModule, nullptr, nullptr);
}

}  // namespace engine
}  // namespace testserver
