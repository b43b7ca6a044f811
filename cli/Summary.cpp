/*
 * Renders the progress and outcome of a table copy as a terminal line, an aligned text table or a
 * JSON object, and writes a text to disk by replacing the target in one step. The text and JSON
 * forms read the same report and share the status words, the rate calculation and the number
 * formatting, so they agree. UTF-8 decoding underlies width, cutting and JSON escaping alike; a
 * byte that is not valid UTF-8 counts as one character throughout.
 */
#include "cli/Summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorcli {

namespace {

// Length of the valid UTF-8 sequence at `i` (1..4), or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& text, size_t i) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as
  // negative. The caller must pass an index inside the text.
  const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t cp = 0;
  // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so they
  // are refused at once, as are stray continuation bytes. For C3 A9 the lead leaves 3, and the
  // next byte makes it (3 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the string.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

// The text with every control character replaced, for a terminal or a plain-text report.
std::string Shown(const std::string& text, char replacement) {
  std::string shown = text;
  // Working byte by byte cannot damage UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or above.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = replacement;
  return shown;
}

size_t Width(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++width) {
    const size_t n = Utf8Length(text, i);
    // Stepping one byte past invalid input guarantees progress; adding 0 would loop forever.
    i += n == 0 ? 1 : n;
  }
  return width;
}

// At most `width` characters, cut at a character's boundary.
std::string Cut(const std::string& text, size_t width) {
  size_t i = 0;
  for (size_t shown = 0; i < text.size() && shown < width; ++shown) {
    const size_t n = Utf8Length(text, i);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string Fixed(double value, int decimals) {
  char digits[64];
  // to_chars ignores the locale, so the decimal separator is a point, as JSON requires. A number
  // too long for the buffer gives "0".
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  return result.ec == std::errc() ? std::string(digits, result.ptr) : std::string("0");
}

// A table with no measured time gets rate 0 instead of a division by zero.
double RowsPerSecond(const importer::TableReport& t) { return t.seconds > 0 ? static_cast<double>(t.rows) / t.seconds : 0; }

const char* StatusWord(importer::TableStatus status) {
  switch (status) {
    case importer::TableStatus::Ok: return "OK";
    case importer::TableStatus::Failed: return "FAILED";
    case importer::TableStatus::Stopped: return "STOPPED";
  }
  return "FAILED";
}

std::string Pad(const std::string& text, size_t width, bool right) {
  const size_t w = Width(text);
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge count
  // for a text wider than the column.
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

std::string CopyStatusLine(size_t index, size_t count, const std::string& source,
                           const importer::ImportProgress* progress, size_t width) {
  std::string line = "table " + std::to_string(index + 1) + " of " + std::to_string(count) + ", " + Shown(source, '?');
  if (progress != nullptr) {
    const importer::ImportProgress& p = *progress;
    line += ": " + std::to_string(p.imported) + " of " +
            (p.total < 0 ? std::string("unknown") : std::to_string(p.total)) + " rows, " +
            (p.rateKnown ? Fixed(p.rowsPerSecond, 2) : std::string("unknown")) + " rows/s, ETA: " +
            (p.etaKnown ? std::to_string(p.etaSeconds) + "s" : std::string("unknown"));
  }
  return width > 0 ? Cut(line, width) : line;
}

std::string SummaryText(const importer::CopyReport& report) {
  // The headings are an ordinary first row, so they take part in the width calculation.
  std::vector<std::vector<std::string>> rows = {{"SOURCE", "DESTINATION", "ROWS", "SECONDS", "ROWS/S", "STATUS"}};
  for (const importer::TableReport& t : report.tables) {
    std::string status = StatusWord(t.status);
    if (t.status != importer::TableStatus::Ok) status += ": " + Shown(t.error, ' ');
    rows.push_back({Shown(t.source, ' '), Shown(t.destination, ' '), std::to_string(t.rows), Fixed(t.seconds, 2),
                    Fixed(RowsPerSecond(t), 2), status});
  }
  std::vector<size_t> widths(6, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      const bool number = c >= 2 && c <= 4;
      // The last column is not padded, so a long error text does not put trailing blanks on the
      // other lines.
      line += (c ? "  " : "") + (c + 1 == row.size() ? row[c] : Pad(row[c], widths[c], number));
    }
    text += line + "\n";
  }
  for (const importer::TableReport& t : report.tables)
    for (const std::string& note : t.leftOut) text += "note: " + Shown(t.destination, ' ') + ": " + Shown(note, ' ') + "\n";
  const int failed = report.FailedCount();
  // A stop outranks failures: a stopped copy with failed tables still ends in "STOPPED".
  // SummaryJson uses the same precedence.
  if (report.stopped) text += "STOPPED " + std::to_string(report.RowCount()) + "\n";
  else if (failed > 0)
    text += "FAILED " + std::to_string(failed) + " of " + std::to_string(report.tables.size()) + " tables\n";
  else
    text += "OK " + std::to_string(report.tables.size()) + " tables, " + std::to_string(report.RowCount()) + " rows\n";
  return text;
}

std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8Length(text, i);
    // Each bad byte gets its own replacement and decoding resumes at the next byte, so valid text
    // after it survives.
    if (n == 0) {
      json += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c < 0x20) {
      json += "\\u00";
      json += kHex[c >> 4];
      json += kHex[c & 15];
    } else {
      json.append(text, i, n);
    }
    i += n;
  }
  return json + "\"";
}

std::string SummaryJson(const importer::CopyReport& report) {
  const int failed = report.FailedCount();
  std::string json = "{\n  \"status\": ";
  json += report.stopped ? "\"STOPPED\"" : failed > 0 ? "\"FAILED\"" : "\"OK\"";
  json += ",\n  \"tableCount\": " + std::to_string(report.tables.size());
  json += ",\n  \"failedCount\": " + std::to_string(failed);
  json += ",\n  \"rows\": " + std::to_string(report.RowCount());
  json += ",\n  \"tables\": [";
  for (size_t i = 0; i < report.tables.size(); ++i) {
    const importer::TableReport& t = report.tables[i];
    json += i ? ",\n    {" : "\n    {";
    json += "\"source\": " + JsonString(t.source);
    json += ", \"destination\": " + JsonString(t.destination);
    json += ", \"rows\": " + std::to_string(t.rows);
    json += ", \"sourceRows\": " + (t.sourceRows < 0 ? std::string("null") : std::to_string(t.sourceRows));
    json += ", \"seconds\": " + Fixed(t.seconds, 3);
    json += ", \"rowsPerSecond\": " + Fixed(RowsPerSecond(t), 2);
    json += ", \"status\": " + JsonString(StatusWord(t.status));
    json += ", \"error\": " + JsonString(t.error);
    json += ", \"leftOut\": [";
    for (size_t k = 0; k < t.leftOut.size(); ++k) json += (k ? ", " : "") + JsonString(t.leftOut[k]);
    json += "]}";
  }
  // With no tables the bracket closes at once, giving "[]".
  json += report.tables.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return json;
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  // The temporary file must share the target's directory, since rename cannot cross file systems.
  // "out.json" uses ".", and "/out.json" uses "/".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";
  const auto fail = [&path](const char* what, int error) {
    throw std::runtime_error(std::string("cannot ") + what + " " + path + ": " + std::strerror(error));
  };
  // mkstemp replaces the X's inside temp itself, so temp then holds the real name for the rename
  // or unlink below.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("create", errno);
  struct stat existing {};
  mode_t mode = 0;
  if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. A new file gets the
    // usual mode: with mask 022, 0666 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  size_t written = 0;
  int error = 0;
  while (written < content.size() && error == 0) {
    // write may take only part of the data, so the loop continues from what was written; an
    // interrupted call is simply tried again.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so the intended mode has to be set explicitly.
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  // The data is forced to disk before the rename, so that a crash does not leave the final name on
  // incomplete content.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closed even after an error, so the descriptor does not leak; the first error is the one kept
  // for the message.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    fail("write", error);
  }
}

}  // namespace quorcli
