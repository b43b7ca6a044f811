#include "app/InputRules.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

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

std::optional<int> ParseCacheSize(const std::string& text) {
  const auto value = ParseWholeNumber(text);
  if (!value || *value < kMinCacheSize || *value > kMaxCacheSize) return std::nullopt;
  return value;
}

std::vector<std::string> NewDatabasePragmas(const std::string& pageSizeText, int autoVacuumIndex,
                                            const std::string& encodingText, int cacheSize) {
  static const char* const kPageSizes[] = {"512", "1024", "2048", "4096", "8192", "16384", "32768"};
  static const char* const kEncodings[] = {"UTF-8", "UTF-16", "UTF-16le", "UTF-16be"};
  bool pageOk = false, encodingOk = false;
  for (const char* p : kPageSizes) pageOk = pageOk || pageSizeText == p;
  for (const char* e : kEncodings) encodingOk = encodingOk || encodingText == e;
  if (!pageOk) throw std::invalid_argument("unsupported page size: " + pageSizeText);
  if (!encodingOk) throw std::invalid_argument("unsupported encoding: " + encodingText);
  if (autoVacuumIndex < 0 || autoVacuumIndex > 2) throw std::invalid_argument("unsupported auto vacuum mode");
  if (cacheSize < kMinCacheSize || cacheSize > kMaxCacheSize) throw std::invalid_argument("unsupported cache size");
  return {
      "PRAGMA page_size = " + pageSizeText + ";",
      "PRAGMA auto_vacuum = " + std::to_string(autoVacuumIndex) + ";",
      "PRAGMA encoding = \"" + encodingText + "\";",
      "PRAGMA cache_size = " + std::to_string(cacheSize) + ";",
  };
}

}  // namespace quorapp
