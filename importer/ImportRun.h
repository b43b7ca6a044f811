#pragma once

// One import run: source rows streamed from SQL Server into an existing SQLite table through
// one prepared INSERT. Runs on the caller's thread; the checkpoint callback is where the
// caller repaints and serves its events (and may call RequestStop()).

#include <cstdint>
#include <functional>
#include <string>

#include "importer/ValueConversion.h"
#include "mssql/MsConnection.h"

class QuorSQLiteDatabase;

namespace importer {

struct ImportSource {
  bool isQuery = false;
  std::string query;      // as typed, when isQuery
  std::string tableEntry; // "schema.table" from the table list, when !isQuery
};

struct ImportProgress {
  int64_t imported = 0;
  int64_t total = -1;          // -1: unknown
  bool rateKnown = false;      // false until a whole millisecond has elapsed
  double rowsPerSecond = 0;
  bool etaKnown = false;       // needs rate and total
  int64_t etaSeconds = 0;
};

// "500.00 recs/s" style text ('.' separator).
std::string RateText(double rowsPerSecond);
// Remaining seconds shown at a checkpoint: |start + total/rate - now| + 1, whole seconds,
// days not dropped. elapsedMs = now - start. Returns -1 when rate or total is unknown.
int64_t EstimateRemainingSeconds(int64_t total, int64_t imported, int64_t elapsedMs);

enum class ImportOutcome { Completed, Stopped, Failed };

struct ImportResult {
  ImportOutcome outcome = ImportOutcome::Completed;
  int64_t imported = 0;
  std::string error;  // the text after "ERROR: " when Failed
};

class ImportRun {
 public:
  struct Callbacks {
    // After the source opened: total row count (-1 unknown).
    std::function<void(int64_t total)> sourceOpened;
    // Every 1000th row; returns the current check-box states (read live).
    std::function<void(const ImportProgress&)> checkpoint;
    // Current check-box states (commit every 1000, value check boxes); read at each checkpoint.
    std::function<bool()> commitEvery1000;
    std::function<ValueOptions()> liveOptions;
  };

  ImportRun(mssql::MsConnection& source, QuorSQLiteDatabase& destination);
  // Runs to the end, a stop, or a failure. Failures of the SQLite side and of reading the
  // source are rolled back (committed blocks stay) and reported in the result;
  // the transaction is never left open.
  ImportResult Run(const ImportSource& source, const std::string& destinationTable,
                   const ValueOptions& options, const Callbacks& callbacks);
  void RequestStop() { stopRequested_ = true; }

 private:
  mssql::MsConnection& source_;
  QuorSQLiteDatabase& destination_;
  volatile bool stopRequested_ = false;
};

}  // namespace importer
