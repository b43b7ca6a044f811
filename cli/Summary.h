#pragma once

// What a copy of several tables shows: the live status line, the summary table and its JSON
// twin, and where that JSON may go. Pure functions (any thread; nothing thrown but
// std::bad_alloc) except CheckSummaryTarget, which looks at the file system without changing
// it, and WriteSummary.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "importer/DatabaseCopy.h"
#include "importer/ImportRun.h"

namespace quorcli {

// Whether a checkpoint's rate (and estimate) is worth showing: from 100 ms of import on, the
// time derived from the rows and the rate. Earlier a rate is noise (1000 rows in 1 ms would
// show 1000000.00).
bool RateShown(const importer::ImportProgress& progress);

// The command line's rate: two decimals, '.' as separator, " rows/s" ("500.00 rows/s").
std::string RowsPerSecondText(double rowsPerSecond);

// `line` cut to `width` characters (code points) when width > 0, so that a terminal never
// wraps it; as it is otherwise.
std::string FitToWidth(const std::string& line, size_t width);

// "table 2 of 7, sales.Orders: 1000 of 3500 rows, 5000.00 rows/s, ETA: 1s" (index 0-based;
// "unknown" where a figure is not known or not RateShown); without progress "table 2 of 7, sales.Orders".
// Control characters of the name are shown as '?'. Cut to `width` characters (code points)
// when width > 0, so that a terminal never wraps it.
std::string CopyStatusLine(size_t index, size_t count, const std::string& source,
                           const importer::ImportProgress* progress, size_t width);

// The summary table: a header, one row per table (source, destination, rows, seconds with two
// decimals, rows/s, status "OK" / "FAILED: reason" / "STOPPED: reason") with columns aligned,
// one "note: <destination>: <text>" line per thing --keys left out, one "note: <text>" line per
// note of the copy as a whole, then the last line
// "OK <tables> tables, <rows> rows", "FAILED <n> of <tables> tables" or, after a stop,
// "STOPPED <rows>". Every line ends with '\n'; control characters in names and reasons are
// shown as blanks.
std::string SummaryText(const importer::CopyReport& report);

// The same as one JSON object: {"status": "OK"|"FAILED"|"STOPPED", "error" (only when the run
// itself failed, e.g. the login: status then "FAILED"), "tableCount", "failedCount", "rows",
// "notes": [...] (the copy's own), "tables": [{"source", "destination", "rows", "sourceRows" (null when unknown),
// "seconds", "rowsPerSecond", "status", "error", "leftOut": [...]}]}. Strings are escaped
// (quotes, backslashes, control characters as \u00XX; bytes that are not UTF-8 become U+FFFD).
std::string SummaryJson(const importer::CopyReport& report);

// A JSON string literal of `text` with the escaping above.
std::string JsonString(const std::string& text);

// Whether WriteSummary(path, ...) can run without harm once the copy is over, asked before
// anything is copied so that a bad --summary-json costs no work. nullopt when it can, else one
// line naming `path` and the reason. Accepted: "-" (stdout); an existing character or block
// device or FIFO (a terminal too) this process may open for writing, in any folder; a regular
// file or a name not taken yet whose folder exists and is writable and searchable by this
// process. Refused: a folder, a socket, a missing folder, a path that cannot be looked at
// (loops, a file used as a folder), and the SQLite file `sqliteFile` or its "-journal", "-wal"
// or "-shm" file. Sameness is by device and inode when both exist (hard links, symlinks, any
// spelling), else by absolute path with the folders' symlinks resolved, so a destination not
// created yet is caught as well. A symlink counts as the file at the end of its chain. Empty
// `sqliteFile`: no comparison. Root passes permission bits, so for root only a read-only or
// immutable folder is "not writable". Never throws but std::bad_alloc; any thread.
std::optional<std::string> CheckSummaryTarget(const std::string& path, const std::string& sqliteFile);

// Writes `text` to `path` without destroying what is there:
// - "-": to `stdoutStream`, which is flushed;
// - a character or block device, FIFO or terminal (or a symlink chain ending at one): opened
//   for writing without creating or truncating and written in place, never unlinked or renamed
//   over. A FIFO is opened blocking, as the shell's "> fifo" does: the call waits for a reader;
//   a reader that leaves early is reported (EPIPE), SIGPIPE is held back for the write;
// - a regular file or a name not taken yet: replaced atomically (a temporary file in the same
//   folder, written, synced, renamed over it), so a reader sees the old file or the whole new
//   one; an existing file's mode (and, where allowed, owner) is kept, a new one gets 0666 less
//   the umask. Through a symlink the file at the end of its chain is replaced and the symlink
//   stays.
// Throws std::runtime_error naming `path` and the system's reason ("... /dev/full: No space
// left on device"); the temporary file of a failed replacement is removed. Any thread, but two
// writers of one path at once are not ordered.
void WriteSummary(const std::string& path, const std::string& text, std::ostream& stdoutStream);

}  // namespace quorcli
