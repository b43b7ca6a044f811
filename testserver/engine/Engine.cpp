// Temporary first cut so the protocol side can link; replaced by the full engine.
#include "testserver/Engine.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace testserver {

struct Engine::Impl {
  std::string databaseName = "QuorSample";
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

void Engine::LoadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read script " + path);
}

void Engine::AddGenerated(const std::string&, int64_t) {}
void Engine::SetDatabaseName(const std::string& name) { impl_->databaseName = name; }
const std::string& Engine::DatabaseName() const { return impl_->databaseName; }

Session::Session(Engine& engine) : engine_(engine), database_(engine.DatabaseName()) {}
Session::~Session() = default;

void Session::ExecuteBatch(const std::string& sql, ResultSink& sink) {
  std::string s;
  for (char c : sql) s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t p = s.find_first_not_of(" \t\r\n");
  if (p != std::string::npos && s.compare(p, 4, "SET ") == 0) {
    sink.Done(false, 0);
    return;
  }
  if (p != std::string::npos && s.compare(p, 7, "SELECT ") == 0) {
    ColumnInfo c;
    c.type = SqlType::Int;
    sink.Columns({c});
    if (sink.Row({Value::Int(1)})) sink.Done(true, 1);
    return;
  }
  sink.Error(102, 15, 1, "Incorrect syntax near '" + sql.substr(0, 10) + "'.");
}

}  // namespace testserver
