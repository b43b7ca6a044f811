// The conversions of values read in the driver's cheap forms: UTF-16 text made UTF-8, exact
// numerics from FreeTDS's binary forms (ODBC's numeric struct, money's ten-thousandths) made
// text and double. No server: buffers laid out as the driver writes them, checked against
// straightforward references.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mssql/ExactNumeric.h"
#include "mssql/MsCell.h"
#include "mssql/OdbcSupport.h"
#include "mssql/Utf8FromUtf16.h"

namespace mssql {
namespace {

using detail::LoneSurrogate;

// One code point at a time, the plain way.
std::string ReferenceUtf8(const std::u16string& units, LoneSurrogate lone) {
  std::string out;
  auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (lone == LoneSurrogate::QuestionMark)
        out += '?';
      else
        put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::string Converted(const std::u16string& units, LoneSurrogate lone) {
  std::string out = "kept ";
  detail::AppendUtf8(units.data(), units.size(), out, lone);
  return out.substr(5);
}

struct TextCase {
  const char* label;
  std::u16string units;
  const char* replaced;  // UTF-8 with U+FFFD for a lone surrogate
  const char* freeTds;   // UTF-8 with '?' for a lone surrogate
};

TEST(Utf8FromUtf16, TableOfCases) {
  const TextCase cases[] = {
      {"empty", u"", "", ""},
      {"ascii", u"plain ASCII 0123456789 ~", "plain ASCII 0123456789 ~", "plain ASCII 0123456789 ~"},
      {"ascii with zero", std::u16string(u"a\0b", 3), "a", "a"},  // compared by length below
      {"two bytes", u"Zürich ß é ÿ \u0080 \u07FF", "Zürich ß é ÿ \u0080 \u07FF", "Zürich ß é ÿ \u0080 \u07FF"},
      {"three bytes", u"東京 \u0800 \uFFFD \uFFFF \uE000", "東京 \u0800 \uFFFD \uFFFF \uE000",
       "東京 \u0800 \uFFFD \uFFFF \uE000"},
      {"byte order mark kept", u"\uFEFFa", "\uFEFFa", "\uFEFFa"},
      {"pairs", u"🙂👍🏽 \U00010000 \U0010FFFF", "🙂👍🏽 \U00010000 \U0010FFFF", "🙂👍🏽 \U00010000 \U0010FFFF"},
      {"lone high mid", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\uFFFDb", "a?b"},
      {"lone low mid", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a\uFFFDb", "a?b"},
      {"high high low", std::u16string(u"a") + char16_t(0xD83D) + char16_t(0xD83D) + char16_t(0xDE42),
       "a\uFFFD🙂", "a?🙂"},
      {"low then high", std::u16string() + char16_t(0xDC00) + char16_t(0xD800) + u"x", "\uFFFD\uFFFDx", "??x"},
      {"lone high at the end", std::u16string(u"ab") + char16_t(0xDBFF), "ab\uFFFD", "ab?"},
      {"lone at the start", std::u16string() + char16_t(0xDFFF) + u"abcd", "\uFFFDabcd", "?abcd"},
      {"ascii runs around others", u"abcdefgé東abcdefgh🙂abc", "abcdefgé東abcdefgh🙂abc", "abcdefgé東abcdefgh🙂abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string replaced = Converted(c.units, LoneSurrogate::Replacement);
    const std::string freeTds = Converted(c.units, LoneSurrogate::QuestionMark);
    if (std::string(c.label) == "ascii with zero") {
      EXPECT_EQ(replaced, std::string("a\0b", 3));
      EXPECT_EQ(freeTds, std::string("a\0b", 3));
      continue;
    }
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(freeTds, c.freeTds);
    EXPECT_EQ(replaced, ReferenceUtf8(c.units, LoneSurrogate::Replacement));
    EXPECT_EQ(freeTds, ReferenceUtf8(c.units, LoneSurrogate::QuestionMark));
  }
}

// Random mixes of every kind of unit, surrogates in and out of pairs, at every alignment.
std::u16string RandomUnits(std::mt19937& random, std::size_t length) {
  static const char16_t pool[] = {u'a', u'Z', u' ', u'\0', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x6771, 0xD7FF, 0xE000,
                                  0xFFFD, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE42};
  std::u16string s;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof pool / sizeof pool[0]) - 1 + 8);
  for (std::size_t i = 0; i < length; ++i) {
    const int k = pick(random);
    s += k < static_cast<int>(sizeof pool / sizeof pool[0]) ? pool[k] : static_cast<char16_t>(u'a' + k);
  }
  return s;
}

TEST(Utf8FromUtf16, RandomTextsMatchTheReferenceAndTheOldConverter) {
  std::mt19937 random(20240917);
  for (int round = 0; round < 3000; ++round) {
    const std::u16string units = RandomUnits(random, static_cast<std::size_t>(round % 97));
    ASSERT_EQ(Converted(units, LoneSurrogate::QuestionMark), ReferenceUtf8(units, LoneSurrogate::QuestionMark));
    // The replacement form is what every other driver's wide text has always read as.
    ASSERT_EQ(Converted(units, LoneSurrogate::Replacement), detail::Utf16ToUtf8(units.data(), units.size()));
  }
}

TEST(Utf8FromUtf16, LongTextsAreMeasuredAndExact) {
  std::mt19937 random(7);
  for (std::size_t length : {std::size_t{65535}, std::size_t{65536}, std::size_t{200003}}) {
    const std::u16string units = RandomUnits(random, length);
    std::string out;
    detail::AppendUtf8(units.data(), units.size(), out, LoneSurrogate::QuestionMark);
    EXPECT_EQ(out, ReferenceUtf8(units, LoneSurrogate::QuestionMark));
    if (length >= 65536) {
      EXPECT_LT(out.capacity(), 3 * length) << "a long text is sized exactly, not three times";
    }
  }
}

TEST(Utf8FromUtf16, WriteNeedsNoMoreThanThreeBytesAUnit) {
  const std::u16string worst(1000, char16_t(0x6771));
  std::vector<char> out(3 * worst.size());
  char* end = detail::WriteUtf8(worst.data(), worst.size(), out.data(), LoneSurrogate::Replacement);
  EXPECT_EQ(end - out.data(), 3000);
  const std::u16string lone(1000, char16_t(0xDC00));
  end = detail::WriteUtf8(lone.data(), lone.size(), out.data(), LoneSurrogate::Replacement);
  EXPECT_EQ(end - out.data(), 3000);
}

// ---- exact numerics --------------------------------------------------------------------

detail::Uint128 Pow10(int n) {
  detail::Uint128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

std::string Digits(detail::Uint128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The text FreeTDS writes for SQL_C_CHAR: a sign for a negative value (a negative zero
// included), the integer digits ("0" when none), then '.' and exactly `scale` digits.
std::string ReferenceText(bool negative, detail::Uint128 magnitude, int scale) {
  std::string digits = Digits(magnitude);
  if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
  std::string out = negative ? "-" : "";
  out += digits.substr(0, digits.size() - static_cast<std::size_t>(scale));
  if (scale > 0) out += "." + digits.substr(digits.size() - static_cast<std::size_t>(scale));
  return out;
}

std::vector<unsigned char> NumericStruct(int precision, int scale, bool negative, detail::Uint128 magnitude) {
  std::vector<unsigned char> b(detail::kNumericStructBytes, 0);
  b[0] = static_cast<unsigned char>(precision);
  b[1] = static_cast<unsigned char>(scale);
  b[2] = negative ? 0 : 1;
  for (int i = 0; i < 16; ++i) b[3 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(magnitude >> (8 * i));
  return b;
}

void ExpectNumeric(int precision, int scale, bool negative, detail::Uint128 magnitude) {
  const auto bytes = NumericStruct(precision, scale, negative, magnitude);
  const MsCell cell{CellKind::Numeric, bytes.data(), static_cast<long long>(bytes.size()), "n"};
  const std::string expected = ReferenceText(negative, magnitude, scale);
  std::string scratch;
  ASSERT_EQ(cell.Text(scratch), expected) << "decimal(" << precision << "," << scale << ")";
  const double d = cell.AsDouble();
  const double want = DecimalTextToDouble(expected);
  ASSERT_EQ(std::memcmp(&d, &want, sizeof d), 0) << expected << ": " << d << " vs " << want;
}

TEST(ExactNumeric, EveryPrecisionAndScale) {
  std::mt19937_64 random(38);
  for (int p = 1; p <= 38; ++p) {
    const detail::Uint128 largest = Pow10(p) - 1;
    for (int s = 0; s <= p; ++s) {
      for (bool negative : {false, true}) {
        ExpectNumeric(p, s, negative, 0);  // zero, and the negative zero the driver also writes
        ExpectNumeric(p, s, negative, 1);  // the smallest step
        ExpectNumeric(p, s, negative, largest);
        ExpectNumeric(p, s, negative, largest / 2);
        ExpectNumeric(p, s, negative, Pow10(p - 1));
        ExpectNumeric(p, s, negative, Pow10(s) > largest ? largest : Pow10(s));  // exactly one
        for (int k = 0; k < 6; ++k) {
          const detail::Uint128 r = ((static_cast<detail::Uint128>(random()) << 64) | random()) % (largest + 1);
          ExpectNumeric(p, s, negative, r);
        }
      }
    }
  }
}

TEST(ExactNumeric, DoublesAtTheEdgeOfExactness) {
  // Around 2^53 and 10^15..10^17, where the quick division stops being exact, and scales
  // around 22, where the power of ten stops being one.
  const detail::Uint128 two53 = detail::Uint128{1} << 53;
  for (detail::Uint128 m : {two53 - 1, two53, two53 + 1, two53 + 3, Pow10(15) - 1, Pow10(15) + 1, Pow10(16) + 7,
                            Pow10(17) - 3, detail::Uint128{123456789012345678ull}})
    for (int s : {0, 1, 2, 4, 10, 15, 16, 21, 22, 23, 30, 38})
      for (bool negative : {false, true}) ExpectNumeric(38, s, negative, m);
}

std::string MoneyReference(int64_t units) {
  // FreeTDS: "%lld.%04u" of the magnitude, after a '-' for a negative value.
  const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s%llu.%04u", units < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned>(magnitude % 10000));
  return buffer;
}

void ExpectMoney(int64_t units) {
  unsigned char bytes[8];
  const int32_t high = static_cast<int32_t>(static_cast<uint64_t>(units) >> 32);
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(units));
  std::memcpy(bytes, &high, 4);
  std::memcpy(bytes + 4, &low, 4);
  const MsCell cell{CellKind::Money, bytes, 8, "m"};
  std::string scratch;
  const std::string expected = MoneyReference(units);
  ASSERT_EQ(cell.Text(scratch), expected);
  const double d = cell.AsDouble(), want = DecimalTextToDouble(expected);
  ASSERT_EQ(std::memcmp(&d, &want, sizeof d), 0) << expected;
  ASSERT_EQ(cell.AsInt64(), units / 10000) << expected;
}

void ExpectSmallMoney(int32_t units) {
  const MsCell cell{CellKind::Money, reinterpret_cast<const unsigned char*>(&units), 4, "m"};
  std::string scratch;
  const std::string expected = MoneyReference(units);
  ASSERT_EQ(cell.Text(scratch), expected);
  const double d = cell.AsDouble(), want = DecimalTextToDouble(expected);
  ASSERT_EQ(std::memcmp(&d, &want, sizeof d), 0) << expected;
}

TEST(ExactNumeric, MoneyAndSmallMoneyToTheirLimits) {
  for (int64_t v : {INT64_MIN, INT64_MIN + 1, INT64_MAX, int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{5000},
                    int64_t{-5000}, int64_t{10000}, int64_t{-125000}, int64_t{12345678}, int64_t{(1LL << 53) + 1},
                    -(int64_t{1} << 53) - 1, int64_t{4294967295LL}, int64_t{4294967296LL}, int64_t{-4294967296LL}})
    ExpectMoney(v);
  std::mt19937_64 random(19);
  for (int k = 0; k < 20000; ++k) ExpectMoney(static_cast<int64_t>(random()) >> (k % 60));
  for (int32_t v : {INT32_MIN, INT32_MIN + 1, INT32_MAX, 0, 1, -1, 5000, -125000, 2147483000})
    ExpectSmallMoney(v);
  for (int k = 0; k < 20000; ++k) ExpectSmallMoney(static_cast<int32_t>(random()) >> (k % 31));
}

TEST(ExactNumeric, CellsReadAsNumbersAndTexts) {
  const auto bytes = NumericStruct(10, 2, true, 1234);  // -12.34
  const MsCell cell{CellKind::Numeric, bytes.data(), static_cast<long long>(bytes.size()), "n"};
  EXPECT_EQ(cell.AsInt64(), -12);
  EXPECT_EQ(cell.AsInt32(), -12);
  EXPECT_TRUE(cell.AsBoolean());
  EXPECT_EQ(cell.AsDouble(), -12.34);
  std::string scratch;
  EXPECT_EQ(cell.Bytes(scratch), "-12.34");
  const auto zero = NumericStruct(10, 2, false, 0);
  EXPECT_FALSE((MsCell{CellKind::Numeric, zero.data(), 19, "n"}.AsBoolean()));
  const std::u16string units = std::u16string(u"  42") + char16_t(0xD800);
  const MsCell wide{CellKind::Utf16Text, reinterpret_cast<const unsigned char*>(units.data()),
                    static_cast<long long>(2 * units.size()), "w"};
  EXPECT_EQ(wide.Text(scratch), "  42?");
  const std::u16string number = u" 42 ";
  const MsCell wideNumber{CellKind::Utf16Text, reinterpret_cast<const unsigned char*>(number.data()),
                          static_cast<long long>(2 * number.size()), "w"};
  EXPECT_EQ(wideNumber.AsInt64(), 42);
  EXPECT_EQ(wideNumber.AsDouble(), 42);
  for (CellKind kind : {CellKind::Utf16Text, CellKind::Numeric, CellKind::Money}) {
    const MsCell null{kind, nullptr, kNullIndicator, "x"};
    EXPECT_EQ(null.AsDouble(), 0);
    EXPECT_EQ(null.AsInt64(), 0);
    EXPECT_TRUE(null.Text(scratch).empty());
  }
}

}  // namespace
}  // namespace mssql
