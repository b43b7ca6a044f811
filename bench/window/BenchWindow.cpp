// The window's import rate against the command line's, on the same generated table of the
// same test server, alternating, R repetitions each (default 3) of N rows (default 1,000,000).
//
// The window is the real TMainForm, shown offscreen and driven as the app tests drive it
// (every message box and dialog answered through app/UiSeam.h): connect, pick a new file,
// open it, choose dbo.Big, Next, Create with the offered CREATE TABLE, Import. Its time runs
// from the Import click, posted to the event loop, to the "OK" that ends the run. The command
// line is the built quor-sqlite-import in a child process (--table dbo.Big --create, a new
// file), timed by the wall clock from start to exit, so its figure also carries the process
// start, the login and the table creation. Each run's file is counted afterwards.
//
// The window makes new files with 1024-byte pages, the command line with 4096: both are
// measured at their defaults and at the other's page size, so like-for-like ratios stand next
// to default-vs-default.

#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QComboBox>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include "app/Controls.h"
#include "app/MainUnit.h"
#include "app/QuorApplication.h"
#include "app/UiSeam.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::TestServerProcess;

constexpr int kRunTimeoutMs = 30 * 60 * 1000;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Rows of `table` in the file at `path`, read with the system's SQLite, apart from the
// product's own binding; -1 when the file or table cannot be read.
long long CountRows(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      count = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

// One contender run: seconds and what it reported beside the rows.
struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // of the importing process alone (the server is another process)
  // The rate it shows itself at its last checkpoint: rows since its row phase began, which
  // leaves out what comes before (a process start, the login, the count) and after (the last
  // commit). The same figure in both, from the same code.
  double ownRate = 0;
};

// "123456.78 recs/s" -> 123456.78; 0 when the text holds no rate.
double RateFromText(const std::string& text) { return std::atof(text.c_str()); }

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the children that have ended and been waited for (the server has not).
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The window, from a fresh TMainForm to "OK"; throws std::runtime_error on any other message
// or a wrong row count.
Run RunWindow(const TestServerProcess& server, const std::string& appDir, const std::string& file,
              const char* pageSize, long long rows, std::chrono::milliseconds progressInterval) {
  std::vector<std::string> messages;
  bool ok = false;
  Clock::time_point finished;
  quorapp::UiHooks hooks;
  hooks.showMessage = [&](QWidget*, const QString& text) {
    if (text == QLatin1String("OK") && !ok) {
      finished = Clock::now();
      ok = true;
    } else {
      messages.push_back(text.toStdString());
    }
  };
  hooks.execModal = [](QDialog*) { return static_cast<int>(QDialog::Rejected); };
  hooks.execFileDialog = [&file](QFileDialog*) { return QString::fromStdString(file); };
  quorapp::SetUiHooks(hooks);
  auto restoreHooks = qScopeGuard([] { quorapp::SetUiHooks({}); });
  auto expectQuiet = [&messages](const char* step) {
    if (!messages.empty()) throw std::runtime_error(std::string("window, ") + step + ": " + messages.front());
  };

  TMainFormOptions options;
  options.appDir = QString::fromStdString(appDir);  // default mapping, nothing written beside the binary
  options.progressInterval = progressInterval;
  TMainForm w(options);
  w.show();
  const auto& login = server.Settings();
  w.EMsServerName->setText(QString::fromStdString(server.ServerName()));
  w.EMsDatabaseName->setText(QString::fromStdString(login.database));
  w.EMsUserName->setText(QString::fromStdString(login.user));
  w.EMsPassword->setText(QString::fromStdString(login.password));
  w.BMsConnect->click();
  expectQuiet("Connect");
  w.Button3->click();  // the file dialog, answered with the new file
  w.CBSQLitePageSize->setCurrentText(QString::fromLatin1(pageSize));
  if (w.CBSQLitePageSize->currentText() != QLatin1String(pageSize))
    throw std::runtime_error(std::string("window: no page size ") + pageSize);
  w.BSQLiteOpen->click();
  expectQuiet("Open");
  w.RBTable->click();
  const int big = w.CBSourceTable->findText(QStringLiteral("dbo.Big"));
  if (big < 0) throw std::runtime_error("window: dbo.Big is not listed");
  w.CBSourceTable->setCurrentIndex(big);
  w.Button2->click();  // Next: discovery
  expectQuiet("Next");
  w.Button5->click();  // Create, with the offered statement
  expectQuiet("Create");
  if (w.PC->currentIndex() != TMainForm::PageImport) throw std::runtime_error("window: not on the Import page");

  const double cpuBefore = ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  QTimer::singleShot(0, w.Button7, &QPushButton::click);
  const bool ended = QTest::qWaitFor([&] { return ok || !messages.empty(); }, kRunTimeoutMs);
  expectQuiet("Import");
  if (!ended) throw std::runtime_error("window: the run did not end");
  Run run{Seconds(start, finished), ProcessCpuSeconds() - cpuBefore,
          RateFromText(w.LRecordsPerSecond->text().toStdString())};
  if (w.LImportedRecordCount->text() != QString::number(rows))
    throw std::runtime_error("window: imported label shows " + w.LImportedRecordCount->text().toStdString());
  w.close();
  const long long counted = CountRows(file, "Big");
  if (counted != rows) throw std::runtime_error("window: the file holds " + std::to_string(counted) + " rows");
  return run;
}

// The command line in a child process, from start to exit.
Run RunCli(const TestServerProcess& server, const std::string& file, const char* pageSize, long long rows) {
  const auto& login = server.Settings();
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QUOR_MSSQL_PASSWORD"), QString::fromStdString(login.password));
  child.setProcessEnvironment(environment);
  QStringList arguments{QStringLiteral("--server"),   QString::fromStdString(server.ServerName()),
                        QStringLiteral("--database"), QString::fromStdString(login.database),
                        QStringLiteral("--user"),     QString::fromStdString(login.user),
                        QStringLiteral("--sqlite"),   QString::fromStdString(file),
                        QStringLiteral("--table"),    QStringLiteral("dbo.Big"),
                        QStringLiteral("--create")};
  if (pageSize) arguments << QStringLiteral("--page-size") << QString::fromLatin1(pageSize);
  const double cpuBefore = ChildrenCpuSeconds();
  const Clock::time_point start = Clock::now();
  child.start(QStringLiteral(QUOR_CLI_PATH), arguments);
  const bool ended = child.waitForFinished(kRunTimeoutMs);
  const Clock::time_point end = Clock::now();
  const double cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
  if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
    throw std::runtime_error("command line failed: " + child.readAllStandardError().trimmed().toStdString());
  const long long counted = CountRows(file, "Big");
  if (counted != rows) throw std::runtime_error("command line: the file holds " + std::to_string(counted) + " rows");
  // Its last checkpoint line ("imported N of M rows, R recs/s, ETA: ...") carries its own rate.
  const QList<QByteArray> lines = child.readAllStandardError().trimmed().split('\n');
  const QByteArray& last = lines.back();
  const int rate = last.indexOf(", ") + 2;
  const int etaAt = last.indexOf(", ETA");
  const std::string own = rate >= 2 && etaAt > rate ? last.mid(rate, etaAt - rate).toStdString() : "";
  return {Seconds(start, end), cpuSeconds, RateFromText(own)};
}

// The machine's load average (1, 5, 15 minutes), as the figures depend on it.
std::string LoadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return "unknown";
  const QList<QByteArray> fields = file.readAll().split(' ');
  return fields.size() >= 3 ? (fields[0] + " " + fields[1] + " " + fields[2]).toStdString() : "unknown";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Contender {
  const char* key;  // for --only
  const char* name;
  bool window;
  const char* pageSize;  // the window's choice, or the command line's --page-size (nullptr: its default)
  std::vector<double> rates, cpuRates, ownRates;
};

}  // namespace

int main(int argc, char** argv) {
  long long rows = 1000000;
  int reps = 3;
  std::string only;  // one contender's key: for profiling it alone
  // How often the window repaints its progress (its own default unless asked): for profiling.
  std::chrono::milliseconds progressInterval = TMainFormOptions().progressInterval;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rows")) rows = atoll(argv[i + 1]);
    else if (!strcmp(argv[i], "--reps")) reps = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--only")) only = argv[i + 1];
    else if (!strcmp(argv[i], "--progress-interval-ms")) progressInterval = std::chrono::milliseconds(atoll(argv[i + 1]));
  }
  if (rows < 1 || reps < 1 ||
      (!only.empty() && only != "window" && only != "cli" && only != "window4096" && only != "cli1024")) {
    fprintf(stderr, "usage: bench_window [--rows N] [--reps R] [--only window|cli|window4096|cli1024] "
                    "[--progress-interval-ms MS]\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  quorapp::QuorApplication app(argc, argv);

  std::vector<Contender> contenders = {{"window", "window 1024 (its default)", true, "1024", {}, {}, {}},
                                       {"cli", "CLI 4096 (its default)", false, nullptr, {}, {}, {}},
                                       {"window4096", "window 4096", true, "4096", {}, {}, {}},
                                       {"cli1024", "CLI --page-size 1024", false, "1024", {}, {}, {}}};
  try {
    testsupport::TempDir dir;
    TestServerProcess::Options options;
    options.generated.push_back("Big:" + std::to_string(rows));
    TestServerProcess server(options);
    printf("rows: %lld, repetitions: %d, window offscreen (QT_QPA_PLATFORM=offscreen), load %s\n", rows, reps,
           LoadAverage().c_str());
    int fileNumber = 0;
    for (int rep = 1; rep <= reps; ++rep) {
      // Every other repetition in reverse order, so a drift of the machine's load falls on
      // both sides alike.
      std::vector<size_t> order{0, 1, 2, 3};
      if (rep % 2 == 0) std::reverse(order.begin(), order.end());
      for (size_t k : order) {
        Contender& c = contenders[k];
        if (!only.empty() && only != c.key) continue;
        const std::string file = dir.In("run" + std::to_string(++fileNumber) + ".db3");
        const Run run = c.window ? RunWindow(server, dir.path, file, c.pageSize, rows, progressInterval)
                                 : RunCli(server, file, c.pageSize, rows);
        QFile::remove(QString::fromStdString(file));
        c.rates.push_back(static_cast<double>(rows) / run.seconds);
        c.cpuRates.push_back(static_cast<double>(rows) / run.cpuSeconds);
        c.ownRates.push_back(run.ownRate);
        printf("rep %d  %-26s %7.3f s %9.0f rows/s   CPU %6.3f s %9.0f rows/CPU-s   own rate %9.0f\n", rep,
               c.name, run.seconds, c.rates.back(), run.cpuSeconds, c.cpuRates.back(), run.ownRate);
        fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }

  printf("load at the end: %s\n", LoadAverage().c_str());
  if (!only.empty()) return 0;
  printf("\nmedians:                        rows/s  rows/CPU-s    own rate\n");
  for (const Contender& c : contenders)
    printf("  %-26s %10.0f  %10.0f  %10.0f\n", c.name, Median(c.rates), Median(c.cpuRates), Median(c.ownRates));
  // window ÷ command line per repetition, then the median of those ratios.
  struct Pair { const char* what; size_t window, cli; };
  const Pair pairs[] = {{"default vs default (1024 / 4096)", 0, 1},
                        {"like for like, 4096 pages", 2, 1},
                        {"like for like, 1024 pages", 0, 3}};
  printf("\nwindow / CLI (goal >= 0.90), per repetition and the median of those ratios:\n");
  for (const Pair& p : pairs) {
    printf("  %s\n", p.what);
    auto ratios = [&](const char* measure, const std::vector<double> Contender::*figures) {
      const std::vector<double>& window = contenders[p.window].*figures;
      const std::vector<double>& cli = contenders[p.cli].*figures;
      std::vector<double> r;
      std::string perRep;
      for (size_t i = 0; i < window.size(); ++i) {
        r.push_back(window[i] / cli[i]);
        char text[16];
        snprintf(text, sizeof text, " %.3f", r.back());
        perRep += text;
      }
      printf("    %-12s%s  median %.3f\n", measure, perRep.c_str(), Median(r));
    };
    ratios("rows/s", &Contender::rates);
    ratios("rows/CPU-s", &Contender::cpuRates);
    ratios("own rate", &Contender::ownRates);
  }
  return 0;
}
