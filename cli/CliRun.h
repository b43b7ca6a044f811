#pragma once

// The flow of quor-sqlite-import: the window's road from "Connect" to "OK", driven by options
// instead of clicks, on the calling (main) thread.

#include <csignal>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/Options.h"
#include "importer/ImportRun.h"

namespace quorcli {

// Exit statuses. A run stopped by a signal exits with 128 + the signal's number (130 for
// SIGINT, 143 for SIGTERM) after committing what it imported.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The line shown at a checkpoint: "imported N of T rows, R recs/s, ETA: Ns"; "unknown" stands
// for a total, rate or estimate that is not known.
std::string ProgressLine(const importer::ImportProgress& progress);

// Where the run writes: `out` gets the table list or the final "OK <rows>" / "STOPPED <rows>",
// `err` the progress and "ERROR: " lines. With errIsTerminal the progress line is rewritten in
// place instead of one line per checkpoint.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
};

// Runs valid options (not help) to the end and returns the exit status. `password` is used to
// connect and wiped before the call returns, whatever happens; it is never written anywhere.
// `appDir` is where the SQLite library and DataMapping.dat are looked for. `stopSignal`, when
// not null, is polled at each checkpoint: a non-zero value (the signal's number, set by a
// handler) stops the run there. Failures are reported as "ERROR: " lines and kExitFailure;
// nothing is thrown but std::bad_alloc.
int Run(const Options& options, std::string& password, const std::string& appDir, Output output,
        const volatile std::sig_atomic_t* stopSignal);

// The password: the value of QUOR_MSSQL_PASSWORD when set (its text in the environment is then
// overwritten and the variable removed), else read from the controlling terminal with echo off
// (echo is restored even when SIGINT, SIGTERM or SIGHUP arrives meanwhile). nullopt, with the
// reason in `error`, when neither is available.
std::optional<std::string> ReadPassword(std::string& error);

// The directory of the running executable, without a trailing '/'; "" when unknown.
std::string ExecutableDirectory();

// The whole program: parses argv, prints usage or help, reads the password, runs, and catches
// SIGINT/SIGTERM during the import (a second signal ends the process at once). Returns the exit
// status.
int Main(int argc, char** argv);

}  // namespace quorcli
