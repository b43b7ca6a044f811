#pragma once

// The login that reaches a test server through unixODBC and the real FreeTDS driver, as the
// program's users reach SQL Server. Header-only: only code that links the client layer
// includes it.

#include "mssql/MsConnection.h"
#include "tests/support/TestServerProcess.h"

namespace testsupport {

inline mssql::ConnectionSettings FreeTdsLogin(const TestServerProcess& server) {
  mssql::ConnectionSettings s;
  s.server = server.ServerName();
  s.database = server.Settings().database;
  s.user = server.Settings().user;
  s.password = server.Settings().password;
  s.driver = "FreeTDS";
  return s;
}

}  // namespace testsupport
