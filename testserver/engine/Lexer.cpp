/*
 * Turns T-SQL text into a flat token vector in a single left-to-right pass. Whitespace and
 * comments are skipped, and the character at each remaining position selects a literal, name,
 * variable or operator form. The order of the tests matters: N'...' is tried before plain names
 * and 0x before numbers. Each token records its byte range and the line it starts on, and the
 * vector always ends with an End token, which the parser uses as its stop mark.
 */
#include "testserver/engine/Lexer.h"

#include <cctype>

#include "testserver/engine/Types.h"

namespace testserver::engine {

namespace {
// Bytes from 0x80 up count as letters, so a name written in multi-byte UTF-8 stays in one token
// without being decoded.
bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool IdentPart(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '#' || c == '@' || c == '$' || c >= 0x80;
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
}  // namespace

std::vector<Token> Lex(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0, n = s.size();
  int line = 1;
  auto countLines = [&](size_t a, size_t b) {
    for (size_t k = a; k < b; ++k)
      if (s[k] == '\n') ++line;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(c)) { ++i; continue; }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      int depth = 0;
      size_t start = i;
      while (i < n) {
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') { ++depth; i += 2; }
        else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') { i += 2; if (--depth == 0) break; }
        else ++i;
      }
      countLines(start, i);
      continue;
    }
    Token t;
    t.begin = i;
    t.line = line;
    // Scans from just after the opening delimiter. A doubled closing character yields one, so
    // 'it''s' gives it's and [a]]b] gives a]b. Newlines inside advance the line counter, but
    // t.line keeps the line where the token began.
    auto quoted = [&](char close, Tok kind, size_t from) {
      std::string v;
      size_t k = from;
      for (;;) {
        if (k >= n) {
          if (kind == Tok::String || kind == Tok::NString)
            throw SqlError(105, 15, 1, "Unclosed quotation mark after the character string '" + v + "'.");
          throw SqlError(105, 15, 1, "Unclosed quotation mark after the character string '" + v + "'.");
        }
        if (s[k] == close) {
          if (k + 1 < n && s[k + 1] == close) { v += close; k += 2; continue; }
          ++k;
          break;
        }
        v += s[k++];
      }
      countLines(from, k);
      t.kind = kind;
      t.text = v;
      i = k;
    };
    if ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'') {
      quoted('\'', Tok::NString, i + 2);
    } else if (c == '\'') {
      quoted('\'', Tok::String, i + 1);
    } else if (c == '[') {
      quoted(']', Tok::QuotedIdent, i + 1);
    } else if (c == '"') {
      quoted('"', Tok::QuotedIdent, i + 1);
    } else if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      size_t k = i + 2;
      std::string hex;
      while (k < n && std::isxdigit(static_cast<unsigned char>(s[k]))) hex += s[k++];
      // Bytes are built from digit pairs, so an odd count gets a leading zero: 0xABC is read as 0A
      // BC.
      if (hex.size() % 2) hex.insert(hex.begin(), '0');
      std::string bytes;
      for (size_t h = 0; h < hex.size(); h += 2)
        bytes += static_cast<char>(HexValue(hex[h]) * 16 + HexValue(hex[h + 1]));
      t.kind = Tok::Binary;
      t.text = bytes;
      i = k;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1]))) ||
               (c == '$' && i + 1 < n && (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))) {
      size_t k = i;
      bool money = c == '$';
      if (money) ++k;
      size_t start = k;
      while (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      if (k < n && s[k] == '.') {
        ++k;
        while (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      }
      if (!money && k < n && (s[k] == 'e' || s[k] == 'E')) {
        // The exponent is taken only when a digit follows its optional sign; otherwise the number
        // ends before the e.
        size_t e = k + 1;
        if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < n && std::isdigit(static_cast<unsigned char>(s[e]))) {
          k = e;
          while (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
        }
      }
      t.kind = money ? Tok::Money : Tok::Number;
      t.text = s.substr(start, k - start);
      i = k;
    } else if (c == '@') {
      size_t k = i + 1;
      if (k < n && s[k] == '@') ++k;
      while (k < n && IdentPart(static_cast<unsigned char>(s[k]))) ++k;
      t.kind = Tok::Variable;
      t.text = s.substr(i, k - i);
      i = k;
    } else if (IdentStart(c)) {
      size_t k = i + 1;
      while (k < n && IdentPart(static_cast<unsigned char>(s[k]))) ++k;
      t.kind = Tok::Ident;
      t.text = s.substr(i, k - i);
      i = k;
    } else {
      static const char* two[] = {"<>", "!=", "<=", ">=", "!<", "!>", "::", "+=", "-=", "*=", "/="};
      t.kind = Tok::Op;
      // One character is the fallback, replaced when it and its successor form a listed pair, so
      // <= is one token. Unknown characters also become operators, left for the parser to refuse.
      t.text = std::string(1, static_cast<char>(c));
      for (const char* op : two)
        if (i + 1 < n && s[i] == op[0] && s[i + 1] == op[1]) t.text = op;
      i += t.text.size();
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  Token e;
  e.kind = Tok::End;
  e.begin = e.end = n;
  e.line = line;
  out.push_back(e);
  return out;
}

}  // namespace testserver::engine
