#pragma once

// One test server per test suite with the project's sample database
// (tests/fixtures/sample.sql), reached through unixODBC and the real FreeTDS driver.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "mssql/MsConnection.h"
#include "tests/support/TestServerProcess.h"

namespace mssql::sample {

inline ConnectionSettings SettingsFor(const testsupport::TestServerProcess& server) {
  ConnectionSettings s;
  s.server = server.ServerName();
  s.database = server.Settings().database;
  s.user = server.Settings().user;
  s.password = server.Settings().password;
  s.driver = "FreeTDS";
  return s;
}

// Each test gets its own connection to the suite's server.
class SampleServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::ifstream(testsupport::TestServerProcess::SampleScript()))
      server_ = std::make_unique<testsupport::TestServerProcess>();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "tests/fixtures/sample.sql is not there";
    connection_.Connect(SettingsFor(*server_));
  }

  static inline std::unique_ptr<testsupport::TestServerProcess> server_;
  MsConnection connection_;
};

}  // namespace mssql::sample
