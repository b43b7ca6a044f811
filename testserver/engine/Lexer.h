#pragma once

// Splits T-SQL text into tokens. Identifiers in [..] and ".." lose their delimiters; strings
// lose their quotes (doubled quotes undone). Comments are dropped.

#include <string>
#include <vector>

namespace testserver::engine {

enum class Tok { End, Ident, QuotedIdent, String, NString, Number, Binary, Money, Variable, Op };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier name, string content, number text, binary bytes, operator
  size_t begin = 0, end = 0;  // byte range in the source, delimiters included
  int line = 1;
};

// Throws SqlError 105 for an unclosed quotation mark.
std::vector<Token> Lex(const std::string& sql);

}  // namespace testserver::engine
