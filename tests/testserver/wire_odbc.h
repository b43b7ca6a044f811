#pragma once

// Plain ODBC through the FreeTDS driver, for the wire tests: connect, run, describe, fetch.

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

namespace wiretest {

struct Diag {
  std::string state;
  int native = 0;
  std::string message;
};

struct ColumnDesc {
  std::string name;
  int sqlType = 0;
  unsigned long size = 0;
  int digits = 0;
  bool nullable = false;
  std::string typeName;
  bool autoUnique = false;
};

using Cell = std::optional<std::string>;  // nullopt = NULL
using Rows = std::vector<std::vector<Cell>>;

class Odbc {
 public:
  struct Login {
    int port = 0;
    std::string user = "tester";
    std::string password = "Secret#1;x";
    std::string database = "QuorSample";
    std::string tdsVersion = "7.4";
    std::string encryption;  // FreeTDS's Encryption attribute (off|request|require) when set
    std::string server = "127.0.0.1";
  };

  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  ~Odbc() {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  static std::string Braced(const std::string& v) {
    std::string r = "{";
    for (char c : v) {
      r += c;
      if (c == '}') r += '}';
    }
    return r + "}";
  }

  SQLRETURN Connect(const Login& l) {
    std::string cs = "DRIVER={FreeTDS};Server=" + l.server + ";Port=" + std::to_string(l.port) +
                     ";Database=" + Braced(l.database) + ";UID=" + Braced(l.user) +
                     ";PWD=" + Braced(l.password) + ";TDS_Version=" + l.tdsVersion +
                     ";ClientCharset=UTF-8;";
    if (!l.encryption.empty()) cs += "Encryption=" + l.encryption + ";";
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    diags_ = Collect(SQL_HANDLE_DBC, dbc_);
    connected_ = SQL_SUCCEEDED(rc);
    if (connected_) SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    return rc;
  }

  SQLRETURN Exec(const std::string& sql) {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
    diags_ = Collect(SQL_HANDLE_STMT, stmt_);
    return rc;
  }

  // Runs with one bound character parameter per ? (sent by the driver as an RPC).
  SQLRETURN ExecWithParams(const std::string& sql, const std::vector<std::string>& params) {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    std::vector<SQLLEN> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      lens[i] = SQLLEN(params[i].size());
      SQLBindParameter(stmt_, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                       params[i].size() + 1, 0, (SQLPOINTER)params[i].c_str(), 0, &lens[i]);
    }
    SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
    diags_ = Collect(SQL_HANDLE_STMT, stmt_);
    return rc;
  }

  std::vector<ColumnDesc> Describe() {
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    std::vector<ColumnDesc> cols;
    for (SQLUSMALLINT c = 1; c <= n; ++c) {
      SQLCHAR name[256] = {0}, typeName[256] = {0};
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLLEN autoUnique = 0;
      SQLDescribeCol(stmt_, c, name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
      SQLColAttribute(stmt_, c, SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &nameLen, nullptr);
      SQLColAttribute(stmt_, c, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoUnique);
      cols.push_back({reinterpret_cast<char*>(name), type, static_cast<unsigned long>(size),
                      digits, nullable == SQL_NULLABLE, reinterpret_cast<char*>(typeName),
                      autoUnique == SQL_TRUE});
    }
    return cols;
  }

  SQLRETURN Fetch() {
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) diags_ = Collect(SQL_HANDLE_STMT, stmt_);
    return rc;
  }

  // Column c of the current row: text for character/number/date columns, "0x..." hex for
  // binary ones (SQL_C_BINARY), read in pieces so long values arrive whole.
  Cell Get(SQLUSMALLINT c) {
    SQLSMALLINT type = 0;
    SQLDescribeCol(stmt_, c, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
    bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
    std::string value;
    char buf[4096];
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(stmt_, c, binary ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        diags_ = Collect(SQL_HANDLE_STMT, stmt_);
        return std::string("<error>");
      }
      if (ind == SQL_NULL_DATA) return std::nullopt;
      size_t room = binary ? sizeof buf : sizeof buf - 1;
      size_t got = (ind == SQL_NO_TOTAL || size_t(ind) > room) ? room : size_t(ind);
      value.append(buf, got);
      // Done unless the driver says the value was cut to fit the buffer.
      if (rc == SQL_SUCCESS || (ind != SQL_NO_TOTAL && size_t(ind) <= room)) break;
    }
    if (!binary) return value;
    static const char* hex = "0123456789ABCDEF";
    std::string h = "0x";
    for (unsigned char b : value) { h += hex[b >> 4]; h += hex[b & 15]; }
    return h;
  }

  Rows FetchAll() {
    Rows rows;
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    while (SQL_SUCCEEDED(Fetch())) {
      std::vector<Cell> row;
      for (SQLUSMALLINT c = 1; c <= n; ++c) row.push_back(Get(c));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  SQLRETURN MoreResults() { return SQLMoreResults(stmt_); }
  SQLRETURN Cancel() { return SQLCancel(stmt_); }
  const std::vector<Diag>& Diags() const { return diags_; }
  bool HasNative(int native) const {
    for (const auto& d : diags_)
      if (d.native == native) return true;
    return false;
  }
  SQLHSTMT Stmt() const { return stmt_; }
  SQLHDBC Dbc() const { return dbc_; }
  // Autocommit on or off, and commit or rollback, as an application asks the driver.
  SQLRETURN SetAutocommit(bool on) {
    SQLRETURN rc = SQLSetConnectAttr(
        dbc_, SQL_ATTR_AUTOCOMMIT,
        reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    diags_ = Collect(SQL_HANDLE_DBC, dbc_);
    return rc;
  }
  SQLRETURN EndTran(bool commit) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
    diags_ = Collect(SQL_HANDLE_DBC, dbc_);
    return rc;
  }

 private:
  static std::vector<Diag> Collect(SQLSMALLINT type, SQLHANDLE h) {
    std::vector<Diag> out;
    SQLCHAR state[6], msg[2048];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS; ++i)
      out.push_back({reinterpret_cast<char*>(state), int(native), reinterpret_cast<char*>(msg)});
    return out;
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool connected_ = false;
  std::vector<Diag> diags_;
};

}  // namespace wiretest
