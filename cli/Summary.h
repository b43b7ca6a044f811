#pragma once

// What a copy of several tables shows: the live status line, the summary table and its JSON
// twin. Pure functions (any thread; nothing thrown but std::bad_alloc) except
// WriteFileAtomically.

#include <cstddef>
#include <string>

#include "importer/DatabaseCopy.h"
#include "importer/ImportRun.h"

namespace quorcli {

// "table 2 of 7, sales.Orders: 1000 of 3500 rows, 5000.00 rows/s, ETA: 1s" (index 0-based;
// "unknown" where a figure is not known); without progress "table 2 of 7, sales.Orders".
// Control characters of the name are shown as '?'. Cut to `width` characters (code points)
// when width > 0, so that a terminal never wraps it.
std::string CopyStatusLine(size_t index, size_t count, const std::string& source,
                           const importer::ImportProgress* progress, size_t width);

// The summary table: a header, one row per table (source, destination, rows, seconds with two
// decimals, rows/s, status "OK" / "FAILED: reason" / "STOPPED: reason") with columns aligned,
// one "note: <destination>: <text>" line per thing --keys left out, then the last line
// "OK <tables> tables, <rows> rows", "FAILED <n> of <tables> tables" or, after a stop,
// "STOPPED <rows>". Every line ends with '\n'; control characters in names and reasons are
// shown as blanks.
std::string SummaryText(const importer::CopyReport& report);

// The same as one JSON object: {"status": "OK"|"FAILED"|"STOPPED", "tableCount", "failedCount",
// "rows", "tables": [{"source", "destination", "rows", "sourceRows" (null when unknown),
// "seconds", "rowsPerSecond", "status", "error", "leftOut": [...]}]}. Strings are escaped
// (quotes, backslashes, control characters as \u00XX; bytes that are not UTF-8 become U+FFFD).
std::string SummaryJson(const importer::CopyReport& report);

// A JSON string literal of `text` with the escaping above.
std::string JsonString(const std::string& text);

// Writes `content` to `path` through a temporary file in the same directory that is then
// renamed over it, so a reader sees the old file or the whole new one. An existing file's
// mode is kept. Throws std::runtime_error naming the file.
void WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace quorcli
