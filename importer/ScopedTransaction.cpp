#include "importer/ScopedTransaction.h"

namespace importer {

ScopedTransaction::ScopedTransaction(QuorSQLiteDatabase& database, unsigned char transactionType)
    : database_(database), type_(transactionType) {
  database_.BeginTransaction(type_);
  open_ = true;
}

ScopedTransaction::~ScopedTransaction() { Rollback(); }

void ScopedTransaction::Commit() {
  database_.CommitTransaction();
  open_ = false;
}

void ScopedTransaction::CommitAndContinue() {
  Commit();
  database_.BeginTransaction(type_);
  open_ = true;
}

void ScopedTransaction::Rollback() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    database_.ForceTransactionToStop();
  } catch (...) {
    // Only a closed connection makes it throw, and a closed connection holds no transaction.
  }
}

}  // namespace importer
