// Pre-login, login and the process itself: what a client sees when it connects with good and
// bad credentials, with each TDS version, several at once; how the command line is guarded.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/TestServerProcess.h"
#include "tests/testserver/wire_odbc.h"
#include "tests/testserver/wire_suite.h"

using testsupport::TestServerProcess;
using wiretest::Odbc;

namespace {

// Connects to the server through the ODBC driver with right and wrong logins, and starts the
// server binary itself with good and bad command lines. The WireLogin tests take the working login
// from the suite's Login(), change single fields and open connections of their own. The
// WireProcess tests go through RunServer, which forks, collects what the child prints and waits
// for its end within time limits, so that a server that hangs shows up as a failed status.
TestServerProcess::Options WireOptions() {
  TestServerProcess::Options o;
  o.scripts.push_back(std::string(WIRE_FIXTURES_DIR) + "/wire_types.sql");
  return o;
}

class WireLogin : public wiretest::WireSuite<WireLogin> {
 public:
  static TestServerProcess::Options ServerStart() {
    return WireOptions();
  }
};

TEST_F(WireLogin, EveryTdsVersionLogsInAndQueries) {
  for (const char* version : {"7.1", "7.2", "7.3", "7.4", "auto"}) {
    SCOPED_TRACE(version);
    Odbc db;
    // The version is part of the login, so each round needs a new connection.
    Odbc::Login l = Login();
    l.tdsVersion = version;
    ASSERT_TRUE(SQL_SUCCEEDED(db.Connect(l))) << (db.Diags().empty() ? "" : db.Diags()[0].message);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT n FROM dbo.Numbers ORDER BY n")));
    auto rows = db.FetchAll();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4][0], std::string("5"));
  }
}

// One refused login; apart from the field named in what, the values are those of a working one.
struct BadLogin {
  const char* what;
  const char* user;
  const char* password;
  const char* database;
  // The test searches all the diagnostics for this number, so it need not be in the first one.
  int firstNative;
  const char* messagePart;
};

TEST_F(WireLogin, RefusedLoginsCarrySqlServerErrors) {
  const BadLogin cases[] = {
      {"wrong password", "tester", "Secret#1;y", "QuorSample", 18456,
       "Login failed for user 'tester'."},
      {"password differs in case", "tester", "secret#1;x", "QuorSample", 18456,
       "Login failed for user 'tester'."},
      {"unknown user", "intruder", "Secret#1;x", "QuorSample", 18456,
       "Login failed for user 'intruder'."},
      {"unknown database", "tester", "Secret#1;x", "OtherDb", 4060,
       "Cannot open database \"OtherDb\" requested by the login. The login failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Odbc db;
    Odbc::Login l = Login();
    l.user = c.user;
    l.password = c.password;
    l.database = c.database;
    EXPECT_EQ(db.Connect(l), SQL_ERROR);
    // Asserted so that the list is known to have an entry before the failure message below reads
    // Diags()[0].
    ASSERT_TRUE(db.HasNative(c.firstNative));
    bool found = false;
    // The number and the text must stand in the same diagnostic, not merely somewhere in the list.
    for (const auto& d : db.Diags())
      if (d.native == c.firstNative && d.message.find(c.messagePart) != std::string::npos) found = true;
    EXPECT_TRUE(found) << db.Diags()[0].message;
    if (c.firstNative == 4060) {
      EXPECT_TRUE(db.HasNative(18456));  // as SQL Server follows up
    }
  }
}

TEST_F(WireLogin, NamesCompareWithoutCaseButPasswordsExactly) {
  Odbc db;
  Odbc::Login l = Login();
  // User and database differ from the working names in letter case alone. The password half of the
  // rule is covered by the refused logins above.
  l.user = "TESTER";
  l.database = "quorsample";
  EXPECT_TRUE(SQL_SUCCEEDED(db.Connect(l)));
}

TEST_F(WireLogin, ConnectionsRunSideBySide) {
  constexpr int kClients = 4;
  // unixODBC 2.3 keeps the odbcinst.ini paths it looks up first in statics without a lock;
  // one connection first, so that the side-by-side ones only read them.
  {
    Odbc first;
    ASSERT_TRUE(SQL_SUCCEEDED(first.Connect(Login())));
  }
  std::vector<std::thread> threads;
  std::vector<int> counts(kClients, -1);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Odbc db;
      if (!SQL_SUCCEEDED(db.Connect(Login()))) return;
      int total = 0;
      for (int round = 0; round < 20; ++round) {
        if (!SQL_SUCCEEDED(db.Exec("SELECT * FROM dbo.WireTypes"))) return;
        total += int(db.FetchAll().size());
      }
      counts[i] = total;
    });
  }
  for (auto& t : threads) t.join();
  for (int c : counts) EXPECT_EQ(c, 40);
}

// Runs the server binary with the given arguments; returns its exit status and what it
// printed on stdout within a few seconds. Sends SIGTERM once it reports listening.
struct RunResult {
  // Stays -1 if the server did not end in time and had to be killed.
  int status = -1;
  std::string out;
};

RunResult RunServer(const std::vector<std::string>& extra, bool terminate) {
  std::vector<std::string> args = {TestServerProcess::BinaryPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    close(out[0]);
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until execv has taken them; the null
    // pointer added below marks the end of the list.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or read would never report the end of the
  // output after the child exits.
  close(out[1]);
  RunResult r;
  // At most 100 polls of 100 ms, about ten seconds. The loop ends early at the first complete
  // line, or when the child closes its output, as it does on refusing its arguments.
  for (int waited = 0; waited < 100; ++waited) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
    if (r.out.find('\n') != std::string::npos) break;
  }
  close(out[0]);  // the server must not care that nobody reads its stdout any more
  if (terminate && r.out.find("listening on") != std::string::npos) kill(pid, SIGTERM);
  int status = 0;
  // Polls for about five seconds, 100 times 50 ms, instead of blocking in waitpid on a server that
  // ignores the signal.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal counts as 128 plus its number, as in a shell: SIGTERM gives 143 and
      // cannot be mistaken for a clean exit with 0.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    usleep(50000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that it does not remain as a zombie.
  waitpid(pid, &status, 0);
  return r;
}

TEST(WireProcess, CommandLineIsGuarded) {
  // A complete login is appended to each case, so the refusal comes from the arguments under test
  // and not from a missing option.
  const std::vector<std::string> login = {"--user", "u", "--password", "p", "--database", "d"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // 1 for an address that the server refuses to bind, 2 for a command line that is wrong in
    // itself.
    int status;
  } cases[] = {
      {"non-loopback address", {"--port", "0", "--bind", "0.0.0.0"}, 1},
      {"another host's address", {"--port", "0", "--bind", "192.168.1.1"}, 1},
      {"no port", {}, 2},
      {"port out of range", {"--port", "70000"}, 2},
      {"bad generate", {"--port", "0", "--generate", "Gen"}, 2},
      {"unknown option", {"--port", "0", "--verbose"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), login.begin(), login.end());
    RunResult r = RunServer(args, false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("listening on"), std::string::npos);
  }
}

TEST(WireProcess, ReportsItsPortAndEndsCleanlyOnSigterm) {
  RunResult r = RunServer({"--port", "0", "--bind", "127.0.0.1", "--user", "u", "--password",
                           "p", "--database", "d"},
                          true);
  // rfind with position 0 matches only at the start, so nothing may be printed before this line.
  ASSERT_EQ(r.out.rfind("listening on 127.0.0.1:", 0), 0u) << r.out;
  // Port 0 asks the system for a free port, so the line must show the port really chosen.
  EXPECT_GT(std::atoi(r.out.c_str() + strlen("listening on 127.0.0.1:")), 0);
  // Zero means that the server handled SIGTERM and exited by itself within the waiting time.
  EXPECT_EQ(r.status, 0);
}

}  // namespace
