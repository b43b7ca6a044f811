/*
 * Checks how named parameters of a prepared query are found, bound, replaced and cleared, by
 * running INSERTs into a small table and reading back both type and value. The fixture opens a
 * database on a temporary file; a typical test sets the SQL text, prepares it, binds by name,
 * executes, and calls Reset before binding again. Results are read over the same connection but
 * past the query class, so a fault there cannot hide itself. The file also replaces the global
 * operator new and delete, which lets the last test show that a loop of bind, execute and reset
 * allocates nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

using quor_test::Direct;
using testsupport::TempDir;
using quor_test::ThrownMessage;

// Counts the C++ allocations of this test binary; SQLite allocates with malloc and is not counted.
namespace {
// Only ever grows, since delete does not lower it. A test therefore compares two readings and
// never looks at the total.
long long g_allocations = 0;
}  // namespace

// Not inlined: GCC would otherwise pair an inlined malloc() or free() with the other side's
// operator and warn of a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would look like exhausted memory here. Asking for one byte
  // instead keeps the rule that operator new returns a usable pointer or throws.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose this sized form, so it has to be replaced along with the plain one:
// memory that came from malloc must end in free on both ways.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class ParamBindingTest : public ::testing::Test {
 protected:
  ParamBindingTest() : path(dir.In("p.db")) {
    // SQLite takes a file of zero length as an empty database, so Open finds an existing file and
    // the table can be created at once.
    quor_test::WriteFile(path, "");
    db.Open(path.c_str());
    db.ExecPragma("CREATE TABLE t(a, b, c)");
    query = std::make_unique<QuorSQLiteQuery>(QUOR_SYSTEM_SQLITE, &db);
  }

  // "typeof:value" of column `column` for each row; blobs as their hex text.
  std::vector<std::string> Stored(const char* column) {
    // Pasted into the SQL as it stands, so it must be a column name of t.
    const std::string c = column;
    // The type prefix tells apart values that print alike, such as the integer 5 and the text '5'.
    // A NULL gives "null:", because its CASE branch yields an empty string; joining the NULL
    // itself would turn the whole result into NULL. Rows come in rowid order, so the last element
    // is the latest insert.
    return Direct(db.GetHandle())
        .Column("SELECT typeof(" + c + ") || ':' || CASE typeof(" + c + ") WHEN 'blob' THEN hex(" +
                c + ") || '/' || length(" + c + ") WHEN 'null' THEN '' ELSE " + c +
                " END FROM t ORDER BY rowid");
  }

  // Members are destroyed in reverse order: the query first, then the database it points to, then
  // the directory that holds the file. Keep this order when adding members.
  TempDir dir;
  std::string path;
  QuorSQLiteDatabase db{QUOR_SYSTEM_SQLITE, 0, 60000};
  std::unique_ptr<QuorSQLiteQuery> query;
};

// Sends each bind operation through the same compiled INSERT and compares the newest row, so a
// case also shows that nothing of the previous one lingers.
TEST_F(ParamBindingTest, EachOperationStoresItsType) {
  // Zero bytes at the start and the end show that the given length counts and not a terminator.
  const unsigned char bytes[4] = {0x00, 0xFF, 0x10, 0x00};
  // A valid pointer with length 0 must store an empty blob, which is not the same as NULL.
  const char empty[1] = {'x'};
  struct Case {
    const char* label;
    std::function<bool(QuorSQLiteQuery&)> bind;
    const char* stored;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus applies. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through
  // double would show as a different number. The text literals are split before the "e" because
  // the hex escape would otherwise take it in as a further digit.
  const Case cases[] = {
      {"int", [](QuorSQLiteQuery& q) { return q.SetParamAsInteger("a", -2147483647 - 1); },
       "integer:-2147483648"},
      {"int64", [](QuorSQLiteQuery& q) { return q.SetParamAsInteger64("a", 9007199254740993LL); },
       "integer:9007199254740993"},
      {"double", [](QuorSQLiteQuery& q) { return q.SetParamAsDouble("a", 2.5); }, "real:2.5"},
      // UTF-8 reaches SQLite unchanged; the text ends at its first zero byte.
      {"text", [](QuorSQLiteQuery& q) { return q.SetParamAsString("a", "Gr\xC3\xBC\xC3\x9F" "e\0rest"); },
       "text:Gr\xC3\xBC\xC3\x9F" "e"},
      {"null text", [](QuorSQLiteQuery& q) { return q.SetParamAsString("a", nullptr); }, "null:"},
      {"blob", [&](QuorSQLiteQuery& q) { return q.SetParamAsBlob("a", bytes, 4); },
       "blob:00FF1000/4"},
      {"empty blob", [&](QuorSQLiteQuery& q) { return q.SetParamAsBlob("a", empty, 0); },
       "blob:/0"},
      {"null", [](QuorSQLiteQuery& q) { return q.SetParamAsNull("a"); }, "null:"},
  };
  query->SetSQL("INSERT INTO t(a) VALUES (:a)");
  query->Prepare();
  for (const Case& c : cases) {
    // Matters most for the two null cases: a call that returned true without binding would store
    // "integer:777" instead of "null:".
    query->SetParamAsInteger("a", 777);  // must be replaced, not kept
    EXPECT_TRUE(c.bind(*query)) << c.label;
    query->ExecSQL();
    // Without this the first bind of the next round would throw, as the statement has run but is
    // not reset.
    query->Reset();
    EXPECT_EQ(Stored("a").back(), c.stored) << c.label;
  }
}

// A null pointer with a positive length and a negative length both give false without an
// exception. The parameter stays unbound, and SQLite runs an unbound parameter as NULL.
TEST_F(ParamBindingTest, RefusedBlobsBindNothing) {
  const char data[2] = {1, 2};
  query->SetSQL("INSERT INTO t(a) VALUES (:a)");
  query->Prepare();
  EXPECT_FALSE(query->SetParamAsBlob("a", nullptr, 2));
  EXPECT_FALSE(query->SetParamAsBlob("a", data, -1));
  query->ExecSQL();
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"null:"});
}

// The leading ":", "@" or "$" is not part of the name to look up. Indexes start at 1, which leaves
// 0 free to mean that no parameter matches.
TEST_F(ParamBindingTest, NamesMatchBareAndIgnoringCase) {
  query->SetSQL("INSERT INTO t VALUES (:First, @second, $Third_3)");
  query->Prepare();
  struct Case {
    const char* name;
    int index;
  };
  // "Firs" and "Firstt" catch a comparison that stops at the end of the shorter name, in either
  // direction. "third-3" differs from the real name in one punctuation mark only.
  const Case cases[] = {
      {"First", 1},  {"first", 1},     {"FIRST", 1},   {"fIrSt", 1},   {"SECOND", 2},
      {"third_3", 3}, {":First", 0},   {"@second", 0}, {"Firs", 0},    {"Firstt", 0},
      {"", 0},       {"third-3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(query->FindParamIndex(c.name), c.index) << c.name;
  EXPECT_EQ(query->FindParamIndex(nullptr), 0);
  // An index of 0 makes the bind call return false; an unknown name is no exception.
  EXPECT_FALSE(query->SetParamAsInteger(":First", 1));
  EXPECT_TRUE(query->SetParamAsInteger("fIRST", 1));
}

// Binding does not prepare by itself. The values offered too early are dropped, not stored for
// later, which is why the row inserted at the end holds NULL.
TEST_F(ParamBindingTest, UnpreparedQueryBindsNothing) {
  const char data[1] = {1};
  query->SetSQL("INSERT INTO t(a, b) VALUES (:a, :b)");
  EXPECT_EQ(query->FindParamIndex("a"), 0);
  EXPECT_FALSE(query->SetParamAsInteger("a", 1));
  EXPECT_FALSE(query->SetParamAsInteger64("a", 1));
  EXPECT_FALSE(query->SetParamAsDouble("a", 1));
  EXPECT_FALSE(query->SetParamAsString("a", "x"));
  EXPECT_FALSE(query->SetParamAsBlob("a", data, 1));
  EXPECT_FALSE(query->SetParamAsNull("a"));
  query->ExecSQL();  // prepares now; the parameters run as NULL
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"null:"});
}

// The lookup returns the lowest matching index. The parameters have the indexes 1, 2 and 3;
// binding "V" overwrites the 1 at index 1 with 3, and index 3 is never reached, so the row is 3,
// 2, NULL.
TEST_F(ParamBindingTest, EqualNamesOnlyTheFirstIsBound) {
  // SQLite keeps these apart; the case-blind lookup sees one name thrice.
  query->SetSQL("INSERT INTO t VALUES (:v, :w, $V)");
  query->Prepare();
  EXPECT_EQ(query->FindParamIndex("V"), 1);
  ASSERT_TRUE(query->SetParamAsInteger("v", 1));
  ASSERT_TRUE(query->SetParamAsInteger("w", 2));
  ASSERT_TRUE(query->SetParamAsInteger("V", 3));  // goes to :v again
  query->ExecSQL();
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"integer:3"});
  EXPECT_EQ(Stored("b"), std::vector<std::string>{"integer:2"});
  EXPECT_EQ(Stored("c"), std::vector<std::string>{"null:"});
}

// The "?" takes index 1, ":named" the next one, 2, and "?5" names its index itself. Indexes 3 and
// 4 do not occur in the text and have no name.
TEST_F(ParamBindingTest, NumberedAndUnnamedParameters) {
  // "?" has no name and cannot be bound by name; "?5" is bound by its digits and lifts the
  // count to 5; the named one keeps its own index.
  query->SetSQL("INSERT INTO t VALUES (?, :named, ?5)");
  query->Prepare();
  EXPECT_EQ(query->FindParamIndex("named"), 2);
  EXPECT_EQ(query->FindParamIndex("5"), 5);
  EXPECT_EQ(query->FindParamIndex("?5"), 0);
  EXPECT_EQ(query->FindParamIndex(""), 0);
  EXPECT_TRUE(query->SetParamAsString("5", "five"));
  EXPECT_TRUE(query->SetParamAsString("named", "n"));
  query->ExecSQL();
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"null:"});
  EXPECT_EQ(Stored("b"), std::vector<std::string>{"text:n"});
  EXPECT_EQ(Stored("c"), std::vector<std::string>{"text:five"});
}

TEST_F(ParamBindingTest, BindingOrderDoesNotMatter) {
  query->SetSQL("INSERT INTO t VALUES (:a, :b, :c)");
  query->Prepare();
  // The last order binds a twice and b not at all. Its row must show NULL for b, although the row
  // before bound it, because Reset cleared the bindings.
  const std::vector<std::vector<const char*>> orders = {
      {"a", "b", "c"}, {"c", "b", "a"}, {"b", "a", "c"}, {"c", "a", "b"}, {"a", "a", "c"}};
  for (const auto& order : orders) {
    for (const char* name : order) ASSERT_TRUE(query->SetParamAsString(name, name));
    query->ExecSQL();
    query->Reset();
  }
  std::vector<std::string> rows;
  for (size_t i = 0; i < orders.size(); ++i)
    rows.push_back(Stored("a")[i] + " " + Stored("b")[i] + " " + Stored("c")[i]);
  EXPECT_EQ(rows, (std::vector<std::string>{"text:a text:b text:c", "text:a text:b text:c",
                                            "text:a text:b text:c", "text:a text:b text:c",
                                            "text:a null: text:c"}));
}

// The buffers are overwritten and then freed before ExecSQL, so a bind that merely kept the
// pointer would store the changed bytes or read freed memory.
TEST_F(ParamBindingTest, ValuesAreCopiedDuringTheCall) {
  query->SetSQL("INSERT INTO t(a, b) VALUES (:text, :blob)");
  query->Prepare();
  auto text = std::make_unique<char[]>(16);
  auto blob = std::make_unique<unsigned char[]>(3);
  std::strcpy(text.get(), "original");
  std::memcpy(blob.get(), "\x01\x02\x03", 3);
  ASSERT_TRUE(query->SetParamAsString("text", text.get()));
  ASSERT_TRUE(query->SetParamAsBlob("blob", blob.get(), 3));
  std::strcpy(text.get(), "CHANGED");
  std::memset(blob.get(), 0xEE, 3);
  text.reset();
  blob.reset();
  query->ExecSQL();
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"text:original"});
  EXPECT_EQ(Stored("b"), std::vector<std::string>{"blob:010203/3"});
}

// sqlite3_reset alone keeps the bound values, so Reset has to clear them as well. The first row is
// 1, 2; the second binds only a and becomes 3, NULL.
TEST_F(ParamBindingTest, ResetReturnsParametersToNull) {
  query->SetSQL("INSERT INTO t(a, b) VALUES (:a, :b)");
  query->Prepare();
  query->SetParamAsInteger("a", 1);
  query->SetParamAsInteger("b", 2);
  query->ExecSQL();
  query->Reset();
  query->SetParamAsInteger("a", 3);
  query->ExecSQL();
  EXPECT_EQ(Stored("b"), (std::vector<std::string>{"integer:2", "null:"}));

  // Values bound before a Reset never reach a later execution, however the calls interleave.
  query->Reset();
  query->SetParamAsString("b", "kept once");
  query->Reset();
  // A second Reset in a row is allowed and changes nothing. The third row is NULL in both columns,
  // since "kept once" was cleared before it ran.
  query->Reset();
  query->ExecSQL();
  EXPECT_EQ(Stored("a"), (std::vector<std::string>{"integer:1", "integer:3", "null:"}));
  EXPECT_EQ(Stored("b"), (std::vector<std::string>{"integer:2", "null:", "null:"}));
}

// SQLite refuses to bind to a statement that has been stepped and not reset. Unlike an unknown
// name, which returns false, this throws, and the message starts with the method that was called.
TEST_F(ParamBindingTest, BindingWithoutResetAfterExecThrows) {
  const char data[1] = {1};
  const std::pair<std::function<bool(QuorSQLiteQuery&)>, const char*> cases[] = {
      {[](QuorSQLiteQuery& q) { return q.SetParamAsInteger("a", 1); },
       "[QuorSQLiteQuery::SetParamAsInteger] bad parameter or other API misuse"},
      {[](QuorSQLiteQuery& q) { return q.SetParamAsInteger64("a", 1); },
       "[QuorSQLiteQuery::SetParamAsInteger64] bad parameter or other API misuse"},
      {[](QuorSQLiteQuery& q) { return q.SetParamAsDouble("a", 1); },
       "[QuorSQLiteQuery::SetParamAsDouble] bad parameter or other API misuse"},
      {[](QuorSQLiteQuery& q) { return q.SetParamAsString("a", "x"); },
       "[QuorSQLiteQuery::SetParamAsString] bad parameter or other API misuse"},
      {[&](QuorSQLiteQuery& q) { return q.SetParamAsBlob("a", data, 1); },
       "[QuorSQLiteQuery::SetParamAsBlob] bad parameter or other API misuse"},
      {[](QuorSQLiteQuery& q) { return q.SetParamAsNull("a"); },
       "[QuorSQLiteQuery::SetParamAsNull] bad parameter or other API misuse"},
  };
  query->SetSQL("INSERT INTO t(a) VALUES (:a)");
  query->Prepare();
  query->ExecSQL();
  for (const auto& [bind, message] : cases) EXPECT_EQ(ThrownMessage([&] { bind(*query); }), message);
  query->Reset();  // the query stays usable
  EXPECT_TRUE(query->SetParamAsInteger("a", 9));
  query->ExecSQL();
  EXPECT_EQ(Stored("a").back(), "integer:9");
}

TEST_F(ParamBindingTest, RowLoopAllocatesNothingOfItsOwn) {
  const unsigned char blob[16] = {1, 2, 3};
  query->ClearSQL();
  // Names longer than a short-string buffer, so any copy of one would allocate.
  query->AddSQLLine(
      "INSERT INTO t VALUES (:Alpha_quite_long_name, :beta_quite_long_name, "
      ":gamma_quite_long_name)");
  query->Prepare();
  // Begins before the first reading of the counter and commits after the second, so neither adds
  // to the difference.
  db.BeginTransaction(0);
  const long long before = g_allocations;
  for (int i = 0; i < 100; ++i) {
    // Out of order and in another letter case, so the full lookup runs too.
    query->SetParamAsBlob("GAMMA_QUITE_LONG_NAME", blob, sizeof(blob));
    query->SetParamAsInteger64("alpha_quite_long_name", i);
    query->SetParamAsString("Beta_Quite_Long_Name", "text");
    query->ExecSQL();
    query->Reset();
  }
  // The first round counts too, so the loop may not even allocate once to warm up.
  EXPECT_EQ(g_allocations - before, 0);
  db.CommitTransaction();
  // The array has 16 bytes, of which three are set; the other 13 are zero and give 26 hex digits.
  EXPECT_EQ(Stored("c"), std::vector<std::string>(100, "blob:010203" + std::string(26, '0') + "/16"));
}

}  // namespace
