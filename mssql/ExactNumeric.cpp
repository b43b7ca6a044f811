#include "mssql/ExactNumeric.h"

#include <cstring>
#include <string_view>

#include "mssql/MsCell.h"

namespace mssql::detail {

ExactNumber NumericStructNumber(const unsigned char* bytes) noexcept {
  ExactNumber n;
  n.scale = static_cast<signed char>(bytes[1]);
  n.negative = bytes[2] == 0;
  uint64_t low = 0, high = 0;
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | bytes[3 + i];
    high = (high << 8) | bytes[11 + i];
  }
  n.magnitude = (static_cast<Uint128>(high) << 64) | low;
  return n;
}

ExactNumber MoneyNumber(const unsigned char* bytes, std::size_t length) noexcept {
  int64_t units = 0;
  if (length == 8) {
    int32_t high;
    uint32_t low;
    std::memcpy(&high, bytes, sizeof high);
    std::memcpy(&low, bytes + 4, sizeof low);
    units = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
  } else {
    int32_t small;
    std::memcpy(&small, bytes, sizeof small);
    units = small;
  }
  ExactNumber n;
  n.negative = units < 0;
  // Unsigned negation: exact for the smallest money too.
  n.magnitude = n.negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  n.scale = 4;
  return n;
}

namespace {

constexpr uint64_t kTen19 = 10000000000000000000ull;

// Digits of v, most significant first, into the end of a buffer; returns where they start.
char* DigitsBackward(uint64_t v, char* end) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

char* WriteExactText(const ExactNumber& n, char* out) noexcept {
  // All digits, at least scale + 1 of them (so "0.05" keeps its leading zero).
  char digits[64];
  char* const end = digits + sizeof digits;
  char* begin;
  const uint64_t low = static_cast<uint64_t>(n.magnitude % kTen19);
  const uint64_t high = static_cast<uint64_t>(n.magnitude / kTen19);  // below 10^19: magnitudes have at most 38 digits
  if (high != 0) {
    begin = DigitsBackward(low, end);
    while (end - begin < 19) *--begin = '0';
    begin = DigitsBackward(high, begin);
  } else {
    begin = DigitsBackward(low, end);
  }
  const int scale = n.scale < 0 ? 0 : n.scale > 38 ? 38 : n.scale;
  while (end - begin < scale + 1) *--begin = '0';
  if (n.negative) *out++ = '-';
  const std::size_t whole = static_cast<std::size_t>(end - begin) - static_cast<std::size_t>(scale);
  std::memcpy(out, begin, whole);
  out += whole;
  if (scale > 0) {
    *out++ = '.';
    std::memcpy(out, begin + whole, static_cast<std::size_t>(scale));
    out += scale;
  }
  return out;
}

void AppendExactText(const ExactNumber& n, std::string& out) {
  char buffer[kExactTextMax];
  out.append(buffer, static_cast<std::size_t>(WriteExactText(n, buffer) - buffer));
}

double ExactToDouble(const ExactNumber& n) noexcept {
  // Up to 2^53 the magnitude and, up to 10^22, the power of ten are exact doubles, so one
  // division rounds correctly; anything else goes through the text, as it always did.
  static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (n.magnitude <= (Uint128{1} << 53) && n.scale >= 0 && n.scale <= 22) {
    const double v = static_cast<double>(static_cast<uint64_t>(n.magnitude)) / kPow10[n.scale];
    return n.negative ? -v : v;
  }
  char buffer[kExactTextMax];
  return DecimalTextToDouble(std::string_view(buffer, static_cast<std::size_t>(WriteExactText(n, buffer) - buffer)));
}

}  // namespace mssql::detail
