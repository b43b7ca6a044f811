// The pure reading of raw cells, from buffers laid out as the ODBC driver delivers them;
// no server involved.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "mssql/MsCell.h"
#include "mssql/MsError.h"
#include "mssql/OdbcSupport.h"

namespace mssql {
namespace {

// The cell only points at `value` and copies nothing, so the value must outlive the cell. That is
// why the cases use named constants: a temporary would be gone once the statement ends.
template <typename T>
MsCell Raw(CellKind kind, const T& value) {
  return {kind, reinterpret_cast<const unsigned char*>(&value), static_cast<long long>(sizeof value), "col"};
}

// A decimal arrives as characters, and the length leaves out the terminating zero.
MsCell Ascii(const char* text) {
  return {CellKind::Decimal, reinterpret_cast<const unsigned char*>(text), static_cast<long long>(std::strlen(text)),
          "col"};
}

// The length of a cell is in bytes, not in UTF-16 units, hence 2 * n. "abc" followed by seven
// blanks is 10 units and 20 bytes, and a surrogate pair counts as two units.
MsCell Wide(const char16_t* units) {
  std::size_t n = 0;
  while (units[n] != 0) ++n;
  return {CellKind::Text, reinterpret_cast<const unsigned char*>(units), static_cast<long long>(2 * n), "col"};
}

// The length counts UTF-8 bytes, so "Zürich" has 7 and not 6.
MsCell Utf8(const char* text) {
  return {CellKind::Utf8Text, reinterpret_cast<const unsigned char*>(text), static_cast<long long>(std::strlen(text)),
          "col"};
}

// The buffer is the same as for Wide and just the kind differs. The kind alone decides whether the
// year is padded: "1-01-01 ..." stays as it is in a Text cell and becomes "0001-01-01 ..." here.
MsCell Offset(const char16_t* units) {
  MsCell cell = Wide(units);
  cell.kind = CellKind::OffsetText;
  return cell;
}

// The length is passed in, because zero bytes are content here and cannot mark the end. A length
// of 0 with a valid pointer is an empty value, not NULL.
MsCell Bytes(const unsigned char* bytes, std::size_t n) {
  return {CellKind::Binary, bytes, static_cast<long long>(n), "col"};
}

// `fraction` is in nanoseconds, as in the ODBC structure: 250000000 is a quarter of a second and
// prints as ".25".
SQL_TIMESTAMP_STRUCT Stamp(int y, int mo, int d, int h, int mi, int s, unsigned fraction) {
  SQL_TIMESTAMP_STRUCT t{};
  t.year = static_cast<SQLSMALLINT>(y);
  t.month = static_cast<SQLUSMALLINT>(mo);
  t.day = static_cast<SQLUSMALLINT>(d);
  t.hour = static_cast<SQLUSMALLINT>(h);
  t.minute = static_cast<SQLUSMALLINT>(mi);
  t.second = static_cast<SQLUSMALLINT>(s);
  t.fraction = fraction;
  return t;
}

// The buffers the cases point into.
const int32_t kInt = -2147483647 - 1;
// The largest 64-bit value. A double cannot hold it exactly, so as a double it reads as the next
// power of two, just as the literal in the number cases does.
const int64_t kBig = 9223372036854775807LL;
const unsigned char kTrue = 1, kFalse = 0;
// 0.1 has no exact binary form. The expected text is the shortest one that reads back as the same
// double, not its long expansion.
const double kTenth = 0.1, kHuge = 1e300, kEighth = -0.125, kPi = 3.141592653589793;
// The fractions are whole steps of 100 ns, so seven digits are enough to print them: 123456700
// gives ".1234567".
const SQL_TIMESTAMP_STRUCT kStampFraction = Stamp(2009, 5, 10, 14, 3, 7, 123456700);
const SQL_TIMESTAMP_STRUCT kStampWhole = Stamp(2009, 5, 1, 12, 0, 0, 0);
const SQL_TIMESTAMP_STRUCT kStampQuarter = Stamp(2009, 5, 10, 14, 3, 7, 250000000);
const SQL_TIMESTAMP_STRUCT kStampYearOne = Stamp(1, 1, 1, 0, 0, 0, 0);
const SQL_TIMESTAMP_STRUCT kStampLast = Stamp(9999, 12, 31, 23, 59, 59, 999999900);
const SQLGUID kGuid = {0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}};
// Small values in each field, so that missing zero padding shows: 0x00ef must print as 00EF, and
// the byte 0 as 00.
const SQLGUID kGuidLow = {0x0000abcd, 0x00ef, 0x0001, {0, 1, 2, 3, 4, 5, 0xa6, 0xb7}};
// Begins and ends with a zero byte, so code that treats the data as a C string would lose content.
const unsigned char kBlob[] = {0x00, 0xFF, 0x10, 0x00};

// `text` is a std::string and not a pointer, because the expected binary value contains zero
// bytes.
struct TextCase {
  const char* label;
  MsCell cell;
  std::string text;
};

// Decimals get a zero before a bare point and a point for a comma, but keep their trailing zeros:
// "12.3400" stays as it is. Date fractions do lose trailing zeros, and a whole second has no
// fraction at all. A lone surrogate becomes U+FFFD, so the result is still valid UTF-8.
TEST(CellText, EveryKindAsSqlServerWritesIt) {
  const TextCase cases[] = {
      {"DecimalBelowOne", Ascii(".5"), "0.5"},
      {"NegativeDecimalBelowOne", Ascii("-.25"), "-0.25"},
      {"DecimalKeepsEveryDigit", Ascii("-9999999999999999999999999999.9999999999"),
       "-9999999999999999999999999999.9999999999"},
      {"DecimalTrailingZeros", Ascii("12.3400"), "12.3400"},
      {"DecimalPlusAndBlanks", Ascii(" +7.5 "), "7.5"},
      {"DecimalComma", Ascii("1,25"), "1.25"},
      {"Int32", Raw(CellKind::Int32, kInt), "-2147483648"},
      {"Int64", Raw(CellKind::Int64, kBig), "9223372036854775807"},
      {"BitTrue", Raw(CellKind::Bool, kTrue), "True"},
      {"BitFalse", Raw(CellKind::Bool, kFalse), "False"},
      {"DoubleShortest", Raw(CellKind::Double, kTenth), "0.1"},
      {"DoubleExponent", Raw(CellKind::Double, kHuge), "1e+300"},
      {"DoubleNegative", Raw(CellKind::Double, kEighth), "-0.125"},
      {"DoubleAllDigits", Raw(CellKind::Double, kPi), "3.141592653589793"},
      {"DateTimeFractionTrimmed", Raw(CellKind::DateTime, kStampFraction), "2009-05-10 14:03:07.1234567"},
      {"DateTimeWhole", Raw(CellKind::DateTime, kStampWhole), "2009-05-01 12:00:00"},
      {"DateTimeQuarter", Raw(CellKind::DateTime, kStampQuarter), "2009-05-10 14:03:07.25"},
      {"DateTimeYearOnePadded", Raw(CellKind::DateTime, kStampYearOne), "0001-01-01 00:00:00"},
      {"DateTimeLast", Raw(CellKind::DateTime, kStampLast), "9999-12-31 23:59:59.9999999"},
      {"Guid", Raw(CellKind::Guid, kGuid), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"GuidUpperCaseAndPadded", Raw(CellKind::Guid, kGuidLow), "{0000ABCD-00EF-0001-0001-02030405A6B7}"},
      {"TextAscii", Wide(u"abc       "), "abc       "},
      {"TextLetters", Wide(u"Grüße 東京"), "Grüße 東京"},
      {"TextSurrogatePairs", Wide(u"emoji \U0001F642\U0001F44D\U0001F3FD"), "emoji 🙂👍🏽"},
      {"TextLoneSurrogate", Wide(u"x\xD800y"), "x\xEF\xBF\xBDy"},
      {"TextEmpty", Wide(u""), ""},
      {"TextLikeAnOffsetUntouched", Wide(u"1-01-01 00:00:00 +00:00"), "1-01-01 00:00:00 +00:00"},
      // FreeTDS leaves out the leading zeros of the year; SQL Server writes four digits.
      {"OffsetYearOne", Offset(u"1-01-01 00:00:00.0000000 -14:00"), "0001-01-01 00:00:00.0000000 -14:00"},
      {"OffsetYear99", Offset(u"99-12-31 23:59:59.5 +05:30"), "0099-12-31 23:59:59.5 +05:30"},
      {"OffsetYear999", Offset(u"999-06-15 12:00:00 +00:00"), "0999-06-15 12:00:00 +00:00"},
      {"OffsetFourDigits", Offset(u"2009-05-10 14:03:07.1234567 +02:00"), "2009-05-10 14:03:07.1234567 +02:00"},
      {"OffsetAlreadyPadded", Offset(u"0001-01-01 00:00:00 +00:00"), "0001-01-01 00:00:00 +00:00"},
      {"OffsetEmpty", Offset(u""), ""},
      {"Binary", Bytes(kBlob, sizeof kBlob), std::string("\x00\xFF\x10\x00", 4)},
      {"BinaryEmpty", Bytes(kBlob, 0), ""},
  };
  // One scratch string serves all the cases and starts out filled, so a result that is appended
  // instead of replaced would show.
  std::string scratch = "left over";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty text or binary value is not NULL, although both read as an empty string.
    EXPECT_FALSE(c.cell.IsNull());
    EXPECT_EQ(c.cell.Text(scratch), c.text);
    // Text leaves its result in the scratch for binary cells as well, unlike Bytes, which does not
    // touch it for them.
    EXPECT_EQ(scratch, c.text);
  }
}

TEST(CellText, BinaryBytesAreTheCellsOwnAndOthersTheirText) {
  std::string scratch;
  const MsCell blob = Bytes(kBlob, sizeof kBlob);
  std::string_view bytes = blob.Bytes(scratch);
  // Equal addresses prove that nothing was copied, so the view lasts as long as the cell's buffer.
  // The casts to void pointers make the two types comparable and keep gtest from printing the data
  // as a C string.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(kBlob));
  EXPECT_EQ(bytes.size(), sizeof kBlob);
  EXPECT_TRUE(scratch.empty());
  // For other kinds the bytes are the text form held in the scratch, so the view is good until the
  // scratch is next changed.
  EXPECT_EQ(Wide(u"Zürich").Bytes(scratch), "Zürich");
  EXPECT_EQ(Utf8("Z\xC3\xBCrich \xF0\x9F\x99\x82").Bytes(scratch), "Z\xC3\xBCrich \xF0\x9F\x99\x82");
  EXPECT_EQ(scratch, "Z\xC3\xBCrich \xF0\x9F\x99\x82") << "the text form is written over the scratch";
  EXPECT_EQ(Raw(CellKind::Guid, kGuid).Bytes(scratch), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
}

TEST(CellValues, NullReadsAsZeroOrEmptyInEveryKind) {
  const CellKind kinds[] = {CellKind::Int32, CellKind::Int64,      CellKind::Bool, CellKind::Double,
                            CellKind::Decimal, CellKind::DateTime,  CellKind::Text, CellKind::OffsetText,
                            CellKind::Guid,  CellKind::Binary, CellKind::Utf8Text, CellKind::Utf16Text,
                            CellKind::Numeric, CellKind::Money};
  for (CellKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const MsCell cell{kind, nullptr, kNullIndicator, "col"};
    std::string scratch = "stale";
    EXPECT_TRUE(cell.IsNull());
    EXPECT_EQ(cell.AsInt32(), 0);
    EXPECT_EQ(cell.AsInt64(), 0);
    EXPECT_EQ(cell.AsDouble(), 0);
    EXPECT_FALSE(cell.AsBoolean());
    EXPECT_EQ(cell.AsDateTime(), 0);
    const DateTimeParts p = cell.AsDateTimeParts();
    EXPECT_EQ(p.year * 10000 + p.month * 100 + p.day, 18991230);
    EXPECT_TRUE(cell.Text(scratch).empty());
    EXPECT_TRUE(cell.Bytes(scratch).empty());
  }
}

struct NumberCase {
  const char* label;
  MsCell cell;
  int64_t asInt64;
  double asDouble;
  bool asBoolean;
};

// Conversion to an integer drops the fraction of a text: "2.75" gives 2, not 3. The decimal
// -12.3400 gives -12. The boolean follows the full value, so .5 is true although its integer is 0.
TEST(CellValues, NumbersFromEveryKindThatHasThem) {
  const NumberCase cases[] = {
      {"Int32", Raw(CellKind::Int32, kInt), -2147483648LL, -2147483648.0, true},
      {"Int64", Raw(CellKind::Int64, kBig), 9223372036854775807LL, 9223372036854775807.0, true},
      {"BitTrue", Raw(CellKind::Bool, kTrue), 1, 1, true},
      {"BitFalse", Raw(CellKind::Bool, kFalse), 0, 0, false},
      {"DoubleRoundsToNearestInteger", Raw(CellKind::Double, kEighth), 0, -0.125, true},
      {"DecimalTruncatesToInteger", Ascii("-12.3400"), -12, -12.34, true},
      {"DecimalBelowOne", Ascii(".5"), 0, 0.5, true},
      {"DecimalZero", Ascii("0.00"), 0, 0, false},
      {"DateTimeAsItsNumber", Raw(CellKind::DateTime, kStampWhole), 39934, 39934.5, true},
      {"TextWithBlanks", Wide(u" 42 "), 42, 42, true},
      {"TextWithPlus", Wide(u"+7"), 7, 7, true},
      {"TextDecimal", Wide(u"2.75"), 2, 2.75, true},
      {"Utf8TextWithBlanks", Utf8(" 42 "), 42, 42, true},
      {"Utf8TextDecimal", Utf8("2.75"), 2, 2.75, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.cell.AsInt64(), c.asInt64);
    // AsInt32 is expected to keep the low 32 bits and not to throw. For 9223372036854775807 those
    // bits are all ones, which gives -1.
    EXPECT_EQ(c.cell.AsInt32(), static_cast<int32_t>(c.asInt64));
    EXPECT_EQ(c.cell.AsDouble(), c.asDouble);
    // Texts are read as booleans by their wording, which has its own test, so `asBoolean` is not
    // compared for them.
    if (c.cell.kind != CellKind::Text && c.cell.kind != CellKind::Utf8Text) {
      EXPECT_EQ(c.cell.AsBoolean(), c.asBoolean);
    }
  }
  const SQL_TIMESTAMP_STRUCT dateTime = kStampFraction;
  const DateTimeParts p = Raw(CellKind::DateTime, dateTime).AsDateTimeParts();
  EXPECT_EQ(p.year, 2009);
  EXPECT_EQ(p.month, 5);
  EXPECT_EQ(p.day, 10);
  EXPECT_EQ(p.hour, 14);
  EXPECT_EQ(p.minute, 3);
  EXPECT_EQ(p.second, 7);
  EXPECT_EQ(p.nanosecond, 123456700);
  // 2009-05-01 is 39934 days after 1899-12-30, and noon adds half a day.
  EXPECT_DOUBLE_EQ(Raw(CellKind::DateTime, kStampWhole).AsDateTime(), 39934.5);
}

// An empty text counts as false, while an unknown word such as "maybe" throws, as the failure
// cases show.
TEST(CellValues, TextsAsBooleans) {
  const struct {
    const char16_t* text;
    bool value;
  } cases[] = {{u"1", true}, {u"true", true}, {u"True", true}, {u"TRUE", true}, {u"0", false},
               {u"false", false}, {u"False", false}, {u"FALSE", false}, {u"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Wide(c.text).AsBoolean(), c.value);
    const std::u16string wide(c.text);
    // Both text kinds must accept the same words, so the UTF-8 form is derived from the UTF-16
    // one. `narrow` has to stay alive while the cell below points into it.
    const std::string narrow = detail::Utf16ToUtf8(wide.data(), wide.size());
    EXPECT_EQ(Utf8(narrow.c_str()).AsBoolean(), c.value);
  }
}

// `read` is a plain function pointer, which works because the lambdas in the table capture
// nothing.
struct FailureCase {
  const char* label;
  void (*read)(const MsCell&);
  MsCell cell;
  const char* sqlState;
};

// SQLSTATE 07006 stands for a conversion that is not possible and 22018 for text that is not a
// number. An offset text read as a number gives 22018 and as a date 07006, so the state depends on
// the reader as well as on the kind.
TEST(CellValues, SenselessConversionsThrowWithTheColumnName) {
  const FailureCase cases[] = {
      {"BinaryAsNumber", [](const MsCell& c) { (void)c.AsDouble(); }, Bytes(kBlob, 2), "07006"},
      {"BinaryAsInteger", [](const MsCell& c) { (void)c.AsInt64(); }, Bytes(kBlob, 2), "07006"},
      {"GuidAsInteger", [](const MsCell& c) { (void)c.AsInt32(); }, Raw(CellKind::Guid, kGuid), "07006"},
      {"GuidAsBoolean", [](const MsCell& c) { (void)c.AsBoolean(); }, Raw(CellKind::Guid, kGuid), "07006"},
      {"TextAsDateTime", [](const MsCell& c) { (void)c.AsDateTimeParts(); }, Wide(u"2009-05-10"), "07006"},
      {"OffsetAsDateTime", [](const MsCell& c) { (void)c.AsDateTime(); }, Offset(u"1-01-01 00:00:00 +00:00"), "07006"},
      {"OffsetAsNumber", [](const MsCell& c) { (void)c.AsDouble(); }, Offset(u"1-01-01 00:00:00 +00:00"), "22018"},
      {"IntegerAsDateTime", [](const MsCell& c) { (void)c.AsDateTime(); }, Raw(CellKind::Int32, kInt), "07006"},
      {"TextAsBoolean", [](const MsCell& c) { (void)c.AsBoolean(); }, Wide(u"maybe"), "07006"},
      {"WordAsInteger", [](const MsCell& c) { (void)c.AsInt32(); }, Wide(u"abc"), "22018"},
      {"WordAsNumber", [](const MsCell& c) { (void)c.AsDouble(); }, Wide(u"1.5x"), "22018"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MsCell cell = c.cell;
    // Changed on a copy, since the builders name each column "col" and the message check needs a
    // name that cannot turn up by chance.
    cell.column = "Unit Price";
    try {
      c.read(cell);
      // Reached when the conversion returns normally. Without it a reader that stopped throwing
      // would pass unnoticed.
      ADD_FAILURE() << "expected MsError";
    } catch (const MsError& e) {
      EXPECT_EQ(e.SqlState(), c.sqlState);
      // The column name is required in the message for 07006; for 22018 just the state is checked.
      if (std::string(c.sqlState) == "07006") {
        EXPECT_NE(std::string(e.what()).find("\"Unit Price\""), std::string::npos) << e.what();
      }
    }
  }
}

// ---- decimal text to double ----------------------------------------------------------

struct DecimalCase {
  const char* text;
  double expected;
};

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992. The same number with a 1 in the sixteenth decimal place lies above the middle
// and must give ...994, so digits far beyond a double's precision still decide the result. The
// expected literals are rounded by the compiler in the same way.
TEST(DecimalTextToDouble, NearestDoubleForAnyDigitCount) {
  const double inf = std::numeric_limits<double>::infinity();
  const DecimalCase cases[] = {
      {"0", 0},
      {"1", 1},
      {"-12.3400", -12.34},
      {".5", 0.5},
      {"-.25", -0.25},
      {"+1.5", 1.5},
      {"5.", 5},
      {" 42 ", 42},
      {"1,5", 1.5},
      {"123456789012345", 123456789012345.0},                 // 15 digits
      {"0.123456789012345", 0.123456789012345},
      {"1234567890123456", 1234567890123456.0},               // 16 digits
      {"9007199254740993", 9007199254740993.0},               // halfway: ties to even
      {"12345.67890123456", 12345.67890123456},
      {"9007199254740993.0000000000000001", 9007199254740994.0},  // just above halfway
      {"0.1000000000000000055511151231257827", 0.1000000000000000055511151231257827},
      {"12345.6789012345678", 12345.6789012345678},           // 18 digits
      {"99999999999999999999999999999999999999", 99999999999999999999999999999999999999.0},  // 38 digits
      {"-9999999999999999999999999999.9999999999", -9999999999999999999999999999.9999999999},
      {"0.00000000000000000000000000000000000001", 1e-38},
      {"0.00000000000000000000001", 1e-23},                    // scale past the exact powers
      {"-922337203685477.5808", -922337203685477.5808},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"", 0},
      {"abc", 0},
      {"12.5 USD", 12.5},  // reading stops where the number ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared exactly, not approximately: a result one step away from the nearest double is an
    // error.
    EXPECT_EQ(DecimalTextToDouble(c.text), c.expected);
  }
}

TEST(DecimalTextToDouble, OutOfRangeGivesInfinityOrZeroWithItsSign) {
  // 10^400 is beyond the largest double, about 1.8e308, and the tiny value, 10^-401, is below the
  // smallest one, about 4.9e-324.
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(DecimalTextToDouble(huge), std::numeric_limits<double>::infinity());
  EXPECT_EQ(DecimalTextToDouble("-" + huge + ".5"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(DecimalTextToDouble("+" + huge), std::numeric_limits<double>::infinity());
  EXPECT_EQ(DecimalTextToDouble(tiny), 0.0);
  // -0.0 compares equal to 0.0, so the sign has to be tested separately.
  EXPECT_TRUE(std::signbit(DecimalTextToDouble("-" + tiny)));
  // Long texts with a comma still count every digit.
  const std::string longComma = "1," + std::string(300, '0') + "1";
  EXPECT_EQ(DecimalTextToDouble(longComma), 1.0);
}

TEST(DecimalTextToDouble, AgreesWithFromCharsOnRandomDecimals) {
  // The fixed seed gives the same 20000 texts on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Up to 19 digits on each side of the point give texts of up to 38 digits, both shorter and
    // longer than a double can hold exactly.
    const int integerDigits = static_cast<int>(random() % 20);
    const int fractionDigits = static_cast<int>(random() % 20);
    std::string text = random() % 2 ? "-" : "";
    for (int d = 0; d < integerDigits; ++d) text += static_cast<char>('0' + random() % 10);
    // The point is also written when there are no integer digits. If there are no fraction digits
    // either, the '0' appended below completes the text to ".0", so at least one digit is present.
    if (fractionDigits > 0 || integerDigits == 0) text += '.';
    for (int d = 0; d < fractionDigits; ++d) text += static_cast<char>('0' + random() % 10);
    if (integerDigits == 0 && fractionDigits == 0) text += '0';
    double expected = 0;
    // from_chars returns the nearest double and serves as the reference. It accepts a leading
    // minus but no plus, which is why the generated texts carry at most a '-'.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    // An ASSERT stops at the first difference and prints the text, instead of reporting thousands
    // of similar failures.
    ASSERT_EQ(DecimalTextToDouble(text), expected) << text;
  }
}

// The same halfway value goes through a cell here, which shows that AsDouble keeps the full digits
// of a decimal and skips a leading blank.
TEST(DecimalTextToDouble, DecimalCellsReadThroughIt) {
  EXPECT_EQ(Ascii("9007199254740993.0000000000000001").AsDouble(), 9007199254740994.0);
  EXPECT_EQ(Ascii(" -.25").AsDouble(), -0.25);
}

}  // namespace
}  // namespace mssql
