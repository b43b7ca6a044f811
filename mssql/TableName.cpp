#include "mssql/TableName.h"

#include <stdexcept>
#include <vector>

namespace mssql {

std::string BracketedName(const std::string& name) {
  std::string quoted = "[";
  for (char c : name) {
    if (c == ']') quoted += ']';
    quoted += c;
  }
  return quoted + "]";
}

std::string QuotedTableName(const TableName& name) {
  return name.schema.empty() ? BracketedName(name.table) : BracketedName(name.schema) + "." + BracketedName(name.table);
}

namespace {

std::string ListPart(const std::string& part) {
  const bool plain = part.find('.') == std::string::npos && (part.empty() || part[0] != '[');
  return plain ? part : BracketedName(part);
}

}  // namespace

std::string TableListEntry(const TableName& name) {
  return name.schema.empty() ? ListPart(name.table) : ListPart(name.schema) + "." + ListPart(name.table);
}

TableName ParseTableName(const std::string& entry) {
  const auto bad = [&entry](const char* why) {
    return std::invalid_argument("the table name \"" + entry + "\" " + why);
  };
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    std::string part;
    if (i < entry.size() && entry[i] == '[') {
      bool closed = false;
      for (++i; i < entry.size(); ++i) {
        if (entry[i] != ']') {
          part += entry[i];
        } else if (i + 1 < entry.size() && entry[i + 1] == ']') {
          part += ']';
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) throw bad("has a '[' that is not closed");
      if (i < entry.size() && entry[i] != '.') throw bad("has text after a closing ']'");
    } else {
      const size_t dot = entry.find('.', i);
      part = entry.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
      i = dot == std::string::npos ? entry.size() : dot;
    }
    if (part.empty()) throw bad("has an empty part");
    parts.push_back(part);
    if (i >= entry.size()) break;
    ++i;  // the '.'
    // Plain text after the schema is all table name: a table named "a.b" under a plain schema
    // is written "dbo.[a.b]", but "dbo.a.b" reads as table "a.b" too.
    if (parts.size() == 1 && i < entry.size() && entry[i] != '[') {
      parts.push_back(entry.substr(i));
      break;
    }
    if (parts.size() == 2) throw bad("has more than two parts");
  }
  if (parts.size() == 1) return {std::string(), parts[0]};
  return {parts[0], parts[1]};
}

}  // namespace mssql
