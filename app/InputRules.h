#pragma once

// Checks and statement texts for inputs of the window that the shared core does not cover
// (yet): the cache-size and dialog numbers, and the pragmas a new database file receives.
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <vector>

namespace quorapp {

// A whole number in the signed 32-bit range, blanks around it allowed; nothing else.
std::optional<int> ParseWholeNumber(const std::string& text);

// The cache size the spinner allows: a whole number from 1 to 32767.
constexpr int kMinCacheSize = 1;
constexpr int kMaxCacheSize = 32767;
std::optional<int> ParseCacheSize(const std::string& text);

// The four pragmas of a new database, in the order they must run: page size, auto-vacuum
// (by item index: 0 NONE, 1 FULL, 2 INCREMENTAL), encoding (in double quotes), cache size.
// pageSizeText and encodingText come from fixed drop-down items; anything else is refused
// with std::invalid_argument so no typed text reaches a statement.
std::vector<std::string> NewDatabasePragmas(const std::string& pageSizeText, int autoVacuumIndex,
                                            const std::string& encodingText, int cacheSize);

}  // namespace quorapp
