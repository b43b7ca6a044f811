#pragma once

// Remote procedure calls, as far as a test server needs them: sp_executesql, whose statement
// is run as a batch with its parameters put in as literals. Pure functions; no thread affinity.

#include <cstdint>
#include <string>
#include <vector>

namespace testserver::tds {

struct RpcRequest {
  std::string procName;  // lower case; from the well-known procedure id when sent as one
  struct Param {
    std::string name;     // "@p1", may be empty (positional)
    std::string literal;  // the value as a T-SQL literal: NULL, 12, N'text', 0x0A0B, ...
    std::string text;     // character values as UTF-8 (the statement text of sp_executesql)
    bool isText = false;
  };
  std::vector<Param> params;
};

// Decodes the first call of an RPC request. False (with a reason) when the request is
// malformed or uses a parameter type not decoded here.
bool ParseRpc(const std::vector<uint8_t>& body, bool hasAllHeaders, RpcRequest& rpc,
              std::string& problem);

// The batch text that stands for the call. False with SQL Server's "Could not find stored
// procedure" message for anything but sp_executesql.
bool BuildRpcSql(const RpcRequest& rpc, std::string& sql, std::string& problem);

// Replaces each @name outside literals, quoted names and comments by its parameter's literal.
std::string SubstituteParameters(const std::string& sql, const std::vector<RpcRequest::Param>& params);

}  // namespace testserver::tds
