#include "testserver/engine/DateTime.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "testserver/engine/Types.h"

namespace testserver::engine {

int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

namespace {

int DaysInMonth(int y, int m) {
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dim[m - 1];
}

struct Cursor {
  const std::string& s;
  size_t i = 0;
  bool Digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  int Number(int& count) {
    int v = 0;
    count = 0;
    while (Digit() && count < 9) {
      v = v * 10 + (s[i++] - '0');
      ++count;
    }
    return v;
  }
  void Spaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

int TwoDigitYear(int y, int digits) { return digits <= 2 ? (y < 50 ? 2000 + y : 1900 + y) : y; }

bool ParseMonthName(Cursor& c, int& month) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t start = c.i;
  std::string w;
  while (c.i < c.s.size() && std::isalpha(static_cast<unsigned char>(c.s[c.i])))
    w += static_cast<char>(std::tolower(static_cast<unsigned char>(c.s[c.i++])));
  if (w.size() >= 3) {
    for (int k = 0; k < 12; ++k)
      if (w.compare(0, 3, names[k]) == 0) {
        month = k + 1;
        return true;
      }
  }
  c.i = start;
  return false;
}

}  // namespace

bool ParseDateTime(const std::string& text, int order, DateTimeParts& out) {
  std::string s = Trim(text);
  Cursor c{s};
  DateTimeParts p;
  int n1 = 0, n2 = 0, n3 = 0;
  int month = 0;
  if (ParseMonthName(c, month)) {  // "Jul 4 1996", "July 4, 1996"
    c.Spaces();
    int day = c.Number(n1);
    c.Spaces();
    c.Eat(',');
    c.Spaces();
    int year = c.Number(n2);
    if (n1 == 0 || n2 == 0) return false;
    p.year = TwoDigitYear(year, n2);
    p.month = month;
    p.day = day;
    p.hasDate = true;
  } else if (c.Digit()) {
    size_t start = c.i;
    int a = c.Number(n1);
    if (c.i < s.size() && (s[c.i] == '-' || s[c.i] == '/' || s[c.i] == '.')) {
      char sep = s[c.i++];
      int b = c.Number(n2);
      if (n2 == 0 || !c.Eat(sep)) return false;
      int d3 = c.Number(n3);
      if (n3 == 0) return false;
      if (n1 == 4 || order == 2) {
        p.year = n1 == 4 ? a : TwoDigitYear(a, n1);
        p.month = b;
        p.day = d3;
      } else if (order == 1) {
        p.day = a;
        p.month = b;
        p.year = TwoDigitYear(d3, n3);
      } else {
        p.month = a;
        p.day = b;
        p.year = TwoDigitYear(d3, n3);
      }
      p.hasDate = true;
    } else if (n1 == 8 && (c.i == s.size() || s[c.i] == ' ' || s[c.i] == 'T')) {
      p.year = a / 10000;
      p.month = a / 100 % 100;
      p.day = a % 100;
      p.hasDate = true;
    } else {
      c.i = start;
    }
  } else {
    return false;
  }
  if (p.hasDate) {
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.year < 1 || p.year > 9999 ||
        p.day > DaysInMonth(p.year, p.month))
      return false;
    if (c.i < s.size() && s[c.i] == 'T') ++c.i;
    c.Spaces();
  }
  if (c.Digit()) {
    int h = c.Number(n1);
    if (!c.Eat(':')) return false;
    int mi = c.Number(n2);
    if (n2 == 0) return false;
    int sec = 0;
    int64_t frac = 0;
    if (c.Eat(':')) {
      sec = c.Number(n3);
      if (n3 == 0) return false;
      if (c.Eat('.')) {
        int digits = 0;
        while (c.Digit()) {
          if (digits < 7) frac = frac * 10 + (s[c.i] - '0');
          ++digits;
          ++c.i;
        }
        for (int k = std::min(digits, 7); k < 7; ++k) frac *= 10;
      } else if (c.Eat(':')) {  // hh:mm:ss:mmm
        int cnt = 0;
        int ms = c.Number(cnt);
        frac = static_cast<int64_t>(ms) * 10000;
      }
    }
    c.Spaces();
    std::string rest = Lower(s.substr(c.i, 2));
    if (rest == "am" || rest == "pm") {
      if (h < 1 || h > 12) return false;
      if (rest == "am" && h == 12) h = 0;
      if (rest == "pm" && h != 12) h += 12;
      c.i += 2;
      c.Spaces();
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    p.hour = h;
    p.minute = mi;
    p.second = sec;
    p.frac7 = frac;
    p.hasTime = true;
  }
  if (c.i < s.size() && (s[c.i] == '+' || s[c.i] == '-')) {
    int sign = s[c.i++] == '-' ? -1 : 1;
    int oh = c.Number(n1);
    if (!c.Eat(':')) return false;
    int om = c.Number(n2);
    if (oh > 14 || om > 59) return false;
    p.hasOffset = true;
    p.offsetMinutes = sign * (oh * 60 + om);
  } else if (c.i < s.size() && (s[c.i] == 'Z' || s[c.i] == 'z')) {
    ++c.i;
    p.hasOffset = true;
  }
  c.Spaces();
  if (c.i != s.size() || (!p.hasDate && !p.hasTime)) return false;
  out = p;
  return true;
}

bool ParseCanonical(const std::string& text, DateTimeParts& out) {
  return ParseDateTime(text, 2, out);
}

namespace {

void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

}  // namespace

bool FinishDate(DateTimeParts p, const ColumnInfo& to, std::string& out) {
  if (!p.hasDate) {
    p.year = to.type == SqlType::DateTime2 || to.type == SqlType::DateTimeOffset ||
                     to.type == SqlType::Date
                 ? 1900
                 : 1900;
    p.month = 1;
    p.day = 1;
  }
  int64_t days = DaysFromCivil(p.year, p.month, p.day);
  int64_t secs = p.hour * 3600 + p.minute * 60 + p.second;
  int64_t frac = p.frac7;
  int digits = to.scale;
  if (to.type == SqlType::DateTime) {
    int64_t t300 = (frac * 300 + 5000000) / 10000000;
    if (t300 >= 300) {
      t300 = 0;
      ++secs;
    }
    frac = ((t300 * 10 + 1) / 3) * 10000;
    digits = 3;
  } else if (to.type == SqlType::SmallDateTime) {
    int64_t ms = p.second * 1000 + frac / 10000;
    secs = p.hour * 3600 + p.minute * 60 + (ms >= 29999 ? 60 : 0);
    frac = 0;
    digits = 0;
  } else if (to.type == SqlType::Date) {
    secs = 0;
    frac = 0;
  } else {
    int64_t unit = 1;
    for (int k = digits; k < 7; ++k) unit *= 10;
    frac = (frac + unit / 2) / unit * unit;
    if (frac >= 10000000) {
      frac -= 10000000;
      ++secs;
    }
  }
  if (secs >= 86400) {
    secs -= 86400;
    if (to.type != SqlType::Time) ++days;
  }
  int y, m, d;
  CivilFromDays(days, y, m, d);
  int64_t lo = DaysFromCivil(1, 1, 1), hi = DaysFromCivil(9999, 12, 31);
  if (to.type == SqlType::DateTime) lo = DaysFromCivil(1753, 1, 1);
  if (to.type == SqlType::SmallDateTime) {
    lo = DaysFromCivil(1900, 1, 1);
    hi = DaysFromCivil(2079, 6, 6);
  }
  if (to.type != SqlType::Time && (days < lo || days > hi)) return false;
  out.clear();
  if (to.type != SqlType::Time) {
    AppendPadded(out, y, 4);
    out += '-';
    AppendPadded(out, m, 2);
    out += '-';
    AppendPadded(out, d, 2);
    if (to.type == SqlType::Date) return true;
    out += ' ';
  }
  AppendPadded(out, secs / 3600, 2);
  out += ':';
  AppendPadded(out, secs / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secs % 60, 2);
  if (digits > 0) {
    std::string f;
    AppendPadded(f, frac, 7);
    out += '.';
    out += f.substr(0, digits);
  }
  if (to.type == SqlType::DateTimeOffset) {
    int off = p.hasOffset ? p.offsetMinutes : 0;
    out += off < 0 ? " -" : " +";
    AppendPadded(out, std::abs(off) / 60, 2);
    out += ':';
    AppendPadded(out, std::abs(off) % 60, 2);
  }
  return true;
}

bool FormatDateStyle(const std::string& canonical, SqlType type, int scale, int style,
                     std::string& out) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DateTimeParts p;
  if (!ParseCanonical(canonical, p)) return false;
  if (!p.hasDate) { p.year = 1900; p.month = 1; p.day = 1; }
  int digits = type == SqlType::DateTime ? 3 : type == SqlType::SmallDateTime || type == SqlType::Date ? 0
                                                                                                        : scale;
  const bool twoDigitYear = style >= 1 && style <= 14 && style != 8 && style != 9 && style != 13;
  const int base = style >= 100 ? style - 100 : style;
  char y[8], buf[96];
  std::snprintf(y, sizeof y, twoDigitYear ? "%02d" : "%04d", twoDigitYear ? p.year % 100 : p.year);
  auto frac = [&](int n) {
    // n digits of the fraction (truncated from 100 ns units).
    int64_t f = p.frac7;
    for (int k = n; k < 7; ++k) f /= 10;
    char b[32];
    std::snprintf(b, sizeof b, "%0*lld", n, static_cast<long long>(f));
    return std::string(b);
  };
  auto hms = [&]() {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return std::string(buf);
  };
  auto ampm = [&](bool seconds) {
    int h = p.hour % 12 == 0 ? 12 : p.hour % 12;
    std::string r;
    if (seconds)
      std::snprintf(buf, sizeof buf, "%2d:%02d:%02d:%s", h, p.minute, p.second, frac(3).c_str());
    else
      std::snprintf(buf, sizeof buf, "%2d:%02d", h, p.minute);
    return std::string(buf) + (p.hour < 12 ? "AM" : "PM");
  };
  const char* mon = kMonths[p.month - 1];
  auto two = [](int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", n);
    return std::string(b);
  };
  std::string d2 = two(p.day), m2 = two(p.month);
  switch (style) {
    case 0: case 100: case 9: case 109: {
      char date[32];
      std::snprintf(date, sizeof date, "%s %2d %04d ", mon, p.day, p.year);
      out = date + ampm(style == 9 || style == 109);
      return true;
    }
    case 13: case 113:
      out = d2 + " " + mon + " " + std::to_string(p.year) + " " + hms() + ":" + frac(3);
      return true;
    case 8: case 24: case 108: out = hms(); return true;
    case 14: case 114: out = hms() + ":" + frac(3); return true;
    case 20: case 120: out = std::to_string(p.year) + "-" + m2 + "-" + d2 + " " + hms(); return true;
    case 21: case 25: case 121: {
      char yy[8];
      std::snprintf(yy, sizeof yy, "%04d", p.year);
      out = std::string(yy) + "-" + m2 + "-" + d2;
      if (type == SqlType::Date) return true;
      out += " " + hms();
      int n = type == SqlType::DateTime || type == SqlType::SmallDateTime ? 3 : digits;
      if (n > 0) out += "." + frac(n);
      return true;
    }
    case 23: {
      char yy[8];
      std::snprintf(yy, sizeof yy, "%04d", p.year);
      out = std::string(yy) + "-" + m2 + "-" + d2;
      return true;
    }
    case 126: case 127: {
      char yy[8];
      std::snprintf(yy, sizeof yy, "%04d", p.year);
      out = std::string(yy) + "-" + m2 + "-" + d2 + "T" + hms();
      int n = type == SqlType::SmallDateTime ? 0 : type == SqlType::DateTime ? 3 : digits;
      if (n > 0 && p.frac7 != 0) out += "." + frac(n);
      if (style == 127 && p.hasOffset && p.offsetMinutes == 0) out += "Z";
      return true;
    }
    default: break;
  }
  switch (base) {
    case 1: out = m2 + "/" + d2 + "/" + y; return true;
    case 2: out = std::string(y) + "." + m2 + "." + d2; return true;
    case 3: out = d2 + "/" + m2 + "/" + y; return true;
    case 4: out = d2 + "." + m2 + "." + y; return true;
    case 5: out = d2 + "-" + m2 + "-" + y; return true;
    case 6: out = d2 + " " + mon + " " + y; return true;
    case 7: out = std::string(mon) + " " + d2 + ", " + y; return true;
    case 10: out = m2 + "-" + d2 + "-" + y; return true;
    case 11: out = std::string(y) + "/" + m2 + "/" + d2; return true;
    case 12: out = std::string(y) + m2 + d2; return true;
    default: return false;
  }
}

std::string NowTimestampText() {
  sqlite3_int64 ms = 0;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  vfs->xCurrentTimeInt64(vfs, &ms);  // Julian day in ms
  int64_t unixMs = ms - 210866760000000LL;
  int64_t days = unixMs / 86400000, rem = unixMs % 86400000;
  int y, m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d,
                static_cast<int>(rem / 3600000), static_cast<int>(rem / 60000 % 60),
                static_cast<int>(rem / 1000 % 60), static_cast<int>(rem % 1000));
  return buf;
}

}  // namespace testserver::engine
