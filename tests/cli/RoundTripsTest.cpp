// How often a whole-database copy waits for the server: counted at a relay between the
// program and the test server, so a link with latency costs a known number of waits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/CliProcess.h"
#include "tests/cli/ReadBack.h"
#include "tests/support/LatencyRelay.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServerProcess.h"

namespace {

using testsupport::TestServerProcess;

TEST(RoundTrips, AWholeDatabaseWithKeysCostsFewerThanTwoPerTable) {
  TestServerProcess::Options options;
  options.scripts = {TestServerProcess::SampleScript(), TestServerProcess::FixturesDir() + "/keys.sql"};
  constexpr int kGenerated = 120;
  for (int i = 0; i < kGenerated; ++i) options.generated.push_back("Small" + std::to_string(i) + ":3");
  TestServerProcess server(options);
  testsupport::LatencyRelay relay(server.Port());
  testsupport::TempDir dir;
  const std::string file = dir.In("copy.db3");
  const clitest::CliResult r =
      clitest::RunCli({"--server", relay.ServerName(), "--database", server.Settings().database, "--user",
                       server.Settings().user, "--sqlite", file, "--all-tables", "--keys", "--quiet",
                       "--mapping", clitest::DefaultMappingFile(dir.In("mapping.dat"))},
                      server.Settings().password);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> all;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      all.push_back(r.out.substr(start, end - start));
    return all;
  }();
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back();
  ASSERT_EQ(last.rfind("OK ", 0), 0u) << r.out;
  const int tables = std::stoi(last.substr(3));
  EXPECT_GE(tables, kGenerated);
  const int64_t trips = relay.RoundTrips();
  // The login and the lists cost a few; every table's columns, keys, count and rows come in
  // batches, far below the two per table a table at a time would take.
  RecordProperty("round_trips", static_cast<int>(trips));
  RecordProperty("tables", tables);
  EXPECT_LE(trips, tables / 4 + 40) << trips << " round trips for " << tables << " tables";
  clitest::Db copy(file);
  EXPECT_EQ(copy.One("SELECT count(*) FROM Small7"), "integer:3");
}

}  // namespace
