#pragma once

// Keys, references, defaults and indexes of tables: checked as SQL Server checks them and kept
// in the table's definition, from which the catalog views are written. PRIMARY KEY, UNIQUE and
// unique indexes are enforced by a unique index on the table's storage. Every operation here
// runs with Engine::Impl::writeMutex held; each throws SqlError (SQL Server's number and text)
// and then leaves the table as it was.

#include <string>
#include <vector>

#include "testserver/engine/Internal.h"
#include "testserver/engine/Types.h"

namespace testserver::engine {

// The text SQL Server keeps for a default: "((0))", "((-1.5))", "('x')", "(N'x')",
// "(getdate())", "(CONVERT([bit],(0)))".
std::string DefaultDefinition(const Expr& e);

// The text SQL Server keeps for a CHECK condition, an index filter or a computed column:
// "([Qty]>(0))", "([Status]='B' OR [Status]='A')", "([c] IS NOT NULL)", "([a]*[b])".
std::string ConditionDefinition(const Expr& e);

// Stands for the database's name in messages raised inside storage triggers; StepFailed puts
// the name in.
extern const char* const kDatabaseMark;

// Removes the storage triggers of the CHECK constraints t has beyond its first `keep` (a failed
// ALTER TABLE ... ADD puts the old definition back).
void DropCheckTriggersFrom(Engine::Impl& e, TableDef& t, size_t keep);

// Adds one constraint or index to t. creating: t is in its CREATE TABLE (not registered yet,
// its storage exists). withCheck: WITH CHECK (1) / WITH NOCHECK (0) / not given (-1).
void AddConstraint(Engine::Impl& e, TableDef& t, const ConstraintDef& c, bool creating,
                   int withCheck);

// ALTER TABLE ... DROP CONSTRAINT name.
void DropConstraint(Engine::Impl& e, TableDef& t, const std::string& name, bool ifExists);

// DROP INDEX name ON t: an index made by CREATE INDEX (not one backing a key constraint).
void DropIndex(Engine::Impl& e, TableDef& t, const std::string& name, bool ifExists);

// ALTER TABLE ... [WITH CHECK] { CHECK | NOCHECK } CONSTRAINT { ALL | names }: foreign keys
// and CHECK constraints are disabled / enabled; only WITH CHECK CHECK makes them trusted again
// (after checking rows; 547 when one breaks them).
void SetForeignKeysChecked(Engine::Impl& e, TableDef& t, const std::vector<std::string>& names,
                           bool check, bool withCheck);

// Throws 3726 / 4712 when another table's foreign key references t (dropping, truncating).
void RefuseIfReferenced(Engine::Impl& e, const TableDef& t, bool truncate);

// Turns SQLite's "UNIQUE constraint failed: u5.c0, ..." into SQL Server's 2627 / 2601 for the
// constraint or index concerned; row: the values being inserted, for the duplicate key text
// (may be null). False when the message is of another kind.
bool DuplicateKeyError(Engine::Impl& e, const std::string& sqliteMessage,
                       const std::vector<Value>* row, SqlError& out);

}  // namespace testserver::engine
