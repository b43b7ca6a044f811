#include "app/InputRules.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quorapp {

namespace {
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::optional<int> ParseWholeNumber(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  size_t digits = begin;
  if (text[digits] == '-' || text[digits] == '+') ++digits;
  if (digits == end) return std::nullopt;
  for (size_t i = digits; i < end; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const std::string core = text.substr(begin, end - begin);
  errno = 0;
  const long long value = std::strtoll(core.c_str(), nullptr, 10);
  if (errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace quorapp
