#include "importer/ImportRun.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include "importer/ScopedTransaction.h"
#include "importer/SqlText.h"
#include "mssql/MsQuery.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

namespace importer {

std::string RateText(double rowsPerSecond) {
  char digits[64];
  // to_chars ignores the C locale, so the separator is always '.'.
  auto result = std::to_chars(digits, digits + sizeof digits, rowsPerSecond, std::chars_format::fixed, 2);
  std::string text = result.ec == std::errc() ? std::string(digits, result.ptr) : std::string("0.00");
  return text + " recs/s";
}

int64_t EstimateRemainingSeconds(int64_t total, int64_t imported, int64_t elapsedMs) {
  if (total < 0 || imported <= 0 || elapsedMs <= 0) return -1;
  // Whole seconds of total / (imported * 1000 / elapsedMs), in integers: the product can
  // pass 2^63 for long runs over big tables.
  const __int128 durationSeconds =
      static_cast<__int128>(total) * elapsedMs / (static_cast<__int128>(imported) * 1000);
  __int128 distanceMs = durationSeconds * 1000 - elapsedMs;
  if (distanceMs < 0) distanceMs = -distanceMs;
  return static_cast<int64_t>(distanceMs / 1000) + 1;
}

namespace {

ImportProgress ProgressAt(int64_t imported, int64_t total, std::chrono::steady_clock::time_point start) {
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ImportProgress progress;
  progress.imported = imported;
  progress.total = total;
  progress.rateKnown = elapsedMs > 0;
  progress.rowsPerSecond = progress.rateKnown ? static_cast<double>(imported) * 1000.0 / elapsedMs : 0;
  progress.etaSeconds = EstimateRemainingSeconds(total, imported, elapsedMs);
  progress.etaKnown = progress.etaSeconds >= 0;
  if (!progress.etaKnown) progress.etaSeconds = 0;
  return progress;
}

}  // namespace

ImportRun::ImportRun(mssql::MsConnection& source, QuorSQLiteDatabase& destination,
                     std::string sqliteLibraryPath)
    : source_(source), destination_(destination), libraryPath_(std::move(sqliteLibraryPath)) {}

int64_t ImportRun::HaltCommitsForExit() {
  // Deliberately never unlocked: the process ends while holding it.
  commitMutex_.lock();
  return committedRows_;
}

ImportResult ImportRun::Run(const ImportSource& source, const std::string& destinationTable,
                            const ValueOptions& options, const Callbacks& callbacks) noexcept {
  ImportResult result;
  try {
    RunRows(source, destinationTable, options, callbacks, result);
    return result;
  } catch (const QuorException& e) {
    result.error = e.Message;
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "the import was ended by an unknown failure";
  }
  // Every resource of the run was released while the failure unwound RunRows.
  result.outcome = ImportOutcome::Failed;
  return result;
}

void ImportRun::RunRows(const ImportSource& source, const std::string& destinationTable,
                        const ValueOptions& options, const Callbacks& callbacks, ImportResult& result) {
  const std::string sourceSql = source.isQuery ? source.query : MsSelectAllStatement(source.tableEntry);

  // The count is a query of its own: it has to finish before the source result is opened,
  // since a connection carries one open result at a time.
  if (source.isQuery) {
    result.total = source_.CountQueryRows(source.query);
  } else {
    try {
      result.total = source_.CountTableRows(MsSourceTableName(source.tableEntry));
    } catch (const std::exception&) {
      result.total = -1;  // opening the source below reports what is wrong
    }
  }

  mssql::MsQuery rows(source_);
  rows.ClearSQL();
  rows.AddSQLLine(sourceSql);
  rows.Open();
  if (callbacks.sourceOpened) callbacks.sourceOpened(result.total);

  const int fieldCount = rows.FieldCount();
  std::vector<std::string> fieldNames;
  std::vector<const mssql::MsField*> fields;
  fieldNames.reserve(static_cast<size_t>(fieldCount));
  for (int i = 0; i < fieldCount; ++i) {
    fields.push_back(&rows.Field(i));
    fieldNames.push_back(rows.Field(i).Name());
  }
  const std::vector<std::string> parameterNames = InsertParameterNames(fieldNames);
  const std::string statement = BuildInsertStatement(destinationTable, fieldNames, parameterNames);

  // Declared before the statement so that the statement is finalized before any rollback.
  ScopedTransaction transaction(destination_, callbacks.firstTransactionImmediate ? 1 : 0);
  if (callbacks.insideFirstTransaction) callbacks.insideFirstTransaction();
  QuorSQLiteQuery insert(libraryPath_.c_str(), &destination_);
  insert.ClearSQL();
  insert.AddSQLLine(statement.c_str());
  insert.Prepare();

  ValueOptions live = options;
  const PreparedTexts texts = PrepareTexts(options);
  std::string buffer;
  stopRequested_.store(false);
  rowsInserted_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(commitMutex_);
    committedRows_ = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t imported = 0;

  while (!rows.Eof() && !stopRequested_.load()) {
    for (int i = 0; i < fieldCount; ++i)
      BindField(insert, parameterNames[static_cast<size_t>(i)], *fields[static_cast<size_t>(i)], live, texts,
                buffer);
    insert.ExecSQL();
    insert.Reset();
    rows.Next();
    ++imported;
    result.imported = imported;
    rowsInserted_.store(imported, std::memory_order_relaxed);

    if (imported % 1000 == 0) {
      if (callbacks.commitEvery1000 && callbacks.commitEvery1000()) {
        std::lock_guard<std::mutex> lock(commitMutex_);
        transaction.CommitAndContinue();
        result.committed = committedRows_ = imported;
      }
      if (callbacks.checkpoint) callbacks.checkpoint(ProgressAt(imported, result.total, start));
      if (callbacks.liveOptions) live = callbacks.liveOptions();
    }
  }

  result.outcome = rows.Eof() ? ImportOutcome::Completed : ImportOutcome::Stopped;
  insert.Close();
  {
    std::lock_guard<std::mutex> lock(commitMutex_);
    transaction.Commit();
    result.committed = committedRows_ = imported;
  }
  rows.Close();
}

}  // namespace importer
