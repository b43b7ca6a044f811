#pragma once

// One test server per test suite with the project's sample database
// (tests/fixtures/sample.sql), reached through unixODBC and the real FreeTDS driver.

#include <gtest/gtest.h>

#include <memory>

#include "mssql/MsConnection.h"
#include "tests/support/ServerLogin.h"
#include "tests/support/TestServerProcess.h"

namespace mssql::sample {

inline ConnectionSettings SettingsFor(const testsupport::TestServerProcess& server) {
  return testsupport::FreeTdsLogin(server);
}

// Each test gets its own connection to the suite's server.
class SampleServerTest : public ::testing::Test {
 protected:
  // The sample script is part of the tree: a missing one fails the tests, never skips them.
  static void SetUpTestSuite() { server_ = std::make_unique<testsupport::TestServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    connection_.Connect(SettingsFor(*server_));
  }

  static inline std::unique_ptr<testsupport::TestServerProcess> server_;
  MsConnection connection_;
};

}  // namespace mssql::sample
