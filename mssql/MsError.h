#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace mssql {

// One ODBC diagnostic record.
struct Diagnostic {
  std::string sqlState;  // five characters, e.g. "28000"
  int nativeError = 0;   // the server's error number where there is one (18456, 208, ...)
  std::string message;   // the driver's text, UTF-8, with its bracketed prefixes
};

// The one error type of the client layer. what() is the text the window shows after
// "ERROR: ": the messages of all diagnostic records, joined by newlines.
class MsError : public std::runtime_error {
 public:
  explicit MsError(std::vector<Diagnostic> records);
  MsError(const std::string& sqlState, const std::string& message);  // for failures found by us

  const std::string& SqlState() const;  // of the first record
  int NativeError() const;              // of the first record that has one, else 0
  const std::vector<Diagnostic>& Records() const { return records_; }

 private:
  std::vector<Diagnostic> records_;
};

// Whether a record of `e` says the connection is gone (link failure 08S01, no connection
// 08003, link failure in a transaction 08007): only a new Connect can help.
bool IsConnectionLoss(const MsError& e);
// Whether after `e` the server can be asked nothing more on this connection for now: the link
// is gone (08...) or the server did not answer in time (HYT...).
bool ServerStoppedAnswering(const MsError& e);

}  // namespace mssql
