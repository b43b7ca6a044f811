// Generated tables: rows made from the row number, streamed without SQLite for SELECT * and
// counts, and readable through SQLite for anything else.
#include <gtest/gtest.h>

#include "tests/testserver/engine_recording_sink.h"

using namespace enginetest;
using testserver::Engine;
using testserver::GeneratedColumns;
using testserver::GeneratedRow;
using testserver::Session;
using testserver::SqlType;
using testserver::Value;

namespace {

// Two nulls are equal whatever their other members hold. Otherwise all three members must match,
// with d compared exactly, which suits values that come from the same formula.
bool Same(const Value& a, const Value& b) {
  return a.isNull == b.isNull && (a.isNull || (a.i == b.i && a.d == b.d && a.text == b.text));
}

// Fixes the row formulas with literal results. The other tests take their expected rows from
// GeneratedRow itself, so a changed formula shows up only here.
TEST(Generated, RowsFollowTheDocumentedFormulas) {
  std::vector<Value> row;
  GeneratedRow(7, row);
  ASSERT_EQ(GeneratedColumns().size(), row.size());
  EXPECT_EQ(7, row[0].i);
  EXPECT_EQ("CODE-00000007", row[1].text);
  EXPECT_EQ("Zürich 東京 #7", row[2].text);
  // The amounts in this test fit n × 79.19: 7 gives 554.33, and 10 gives 791.90 with the sign
  // turned.
  EXPECT_EQ("554.33", row[3].text);
  EXPECT_EQ("8.6415", row[4].text);
  // 259 - 32768 = -32509; the offset is the smallest smallint value.
  EXPECT_EQ(7 * 37 - 32768, row[5].i);
  EXPECT_EQ(1, row[6].i);
  EXPECT_EQ("2000-01-01 07:00:49.003", row[7].text);
  EXPECT_DOUBLE_EQ(1.0, row[8].d);
  EXPECT_TRUE(row[9].isNull);  // every 7th
  EXPECT_EQ("00000007", row[10].text.substr(0, 8));
  // The same vector is filled again, so nothing of row 7 may remain; column 9, null a moment ago,
  // must now hold text.
  GeneratedRow(10, row);
  EXPECT_EQ("-791.90", row[3].text);  // negative when n % 5 == 0
  EXPECT_EQ(11u, row[9].text.size());
}

// All three spellings, with and without brackets, schema and matching case, must reach the table
// and give the same rows.
TEST(Generated, SelectStarStreamsEveryRowWithDeclaredTypes) {
  Engine engine;
  engine.AddGenerated("Big", 5000);
  Session s(engine);
  for (const char* sql : {"SELECT * FROM dbo.Big", "SELECT * FROM [dbo].[Big]", "select * from big"}) {
    RecordingSink r = Exec(s, sql);
    ASSERT_TRUE(r.errors.empty()) << sql;
    const auto& res = r.results.at(0);
    ASSERT_EQ(11u, res.columns.size());
    EXPECT_TRUE(res.columns[0].identity);
    EXPECT_EQ(SqlType::Decimal, res.columns[3].type);
    EXPECT_EQ(12, res.columns[3].precision);
    EXPECT_EQ(SqlType::Money, res.columns[4].type);
    EXPECT_EQ(SqlType::UniqueIdentifier, res.columns[10].type);
    ASSERT_EQ(5000u, res.rows.size());
    // The count reported at the end is separate from the rows delivered, so both are checked.
    EXPECT_EQ(5000, res.count);
    std::vector<Value> expected;
    // Samples both ends of the table, row 7 with its null, and row 5000, whose amount is negative.
    // Row n is expected at index n - 1, so rows must arrive in ascending order starting from 1.
    for (int64_t n : {1, 2, 7, 4999, 5000}) {
      GeneratedRow(n, expected);
      for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_TRUE(Same(expected[c], res.rows[static_cast<size_t>(n - 1)][c])) << n << " " << c;
    }
  }
}

// Runs the same kind of table through counts, a row limit, a filtered query, an early stop and the
// catalog, all on one session.
TEST(Generated, CountsRowcountAndQueriesThroughSqlite) {
  Engine engine;
  engine.AddGenerated("Gen", 1000);
  Session s(engine);
  RecordingSink r = Exec(s, "SELECT COUNT_BIG(*) FROM Gen; SELECT COUNT(*) FROM (SELECT * FROM dbo.Gen) AS g");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  EXPECT_EQ(SqlType::BigInt, r.results.at(0).columns[0].type);
  EXPECT_EQ(1000, r.results[0].rows[0][0].i);
  EXPECT_EQ(1000, r.results.at(1).rows[0][0].i);

  r = Exec(s, "SET ROWCOUNT 3\nSELECT * FROM dbo.Gen");
  EXPECT_EQ(3u, r.results.at(0).rows.size());
  // The limit belongs to the session and outlives the batch. If it stayed at 3, the check below
  // that stops after 10 rows would never get that far.
  Exec(s, "SET ROWCOUNT 0");

  // AND binds tighter than OR, so this reads as Id = 500 OR (Payload IS NULL AND Id < 15). The
  // payload is null on every 7th row, which leaves 7 and 14 below 15.
  r = Exec(s, "SELECT Id, Code, Amount FROM dbo.Gen WHERE Id = 500 OR Payload IS NULL AND Id < 15");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  const auto& rows = r.results.at(0).rows;
  ASSERT_EQ(3u, rows.size());  // 7, 14, 500
  EXPECT_EQ(7, rows[0][0].i);
  EXPECT_EQ(14, rows[1][0].i);
  EXPECT_EQ("CODE-00000500", rows[2][1].text);
  std::vector<Value> expected;
  // Compares against the generator, so a value read by way of SQLite must have the same text as a
  // streamed one.
  GeneratedRow(500, expected);
  EXPECT_EQ(expected[3].text, rows[2][2].text);

  RecordingSink stop;
  // The sink refuses further rows after the tenth. The batch then ends without a completion, hence
  // no dones below.
  stop.stopAfterRows = 10;
  s.ExecuteBatch("SELECT * FROM dbo.Gen", stop);
  EXPECT_EQ(10u, stop.results.at(0).rows.size());
  EXPECT_EQ(0, stop.dones);

  r = Exec(s, "SELECT TABLE_NAME, OBJECTPROPERTY(object_id(TABLE_NAME), N'IsUserTable') FROM INFORMATION_SCHEMA.TABLES");
  // This engine holds nothing else, so the generated table is the single catalog entry, and it
  // counts as a user table.
  ASSERT_EQ(1u, r.results.at(0).rows.size());
  EXPECT_EQ("Gen", r.results[0].rows[0][0].text);
  EXPECT_EQ(1, r.results[0].rows[0][1].i);
}

}  // namespace
