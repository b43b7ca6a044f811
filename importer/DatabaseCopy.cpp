#include "importer/DatabaseCopy.h"

#include <fnmatch.h>
#include <strings.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "importer/Destination.h"
#include "importer/DestinationDatabase.h"
#include "importer/Discovery.h"
#include "importer/ScopedTransaction.h"
#include "importer/SqlText.h"
#include "mssql/MsConnection.h"
#include "mssql/MsError.h"
#include "mssql/TableCatalog.h"
#include "sqlite_access/QuorException.h"
#include "sqlite_access/QuorSQLiteDatabase.h"

namespace importer {

bool MatchesTablePattern(const std::string& pattern, const std::string& entry) {
  return ::fnmatch(pattern.c_str(), entry.c_str(), FNM_CASEFOLD) == 0;
}

std::vector<std::string> WithoutExcluded(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    bool excluded = false;
    for (const std::string& pattern : patterns) excluded = excluded || MatchesTablePattern(pattern, entry);
    if (!excluded) kept.push_back(entry);
  }
  return kept;
}

namespace {

// "schema.table" split at the first '.', as the table list writes its entries.
std::pair<std::string, std::string> SplitEntry(const std::string& entry) {
  const size_t dot = entry.find('.');
  if (dot == std::string::npos) return {"dbo", entry};
  return {entry.substr(0, dot), entry.substr(dot + 1)};
}

}  // namespace

std::vector<std::string> AssignDestinationNames(const std::vector<std::string>& entries) {
  std::vector<std::string> candidates;
  std::vector<bool> made;
  for (const std::string& entry : entries) {
    const auto [schema, bare] = SplitEntry(entry);
    int sharing = 0;
    for (const std::string& other : entries) sharing += SameSqliteName(SplitEntry(other).second, bare) ? 1 : 0;
    made.push_back(sharing > 1 && strcasecmp(schema.c_str(), "dbo") != 0);
    candidates.push_back(made.back() ? schema + "_" + bare : bare);
  }
  // Bare names claim theirs first; a made "schema_table" that meets one gets a number.
  std::vector<std::string> names(entries.size()), taken;
  for (const bool madePass : {false, true}) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (made[i] != madePass) continue;
      names[i] = UniqueObjectName(candidates[i], taken);
      taken.push_back(names[i]);
    }
  }
  return names;
}

std::vector<size_t> ReferenceOrder(const std::vector<std::vector<size_t>>& references) {
  enum class Mark { None, Visiting, Done };
  std::vector<Mark> marks(references.size(), Mark::None);
  std::vector<size_t> order;
  // Depth-first: a table's referenced tables are placed before it; a table met again while
  // being visited closes a cycle, which list order breaks.
  std::function<void(size_t)> visit = [&](size_t i) {
    if (marks[i] != Mark::None) return;
    marks[i] = Mark::Visiting;
    for (size_t r : references[i])
      if (r != i && r < references.size()) visit(r);
    marks[i] = Mark::Done;
    order.push_back(i);
  };
  for (size_t i = 0; i < references.size(); ++i) visit(i);
  return order;
}

int CopyReport::FailedCount() const {
  int failed = 0;
  for (const TableReport& t : tables) failed += t.status == TableStatus::Ok ? 0 : 1;
  return failed;
}

int64_t CopyReport::RowCount() const {
  int64_t rows = 0;
  for (const TableReport& t : tables) rows += t.rows;
  return rows;
}

TableKeys ReadTableKeys(mssql::MsConnection& connection, const std::string& entry, const std::string& destination,
                        const std::vector<ColumnDefinition>& columns, const ValueOptions& values) {
  const auto [schema, table] = SplitEntry(entry);
  const mssql::TableCatalog catalog = mssql::ReadTableCatalog(connection, schema, table);
  const auto self = [schema = schema, table = table, destination](const std::string& s,
                                                                  const std::string& t) -> std::optional<std::string> {
    if (strcasecmp(s.c_str(), schema.c_str()) == 0 && SameSqliteName(t, table)) return destination;
    return std::nullopt;
  };
  return BuildTableKeys(destination, columns, catalog, self, values);
}

void CreateIndexes(QuorSQLiteDatabase& database, std::vector<IndexSchema> indexes,
                   const std::vector<std::string>& reserved) {
  std::vector<std::string> taken = database.SchemaObjectNames();
  taken.insert(taken.end(), reserved.begin(), reserved.end());
  for (IndexSchema& index : indexes) {
    const std::string own = index.name.empty() ? index.table + "_index" : index.name;
    std::string name = UniqueObjectName(own, taken);
    if (name != own) name = UniqueObjectName(index.table + "_" + own, taken);
    index.name = name;
    taken.push_back(name);
    database.ExecPragma(CreateIndexSql(index).c_str());
  }
}

namespace {

// What the first phase learnt about one table.
struct PreparedTable {
  std::vector<ColumnDefinition> columns;
  TableKeys keys;
  std::string createStatement;
  std::string error;  // reading its columns or catalog failed
};

// Thrown inside the table's last transaction when a stop request ended its rows: the table
// is rolled back rather than kept half copied.
struct StoppedTable : std::runtime_error {
  StoppedTable() : std::runtime_error("stopped") {}
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

DatabaseCopy::DatabaseCopy(mssql::MsConnection& source, QuorSQLiteDatabase& destination, std::string sqliteLibraryPath)
    : source_(source), destination_(destination), libraryPath_(std::move(sqliteLibraryPath)),
      run_(source, destination, libraryPath_) {}

void DatabaseCopy::RequestStop() {
  stopRequested_.store(true);
  run_.RequestStop();
}

CopyReport DatabaseCopy::Run(const std::vector<std::string>& entries, const std::vector<std::string>& destinations,
                             const CopySettings& settings, const Callbacks& callbacks) {
  const size_t count = entries.size();
  // A table referenced by a foreign key: its position in `entries`, by its catalog names.
  const auto positionOf = [&entries](const std::string& schema, const std::string& table) -> std::optional<size_t> {
    for (size_t i = 0; i < entries.size(); ++i)
      if (SplitEntry(entries[i]) == std::make_pair(schema, table)) return i;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto [s, t] = SplitEntry(entries[i]);
      if (strcasecmp(s.c_str(), schema.c_str()) == 0 && SameSqliteName(t, table)) return i;
    }
    return std::nullopt;
  };
  const DestinationOf destinationOf = [&](const std::string& schema,
                                          const std::string& table) -> std::optional<std::string> {
    if (const auto i = positionOf(schema, table)) return destinations[*i];
    return std::nullopt;
  };

  std::vector<PreparedTable> prepared(count);
  std::vector<std::vector<size_t>> references(count);
  for (size_t i = 0; i < count && !stopRequested_.load(); ++i) {
    PreparedTable& p = prepared[i];
    try {
      p.columns = DiscoverColumns(source_, MsSelectAllStatement(entries[i]), settings.mappingLines);
      if (settings.values.numericIsString) p.columns = WithExactNumericsAsText(std::move(p.columns), settings.mappingLines);
      if (settings.keys) {
        const auto [schema, table] = SplitEntry(entries[i]);
        p.keys = BuildTableKeys(destinations[i], p.columns, mssql::ReadTableCatalog(source_, schema, table),
                                destinationOf, settings.values);
        p.createStatement = CreateTableSql(p.keys.table);
        for (const ForeignKeyClause& key : p.keys.table.foreignKeys)
          for (size_t k = 0; k < count; ++k)
            if (destinations[k] == key.referencedTable) references[i].push_back(k);
      } else {
        p.createStatement = BuildCreateTableStatement(destinations[i], p.columns);
      }
    } catch (const QuorException& e) {
      p.error = e.Message;
    } catch (const std::exception& e) {
      p.error = e.what();
    }
    if (callbacks.tableRead) callbacks.tableRead(i, count);
  }

  CopyReport report;
  size_t position = 0;
  for (const size_t i : ReferenceOrder(references)) {
    const PreparedTable& p = prepared[i];
    TableReport table;
    table.source = entries[i];
    table.destination = destinations[i];
    table.leftOut = p.keys.leftOut;
    const size_t index = position++;
    if (stopRequested_.load()) {
      table.status = TableStatus::Stopped;
      table.error = "not copied: the copy was stopped";
      report.tables.push_back(std::move(table));
      if (callbacks.tableFinished) callbacks.tableFinished(index, count, report.tables.back());
      continue;
    }
    if (callbacks.tableStarted) callbacks.tableStarted(index, count, table);
    const auto start = std::chrono::steady_clock::now();
    if (!p.error.empty()) {
      table.status = TableStatus::Failed;
      table.error = p.error;
    } else {
      CopyOneTable(index, count, p.createStatement, p.keys.indexes, destinations, settings, callbacks, table);
    }
    table.seconds = SecondsSince(start);
    report.tables.push_back(std::move(table));
    if (callbacks.tableFinished) callbacks.tableFinished(index, count, report.tables.back());
  }
  report.stopped = stopRequested_.load();
  try {
    destination_.RefreshTablesName();
  } catch (const QuorException&) {
    // the tables are copied; a stale list of names is the caller's to refresh
  }
  return report;
}

void DatabaseCopy::CopyOneTable(size_t index, size_t count, const std::string& createStatement,
                                const std::vector<IndexSchema>& indexes, const std::vector<std::string>& destinations,
                                const CopySettings& settings, const Callbacks& callbacks, TableReport& table) {
  std::unique_ptr<RowSource> rows;
  try {
    rows = callbacks.rowSource ? callbacks.rowSource(table.source)
                               : std::make_unique<QueryRowSource>(source_, ImportSource{false, {}, table.source});
  } catch (const std::exception& e) {
    table.status = TableStatus::Failed;
    table.error = e.what();
    return;
  }

  bool created = false, stopped = false;
  ImportRun::Callbacks run;
  // Under the write lock from the start, so no other writer makes the table in between.
  run.firstTransactionImmediate = true;
  run.insideFirstTransaction = [&] {
    destination_.RefreshTablesName();
    if (!settings.drop && HasTable(destination_, table.destination))
      throw std::runtime_error("the SQLite file already has a table " + table.destination);
    RunTableCreation(destination_, libraryPath_, {table.destination, createStatement, settings.drop});
    created = true;
  };
  run.sourceOpened = [&table](int64_t total) { table.sourceRows = total; };
  run.checkpoint = [&](const ImportProgress& progress) {
    if (callbacks.checkpoint) callbacks.checkpoint(index, count, table, progress);
    if (stopRequested_.load()) run_.RequestStop();
  };
  const bool commitEvery1000 = settings.commitEvery1000;
  run.commitEvery1000 = [commitEvery1000] { return commitEvery1000; };
  run.beforeFinalCommit = [&](const ImportResult& result) {
    if (result.outcome == ImportOutcome::Stopped) {
      stopped = true;
      throw StoppedTable();
    }
    if (result.total < 0) throw std::runtime_error("the source's rows could not be counted, so the copy is not verified");
    if (result.imported != result.total)
      throw std::runtime_error("copied " + std::to_string(result.imported) + " rows, but the source counted " +
                               std::to_string(result.total));
    if (settings.keys) CreateIndexes(destination_, indexes, destinations);
  };
  // A stop asked for before the rows began is acted on at once.
  if (stopRequested_.load()) run_.RequestStop();

  const ImportResult result = run_.Run(*rows, table.destination, settings.values, run);
  if (table.sourceRows < 0) table.sourceRows = result.total;
  if (result.outcome == ImportOutcome::Completed) {
    table.rows = result.imported;
    return;
  }
  table.status = stopped ? TableStatus::Stopped : TableStatus::Failed;
  table.error = stopped ? "stopped after " + std::to_string(result.imported) + " rows; rolled back" : result.error;
  table.rows = result.committed;
  if (result.committed > 0 && created) {
    // Blocks of it were committed at checkpoints: remove them, so a failed table is never
    // left half copied.
    try {
      ScopedTransaction transaction(destination_);
      destination_.ExecPragma(("DROP TABLE IF EXISTS " + QuoteSqliteIdentifier(table.destination)).c_str());
      transaction.Commit();
      table.rows = 0;
    } catch (const QuorException& e) {
      table.error += "; its committed rows could not be removed: " + std::string(e.Message);
    }
  }
}

}  // namespace importer
