/*
 * Drives a SQL Server to SQLite import from the command line and turns its outcome into an exit
 * status. Main parses the options, obtains the password, installs the stop handlers and calls Run,
 * which starts a watchdog thread and then lists tables, imports one table or query, or copies
 * several tables. The signal handler just stores the signal's number; the main thread polls it at
 * checkpoints, and the watchdog acts when the main thread does not. The server connection is made
 * before the destination file is opened, so a failed login leaves no file behind. Failures travel
 * as exceptions to Run, which prints them and wipes the password.
 */
#include "cli/CliRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

#include "cli/Summary.h"
#include "importer/DatabaseCopy.h"
#include "importer/Destination.h"
#include "importer/DestinationDatabase.h"
#include "importer/Discovery.h"
#include "importer/SqlText.h"
#include "importer/TypeMapping.h"
#include "mssql/MsConnection.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"

namespace quorcli {

namespace {

// A failure of the flow's own checks, reported like the library's failures.
struct Failure {
  std::string message;
};

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores
// ahead of clear().
void Scrub(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

std::string ReadQueryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read the query file " + path + ": " + std::strerror(errno)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read the query file " + path};
  // Trimming serves this test alone: the text is returned with its surrounding whitespace intact.
  if (importer::Trim(text).empty()) throw Failure{"the query file " + path + " is empty"};
  return text;
}

// Starts from the built-in lines and lets the file change them. An absent file is an error when
// the user named it, but not at the default path, where the built-in lines then stand.
std::vector<std::string> MappingLines(const Options& o, const std::string& appDir) {
  std::vector<std::string> lines = importer::DefaultMappingLines();
  const std::string path = o.mappingFile.empty() ? importer::MappingFileToLoad(appDir) : o.mappingFile;
  try {
    if (!importer::LoadMappingFile(path, lines) && !o.mappingFile.empty())
      throw Failure{"the mapping file " + path + " does not exist"};
  } catch (const std::runtime_error& e) {
    // Converts the loader's error to this file's own type. The Failure thrown inside the try block
    // is not a std::runtime_error, so it passes this handler unchanged.
    throw Failure{e.what()};
  }
  const size_t expected = importer::DefaultMappingLines().size();
  // The count must match the built-in list, so a file with lines missing or added is refused
  // before anything connects.
  if (lines.size() != expected)
    throw Failure{"the mapping file " + path + " has " + std::to_string(lines.size()) + " lines, " +
                  std::to_string(expected) + " expected"};
  return lines;
}

// Says once when another process holds the write lock of an existing destination, so a run
// that then waits up to the busy timeout is not silent. Asks SQLite without waiting.
void SayWhenLocked(const std::string& libraryPath, const std::string& file, Output output) {
  struct stat info {};
  // A missing, empty or non-regular file holds no database that another process could be writing
  // to, so the probe is skipped.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return;
  try {
    QuorSQLiteDatabase probe(libraryPath.c_str(), 0, 0);
    probe.Open(file.c_str());
    // The transaction is begun to test for the lock and ended at once, so the probe does not keep
    // the lock from the import that follows.
    probe.BeginTransaction(1);
    probe.ForceTransactionToStop();
  } catch (const QuorException& e) {
    // Other errors are dropped here because this function is just a notice; the real opening of
    // the file comes next and reports its own failures.
    if (std::strstr(e.Message, "locked") != nullptr)
      output.err << "waiting for the lock on " << file << ": another process is writing to it" << std::endl;
  }
}

// Removes the destination file when this run created it and ends without keeping anything,
// so that a failed first run leaves no empty database behind.
class CreatedFileCleanup {
 public:
  // Must run before the database is opened, since it decides by the file's absence. Just ENOENT
  // counts as absent: after another stat error, such as a denied directory, the file may exist and
  // is left alone.
  explicit CreatedFileCleanup(std::string path) : path_(std::move(path)) {
    struct stat info {};
    created_ = ::stat(path_.c_str(), &info) != 0 && errno == ENOENT;
  }
  // Unlink results are ignored because either file may not exist, for example when opening failed
  // before creating it.
  ~CreatedFileCleanup() {
    if (!created_) return;
    ::unlink(path_.c_str());
    ::unlink((path_ + "-journal").c_str());
  }
  CreatedFileCleanup(const CreatedFileCleanup&) = delete;
  CreatedFileCleanup& operator=(const CreatedFileCleanup&) = delete;
  // Called once the file has something worth keeping, or after a stop, which is not treated as a
  // failure.
  void Keep() { created_ = false; }

 private:
  std::string path_;
  bool created_ = false;
};

int Stopped(Output output, int64_t imported, int signal) {
  output.out << "STOPPED " << imported << std::endl;
  return 128 + signal;
}

// Ends the program when its main thread cannot: a stop signal not acted on within a second
// (the thread waits on the server or on a lock), or a server that stays silent for the whole
// timeout. SQLite rolls back what was not committed, so ending the process keeps exactly the
// committed blocks. Progress is anything that calls Touch() or rows inserted by the watched run.
class Watchdog {
 public:
  // A null stopSignal leaves just the silence timeout in force.
  Watchdog(Output output, const volatile std::sig_atomic_t* stopSignal, int timeoutSeconds, std::string server)
      : output_(output), stopSignal_(stopSignal), timeout_(std::chrono::seconds(timeoutSeconds)),
        server_(std::move(server)), thread_([this] { Loop(); }) {}
  ~Watchdog() {
    {
      // The flag is set under the mutex so that the loop cannot test it, miss the notification and
      // sleep on; join() then waits for the current round to finish.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Relaxed order is enough: the loop looks for a changed number and reads no other data on the
  // strength of it.
  void Touch() { touches_.fetch_add(1, std::memory_order_relaxed); }
  // The run must stay alive while it is watched; callers pass null before destroying it.
  void Watch(importer::ImportRun* run) { run_.store(run); }

 private:
  void Loop() {
    using Clock = std::chrono::steady_clock;
    // No real sum is negative, so the first round counts as progress and starts the timeout.
    int64_t lastProgress = -1;
    Clock::time_point progressAt = Clock::now(), signalAt{};
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps in steps of 100 ms and ends early when the destructor sets done_. The mutex is held
    // except while waiting.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      const Clock::time_point now = Clock::now();
      importer::ImportRun* run = run_.load();
      const int64_t progress = touches_.load(std::memory_order_relaxed) + (run ? run->RowsInserted() : 0);
      // Compared for inequality, not growth: the sum drops when a run is no longer watched, and
      // that change counts as progress too.
      if (progress != lastProgress) {
        lastProgress = progress;
        progressAt = now;
      }
      const int signal = stopSignal_ != nullptr ? static_cast<int>(*stopSignal_) : 0;
      // The default time point means that no signal has been seen, so the grace second is counted
      // from the first sighting and not restarted each round.
      if (signal != 0 && signalAt == Clock::time_point{}) signalAt = now;
      // Gives the main thread a second to stop at a checkpoint by itself. With rounds of 100 ms, a
      // signal first seen at 5.0 s ends the program at about 6.0 to 6.1 s.
      if (signal != 0 && now - signalAt >= std::chrono::seconds(1)) {
        const int64_t committed = run ? run->HaltCommitsForExit() : 0;
        output_.out << "STOPPED " << committed << std::endl;
        // The main thread may be blocked in a call, so the process ends without unwinding: no
        // destructor runs, CreatedFileCleanup's included. The std::endl above has already flushed
        // the count.
        std::_Exit(128 + signal);
      }
      // Once a signal is pending, the branch above decides the ending, so a stop during a silent
      // wait is reported as a stop and not as a server failure.
      if (signal == 0 && now - progressAt >= timeout_) {
        if (run) run->HaltCommitsForExit();
        output_.err << "\nERROR: the server " << server_ << " did not answer for "
                    << std::chrono::duration_cast<std::chrono::seconds>(timeout_).count() << " seconds" << std::endl;
        std::_Exit(kExitFailure);
      }
    }
  }

  Output output_;
  const volatile std::sig_atomic_t* stopSignal_;
  const std::chrono::steady_clock::duration timeout_;
  const std::string server_;
  std::atomic<int64_t> touches_{0};
  std::atomic<importer::ImportRun*> run_{nullptr};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// Connects and wipes every copy of the password, whether or not the connection succeeds.
void Connect(mssql::MsConnection& connection, const Options& o, std::string& password) {
  // The settings hold a second copy of the password. The caller's string is empty after this call,
  // so it cannot serve for another connection.
  mssql::ConnectionSettings settings{o.server, o.database, o.user, password, o.driver};
  settings.encryption = o.encryption;
  settings.trustServerCertificate = o.trustServerCertificate;
  Scrub(password);
  try {
    connection.Connect(settings);
  } catch (...) {
    // Wiped before rethrowing, because the string's destructor would free the memory without
    // clearing it.
    Scrub(settings.password);
    throw;
  }
  Scrub(settings.password);
}

// Neither polls the signal nor touches the watchdog: a stop request takes effect through the
// watchdog after its grace second, and connecting and listing together must fit in one timeout.
int ListTables(const Options& o, std::string& password, Output output) {
  mssql::MsConnection connection;
  Connect(connection, o, password);
  for (const std::string& entry : connection.ListUserTables()) output.out << entry << '\n';
  output.out.flush();
  return kExitOk;
}

// Blanks control characters so that a name taken from the server cannot move the cursor or break
// the line. The unsigned cast matters for UTF-8: the bytes C3 A9 of an accented e would be
// negative as signed char and be blanked as well.
std::string ShownText(const std::string& text) {
  std::string shown = text;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return shown;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Import(const Options& o, std::string& password, const std::string& appDir, Output output,
           const volatile std::sig_atomic_t* stopSignal, Watchdog& watchdog) {
  const auto started = std::chrono::steady_clock::now();
  importer::ImportSource source;
  // An empty table name selects query mode; a query file then takes precedence over a query given
  // directly.
  source.isQuery = o.table.empty();
  source.query = !o.queryFile.empty() ? ReadQueryFile(o.queryFile) : o.query;
  source.tableEntry = o.table;
  // Loaded before connecting, so a bad mapping file fails without contacting the server. It is
  // needed just when the table is to be created.
  const std::vector<std::string> mapping = o.create ? MappingLines(o, appDir) : std::vector<std::string>();
  const std::string destination =
      importer::Trim(!o.destination.empty() ? o.destination
                     : source.isQuery       ? std::string("UNNAMED_TABLE")
                                            : importer::ProposedDestinationName(o.table));

  mssql::MsConnection connection;
  Connect(connection, o, password);
  watchdog.Touch();

  // A signal before the row phase ends the program before it writes anything.
  auto stopped = [stopSignal] { return stopSignal != nullptr && *stopSignal != 0; };
  if (stopped()) return Stopped(output, 0, *stopSignal);

  const std::string libraryPath = importer::ChooseSqliteLibrary(appDir);
  // Declared before the database so that the file is closed before it is removed.
  CreatedFileCleanup cleanup(o.sqliteFile);
  SayWhenLocked(libraryPath, o.sqliteFile, output);
  std::unique_ptr<QuorSQLiteDatabase> database;
  importer::OpenDestination(libraryPath, o.sqliteFile, {o.pageSize, o.autoVacuumIndex, o.encoding, o.cacheSize},
                            database);
  QuorSQLiteDatabase& db = *database;

  watchdog.Touch();
  importer::ImportRun run(connection, db, libraryPath);
  watchdog.Watch(&run);
  const auto unwatch = [](Watchdog* w) { w->Watch(nullptr); };
  // Declared after the run, so the watchdog's pointer is cleared before the run is destroyed, also
  // when an exception unwinds the scope.
  const std::unique_ptr<Watchdog, decltype(unwatch)> watching(&watchdog, unwatch);
  importer::ImportRun::Callbacks callbacks;
  importer::TableKeys keys;
  bool createdHere = false;
  if (o.create) {
    const std::string probe = source.isQuery ? source.query : importer::MsSelectAllStatement(o.table);
    std::vector<ColumnDefinition> columns = importer::DiscoverColumns(connection, probe, mapping);
    // Must come before the keys are read and the statement is built, since both take the final
    // column types.
    if (o.values.numericIsString) columns = importer::WithExactNumericsAsText(std::move(columns), mapping);
    if (o.keys) keys = importer::ReadTableKeys(connection, o.table, destination, columns, o.values);
    watchdog.Touch();
    const importer::TableCreation creation{
        destination,
        o.keys ? importer::CreateTableSql(keys.table) : importer::BuildCreateTableStatement(destination, columns),
        o.drop};
    // The table is made in the rows' transaction: a refresh that fails leaves the old table
    // as it was, and under the write lock a run that finds the table made by another one
    // meanwhile uses it.
    callbacks.firstTransactionImmediate = true;
    // The creation is captured by value because it goes out of scope before Run calls this; the
    // references point to locals that outlive that call.
    callbacks.insideFirstTransaction = [&db, &libraryPath, &createdHere, creation] {
      // Names are read again before the lookup, as another process may have made the table since
      // the file was opened.
      db.RefreshTablesName();
      // Without a drop request an existing table is used as it is. createdHere then stays false
      // and no indexes are added to it.
      if (creation.dropFirst || !importer::HasTable(db, creation.name)) {
        importer::RunTableCreation(db, libraryPath, creation);
        createdHere = true;
      }
    };
    // Indexes belong to a table this run made, and come after its rows.
    if (o.keys)
      callbacks.beforeFinalCommit = [&db, &keys, &createdHere](const importer::ImportResult&) {
        if (createdHere) importer::CreateIndexes(db, keys.indexes, {});
      };
  }

  if (stopped()) {
    cleanup.Keep();
    return Stopped(output, 0, *stopSignal);
  }

  bool progressShown = false;
  callbacks.checkpoint = [&](const importer::ImportProgress& p) {
    // The escape sequence erases to the end of the line, or the tail of a longer previous line
    // would stay visible.
    if (output.errIsTerminal) output.err << '\r' << ProgressLine(p) << "\033[K";
    else output.err << ProgressLine(p) << '\n';
    output.err.flush();
    progressShown = true;
    // This is just a request: the run winds up by itself and returns the Stopped outcome handled
    // below.
    if (stopped()) run.RequestStop();
  };
  const bool commitEvery1000 = o.commitEvery1000;
  callbacks.commitEvery1000 = [commitEvery1000] { return commitEvery1000; };
  const importer::ImportResult result = run.Run(source, destination, o.values, callbacks);
  // A run that failed after committing 2000 rows keeps its file; one that failed with 0 committed
  // rows removes it, provided the file did not exist before.
  if (result.outcome != importer::ImportOutcome::Failed || result.committed > 0) cleanup.Keep();
  // Ends the rewritten line so that the messages below start on a line of their own.
  if (progressShown && output.errIsTerminal) output.err << '\n';

  switch (result.outcome) {
    case importer::ImportOutcome::Failed:
      output.err << "ERROR: " << result.error << std::endl;
      return kExitFailure;
    case importer::ImportOutcome::Stopped:
      // SIGINT stands in when the run reports a stop but no signal was recorded, giving status
      // 130.
      return Stopped(output, result.imported, stopped() ? *stopSignal : SIGINT);
    case importer::ImportOutcome::Completed:
      break;
  }
  if (result.furtherResultIgnored)
    output.err << "warning: the query returned more than one result set; only the first was imported" << std::endl;
  for (const std::string& note : keys.leftOut) output.err << "note: " << ShownText(note) << std::endl;
  if (!o.summaryJson.empty()) {
    importer::CopyReport report;
    importer::TableReport table;
    table.source = o.table;
    table.destination = destination;
    table.rows = result.imported;
    table.sourceRows = result.total;
    table.seconds = SecondsSince(started);
    table.leftOut = keys.leftOut;
    report.tables.push_back(std::move(table));
    // Written before the OK line, so if writing throws, the run ends as an error without OK
    // although its rows are committed.
    WriteFileAtomically(o.summaryJson, SummaryJson(report));
  }
  output.out << "OK " << result.imported << std::endl;
  return kExitOk;
}

// --- several tables -------------------------------------------------------------------------

// The width of the terminal on stderr, 0 when unknown.
size_t TerminalWidth() {
  winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Builds the list of source tables, pairs it with destination names and hands both to
// DatabaseCopy. Progress and stop requests pass through the callbacks; results of single tables
// are collected in the report.
int CopyTables(const Options& o, std::string& password, const std::string& appDir, Output output,
               const volatile std::sig_atomic_t* stopSignal, Watchdog& watchdog) {
  importer::CopySettings settings;
  settings.keys = o.keys;
  settings.drop = o.drop;
  settings.commitEvery1000 = o.commitEvery1000;
  settings.values = o.values;
  settings.mappingLines = MappingLines(o, appDir);

  mssql::MsConnection connection;
  Connect(connection, o, password);
  watchdog.Touch();
  auto stopped = [stopSignal] { return stopSignal != nullptr && *stopSignal != 0; };
  if (stopped()) return Stopped(output, 0, *stopSignal);

  std::vector<std::string> entries;
  for (const std::string& entry : o.allTables ? importer::WithoutExcluded(connection.ListUserTables(), o.excludes)
                                              : o.tables)
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  if (entries.empty()) output.err << "warning: no table to copy" << std::endl;
  const std::vector<std::string> destinations = importer::AssignDestinationNames(entries);
  watchdog.Touch();

  const std::string libraryPath = importer::ChooseSqliteLibrary(appDir);
  // Declared before the database so that the file is closed before it is removed.
  CreatedFileCleanup cleanup(o.sqliteFile);
  SayWhenLocked(libraryPath, o.sqliteFile, output);
  std::unique_ptr<QuorSQLiteDatabase> database;
  importer::OpenDestination(libraryPath, o.sqliteFile, {o.pageSize, o.autoVacuumIndex, o.encoding, o.cacheSize},
                            database);
  watchdog.Touch();

  importer::DatabaseCopy copy(connection, *database, libraryPath);
  // One watch covers the whole copy, since the watched object belongs to the copy and not to a
  // single table.
  watchdog.Watch(&copy.Rows());
  const auto unwatch = [](Watchdog* w) { w->Watch(nullptr); };
  const std::unique_ptr<Watchdog, decltype(unwatch)> watching(&watchdog, unwatch);

  // Measured once, so resizing the terminal during the copy does not change the width used.
  const size_t width = output.errIsTerminal ? TerminalWidth() : 0;
  bool lineShown = false;
  // On a terminal one line, rewritten in place; otherwise the lines of a single-table run.
  const auto show = [&](const std::string& line) {
    if (output.errIsTerminal) {
      output.err << '\r' << line << "\033[K";
      lineShown = true;
    } else {
      output.err << line << '\n';
    }
    output.err.flush();
  };
  importer::DatabaseCopy::Callbacks callbacks;
  // Touches the watchdog because this phase may insert no rows that it could count as progress.
  callbacks.tableRead = [&](size_t, size_t) {
    watchdog.Touch();
    if (stopped()) copy.RequestStop();
  };
  callbacks.tableStarted = [&](size_t index, size_t count, const importer::TableReport& table) {
    watchdog.Touch();
    show(output.errIsTerminal ? CopyStatusLine(index, count, table.source, nullptr, width)
                              : CopyStatusLine(index, count, table.source, nullptr, 0) + " -> " + ShownText(table.destination));
    if (stopped()) copy.RequestStop();
  };
  // No Touch is needed here: the watchdog reads the inserted rows from the run itself.
  callbacks.checkpoint = [&](size_t index, size_t count, const importer::TableReport& table,
                             const importer::ImportProgress& progress) {
    show(output.errIsTerminal ? CopyStatusLine(index, count, table.source, &progress, width) : ProgressLine(progress));
    if (stopped()) copy.RequestStop();
  };
  const importer::CopyReport report = copy.Run(entries, destinations, settings, callbacks);
  // Clears the status line so that the summary does not start behind its remains.
  if (lineShown) output.err << "\r\033[K";
  output.err.flush();
  bool kept = false;
  // A table copied successfully with zero rows is still content, so the status is checked as well
  // as the row count.
  for (const importer::TableReport& t : report.tables) kept = kept || t.status == importer::TableStatus::Ok;
  if (kept || report.RowCount() > 0) cleanup.Keep();

  output.out << SummaryText(report);
  output.out.flush();
  if (!o.summaryJson.empty()) WriteFileAtomically(o.summaryJson, SummaryJson(report));
  // A stop outranks failed tables: SIGTERM gives 143 even if some tables failed before it.
  if (report.stopped) return 128 + (stopped() ? static_cast<int>(*stopSignal) : SIGINT);
  return report.FailedCount() > 0 ? kExitFailure : kExitOk;
}

// --- signals -------------------------------------------------------------------------------

volatile std::sig_atomic_t g_stopSignal = 0;
// Terminal state for the prompt's signal handler, which can reach it just through globals. A
// descriptor of -1 means there is nothing to restore.
int g_ttyFd = -1;
termios g_ttySaved{};

void OnStopSignal(int signal) { g_stopSignal = signal; }

// Restores echo, then lets the signal take its default effect. The raised signal is blocked while
// this handler runs and is delivered on return, so the parent sees a death by that signal.
void OnSignalDuringPrompt(int signal) {
  if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSANOW, &g_ttySaved);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installs `handler` for the given signals for one scope and restores the old ones after.
class ScopedSignals {
 public:
  ScopedSignals(std::initializer_list<int> signals, void (*handler)(int), int flags) {
    for (int s : signals) {
      struct sigaction action {};
      action.sa_handler = handler;
      action.sa_flags = flags;
      sigemptyset(&action.sa_mask);
      struct sigaction old {};
      // Saved just when the change succeeded, so the destructor does not touch handlers that were
      // not replaced.
      if (::sigaction(s, &action, &old) == 0) saved_.push_back({s, old});
    }
  }
  ~ScopedSignals() {
    // Restores in the order of saving, so a list must not name a signal twice: the second saved
    // entry would be this scope's own handler.
    for (const auto& [s, old] : saved_) ::sigaction(s, &old, nullptr);
  }
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

}  // namespace

std::string ProgressLine(const importer::ImportProgress& p) {
  std::string line = "imported " + std::to_string(p.imported) + " of " +
                     (p.total < 0 ? std::string("unknown") : std::to_string(p.total)) + " rows, ";
  line += p.rateKnown ? importer::RateText(p.rowsPerSecond) : std::string("unknown recs/s");
  line += ", ETA: ";
  line += p.etaKnown ? std::to_string(p.etaSeconds) + "s" : std::string("unknown");
  return line;
}

int Run(const Options& options, std::string& password, const std::string& appDir, Output output,
        const volatile std::sig_atomic_t* stopSignal) {
  int status = kExitFailure;
  try {
    // Lives inside the try block, so its thread has been joined before a handler below writes to
    // the same stream.
    Watchdog watchdog(output, stopSignal, options.timeoutSeconds, options.server);
    status = options.listTables       ? ListTables(options, password, output)
             : options.SeveralTables() ? CopyTables(options, password, appDir, output, stopSignal, watchdog)
                                       : Import(options, password, appDir, output, stopSignal, watchdog);
  } catch (const QuorException& e) {
    output.err << "ERROR: " << e.Message << std::endl;
  } catch (const Failure& e) {
    // Failure does not derive from std::exception and needs its own handler.
    output.err << "ERROR: " << e.message << std::endl;
  } catch (const std::exception& e) {
    output.err << "ERROR: " << e.what() << std::endl;
  }
  // Covers the paths that fail before Connect, such as a bad mapping file; after Connect the
  // string is already empty.
  Scrub(password);
  return status;
}

std::optional<std::string> ReadPassword(std::string& error) {
  // A variable that is set but empty counts as an empty password and does not lead to the prompt.
  if (char* fromEnvironment = std::getenv("QUOR_MSSQL_PASSWORD")) {
    // Copied first, because getenv points to the very bytes that are zeroed below.
    std::string password = fromEnvironment;
    // Out of /proc/<pid>/environ and out of reach of anything started later.
    volatile char* p = fromEnvironment;
    for (size_t i = 0; p[i] != '\0'; ++i) p[i] = '\0';
    ::unsetenv("QUOR_MSSQL_PASSWORD");
    return password;
  }
  // The controlling terminal is used instead of standard input, so the prompt works with
  // redirected streams. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "no password: set QUOR_MSSQL_PASSWORD or run the program on a terminal";
    return std::nullopt;
  }
  termios saved{};
  const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
  std::optional<std::string> password;
  {
    // Both globals must be set before the handlers are installed, since a signal may arrive right
    // after that.
    g_ttyFd = fd;
    g_ttySaved = saved;
    ScopedSignals restoreEcho({SIGINT, SIGTERM, SIGHUP}, OnSignalDuringPrompt, 0);
    if (isTerminal) {
      termios quiet = saved;
      // ECHONL is cleared too, so the Enter key leaves no line break on screen; the newline is
      // written by hand further down.
      quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      // Canonical mode keeps line editing such as backspace and delivers the input when Enter is
      // pressed.
      quiet.c_lflag |= ICANON;
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    static const char prompt[] = "Password: ";
    if (::write(fd, prompt, sizeof prompt - 1) < 0) { /* the prompt is a courtesy */ }
    std::string typed;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') typed += c;
    // TCSAFLUSH also discards unread input, so text typed after Enter is not passed on to the
    // shell.
    if (isTerminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (::write(fd, "\n", 1) < 0) { /* as above */ }
    g_ttyFd = -1;
    // n is 1 when the loop ended at a newline, so a bare Enter is an accepted empty password. End
    // of input after "abc" yields "abc"; with nothing typed it is an error.
    if (n == 1 || !typed.empty()) password = std::move(typed);
    else error = "no password was typed";
    Scrub(typed);
  }
  ::close(fd);
  return password;
}

std::string ExecutableDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  // readlink does not terminate the text, so the length it returns sets the end.
  const std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // "/opt/app/tool" gives "/opt/app". For a program in the root directory the slash is kept,
  // giving "/" and not the empty string that means unknown.
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

int Main(int argc, char** argv) {
  // Skips the program's name; with argc 0 both ends of the range coincide and the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.options) {
    std::cerr << "quor-sqlite-import: " << parsed.error << "\n\n" << UsageText();
    return kExitUsage;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    std::cout << UsageText();
    return kExitOk;
  }
  if (options.version) {
    std::cout << VersionText();
    return kExitOk;
  }

  std::string error;
  // Read before the stop handlers are installed, so Ctrl-C at the prompt ends the program instead
  // of just recording a stop request. Help and version have returned by now and need no password.
  std::optional<std::string> password = ReadPassword(error);
  if (!password) {
    std::cerr << "ERROR: " << error << std::endl;
    return kExitFailure;
  }
  // The first signal asks for a stop at the next checkpoint; the handler then resets itself,
  // so a second one ends the process at once (SQLite rolls back what was not committed).
  ScopedSignals stop({SIGINT, SIGTERM}, OnStopSignal, SA_RESETHAND | SA_RESTART);
  Output output{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  return Run(options, *password, ExecutableDirectory(), output, &g_stopSignal);
}

}  // namespace quorcli
