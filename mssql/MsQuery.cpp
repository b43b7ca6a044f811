#include "mssql/MsQuery.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "mssql/OdbcSupport.h"
#include "mssql/TypeMapping.h"

namespace mssql {

using namespace detail;

namespace {

// Rows per block fetch and the memory the bound arrays may take.
constexpr std::size_t kMaxRowArray = 512;
constexpr std::size_t kBlockBudgetBytes = 4u << 20;
// Piece size for long values.
constexpr std::size_t kPieceBytes = 64u << 10;
constexpr SQLULEN kQueryTimeoutSeconds = 300;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's days_from_civil: exact for the whole proleptic Gregorian calendar.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

double ToDateTimeNumber(const DateTimeParts& p) {
  static const int64_t kEpoch = DaysFromCivil(1899, 12, 30);
  const double days = static_cast<double>(DaysFromCivil(p.year, static_cast<unsigned>(p.month),
                                                        static_cast<unsigned>(p.day)) -
                                          kEpoch);
  const double seconds = p.hour * 3600.0 + p.minute * 60.0 + p.second + p.nanosecond / 1e9;
  const double fraction = seconds / 86400.0;
  // Before the epoch the fraction still counts forward from midnight (-1.25 is
  // 29 Dec 1899 06:00), as the classic date-time number has it.
  return days < 0 ? days - fraction : days + fraction;
}

namespace {

struct Column {
  FieldLayout layout;
  std::string name;
  SQLSMALLINT cType = SQL_C_WCHAR;
  std::size_t elemSize = 0;  // bytes per row in `data`
  bool bound = false;        // SQLBindCol; otherwise read by SQLGetData after each fetch
  std::vector<unsigned char> data;
  std::vector<SQLLEN> ind;
  // Long values: the whole value (UTF-16 for text, bytes for binaries).
  std::string longValue;
  SQLLEN longInd = SQL_NULL_DATA;
  // Text form of the current row, made on demand.
  mutable std::string text;
  mutable uint64_t textSerial = std::numeric_limits<uint64_t>::max();
};

SQLSMALLINT CTypeOf(ValueKind kind) {
  switch (kind) {
    case ValueKind::Int32: return SQL_C_SLONG;
    case ValueKind::Int64: return SQL_C_SBIGINT;
    case ValueKind::Bool: return SQL_C_BIT;
    case ValueKind::Double: return SQL_C_DOUBLE;
    case ValueKind::Decimal: return SQL_C_CHAR;
    case ValueKind::DateTime: return SQL_C_TYPE_TIMESTAMP;
    case ValueKind::Text: return SQL_C_WCHAR;
    case ValueKind::Guid: return SQL_C_GUID;
    case ValueKind::Binary: return SQL_C_BINARY;
  }
  return SQL_C_WCHAR;
}

std::size_t ElemSizeOf(const FieldLayout& f) {
  switch (f.kind) {
    case ValueKind::Int32: return sizeof(SQLINTEGER);
    case ValueKind::Int64: return sizeof(SQLBIGINT);
    case ValueKind::Bool: return sizeof(unsigned char);
    case ValueKind::Double: return sizeof(SQLDOUBLE);
    case ValueKind::Decimal: return f.capacity;
    case ValueKind::DateTime: return sizeof(SQL_TIMESTAMP_STRUCT);
    case ValueKind::Text: return (f.capacity + 1) * sizeof(SQLWCHAR);
    case ValueKind::Guid: return sizeof(SQLGUID);
    case ValueKind::Binary: return std::max<std::size_t>(f.capacity, 1);
  }
  return 0;
}

// Bytes the driver may put into a bound element, terminator excluded.
std::size_t PayloadCapacity(const Column& c) {
  switch (c.cType) {
    case SQL_C_CHAR: return c.elemSize - 1;
    case SQL_C_WCHAR: return c.elemSize - sizeof(SQLWCHAR);
    default: return c.elemSize;
  }
}

// Drivers write ".5" or "-.25" for values below one; the text keeps a leading zero.
void NormalizeDecimal(std::string_view raw, std::string& out) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '+')) raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
  out.clear();
  if (!raw.empty() && raw.front() == '-') {
    out += '-';
    raw.remove_prefix(1);
  }
  if (raw.empty() || raw.front() == '.') out += '0';
  for (char c : raw) out += c == ',' ? '.' : c;
}

}  // namespace

struct MsQuery::Impl {
  explicit Impl(MsConnection& c) : connection(c) {}

  MsConnection& connection;
  std::string sql;
  bool hasLines = false;

  std::mutex handleMutex;  // Cancel() may run on another thread than Close()
  StmtHandle stmt;
  std::atomic<bool> cancelled{false};
  std::thread::id owner;  // the thread that opened the result

  bool open = false;
  bool eof = true;
  std::vector<Column> columns;
  std::vector<MsField> fields;

  std::size_t rowArraySize = 1;
  SQLULEN rowsFetched = 0;
  std::vector<SQLUSMALLINT> rowStatus;
  std::size_t rowIndex = 0;
  std::size_t validRows = 0;  // rows of the block that may be read
  std::optional<MsError> pendingError;
  uint64_t serial = 0;  // changes with every row, for the text caches

  SQLHSTMT Stmt() const { return stmt.get(); }

  // Tells the server to stop (from the reading thread) and ends the walk.
  [[noreturn]] void ThrowCancelled() {
    if (stmt) SQLCancel(Stmt());
    throw MsError("HY008", "Operation canceled: the result was stopped before its end.");
  }

  void FreeStatement() noexcept {
    std::lock_guard<std::mutex> lock(handleMutex);
    stmt.Reset();
  }

  void AllocateStatement() {
    StmtHandle h = StmtHandle::Allocate(connection.NativeHandle());
    if (!connection.IsConnected()) throw MsError("08003", "Not connected to a server.");
    // A driver that cannot honour these says so with a warning only.
    SQLSetStmtAttr(h.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQueryTimeoutSeconds), 0);
    SQLSetStmtAttr(h.get(), SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    SQLSetStmtAttr(h.get(), SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
    std::lock_guard<std::mutex> lock(handleMutex);
    stmt = std::move(h);
    cancelled = false;
  }

  void Execute() {
    if (!connection.IsConnected()) throw MsError("08003", "Not connected to a server.");
    AllocateStatement();
    std::u16string wide = Utf8ToUtf16(sql);
    owner = std::this_thread::get_id();
    SQLRETURN rc = SQLExecDirectW(Stmt(), AsSqlW(wide.data()), static_cast<SQLINTEGER>(wide.size()));
    Check(rc, SQL_HANDLE_STMT, Stmt(), "SQLExecDirect");
  }

  // Moves to the first result that has columns; false when the batch has none.
  bool SeekResultWithColumns() {
    for (;;) {
      SQLSMALLINT count = 0;
      Check(SQLNumResultCols(Stmt(), &count), SQL_HANDLE_STMT, Stmt(), "SQLNumResultCols");
      if (count > 0) return true;
      if (Check(SQLMoreResults(Stmt()), SQL_HANDLE_STMT, Stmt(), "SQLMoreResults") == SQL_NO_DATA)
        return false;
    }
  }

  void DrainResults() {
    while (Check(SQLMoreResults(Stmt()), SQL_HANDLE_STMT, Stmt(), "SQLMoreResults") != SQL_NO_DATA) {
    }
  }

  std::string StringAttribute(SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLWCHAR buffer[256] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLColAttributeW(Stmt(), column, field, buffer, sizeof buffer, &length, nullptr);
    if (!SQL_SUCCEEDED(rc)) return {};
    std::size_t units = std::min<std::size_t>(length < 0 ? 0 : length / sizeof(SQLWCHAR), 255);
    return Utf16ToUtf8(AsU16(buffer), units);
  }

  void Describe() {
    SQLSMALLINT count = 0;
    Check(SQLNumResultCols(Stmt(), &count), SQL_HANDLE_STMT, Stmt(), "SQLNumResultCols");
    columns.clear();
    columns.resize(static_cast<std::size_t>(count));
    for (SQLSMALLINT i = 0; i < count; ++i) {
      SQLWCHAR name[512] = {};
      SQLSMALLINT nameLength = 0;
      ColumnDescription d;
      SQLSMALLINT nullable = 0;
      Check(SQLDescribeColW(Stmt(), static_cast<SQLUSMALLINT>(i + 1), name, 512, &nameLength, &d.sqlType,
                            &d.columnSize, &d.decimalDigits, &nullable),
            SQL_HANDLE_STMT, Stmt(), "SQLDescribeCol");
      d.typeName = StringAttribute(static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME);
      Column& c = columns[static_cast<std::size_t>(i)];
      c.name = Utf16ToUtf8(AsU16(name), std::min<std::size_t>(nameLength < 0 ? 0 : nameLength, 511));
      c.layout = MapColumn(d);
      c.cType = CTypeOf(c.layout.kind);
      c.elemSize = c.layout.isLong ? 0 : ElemSizeOf(c.layout);
      // The design's names for the server types; the driver's own name where it has one.
      fieldTypeNames.push_back(d.typeName);
    }
  }
  std::vector<std::string> fieldTypeNames;

  SQLUINTEGER GetDataExtensions() {
    SQLUINTEGER value = 0;
    SQLRETURN rc = SQLGetInfo(static_cast<SQLHDBC>(connection.NativeHandle()), SQL_GETDATA_EXTENSIONS,
                              &value, sizeof value, nullptr);
    return SQL_SUCCEEDED(rc) ? value : 0;
  }

  void Bind() {
    bool hasLong = std::any_of(columns.begin(), columns.end(),
                               [](const Column& c) { return c.layout.isLong; });
    std::size_t firstUnbound = columns.size();
    if (hasLong) {
      rowArraySize = 1;
      // Without SQL_GD_ANY_COLUMN, SQLGetData may only follow the last bound column.
      if (!(GetDataExtensions() & SQL_GD_ANY_COLUMN)) {
        for (std::size_t i = 0; i < columns.size(); ++i)
          if (columns[i].layout.isLong) {
            firstUnbound = i;
            break;
          }
      }
    } else {
      std::size_t rowBytes = 0;
      for (const auto& c : columns) rowBytes += c.elemSize + sizeof(SQLLEN);
      rowArraySize = std::clamp<std::size_t>(kBlockBudgetBytes / std::max<std::size_t>(rowBytes, 1), 1,
                                             kMaxRowArray);
    }

    Check(SQLSetStmtAttr(Stmt(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
          SQL_HANDLE_STMT, Stmt(), "SQLSetStmtAttr(SQL_ATTR_ROW_BIND_TYPE)");
    if (rowArraySize > 1) {
      SQLRETURN rc = SQLSetStmtAttr(Stmt(), SQL_ATTR_ROW_ARRAY_SIZE,
                                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rowArraySize)), 0);
      SQLULEN actual = 1;
      if (SQL_SUCCEEDED(rc) &&
          SQL_SUCCEEDED(SQLGetStmtAttr(Stmt(), SQL_ATTR_ROW_ARRAY_SIZE, &actual, 0, nullptr)) && actual >= 1)
        rowArraySize = static_cast<std::size_t>(actual);
      else
        rowArraySize = 1;
    }
    rowStatus.assign(rowArraySize, SQL_ROW_SUCCESS);
    Check(SQLSetStmtAttr(Stmt(), SQL_ATTR_ROW_STATUS_PTR, rowStatus.data(), 0), SQL_HANDLE_STMT, Stmt(),
          "SQLSetStmtAttr(SQL_ATTR_ROW_STATUS_PTR)");
    Check(SQLSetStmtAttr(Stmt(), SQL_ATTR_ROWS_FETCHED_PTR, &rowsFetched, 0), SQL_HANDLE_STMT, Stmt(),
          "SQLSetStmtAttr(SQL_ATTR_ROWS_FETCHED_PTR)");

    for (std::size_t i = 0; i < columns.size(); ++i) {
      Column& c = columns[i];
      if (c.layout.isLong) {
        c.bound = false;
        continue;
      }
      c.data.assign(c.elemSize * rowArraySize, 0);
      c.ind.assign(rowArraySize, SQL_NULL_DATA);
      c.bound = i < firstUnbound;
      if (c.bound)
        Check(SQLBindCol(Stmt(), static_cast<SQLUSMALLINT>(i + 1), c.cType, c.data.data(),
                         static_cast<SQLLEN>(c.elemSize), c.ind.data()),
              SQL_HANDLE_STMT, Stmt(), "SQLBindCol");
    }
  }

  [[noreturn]] void ThrowTruncated(const Column& c) const {
    throw MsError("01004", "The value of column \"" + c.name +
                               "\" is longer than the column's declared size; it was not read.");
  }

  // A long value, piece by piece, so nothing is cut off whatever its size.
  void ReadLong(SQLUSMALLINT number, Column& c) {
    c.longValue.clear();
    c.longInd = SQL_NULL_DATA;
    const std::size_t terminator = c.cType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 0;
    std::size_t offset = 0;
    for (;;) {
      if (cancelled) ThrowCancelled();
      std::size_t room = std::max<std::size_t>(kPieceBytes, c.longValue.capacity() - offset);
      c.longValue.resize(offset + room);
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(Stmt(), number, c.cType, c.longValue.data() + offset,
                                static_cast<SQLLEN>(room), &ind);
      if (rc == SQL_NO_DATA) break;  // every piece has been read
      Check(rc, SQL_HANDLE_STMT, Stmt(), "SQLGetData");
      if (ind == SQL_NULL_DATA) {
        c.longValue.clear();
        return;
      }
      // More pieces follow only when the driver says the buffer was too small; some
      // drivers (FreeTDS for sql_variant) warn of truncation on a value that fitted.
      const bool morePieces =
          rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room - terminator);
      std::size_t got = morePieces ? room - terminator : static_cast<std::size_t>(ind);
      if (c.cType == SQL_C_WCHAR) got -= got % sizeof(SQLWCHAR);
      offset += got;
      c.longInd = 0;
      if (!morePieces) break;
    }
    c.longValue.resize(offset);
    c.longInd = static_cast<SQLLEN>(offset);
  }

  void ReadUnbound() {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Column& c = columns[i];
      if (c.bound) continue;
      const auto number = static_cast<SQLUSMALLINT>(i + 1);
      if (c.layout.isLong) {
        ReadLong(number, c);
        continue;
      }
      SQLRETURN rc = SQLGetData(Stmt(), number, c.cType, c.data.data(), static_cast<SQLLEN>(c.elemSize),
                                c.ind.data());
      if (rc == SQL_NO_DATA) {
        c.ind[0] = SQL_NULL_DATA;
        continue;
      }
      Check(rc, SQL_HANDLE_STMT, Stmt(), "SQLGetData");
      if (c.ind[0] != SQL_NULL_DATA &&
          (c.ind[0] == SQL_NO_TOTAL || static_cast<std::size_t>(c.ind[0]) > PayloadCapacity(c)))
        ThrowTruncated(c);
    }
  }

  // Reads the next block; afterwards validRows == 0 means the result has ended.
  void FetchBlock() {
    if (cancelled) ThrowCancelled();
    rowIndex = 0;
    validRows = 0;
    rowsFetched = 0;
    SQLRETURN rc = SQLFetch(Stmt());
    if (rc == SQL_NO_DATA) {
      if (cancelled) ThrowCancelled();
      return;
    }
    if (!SQL_SUCCEEDED(rc) && cancelled) ThrowCancelled();
    Check(rc, SQL_HANDLE_STMT, Stmt(), "SQLFetch");
    std::size_t fetched = std::min<std::size_t>(rowArraySize, rowsFetched);
    if (rowArraySize == 1 && fetched == 0) fetched = 1;  // drivers that skip ROWS_FETCHED_PTR
    validRows = fetched;
    for (std::size_t r = 0; r < fetched; ++r) {
      if (rowStatus[r] == SQL_ROW_ERROR) {
        validRows = r;
        auto records = CollectDiagnostics(SQL_HANDLE_STMT, Stmt());
        if (records.empty()) records.push_back(Diagnostic{"HY000", 0, "A row of the result could not be read."});
        pendingError.emplace(std::move(records));
        break;
      }
    }
    for (const Column& c : columns) {
      if (!c.bound || (c.cType != SQL_C_WCHAR && c.cType != SQL_C_CHAR && c.cType != SQL_C_BINARY)) continue;
      const std::size_t capacity = PayloadCapacity(c);
      for (std::size_t r = 0; r < validRows; ++r) {
        SQLLEN ind = c.ind[r];
        if (ind != SQL_NULL_DATA && (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > capacity))
          ThrowTruncated(c);
      }
    }
    if (validRows > 0) ReadUnbound();
    if (validRows == 0 && pendingError) throw *pendingError;
  }

  void ResetResult() noexcept {
    open = false;
    eof = true;
    columns.clear();
    fields.clear();
    fieldTypeNames.clear();
    pendingError.reset();
    rowIndex = validRows = 0;
    ++serial;
  }

  void Close() noexcept {
    FreeStatement();
    ResetResult();
  }

  const Column& ColumnAt(int index) const { return columns[static_cast<std::size_t>(index)]; }
  std::size_t Row() const { return rowIndex; }
};

MsQuery::MsQuery(MsConnection& connection) : impl_(std::make_unique<Impl>(connection)) {}
MsQuery::~MsQuery() { impl_->Close(); }

void MsQuery::ClearSQL() {
  impl_->sql.clear();
  impl_->hasLines = false;
}

void MsQuery::AddSQLLine(const std::string& line) {
  if (impl_->hasLines) impl_->sql += "\r\n";
  impl_->sql += line;
  impl_->hasLines = true;
}

const std::string& MsQuery::SQL() const { return impl_->sql; }

void MsQuery::Open() {
  Impl& q = *impl_;
  q.Close();
  try {
    q.Execute();
    if (!q.SeekResultWithColumns())
      throw MsError("HY000", "The statement returned no result set with columns.");
    q.Describe();
    q.Bind();
    q.fields.resize(q.columns.size());
    for (std::size_t i = 0; i < q.columns.size(); ++i) {
      MsField& f = q.fields[i];
      const FieldLayout& l = q.columns[i].layout;
      f.name_ = q.columns[i].name;
      f.type_ = l.type;
      f.dataSize_ = l.dataSize;
      f.precision_ = l.precision;
      f.scale_ = l.scale;
      f.serverType_ = q.fieldTypeNames[i];
      f.query_ = &q;
      f.index_ = static_cast<int>(i);
    }
    q.open = true;
    q.FetchBlock();
    q.eof = q.validRows == 0;
    ++q.serial;
  } catch (...) {
    q.Close();
    throw;
  }
}

void MsQuery::ExecSQL() {
  Impl& q = *impl_;
  q.Close();
  try {
    q.Execute();
    q.DrainResults();
  } catch (...) {
    q.Close();
    throw;
  }
  q.Close();
}

void MsQuery::Next() {
  Impl& q = *impl_;
  if (!q.open || q.eof) return;
  if (q.cancelled) q.ThrowCancelled();
  ++q.serial;
  if (++q.rowIndex < q.validRows) return;
  if (q.pendingError) throw *q.pendingError;
  q.FetchBlock();
  if (q.validRows == 0) q.eof = true;
}

bool MsQuery::Eof() const { return impl_->eof; }
bool MsQuery::IsOpen() const { return impl_->open; }
void MsQuery::Close() noexcept { impl_->Close(); }

void MsQuery::Cancel() noexcept {
  Impl& q = *impl_;
  q.cancelled = true;
  // From another thread the flag alone: the reader sends SQLCancel itself at its next
  // row. FreeTDS 1.3 was seen to hang in SQLFetch when SQLCancel came from a second
  // thread while the first one was fetching.
  std::lock_guard<std::mutex> lock(q.handleMutex);
  if (q.stmt && q.owner == std::this_thread::get_id()) SQLCancel(q.stmt.get());
}

int MsQuery::FieldCount() const { return static_cast<int>(impl_->fields.size()); }

const MsField& MsQuery::Field(int index) const {
  if (index < 0 || index >= FieldCount())
    throw MsError("07009", "Field index " + std::to_string(index) + " is out of range.");
  return impl_->fields[static_cast<std::size_t>(index)];
}

const MsField* MsQuery::FindField(const std::string& name) const {
  for (const MsField& f : impl_->fields) {
    const std::string& n = f.Name();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &f;
  }
  return nullptr;
}

// ---- field values -------------------------------------------------------------------

namespace {

struct CellRef {
  const Column* column;
  const unsigned char* data;  // the current row's element (or the long value)
  SQLLEN ind;
};

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string_view RawBytes(const CellRef& cell) {
  return {reinterpret_cast<const char*>(cell.data), cell.ind < 0 ? 0 : static_cast<std::size_t>(cell.ind)};
}

template <typename Int>
Int ParseInteger(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && (end == text.data() + text.size() || *end == '.')) return v;
  double d = 0;
  auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec2 == std::errc() && end2 == text.data() + text.size()) return static_cast<Int>(d);
  throw MsError("22018", "Invalid character value for cast: \"" + std::string(text) + "\"");
}

// The exact decimal text as the nearest double. Up to 15 significant digits both the
// integer and the power of ten are exact, so one division rounds correctly; longer texts
// go through from_chars.
double DecimalTextToDouble(std::string_view text) {
  static const double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  bool point = false, simple = i < text.size();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (mantissa != 0 || c != '0') ++digits;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (point) ++scale;
      if (digits > 15) {
        simple = false;
        break;
      }
    } else {
      simple = false;
      break;
    }
  }
  if (simple && scale <= 22) {
    const double v = static_cast<double>(mantissa) / kPow10[scale];
    return negative ? -v : v;
  }
  std::string normal;
  NormalizeDecimal(text, normal);
  double v = 0;
  std::from_chars(normal.data(), normal.data() + normal.size(), v);
  return v;
}

double ParseDouble(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  throw MsError("22018", "Invalid character value for cast: \"" + std::string(text) + "\"");
}

CellRef CellAt(const Column& c, std::size_t row) {
  if (c.layout.isLong) return {&c, reinterpret_cast<const unsigned char*>(c.longValue.data()), c.longInd};
  return {&c, c.data.data() + row * c.elemSize, c.ind[row]};
}

DateTimeParts PartsOf(const CellRef& cell) {
  const auto ts = Load<SQL_TIMESTAMP_STRUCT>(cell.data);
  DateTimeParts p;
  p.year = ts.year;
  p.month = ts.month;
  p.day = ts.day;
  p.hour = ts.hour;
  p.minute = ts.minute;
  p.second = ts.second;
  p.nanosecond = static_cast<int>(ts.fraction);
  return p;
}

void FormatText(const CellRef& cell, std::string& out) {
  out.clear();
  const Column& c = *cell.column;
  switch (c.layout.kind) {
    case ValueKind::Text:
      AppendUtf16AsUtf8(reinterpret_cast<const char16_t*>(cell.data),
                        static_cast<std::size_t>(cell.ind) / sizeof(SQLWCHAR), out);
      return;
    case ValueKind::Decimal:
      NormalizeDecimal(RawBytes(cell), out);
      return;
    case ValueKind::Binary:
      out.assign(RawBytes(cell));
      return;
    case ValueKind::Int32:
      out = std::to_string(Load<SQLINTEGER>(cell.data));
      return;
    case ValueKind::Int64:
      out = std::to_string(Load<SQLBIGINT>(cell.data));
      return;
    case ValueKind::Bool:
      out = cell.data[0] ? "True" : "False";
      return;
    case ValueKind::Double: {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, Load<SQLDOUBLE>(cell.data));
      if (ec == std::errc()) out.assign(buffer, end);
      return;
    }
    case ValueKind::DateTime: {
      const DateTimeParts p = PartsOf(cell);
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                    p.minute, p.second);
      out = buffer;
      if (p.nanosecond != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09d", p.nanosecond);
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
      }
      return;
    }
    case ValueKind::Guid: {
      const auto g = Load<SQLGUID>(cell.data);
      static const char hex[] = "0123456789ABCDEF";
      auto put = [&out](uint64_t v, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
      };
      out += '{';
      put(g.Data1, 8);
      out += '-';
      put(g.Data2, 4);
      out += '-';
      put(g.Data3, 4);
      out += '-';
      put(g.Data4[0], 2);
      put(g.Data4[1], 2);
      out += '-';
      for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
      out += '}';
      return;
    }
  }
}

[[noreturn]] void ThrowNotConvertible(const Column& c, const char* target) {
  throw MsError("07006", "The value of column \"" + c.name + "\" cannot be read as " + target + ".");
}

}  // namespace

// MsField reaches its query's state through MsQuery's friendship; `query_` is always the
// owning MsQuery::Impl, set by MsQuery::Open.
#define MSSQL_FIELD_CELL(cell)                                              \
  const auto& q_ = *static_cast<const MsQuery::Impl*>(query_);              \
  const Column& column_ = q_.ColumnAt(index_);                              \
  const bool null_ = q_.eof || !q_.open;                                    \
  const CellRef cell = null_ ? CellRef{&column_, nullptr, SQL_NULL_DATA}    \
                             : CellAt(column_, q_.Row());                   \
  (void)column_

bool MsField::IsNull() const {
  MSSQL_FIELD_CELL(cell);
  return cell.ind == SQL_NULL_DATA;
}

int64_t MsField::AsInt64() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return 0;
  switch (column_.layout.kind) {
    case ValueKind::Int32: return Load<SQLINTEGER>(cell.data);
    case ValueKind::Int64: return Load<SQLBIGINT>(cell.data);
    case ValueKind::Bool: return cell.data[0] ? 1 : 0;
    case ValueKind::Double: return static_cast<int64_t>(std::llround(Load<SQLDOUBLE>(cell.data)));
    case ValueKind::DateTime: return static_cast<int64_t>(ToDateTimeNumber(PartsOf(cell)));
    case ValueKind::Decimal:
    case ValueKind::Text: return ParseInteger<int64_t>(TextView());
    default: ThrowNotConvertible(column_, "an integer");
  }
}

int32_t MsField::AsInt32() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return 0;
  switch (column_.layout.kind) {
    case ValueKind::Int32: return Load<SQLINTEGER>(cell.data);
    case ValueKind::Decimal:
    case ValueKind::Text: return ParseInteger<int32_t>(TextView());
    default: return static_cast<int32_t>(AsInt64());
  }
}

double MsField::AsDouble() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return 0;
  switch (column_.layout.kind) {
    case ValueKind::Double: return Load<SQLDOUBLE>(cell.data);
    case ValueKind::Int32: return Load<SQLINTEGER>(cell.data);
    case ValueKind::Int64: return static_cast<double>(Load<SQLBIGINT>(cell.data));
    case ValueKind::Bool: return cell.data[0] ? 1 : 0;
    case ValueKind::DateTime: return ToDateTimeNumber(PartsOf(cell));
    case ValueKind::Decimal: return DecimalTextToDouble(RawBytes(cell));
    case ValueKind::Text: return ParseDouble(TextView());  // correctly rounded, locale-free
    default: ThrowNotConvertible(column_, "a number");
  }
}

bool MsField::AsBoolean() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return false;
  switch (column_.layout.kind) {
    case ValueKind::Bool: return cell.data[0] != 0;
    case ValueKind::Text: {
      std::string_view t = TextView();
      if (t == "1" || t == "true" || t == "True" || t == "TRUE") return true;
      if (t == "0" || t == "false" || t == "False" || t == "FALSE" || t.empty()) return false;
      ThrowNotConvertible(column_, "a boolean");
    }
    default: return AsDouble() != 0;
  }
}

std::string MsField::AsDecimalText() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return {};
  return std::string(TextView());
}

DateTimeParts MsField::AsDateTimeParts() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return DateTimeParts{1899, 12, 30};
  if (column_.layout.kind != ValueKind::DateTime) ThrowNotConvertible(column_, "a date-time");
  return PartsOf(cell);
}

double MsField::AsDateTime() const {
  if (IsNull()) return 0;
  return ToDateTimeNumber(AsDateTimeParts());
}

std::string_view MsField::TextView() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return {};
  if (column_.textSerial != q_.serial) {
    FormatText(cell, column_.text);
    column_.textSerial = q_.serial;
  }
  return column_.text;
}

std::string_view MsField::BytesView() const {
  MSSQL_FIELD_CELL(cell);
  if (cell.ind == SQL_NULL_DATA) return {};
  if (column_.layout.kind == ValueKind::Binary) return RawBytes(cell);
  return TextView();
}

#undef MSSQL_FIELD_CELL

}  // namespace mssql
