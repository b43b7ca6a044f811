#pragma once

// A wire-test suite with a test server of its own: started before the suite's first test,
// stopped after its last. The suite names how its server starts:
// `static testsupport::TestServerProcess::Options ServerStart()`. ConnectedWireSuite also
// logs each test in (db_, the default TDS version).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"

namespace wiretest {

template <typename Suite, typename Base = ::testing::Test>
class WireSuite : public Base {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testsupport::TestServerProcess>(Suite::ServerStart()); }
  static void TearDownTestSuite() { server_.reset(); }
  static Odbc::Login Login() {
    Odbc::Login l;
    l.port = server_->Port();
    return l;
  }

  static inline std::unique_ptr<testsupport::TestServerProcess> server_;
};

template <typename Suite>
class ConnectedWireSuite : public WireSuite<Suite> {
 protected:
  void SetUp() override {
    ASSERT_NE(WireSuite<Suite>::server_, nullptr);
    ASSERT_TRUE(SQL_SUCCEEDED(db_.Connect(WireSuite<Suite>::Login())));
  }

  // Rows as "a|b|c" (NULL as "NULL"); a failure as "error <first message>".
  std::vector<std::string> Lines(const std::string& sql) {
    std::vector<std::string> out;
    SQLRETURN rc = db_.Exec(sql);
    if (!SQL_SUCCEEDED(rc)) {
      out.push_back("error " + (db_.Diags().empty() ? std::string("?") : db_.Diags()[0].message));
      return out;
    }
    for (const auto& row : db_.FetchAll()) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].value_or("NULL");
      out.push_back(line);
    }
    return out;
  }

  Odbc db_;
};

}  // namespace wiretest
