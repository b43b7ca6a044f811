// Reading results by blocks (MsQuery::ReadBlock) against the project's test server, through
// unixODBC and the real FreeTDS driver, checked against the row-by-row reading.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "mssql/MsConnection.h"
#include "mssql/MsQuery.h"
#include "mssql/MsRowBlock.h"
#include "tests/mssql/SampleServer.h"
#include "tests/support/TestServerProcess.h"

namespace mssql {
namespace {

using sample::SettingsFor;
using testsupport::TestServerProcess;
using Rows = std::vector<std::vector<std::string>>;

std::string CellText(const MsCell& cell) {
  if (cell.IsNull()) return "NULL";
  std::string scratch;
  return std::string(cell.Bytes(scratch));
}

std::vector<std::string> BlockRow(const MsRowBlock& block, std::size_t row) {
  std::vector<std::string> values;
  for (int c = 0; c < block.ColumnCount(); ++c) values.push_back(CellText(block.Cell(row, c)));
  return values;
}

Rows ByNext(MsConnection& connection, const std::string& sql) {
  MsQuery q(connection);
  q.AddSQLLine(sql);
  q.Open();
  Rows rows;
  for (; !q.Eof(); q.Next()) {
    std::vector<std::string> values;
    for (const MsField& f : q.Fields()) values.push_back(f.IsNull() ? "NULL" : std::string(f.BytesView()));
    rows.push_back(std::move(values));
  }
  return rows;
}

// Every row by blocks, alternating between two blocks as a reader handing them on would.
Rows ByBlocks(MsConnection& connection, const std::string& sql, int* blockCount = nullptr) {
  MsQuery q(connection);
  q.AddSQLLine(sql);
  q.Open();
  MsRowBlock blocks[2];
  Rows rows;
  int n = 0;
  while (q.ReadBlock(blocks[n % 2])) {
    const MsRowBlock& b = blocks[n % 2];
    EXPECT_GT(b.RowCount(), 0u);
    EXPECT_EQ(b.ColumnCount(), q.FieldCount());
    for (std::size_t r = 0; r < b.RowCount(); ++r) rows.push_back(BlockRow(b, r));
    ++n;
  }
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(blocks[n % 2].RowCount(), 0u);
  if (blockCount) *blockCount = n;
  return rows;
}

class RowBlockTest : public sample::SampleServerTest {};

TEST_F(RowBlockTest, BlocksGiveTheSameRowsAsNext) {
  struct Source {
    const char* sql;
    std::size_t rows;
    bool severalBlocks;
  };
  const Source sources[] = {
      {"SELECT * FROM sales.Orders", 3500, true},
      // Long columns: one row per block, the long values read piece by piece.
      {"SELECT * FROM dbo.AllTypes", 5, true},
      {"SELECT * FROM hr.Employees", 0, false},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.sql);
    const Rows expected = ByNext(connection_, s.sql);
    if (s.rows) {
      EXPECT_EQ(expected.size(), s.rows);
    }
    int blocks = 0;
    EXPECT_EQ(ByBlocks(connection_, s.sql, &blocks), expected);
    if (s.severalBlocks) {
      EXPECT_GT(blocks, 1);
    }
  }
}

TEST_F(RowBlockTest, AFilledBlockOutlivesLaterBlocksAndTheQuery) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM sales.Orders");
  q.Open();
  MsRowBlock first, second;
  ASSERT_TRUE(q.ReadBlock(first));
  const std::size_t firstRows = first.RowCount();
  Rows firstCopy;
  for (std::size_t r = 0; r < firstRows; ++r) firstCopy.push_back(BlockRow(first, r));
  EXPECT_EQ(firstCopy.front().front(), "1");

  ASSERT_TRUE(q.ReadBlock(second));
  EXPECT_EQ(BlockRow(second, 0).front(), std::to_string(firstRows + 1));
  // Filling the second block again keeps its memory.
  const unsigned char* secondData = second.Cell(0, 1).data;
  ASSERT_TRUE(q.ReadBlock(second));
  EXPECT_EQ(second.Cell(0, 1).data, secondData);
  EXPECT_EQ(BlockRow(second, 0).front(), std::to_string(2 * firstRows + 1));

  const Rows secondCopy = {BlockRow(second, 0), BlockRow(second, second.RowCount() - 1)};
  q.Close();
  ASSERT_EQ(first.RowCount(), firstRows);
  for (std::size_t r = 0; r < firstRows; ++r) ASSERT_EQ(BlockRow(first, r), firstCopy[r]) << "row " << r;
  EXPECT_EQ(BlockRow(second, 0), secondCopy.front());

  // A moved block carries its rows; the one moved from is empty.
  MsRowBlock moved = std::move(first);
  EXPECT_EQ(moved.RowCount(), firstRows);
  EXPECT_EQ(first.RowCount(), 0u);
  EXPECT_EQ(BlockRow(moved, 0), firstCopy.front());
}

TEST_F(RowBlockTest, ColumnsAreDescribedWithoutRows) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.Empty");
  q.Open();
  ASSERT_EQ(q.Fields().size(), 2u);
  EXPECT_EQ(q.Fields()[0].Name(), "Id");
  EXPECT_EQ(q.Fields()[1].FieldType(), ftWideString);
  MsRowBlock block;
  EXPECT_FALSE(q.ReadBlock(block));
  EXPECT_EQ(block.RowCount(), 0u);
  EXPECT_TRUE(q.Eof());
  EXPECT_FALSE(q.ReadBlock(block));  // harmless at the end
  q.Close();
  EXPECT_TRUE(q.Fields().empty());
  EXPECT_FALSE(q.ReadBlock(block));  // and with nothing open
}

TEST_F(RowBlockTest, NextAndReadBlockDoNotMix) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM sales.Orders");
  q.Open();
  MsRowBlock block;
  ASSERT_TRUE(q.ReadBlock(block));
  EXPECT_TRUE(q.Field(0).IsNull()) << "fields no longer follow rows once blocks are handed out";
  try {
    q.Next();
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_EQ(e.SqlState(), "HY010");
  }

  q.Open();
  q.Next();
  try {
    q.ReadBlock(block);
    FAIL() << "expected MsError";
  } catch (const MsError& e) {
    EXPECT_EQ(e.SqlState(), "HY010");
  }
  EXPECT_EQ(block.RowCount(), 0u);
  EXPECT_EQ(q.Field(0).AsInt32(), 2);  // the row walk goes on
}

TEST_F(RowBlockTest, FieldCellIsTheCurrentRowsRawValue) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM dbo.AllTypes");
  q.Open();
  for (; !q.Eof(); q.Next()) {
    for (const MsField& f : q.Fields()) {
      SCOPED_TRACE(f.Name());
      const MsCell cell = f.Cell();
      EXPECT_EQ(cell.IsNull(), f.IsNull());
      EXPECT_EQ(CellText(cell), f.IsNull() ? "NULL" : std::string(f.BytesView()));
      EXPECT_EQ(cell.column, f.Name());
    }
  }
  EXPECT_TRUE(q.Field(0).Cell().IsNull());
}

TEST_F(RowBlockTest, CancelStopsBlockReading) {
  MsQuery q(connection_);
  q.AddSQLLine("SELECT * FROM sales.Orders");
  q.Open();
  MsRowBlock block;
  ASSERT_TRUE(q.ReadBlock(block));
  q.Cancel();
  try {
    while (q.ReadBlock(block)) {
    }
    FAIL() << "a cancelled result must not end as if complete";
  } catch (const MsError& e) {
    EXPECT_EQ(e.SqlState(), "HY008");
  }
  q.Close();
  EXPECT_EQ(connection_.CountTableRows("[sales].[Orders]"), 3500);
}

// Long values of every size in one result, so a block's room for them grows, is given back
// and grows again between rows: each value whole, however it was read (narrow text with no
// length told in advance, wide text, binary with its length told).
TEST_F(RowBlockTest, LongValuesOfEverySizeAreReadWholeRowAfterRow) {
  // Sizes around the 64 KB piece and the 1 MB room kept between values, large after small
  // and small after large.
  const long long sizes[] = {0, 1, 65535, 65536, 65537, 3000000, 10, 1048576, 1048577, 2, 4000001};
  std::string sql;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string n = std::to_string(sizes[i]);
    if (i) sql += " UNION ALL ";
    // 'ü' is two bytes in UTF-8: the narrow text's byte count differs from its length.
    sql += "SELECT " + std::to_string(i) + " AS K, REPLICATE(CAST(N'\xC3\xBC' AS nvarchar(max)), " + n +
           ") AS W, REPLICATE(CAST('ab' AS varchar(max)), " + n + ") AS N, CAST(REPLICATE(CAST('x' AS varchar(max)), " +
           n + ") AS varbinary(max)) AS B";
  }
  MsQuery q(connection_);
  q.AddSQLLine(sql);
  q.Open();
  MsRowBlock block;
  std::size_t row = 0;
  std::string scratch;
  while (q.ReadBlock(block)) {
    for (std::size_t r = 0; r < block.RowCount(); ++r, ++row) {
      ASSERT_LT(row, std::size(sizes));
      const auto n = static_cast<std::size_t>(sizes[row]);
      SCOPED_TRACE("value of " + std::to_string(n) + " characters");
      ASSERT_EQ(block.Cell(r, 0).AsInt64(), static_cast<int64_t>(row));
      const std::string wide(block.Cell(r, 1).Text(scratch));
      std::string ues;
      for (std::size_t k = 0; k < n; ++k) ues += "\xC3\xBC";
      EXPECT_TRUE(wide == ues) << "wide text of " << wide.size() << " bytes";
      const std::string narrow(block.Cell(r, 2).Text(scratch));
      std::string abs;
      for (std::size_t k = 0; k < n; ++k) abs += "ab";
      EXPECT_TRUE(narrow == abs) << "narrow text of " << narrow.size() << " bytes";
      const std::string bytes(block.Cell(r, 3).Bytes(scratch));
      EXPECT_TRUE(bytes == std::string(n, 'x')) << "binary of " << bytes.size() << " bytes";
      EXPECT_EQ(block.LongValueBytes(), static_cast<std::size_t>(block.Cell(r, 1).indicator) + 2 * n + n);
    }
    // Given back early, the block is filled again as before.
    block.ReleaseLongValues();
  }
  EXPECT_EQ(row, std::size(sizes));
}

TEST(RowBlockCut, ACutConnectionThrowsFromReadBlock) {
  TestServerProcess::Options options;
  options.generated = {"MlBig:5000"};
  options.failAfterRows = 1500;
  TestServerProcess server(options);
  MsConnection c;
  c.Connect(SettingsFor(server));
  MsQuery q(c);
  q.AddSQLLine("SELECT * FROM dbo.MlBig");
  std::size_t rows = 0;
  MsRowBlock block;
  try {
    q.Open();
    while (q.ReadBlock(block)) rows += block.RowCount();
    FAIL() << "the cut result was reported complete after " << rows << " rows";
  } catch (const MsError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_LE(rows, 1500u);
  EXPECT_EQ(block.RowCount(), 0u);
}

}  // namespace
}  // namespace mssql
