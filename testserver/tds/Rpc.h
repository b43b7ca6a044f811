#pragma once

// Remote procedure calls, as far as a test server needs them: sp_executesql and the prepared
// statements of ODBC drivers (sp_prepare, sp_execute, sp_prepexec, sp_unprepare). A statement
// is run as a batch with its parameters put in as literals of their declared types. Pure
// functions and a per-connection table; no thread affinity (one connection's thread uses it).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testserver/Engine.h"

namespace testserver::tds {

struct RpcRequest {
  std::string procName;  // lower case; from the well-known procedure id when sent as one
  struct Param {
    std::string name;     // "@p1", may be empty (positional)
    bool output = false;  // sent by reference: the client expects its value back
    std::string literal;  // the value as a T-SQL literal: NULL, 12, N'text', 0x0A0B, ...
    std::string text;     // character values as UTF-8 (the statement text of sp_executesql)
    bool isText = false;
    ColumnInfo type;      // the type it was sent as
    Value value;          // and its value in the engine's form
  };
  std::vector<Param> params;
};

// Decodes the first call of an RPC request. False (with a reason) when the request is
// malformed or uses a parameter type not decoded here.
bool ParseRpc(const std::vector<uint8_t>& body, bool hasAllHeaders, RpcRequest& rpc,
              std::string& problem);

// The statements prepared on one connection, by the handle given to the client (1, 2, ...).
class PreparedStatements {
 public:
  struct Entry {
    std::string declarations;  // "@P1 int,@P2 nvarchar(4000)"
    std::string statement;
  };
  int Add(Entry entry);
  const Entry* Find(int handle) const;
  bool Remove(int handle);

 private:
  std::map<int, Entry> entries_;
  int next_ = 1;
};

// What answering one call takes.
struct RpcPlan {
  std::string sql;          // the batch to run; empty when there is nothing to run
  bool sendsHandle = false;  // sp_prepare/sp_prepexec: parameter 0 returns `handle`, first
  int handle = 0;
  bool describeOnly = false;  // sp_prepare: `sql` gives the result's columns, no rows
  std::vector<size_t> echoed;  // further output parameters, returned after the call as sent
};

// Works out the call against the connection's prepared statements (which it updates). False
// with SQL Server's error number, state and message (2812 unknown procedure, 8179 unknown
// handle, 214/201 missing or mistyped arguments).
bool PlanRpc(const RpcRequest& rpc, PreparedStatements& prepared, RpcPlan& plan, int& number,
             int& state, std::string& message);

// Replaces each @name outside literals, quoted names and comments by its parameter's literal.
std::string SubstituteParameters(const std::string& sql, const std::vector<RpcRequest::Param>& params);

// The parameters of a declaration list ("@P1 int, @P2 nvarchar(10) OUTPUT"): names and type
// texts in order. A type text that is not a plain type name with an optional (n[,m]|max)
// comes back empty.
std::vector<std::pair<std::string, std::string>> ParseDeclarations(const std::string& decl);

}  // namespace testserver::tds
