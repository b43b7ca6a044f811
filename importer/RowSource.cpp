#include "importer/RowSource.h"

#include <mutex>

#include "importer/SqlText.h"
#include "mssql/MsConnection.h"
#include "mssql/MsQuery.h"

namespace importer {

void KeepAbandonedSource(std::unique_ptr<RowSource> source) {
  static std::mutex mutex;
  // Never destroyed: a reader may still be inside one of these when the process ends.
  static auto* kept = new std::vector<std::unique_ptr<RowSource>>();
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(source));
}

QueryRowSource::QueryRowSource(mssql::MsConnection& connection, ImportSource source)
    : connection_(connection), source_(std::move(source)), query_(std::make_unique<mssql::MsQuery>(connection)) {}

QueryRowSource::~QueryRowSource() = default;

int64_t QueryRowSource::CountRows() noexcept {
  if (source_.isQuery) return connection_.CountQueryRows(source_.query);
  try {
    return connection_.CountTableRows(MsSourceTableName(source_.tableEntry));
  } catch (...) {
    return -1;  // opening the source reports what is wrong
  }
}

void QueryRowSource::Open() {
  query_->ClearSQL();
  query_->AddSQLLine(source_.isQuery ? source_.query : MsSelectAllStatement(source_.tableEntry));
  query_->Open();
  columns_.clear();
  for (const mssql::MsField& field : query_->Fields()) columns_.push_back({field.Name(), field.FieldType()});
}

bool QueryRowSource::ReadBlock(mssql::MsRowBlock& block) { return query_->ReadBlock(block); }

bool QueryRowSource::FurtherResultIgnored() noexcept {
  try {
    return query_->HasFurtherResultWithColumns();
  } catch (...) {
    return false;  // the rows that were asked for are in; a later failure is not theirs
  }
}

void QueryRowSource::Close() noexcept { query_->Close(); }

}  // namespace importer
