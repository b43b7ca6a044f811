#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mssql/MsConnection.h"

namespace {

TEST(WipeSecret, ZeroesEveryByteOfTheRange) {
  char bytes[] = "pa$$word";
  mssql::WipeSecret(bytes, sizeof bytes - 1);
  for (std::size_t i = 0; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

TEST(WipeSecret, ZeroSizeTouchesNothing) {
  char bytes[] = "kept";
  mssql::WipeSecret(bytes, 0);
  mssql::WipeSecret(nullptr, 0);
  EXPECT_STREQ(bytes, "kept");
}

TEST(WipeSecret, StringIsZeroedInItsOwnBufferThenEmptied) {
  // Longer than the inline buffer, so the characters live on the heap, where a copy would linger.
  std::string secret(40, 'x');
  const char* buffer = secret.data();
  mssql::WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), buffer);  // the same buffer, still allocated: readable below
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

TEST(WipeSecret, ShortStringIsZeroedToo) {
  std::string secret = "pw";
  const char* buffer = secret.data();
  mssql::WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::memcmp(buffer, "\0\0", 2), 0);
}

}  // namespace
