#pragma once

// Internal to the SQLite access library: what both objects need to bind the SQLite shared
// library at run time without its header or import library.

#include <dlfcn.h>

// The C interface's opaque types, declared exactly as sqlite3.h declares them.
struct sqlite3;
struct sqlite3_stmt;

namespace quor_sqlite {

// Where a null library path points, relative to the current directory.
inline constexpr const char* kDefaultLibraryPath = "dll/libsqlite3.so";

constexpr int kOk = 0;
constexpr int kRow = 100;
constexpr int kDone = 101;

// One reference to the library (dlopen counts them, so equal paths share one instance);
// null when it cannot be loaded.
inline void* LoadLibraryAt(const char* path) {
  return dlopen(path != nullptr ? path : kDefaultLibraryPath, RTLD_NOW | RTLD_LOCAL);
}

// Looks `name` up in the library itself (and its dependencies), never in the process's global
// scope, so a library lacking an entry point is seen as lacking it.
template <typename Function>
void Resolve(void* library, const char* name, Function& target) {
  target = reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace quor_sqlite
