#include <gtest/gtest.h>

#include "mssql/MsQuery.h"
#include "mssql/OdbcSupport.h"

namespace mssql {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string samples[] = {"", "plain ASCII", "Grüße, Zoë", "日本語のテキスト", "emoji 🙂👍🏽 mixed",
                                 std::string("nul\0inside", 10), "\xF4\x8F\xBF\xBF"};
  for (const auto& s : samples) {
    std::u16string wide = detail::Utf8ToUtf16(s);
    EXPECT_EQ(detail::Utf16ToUtf8(wide.data(), wide.size()), s);
  }
  EXPECT_EQ(detail::Utf8ToUtf16("🙂"), std::u16string(u"\xD83D\xDE42"));
}

TEST(Utf, MalformedInputBecomesReplacementCharacter) {
  EXPECT_EQ(detail::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(detail::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong '/'
  EXPECT_EQ(detail::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(detail::Utf8ToUtf16("ab\xE6\x97"), u"ab\uFFFD");  // cut off at the end
  const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00};
  EXPECT_EQ(detail::Utf16ToUtf8(lone, 4), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

// Long texts are measured before they are converted: the same bytes as the short path, piece
// by piece, with lone surrogates, pairs and a pair split at the end.
TEST(Utf, LongTextsConvertAsShortOnesDo) {
  std::u16string piece = detail::Utf8ToUtf16("a\xC3\xBC\xE6\x9D\xB1\xF0\x9F\x99\x82");
  piece += static_cast<char16_t>(0xDC00);
  std::u16string text;
  std::string expected;
  while (text.size() < (200u << 10)) {
    text += piece;
    expected += detail::Utf16ToUtf8(piece.data(), piece.size());
  }
  text += static_cast<char16_t>(0xD83D);  // a high surrogate with nothing after it
  expected += "\xEF\xBF\xBD";
  std::string out = "kept ";
  detail::AppendUtf16AsUtf8(text.data(), text.size(), out);
  EXPECT_EQ(out, "kept " + expected);
  EXPECT_LT(out.capacity(), 2 * out.size()) << "no room for three bytes per unit was taken";
}

struct DateCase {
  DateTimeParts parts;
  double expected;
};

TEST(ToDateTimeNumber, CountsDaysSince1899AndTimeOfDay) {
  const DateCase cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{2009, 5, 1, 12, 0, 0, 0}, 39934.5},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before the epoch the fraction counts forward
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0},
      {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
      {{2000, 2, 29, 18, 0, 0, 0}, 36585.75},
      {{2009, 5, 10, 0, 0, 0, 250000000}, 39943.0 + 0.25 / 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.year);
    EXPECT_DOUBLE_EQ(ToDateTimeNumber(c.parts), c.expected);
  }
}

}  // namespace
}  // namespace mssql
