/*
 * Checks that an exception carries its message in a buffer of its own, cut to 255 bytes at a UTF-8
 * character boundary, with null taken as empty text and copies keeping the whole text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sqlite_access/QuorException.h"

namespace {

struct CutCase {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(QuorException, KeepsOrCutsTheMessage) {
  const std::string e_acute = "\xC3\xA9";
  // The accented letter takes two bytes. After 254 letters only its first byte would fit, so the
  // result ends at 254; after 253 letters it ends exactly at byte 255 and stays.
  const CutCase cases[] = {
      {"short", "[A::B] text", "[A::B] text"},
      {"empty", "", ""},
      {"exactly 255", std::string(255, 'x'), std::string(255, 'x')},
      {"256 cut to 255", std::string(256, 'y'), std::string(255, 'y')},
      {"long cut to 255", std::string(5000, 'z'), std::string(255, 'z')},
      // A two-byte character across the cut is dropped whole, not halved.
      {"utf-8 across the cut", std::string(254, 'a') + e_acute + "tail", std::string(254, 'a')},
      {"utf-8 just before the cut", std::string(253, 'a') + e_acute + "tail",
       std::string(253, 'a') + e_acute},
  };
  for (const CutCase& c : cases) {
    QuorException e(c.input.c_str());
    EXPECT_EQ(std::string(e.Message), c.expected) << c.label;
    // strnlen returns the full buffer size when it finds no zero byte, so a smaller result shows
    // that the text is terminated inside the buffer.
    EXPECT_LT(strnlen(e.Message, sizeof(e.Message)), sizeof(e.Message)) << c.label;
  }
}

TEST(QuorException, NullMessageGivesEmptyText) {
  QuorException e(nullptr);
  EXPECT_STREQ(e.Message, "");
}

TEST(QuorException, CopiesKeepTheFullText) {
  const std::string text = "[QuorSQLiteDatabase::Open] " + std::string(200, 'q');
  QuorException original(text.c_str());

  QuorException copied(original);
  // Compares the whole buffer, including the bytes behind the terminator.
  EXPECT_EQ(std::memcmp(copied.Message, original.Message, sizeof(original.Message)), 0);

  QuorException assigned("other");
  assigned = original;
  EXPECT_EQ(std::string(assigned.Message), text);

  // Caught by value: the exception object is copied during throw and catch.
  try {
    throw QuorException(text.c_str());
  } catch (QuorException caught) {
    EXPECT_EQ(std::string(caught.Message), text);
  }
}

}  // namespace
