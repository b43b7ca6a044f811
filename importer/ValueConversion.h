#pragma once

// How one source value becomes one SQLite parameter value.

#include <string>
#include <vector>

#include "mssql/MsQuery.h"

class QuorSQLiteQuery;

namespace importer {

// The value options of the destination tab.
struct ValueOptions {
  bool booleanIsString = false;
  int booleanFormatIndex = 0;             // 0 "true"/"false", 1 True, 2 TRUE, 3 t, 4 T
  bool dateTimeIsString = false;
  std::string dateFormat = "yyyy/mm/dd";  // or "mm/dd/yyyy", "dd/mm/yyyy"
  std::string dateSeparator = ".";        // or "/", "-"
  bool numericIsString = false;
};

// Computed once per run from the drop-down lists.
struct PreparedTexts {
  std::string booleanTrue, booleanFalse;
  std::string datePattern;      // e.g. "yyyy'.'mm'.'dd"
  std::string dateTimePattern;  // datePattern + " hh':'nn':'ss"
};
PreparedTexts PrepareTexts(const ValueOptions& options);

// "12.3400" -> "12.34", "100.0000" -> "100", "-0.2500" -> "-.25", "0.000" -> "0".
std::string DecimalText(const std::string& exactDecimal);
// Formats with the yyyy mm dd hh nn ss letters and '...' literals.
std::string FormatDateTime(const mssql::DateTimeParts& parts, const std::string& pattern);
// Date text: datePattern at exact midnight, dateTimePattern otherwise.
std::string DateText(const mssql::DateTimeParts& parts, const PreparedTexts& texts);

// Binds the current row's value of `field` to parameter `parameterName` by the conversion
// rules. `checkboxes` carries the live check-box states; `buffer` is reused for binaries.
// Throws QuorException when SQLite refuses a value.
void BindField(QuorSQLiteQuery& query, const std::string& parameterName, const mssql::MsField& field,
               const ValueOptions& checkboxes, const PreparedTexts& texts, std::string& buffer);

}  // namespace importer
