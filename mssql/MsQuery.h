#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mssql/FieldType.h"
#include "mssql/MsConnection.h"

namespace mssql {

// Exact calendar value of a date/time column (no rounding through a double).
struct DateTimeParts {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
};

// Days since 1899-12-30; the fraction is the time of day (1 May 2009 12:00 -> 39934.5).
double ToDateTimeNumber(const DateTimeParts& parts);

// One column of the open result. Values are those of the current row; views stay valid
// until the query moves to the next row or closes.
class MsField {
 public:
  const std::string& Name() const { return name_; }     // display name, UTF-8
  TFieldType FieldType() const { return type_; }
  int DataSize() const { return dataSize_; }           // as the design table says
  int Precision() const { return precision_; }         // declared, for exact numerics
  int Scale() const { return scale_; }                 // declared, for exact numerics
  const std::string& ServerTypeName() const { return serverType_; }  // "money", "int identity", ...

  bool IsNull() const;
  int32_t AsInt32() const;
  int64_t AsInt64() const;
  double AsDouble() const;                // floats; exact numerics rounded to nearest
  bool AsBoolean() const;
  std::string AsDecimalText() const;      // exact numerics: every digit, '.' as separator ("-12.3400")
  DateTimeParts AsDateTimeParts() const;  // ftDateTime fields
  double AsDateTime() const;              // ToDateTimeNumber(AsDateTimeParts())
  std::string_view TextView() const;      // text form, UTF-8 (GUID as "{...}" 38 chars, time as text)
  std::string AsText() const { return std::string(TextView()); }
  std::string_view BytesView() const;     // binaries (whole value, never truncated); variant payload

 private:
  friend class MsQuery;
  struct Cell;
  std::string name_;
  TFieldType type_ = ftUnknown;
  int dataSize_ = 0;
  int precision_ = 0;
  int scale_ = 0;
  std::string serverType_;
  const void* query_ = nullptr;  // owning query's implementation
  int index_ = 0;
};

// A read-only, forward-only result over one connection. One open result per connection.
// Use from the connection's thread only, except Cancel(), which may be called from any thread.
// Rows are fetched in blocks with bound column arrays where the result allows it (long
// values are read piece by piece with SQLGetData); memory stays flat whatever the size.
class MsQuery {
 public:
  explicit MsQuery(MsConnection& connection);
  ~MsQuery();
  MsQuery(const MsQuery&) = delete;
  MsQuery& operator=(const MsQuery&) = delete;

  // SQL text by lines; lines are joined with "\r\n" and sent unchanged.
  void ClearSQL();
  void AddSQLLine(const std::string& line);
  const std::string& SQL() const;

  // Runs the text and positions on the first row of the first result that has columns.
  // Throws MsError. Fields are described once the call returns.
  void Open();
  // Runs the text as a statement without rows (all results are drained). Throws MsError.
  void ExecSQL();
  void Next();       // throws MsError (e.g. the connection was cut mid-result)
  bool Eof() const;
  bool IsOpen() const;
  void Close() noexcept;  // discards the rest of the result; the connection stays open
  // Stops a running result: the next Next() throws MsError with SQLSTATE HY008, never a
  // short result reported complete. On the reading thread it sends SQLCancel at once; from
  // another thread it sets a flag and the reader sends SQLCancel at its next row.
  void Cancel() noexcept;

  int FieldCount() const;
  const MsField& Field(int index) const;
  const MsField* FindField(const std::string& name) const;  // case-insensitive; null when absent

 private:
  friend class MsField;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mssql
