#pragma once

// Internal to the mssql library: exact numerics in the binary forms FreeTDS hands out for
// SQL_C_BINARY, and their text and double. The text is the one FreeTDS itself writes for
// SQL_C_CHAR ("-12.3400", "0.05", "-0.00" for a negative zero, every digit of the scale), and
// the double is the nearest one to the exact value, as DecimalTextToDouble gives it for that
// text. Pure; any thread; nothing thrown but std::bad_alloc by the std::string forms.

#include <cstddef>
#include <cstdint>
#include <string>

namespace mssql::detail {

__extension__ typedef unsigned __int128 Uint128;

// An exact number: sign, magnitude and scale (value = magnitude / 10^scale).
struct ExactNumber {
  bool negative = false;
  Uint128 magnitude = 0;
  int scale = 0;
};

// Bytes of ODBC's SQL_NUMERIC_STRUCT: precision, scale, sign (1 positive, 0 negative), then the
// magnitude in 16 bytes, least significant first. FreeTDS writes it for SQL_C_BINARY of a
// decimal or numeric column, with the column's own precision and scale.
constexpr std::size_t kNumericStructBytes = 19;
ExactNumber NumericStructNumber(const unsigned char* bytes) noexcept;

// FreeTDS's money for SQL_C_BINARY: 8 bytes (money: the high 32 bits signed, then the low 32
// bits, each in native order) or 4 (smallmoney: signed 32 bits), in ten-thousandths.
ExactNumber MoneyNumber(const unsigned char* bytes, std::size_t length) noexcept;

// Longest text of an ExactNumber: sign, 39 digits, leading zero and point.
constexpr std::size_t kExactTextMax = 48;
// Writes the text at `out` (room for kExactTextMax bytes); returns its end.
char* WriteExactText(const ExactNumber& n, char* out) noexcept;
void AppendExactText(const ExactNumber& n, std::string& out);

double ExactToDouble(const ExactNumber& n) noexcept;

}  // namespace mssql::detail
