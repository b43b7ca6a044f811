#pragma once

// Internal to the mssql library: how an ODBC column description becomes a field of the
// design's table (TFieldType, data size, declared precision/scale) and how its value is read.

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>

#include "mssql/FieldType.h"
#include "mssql/MsCell.h"

namespace mssql::detail {

// SQL Server specific ODBC type codes (msodbcsql.h), also reported by FreeTDS.
constexpr SQLSMALLINT kSqlSsVariant = -150;
constexpr SQLSMALLINT kSqlSsUdt = -151;
constexpr SQLSMALLINT kSqlSsXml = -152;
constexpr SQLSMALLINT kSqlSsTime2 = -154;
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// How a value travels from the driver (the C type it is fetched as).
using ValueKind = CellKind;

struct ColumnDescription {
  SQLSMALLINT sqlType = 0;      // concise type from SQLDescribeCol
  SQLULEN columnSize = 0;       // characters, bytes or precision
  SQLSMALLINT decimalDigits = 0;
  std::string typeName;         // SQL_DESC_TYPE_NAME as the driver reports it
};

struct FieldLayout {
  TFieldType type = ftUnknown;
  int dataSize = 0;
  int precision = 0;
  int scale = 0;
  ValueKind kind = ValueKind::Text;
  bool isLong = false;          // unbounded: read with SQLGetData in pieces
  std::size_t capacity = 0;     // bound buffer: characters or UTF-16 units for texts, bytes otherwise
};

// Pure. Implements the design's table "What the client layer must report".
FieldLayout MapColumn(const ColumnDescription& column);

// Pure. For a driver that hands out narrow text as UTF-8: the character columns (char,
// varchar, nchar, nvarchar and their long forms, of ODBC type `sqlType`) read as Utf8Text,
// every other layout unchanged.
FieldLayout WithNarrowText(FieldLayout layout, SQLSMALLINT sqlType);

}  // namespace mssql::detail
