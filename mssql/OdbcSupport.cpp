#include "mssql/OdbcSupport.h"

#include "mssql/Utf8FromUtf16.h"

#include <cstdint>

namespace mssql::detail {
namespace {

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

std::vector<Diagnostic> CollectDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle,
                                           std::string_view secret) {
  std::vector<Diagnostic> records;
  if (handle == SQL_NULL_HANDLE) return records;
  std::u16string message(1024, u'\0');
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, AsSqlW(message.data()),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.assign(static_cast<std::size_t>(length) + 1, u'\0');
      rc = SQLGetDiagRecW(handleType, handle, i, state, &native, AsSqlW(message.data()),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    Diagnostic d;
    d.sqlState = Utf16ToUtf8(AsU16(state), 5);
    d.nativeError = static_cast<int>(native);
    std::size_t n = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (n >= message.size()) n = message.size() - 1;
    d.message = Utf16ToUtf8(message.data(), n);
    if (secret.size() >= 3) ReplaceAll(d.message, secret, "***");
    records.push_back(std::move(d));
  }
  return records;
}

SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* what,
                std::string_view secret) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return rc;
  if (rc == SQL_INVALID_HANDLE)
    throw MsError("HY000", std::string(what) + ": invalid ODBC handle");
  auto records = CollectDiagnostics(handleType, handle, secret);
  if (records.empty()) {
    records.push_back(Diagnostic{"HY000", 0, std::string(what) + " failed (ODBC return code " +
                                                 std::to_string(rc) + ")"});
  }
  throw MsError(std::move(records));
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    char32_t cp;
    int extra;
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out += u'\uFFFD';
      ++p;
      continue;
    }
    if (end - p <= extra) {
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += u'\uFFFD';
      ++p;
      continue;
    }
    p += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void AppendUtf16AsUtf8(const char16_t* units, std::size_t count, std::string& out) {
  AppendUtf8(units, count, out, LoneSurrogate::Replacement);
}

}  // namespace mssql::detail
