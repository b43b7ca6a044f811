#include "mssql/Utf8FromUtf16.h"

#include <cstdint>
#include <cstring>

namespace mssql::detail {

namespace {

// The UTF-8 length of `count` units, as WriteUtf8 writes them.
std::size_t Utf8Length(const char16_t* units, std::size_t count, LoneSurrogate lone) {
  const std::size_t loneBytes = lone == LoneSurrogate::Replacement ? 3 : 1;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u < 0xD800 || u > 0xDFFF) {
      bytes += 3;
    } else if (IsHighSurrogate(u) && i + 1 < count && (units[i + 1] & 0xFC00) == 0xDC00) {
      bytes += 4;
      ++i;
    } else {
      bytes += loneBytes;
    }
  }
  return bytes;
}

}  // namespace

char* WriteUtf8(const char16_t* units, std::size_t count, char* out, LoneSurrogate lone) noexcept {
  const char16_t* p = units;
  const char16_t* const end = units + count;
  while (p < end) {
    // Four ASCII units at a time: their low bytes are the UTF-8.
    while (end - p >= 4) {
      uint64_t four;
      std::memcpy(&four, p, sizeof four);
      if (four & 0xFF80FF80FF80FF80ull) break;
      const char16_t* q = p;
      out[0] = static_cast<char>(q[0]);
      out[1] = static_cast<char>(q[1]);
      out[2] = static_cast<char>(q[2]);
      out[3] = static_cast<char>(q[3]);
      out += 4;
      p += 4;
    }
    if (p == end) break;
    const char16_t u = *p++;
    if (u < 0x80) {
      *out++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *out++ = static_cast<char>(0xC0 | (u >> 6));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u > 0xDFFF) {
      *out++ = static_cast<char>(0xE0 | (u >> 12));
      *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (IsHighSurrogate(u) && p < end && (*p & 0xFC00) == 0xDC00) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (*p++ - 0xDC00);
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (lone == LoneSurrogate::Replacement) {
      *out++ = static_cast<char>(0xEF);
      *out++ = static_cast<char>(0xBF);
      *out++ = static_cast<char>(0xBD);
    } else {
      *out++ = '?';
    }
  }
  return out;
}

void AppendUtf8(const char16_t* units, std::size_t count, std::string& out, LoneSurrogate lone) {
  // A short text goes through the stack, which spares clearing room in the string first.
  constexpr std::size_t kOnStack = 512;
  if (count <= kOnStack) {
    char buffer[3 * kOnStack];
    out.append(buffer, static_cast<std::size_t>(WriteUtf8(units, count, buffer, lone) - buffer));
    return;
  }
  // A long text is measured first, so memory holds its exact size rather than three times it.
  constexpr std::size_t kMeasureFrom = 64u << 10;
  const std::size_t start = out.size();
  out.resize(start + (count >= kMeasureFrom ? Utf8Length(units, count, lone) : 3 * count));
  char* end = WriteUtf8(units, count, out.data() + start, lone);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace mssql::detail
