#pragma once

// Engine state shared by all sessions: the catalog of objects (with each column's declared
// SQL Server type) and the in-memory SQLite database that holds the rows.

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testserver/Engine.h"
#include "testserver/engine/Ast.h"

namespace testserver {
namespace engine {

struct TableDef {
  enum Kind { Table, View, Generated, System } kind = Table;
  int objectId = 0;
  std::string schema, name;
  std::vector<ColumnInfo> columns;
  std::vector<std::shared_ptr<Expr>> defaults;  // per column, may be null
  std::string storage;                          // SQLite table, view or virtual table
  int identityColumn = -1;
  int64_t seed = 1, increment = 1, current = 0;  // guarded by Engine::Impl::writeMutex
  bool identityUsed = false;
  int64_t generatedRows = 0;
};
using TablePtr = std::shared_ptr<TableDef>;

// What the SQL functions of one connection need to know about their session.
struct ConnContext {
  Engine::Impl* engine = nullptr;
  int dateOrder = 0;  // SET DATEFORMAT: 0 mdy, 1 dmy, 2 ymd
};

// Opens a connection to the engine's database with the engine's functions registered.
// ctx must outlive the connection.
sqlite3* OpenConnection(Engine::Impl& engine, ConnContext* ctx);
void RegisterGeneratedModule(sqlite3* db);

}  // namespace engine

struct Engine::Impl {
  Impl();
  ~Impl();

  std::string databaseName = "QuorSample";
  std::string uri;
  engine::ConnContext engineCtx;
  sqlite3* db = nullptr;  // the engine's own connection: loads scripts, keeps the memdb alive

  // Catalog; lookups copy the shared pointer out under the lock.
  mutable std::mutex catalogMutex;
  std::vector<engine::TablePtr> objects;  // creation order
  std::map<std::string, ColumnInfo> aliasTypes;
  std::set<std::string> schemas;  // lower case
  int nextObjectId = 245575913;

  // Serialises data changes and DDL (identity counters, timestamps, catalog changes).
  std::recursive_mutex writeMutex;
  uint64_t dbts = 0x7D0;
  std::atomic<int> nextSpid{51};
  std::atomic<int> nextStorage{1};

  engine::TablePtr Find(const std::string& schema, const std::string& name) const;
  engine::TablePtr FindById(int id) const;
  // Resolves a one- to three-part name as SQL Server does (one part: dbo only).
  engine::TablePtr Resolve(const std::vector<std::string>& parts) const;
  bool AliasType(const std::string& lowerName, ColumnInfo& out) const;
  bool SchemaExists(const std::string& schema) const;
  // Registers a new object and its catalog rows; caller holds writeMutex.
  void AddObject(const engine::TablePtr& t);
  void RemoveObject(const engine::TablePtr& t);
  void Exec(const std::string& sql);  // on the engine connection; throws on failure
};

}  // namespace testserver
