#include "mssql/MsError.h"

namespace mssql {
namespace {

std::string JoinMessages(const std::vector<Diagnostic>& records) {
  std::string text;
  for (const auto& r : records) {
    if (!text.empty()) text += '\n';
    text += r.message;
  }
  if (text.empty()) text = "Unknown ODBC error";
  return text;
}

}  // namespace

MsError::MsError(std::vector<Diagnostic> records)
    : std::runtime_error(JoinMessages(records)), records_(std::move(records)) {}

MsError::MsError(const std::string& sqlState, const std::string& message)
    : MsError(std::vector<Diagnostic>{Diagnostic{sqlState, 0, message}}) {}

const std::string& MsError::SqlState() const {
  static const std::string kNone;
  return records_.empty() ? kNone : records_.front().sqlState;
}

int MsError::NativeError() const {
  for (const auto& r : records_)
    if (r.nativeError != 0) return r.nativeError;
  return 0;
}

bool IsConnectionLoss(const MsError& e) {
  for (const Diagnostic& record : e.Records())
    if (record.sqlState == "08S01" || record.sqlState == "08003" || record.sqlState == "08007") return true;
  return false;
}

bool ServerStoppedAnswering(const MsError& e) {
  const std::string& state = e.SqlState();
  return state.rfind("HYT", 0) == 0 || state.rfind("08", 0) == 0;
}

}  // namespace mssql
