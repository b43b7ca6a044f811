#pragma once

// The SQL texts the client layer sends to read the server's catalog, as pure functions so
// each text is tested exactly. The schema queries of a whole-database copy (primary keys,
// unique constraints, defaults, indexes, foreign keys) belong here too.
//
// Ownership: every function returns a new string. Failures: none but std::bad_alloc; the
// arguments are inserted unchanged, so callers pass names already quoted in server form.
// Threads: pure, callable from any thread.

#include <string>

namespace mssql {

// User tables and views of every schema: TABLE_SCHEMA, TABLE_NAME and "type" (1 for a user
// table), in the server's order. Names are resolved with their schema, so tables outside
// the default schema are found.
std::string ListUserTablesSql();

// Row count of a table named in server form (e.g. "[dbo].[Orders]"): one bigint.
std::string CountTableRowsSql(const std::string& quotedTable);

// Row count of a query, counted as a subquery: one bigint. The query stands on lines of
// its own, so a trailing "--" comment cannot swallow the closing parenthesis.
std::string CountQueryRowsSql(const std::string& query);

}  // namespace mssql
