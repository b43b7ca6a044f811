// Texts of the time types through the test server and FreeTDS, as SQL Server itself writes
// them (CONVERT(nvarchar, value) on a real server): the year always with four digits.

#include <gtest/gtest.h>

#include <string>

#include "mssql/MsQuery.h"
#include "tests/mssql/SampleServer.h"

namespace mssql {
namespace {

class TimeTextTest : public sample::SampleServerTest {};

struct TimeTextCase {
  const char* label;
  const char* sql;
  const char* text;
};

TEST_F(TimeTextTest, TimeTypesReadAsSqlServerWritesThem) {
  const TimeTextCase cases[] = {
      {"OffsetYearOne", "SELECT ColDateTimeOffset FROM dbo.AllTypes WHERE Id = 3",
       "0001-01-01 00:00:00.0000000 -14:00"},
      {"OffsetLast", "SELECT ColDateTimeOffset FROM dbo.AllTypes WHERE Id = 2", "9999-12-31 23:59:59.9999999 +14:00"},
      {"OffsetCastYearOne", "SELECT CAST('0001-01-01 00:00:00 -14:00' AS datetimeoffset(7))",
       "0001-01-01 00:00:00.0000000 -14:00"},
      {"OffsetYear99", "SELECT CAST('0099-12-31 23:59:59.5 +05:30' AS datetimeoffset(1))",
       "0099-12-31 23:59:59.5 +05:30"},
      {"OffsetYear999", "SELECT CAST('0999-06-15 12:00:00 +00:00' AS datetimeoffset(0))", "0999-06-15 12:00:00 +00:00"},
      {"OffsetYear1000", "SELECT CAST('1000-01-01 00:00:00 +01:00' AS datetimeoffset(3))",
       "1000-01-01 00:00:00.000 +01:00"},
      {"TimeMidnight", "SELECT ColTime FROM dbo.AllTypes WHERE Id = 3", "00:00:00.0000000"},
      {"Time7", "SELECT CAST('13:45:30.1234567' AS time(7))", "13:45:30.1234567"},
      {"Time3", "SELECT CAST('13:45:30.12' AS time(3))", "13:45:30.120"},
      {"Time0", "SELECT CAST('13:45:30' AS time(0))", "13:45:30"},
      // datetime2 travels as a timestamp: the layer's own form, trailing fraction zeros cut.
      {"DateTime2YearOne", "SELECT ColDateTime2 FROM dbo.AllTypes WHERE Id = 3", "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MsQuery q(connection_);
    q.AddSQLLine(c.sql);
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.Field(0).TextView(), c.text);
    MsRowBlock block;
    ASSERT_TRUE(q.ReadBlock(block));
    std::string scratch;
    EXPECT_EQ(block.Cell(0, 0).Text(scratch), c.text);
  }
}

}  // namespace
}  // namespace mssql
