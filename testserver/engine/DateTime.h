#pragma once

// Date and time in the engine: parsing SQL Server's input forms, the canonical text a date/time
// value is kept in (as FinishDate writes it: "YYYY-MM-DD hh:mm:ss[.f...]", " +hh:mm" after a
// datetimeoffset), CONVERT's date styles, and the clock. All pure but NowTimestampText.

#include <cstdint>
#include <string>

#include "testserver/Engine.h"

namespace testserver::engine {

struct DateTimeParts {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t frac7 = 0;  // 100 ns units
  bool hasDate = false, hasTime = false, hasOffset = false;
  int offsetMinutes = 0;
};

// order: 0 = mdy, 1 = dmy, 2 = ymd (SET DATEFORMAT). False when the text is not a date/time.
bool ParseDateTime(const std::string& text, int order, DateTimeParts& out);
bool ParseCanonical(const std::string& text, DateTimeParts& out);
// Rounds and formats parts for a date/time target type; false when out of the type's range.
bool FinishDate(DateTimeParts p, const ColumnInfo& to, std::string& out);
// The text of a date/time value (the engine's canonical form) in a CONVERT style; false when
// the style is not one for date and time.
bool FormatDateStyle(const std::string& canonical, SqlType type, int scale, int style,
                     std::string& out);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int y, int m, int d);
void CivilFromDays(int64_t z, int& y, int& m, int& d);
// The clock now (UTC, SQLite's VFS clock) as "YYYY-MM-DD hh:mm:ss.fff".
std::string NowTimestampText();

}  // namespace testserver::engine
