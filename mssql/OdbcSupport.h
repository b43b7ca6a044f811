#pragma once

// Internal to the mssql library: ODBC handle ownership, the one checked call path, and the
// UTF-8 <-> UTF-16 conversions used at the ODBC boundary. Not for use outside mssql/ and
// its tests.

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mssql/MsError.h"

namespace mssql::detail {

static_assert(sizeof(SQLWCHAR) == 2, "the wide ODBC calls are used as UTF-16");

// Owns one ODBC handle of kind Type; freeing never throws. A connection handle is
// disconnected before it is freed.
template <SQLSMALLINT Type>
class OdbcHandle {
 public:
  OdbcHandle() = default;
  ~OdbcHandle() { Reset(); }
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;
  OdbcHandle(OdbcHandle&& other) noexcept : handle_(other.Release()) {}
  OdbcHandle& operator=(OdbcHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Release();
    }
    return *this;
  }

  // Allocates under `parent` (SQL_NULL_HANDLE for an environment). Throws MsError.
  static OdbcHandle Allocate(SQLHANDLE parent);

  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  SQLHANDLE Release() noexcept {
    SQLHANDLE h = handle_;
    handle_ = SQL_NULL_HANDLE;
    return h;
  }
  void Reset() noexcept {
    if (handle_ == SQL_NULL_HANDLE) return;
    if constexpr (Type == SQL_HANDLE_DBC) SQLDisconnect(handle_);
    SQLFreeHandle(Type, handle_);
    handle_ = SQL_NULL_HANDLE;
  }

 private:
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

using EnvHandle = OdbcHandle<SQL_HANDLE_ENV>;
using DbcHandle = OdbcHandle<SQL_HANDLE_DBC>;
using StmtHandle = OdbcHandle<SQL_HANDLE_STMT>;

// Every diagnostic record of a handle, messages in UTF-8. Occurrences of `secret` (when
// not empty) are replaced by "***" so that a password can never reach an error text.
std::vector<Diagnostic> CollectDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle,
                                           std::string_view secret = {});

// The one checked path for ODBC calls: returns rc for SQL_SUCCESS, SQL_SUCCESS_WITH_INFO
// and SQL_NO_DATA; throws MsError with every diagnostic record of the handle otherwise.
// `what` names the call for the case that the driver left no record.
SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* what,
                std::string_view secret = {});

template <SQLSMALLINT Type>
OdbcHandle<Type> OdbcHandle<Type>::Allocate(SQLHANDLE parent) {
  OdbcHandle h;
  SQLRETURN rc = SQLAllocHandle(Type, parent, &h.handle_);
  if (!SQL_SUCCEEDED(rc)) {
    h.handle_ = SQL_NULL_HANDLE;
    if (parent != SQL_NULL_HANDLE) {
      constexpr SQLSMALLINT parentType =
          Type == SQL_HANDLE_DBC ? SQL_HANDLE_ENV : SQL_HANDLE_DBC;
      auto records = CollectDiagnostics(parentType, parent);
      if (!records.empty()) throw MsError(std::move(records));
    }
    throw MsError("HY001", "Could not allocate an ODBC handle");
  }
  return h;
}

// UTF-8 -> UTF-16; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Appends the UTF-8 form of `count` UTF-16 units; unpaired surrogates become U+FFFD.
void AppendUtf16AsUtf8(const char16_t* units, std::size_t count, std::string& out);
inline std::string Utf16ToUtf8(const char16_t* units, std::size_t count) {
  std::string s;
  AppendUtf16AsUtf8(units, count, s);
  return s;
}

inline SQLWCHAR* AsSqlW(char16_t* p) { return reinterpret_cast<SQLWCHAR*>(p); }
inline const char16_t* AsU16(const SQLWCHAR* p) { return reinterpret_cast<const char16_t*>(p); }

}  // namespace mssql::detail
