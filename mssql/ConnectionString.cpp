#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "mssql/MsConnection.h"
#include "mssql/OdbcSupport.h"
#include "mssql/PrivateDataSource.h"

namespace mssql {
namespace {

// The order in which an unnamed driver is picked: the Microsoft drivers speak every
// server version best; FreeTDS is the one Debian ships.
const char* const kPreferredDrivers[] = {
    "ODBC Driver 18 for SQL Server",
    "ODBC Driver 17 for SQL Server",
    "FreeTDS",
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (StartsWithNoCase(text.substr(i), part)) return true;
  return false;
}

void CheckNoNul(std::string_view value, const char* inputName) {
  if (value.find('\0') != std::string_view::npos)
    throw MsError("HY000", std::string("The ") + inputName + " contains a NUL character.");
}

// {value} with '}' doubled: the ODBC rule that keeps ';' and '=' inside one value.
void AppendOdbcAttribute(std::string& out, std::string_view key, std::string_view value,
                         const char* inputName) {
  CheckNoNul(value, inputName);
  if (!out.empty()) out += ';';
  out.append(key);
  out += "={";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
}

// The text is read twice: by unixODBC, which picks the driver library from it with the ODBC
// rule (the last Driver= wins), and by FreeTDS. FreeTDS 1.3 ends a {value} at the first "};"
// and keeps "}}" as two characters; 1.4 and later undo the doubling. A value without '}' reads
// alike braced everywhere, and one without ';' that does not start with '{' reads alike bare;
// any other value would mean something different to one of the readers.
bool FreeTdsBraced(std::string_view value) { return value.find('}') == std::string_view::npos; }
bool FreeTdsBare(std::string_view value) {
  return value.find(';') == std::string_view::npos && (value.empty() || value.front() != '{');
}

void AppendFreeTdsAttribute(std::string& out, std::string_view key, std::string_view value,
                            const char* inputName) {
  CheckNoNul(value, inputName);
  bool braced = FreeTdsBraced(value);
  bool bare = FreeTdsBare(value);
  if (!braced && !bare) {
    const char* what = value.find("};") != std::string_view::npos
                           ? " contains '};'"
                           : " contains '}' together with ';' or a leading '{'";
    throw MsError("HY000", std::string("The ") + inputName + what +
                               ", which the FreeTDS driver cannot accept.");
  }
  if (!out.empty()) out += ';';
  out.append(key);
  out += '=';
  if (braced) out += '{';
  out.append(value);
  if (braced) out += '}';
}

struct ServerParts {
  std::string host;  // "host" or "host\instance"
  std::string port;  // digits, or empty
};

ServerParts SplitServer(std::string_view server) {
  if (StartsWithNoCase(server, "tcp:")) server.remove_prefix(4);
  ServerParts parts;
  std::size_t comma = server.find(',');
  if (comma == std::string_view::npos) {
    parts.host = std::string(server);
    return parts;
  }
  parts.host = std::string(server.substr(0, comma));
  std::string_view port = server.substr(comma + 1);
  while (!port.empty() && port.front() == ' ') port.remove_prefix(1);
  while (!port.empty() && port.back() == ' ') port.remove_suffix(1);
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
    throw MsError("HY000", "The server name has an invalid port: \"" + std::string(port) +
                               "\" (expected host,port with a port from 1 to 65535).");
  parts.port = std::string(port);
  return parts;
}

bool IsFreeTds(const std::string& driverName) { return ContainsNoCase(driverName, "freetds"); }

// FreeTDS 1.3 takes no certificate authority from the connection text or a data source (and
// ignores the attributes later versions read for it), so a check asked for would silently
// not happen.
void CheckFreeTdsEncryption(const ConnectionSettings& settings) {
  if (settings.encryption == Encryption::Require && !settings.trustServerCertificate)
    throw MsError("HY000",
                  "The FreeTDS driver cannot check the server's certificate: require encryption "
                  "with the certificate trusted as it is, or use a Microsoft ODBC driver, which "
                  "checks it.");
}

// The layer's own FreeTDS attributes, the same in the connection text and in a data source.
// FreeTDS takes NTLM for any user holding a backslash; UseNTLMv2=Yes keeps it at NTLMv2 (its
// default in 1.3, stated so that no freetds.conf can turn it down to NTLMv1).
std::vector<std::pair<const char*, std::string>> FreeTdsConstants(const ConnectionSettings& settings) {
  const Encryption encryption = settings.encryption;
  const char* mode = encryption == Encryption::Require ? "require"
                     : encryption == Encryption::Off   ? "off"
                                                       : "request";
  std::vector<std::pair<const char*, std::string>> constants = {{"TDS_Version", "7.4"},
                                                                {"ClientCharset", "UTF-8"},
                                                                {"PacketSize", std::to_string(kPacketSize)},
                                                                {"Encryption", mode}};
  switch (KindOfLogin(settings)) {
    case LoginKind::WindowsNtlm: constants.emplace_back("UseNTLMv2", "Yes"); break;
    case LoginKind::WindowsKerberos: constants.emplace_back("Trusted_Connection", "Yes"); break;
    case LoginKind::Sql: break;
  }
  return constants;
}

// The Microsoft drivers on Linux log in with a Windows account through Kerberos only.
void CheckMicrosoftLogin(const ConnectionSettings& settings) {
  if (KindOfLogin(settings) == LoginKind::WindowsNtlm)
    throw MsError("HY000",
                  "The Microsoft ODBC driver cannot log in as the domain user \"" + settings.user +
                      "\" with a password (it takes Windows logins only through Kerberos): choose "
                      "the FreeTDS driver for an NTLMv2 login, or log in with the current Kerberos "
                      "ticket.");
}

// One "Key=value" line of odbc.ini. unixODBC's ini reader trims blanks around a value and ends
// it at the line's end; ';', '#', '}', '{' and '=' inside it stay as they are.
void AppendIniLine(std::string& out, std::string_view key, std::string_view value,
                   const char* inputName) {
  CheckNoNul(value, inputName);
  if (value.find_first_of("\n\r") != std::string_view::npos)
    throw MsError("HY000", std::string("The ") + inputName +
                               " contains a line break, which a FreeTDS data source cannot hold.");
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back())))
    throw MsError("HY000", std::string("The ") + inputName +
                               " begins or ends with a blank, which a FreeTDS data source cannot hold.");
  out.append(key);
  out += '=';
  out.append(value);
  out += '\n';
}

}  // namespace

namespace detail {

bool FreeTdsTextCarries(std::string_view value) {
  return value.find('\0') == std::string_view::npos && (FreeTdsBraced(value) || FreeTdsBare(value));
}

bool NeedsPrivateDataSource(const ConnectionSettings& settings, const std::string& driverName) {
  const bool kerberos = settings.authentication == Authentication::Kerberos;
  return IsFreeTds(driverName) &&
         !((kerberos || (FreeTdsTextCarries(settings.password) && FreeTdsTextCarries(settings.user))) &&
           FreeTdsTextCarries(settings.database) && FreeTdsTextCarries(settings.serverSpn));
}

std::string FreeTdsDataSourceLines(const ConnectionSettings& settings, const std::string& driverName) {
  ServerParts server = SplitServer(settings.server);
  CheckFreeTdsEncryption(settings);
  // The server and driver names follow the connection text's rule on this route too, so that
  // which route a login takes never changes which names are accepted.
  std::string scratch;
  AppendFreeTdsAttribute(scratch, "Driver", driverName, "driver name");
  AppendFreeTdsAttribute(scratch, "Server", server.host, "server name");
  std::string out;
  AppendIniLine(out, "Driver", driverName, "driver name");
  AppendIniLine(out, "Server", server.host, "server name");
  if (!server.port.empty()) AppendIniLine(out, "Port", server.port, "server name");
  for (const auto& [key, value] : FreeTdsConstants(settings)) AppendIniLine(out, key, value, key);
  if (KindOfLogin(settings) == LoginKind::WindowsKerberos && !settings.serverSpn.empty())
    AppendIniLine(out, "ServerSPN", settings.serverSpn, "server SPN");
  return out;
}

}  // namespace detail

std::string BuildConnectionString(const ConnectionSettings& settings,
                                  const std::string& driverName) {
  ServerParts server = SplitServer(settings.server);
  bool freeTds = IsFreeTds(driverName);
  if (freeTds) CheckFreeTdsEncryption(settings);
  else CheckMicrosoftLogin(settings);
  const bool kerberos = KindOfLogin(settings) == LoginKind::WindowsKerberos;
  std::string out;
  // One allocation up front, so no half-built copy holding the password is left behind.
  out.reserve(256 + driverName.size() + 2 * (settings.server.size() + settings.database.size() +
                                             settings.user.size() + settings.password.size()));
  auto append = freeTds ? AppendFreeTdsAttribute : AppendOdbcAttribute;
  append(out, "Driver", driverName, "driver name");
  if (freeTds) {
    append(out, "Server", server.host, "server name");
    if (!server.port.empty()) append(out, "Port", server.port, "server name");
  } else {
    std::string target = "tcp:" + server.host;
    if (!server.port.empty()) target += "," + server.port;
    append(out, "Server", target, "server name");
  }
  if (!settings.database.empty()) append(out, "Database", settings.database, "database name");
  if (kerberos) {
    // The drivers read the account from the ticket; ServerSPN is each driver's own spelling.
    if (!freeTds) out += ";Trusted_Connection=Yes";
    if (!settings.serverSpn.empty()) append(out, "ServerSPN", settings.serverSpn, "server SPN");
  } else {
    append(out, "UID", settings.user, "user name");
    append(out, "PWD", settings.password, "password");
  }
  // Our own constants go unbraced: FreeTDS reads ClientCharset={UTF-8} as a charset named
  // "{UTF-8}" and fails.
  if (freeTds) {
    for (const auto& [key, value] : FreeTdsConstants(settings)) {
      out += ';';
      out += key;
      out += '=';
      out += value;
    }
  } else {
    // Request keeps what the classic provider did: encrypted, without failing on the
    // self-signed certificate that most SQL Server installations have.
    switch (settings.encryption) {
      case Encryption::Request: out += ";Encrypt=yes;TrustServerCertificate=yes"; break;
      case Encryption::Require:
        out += settings.trustServerCertificate ? ";Encrypt=yes;TrustServerCertificate=yes"
                                               : ";Encrypt=yes;TrustServerCertificate=no";
        break;
      case Encryption::Off: out += ";Encrypt=no;TrustServerCertificate=yes"; break;
    }
  }
  return out;
}

LoginKind KindOfLogin(const ConnectionSettings& settings) noexcept {
  if (settings.authentication == Authentication::Kerberos) return LoginKind::WindowsKerberos;
  return settings.user.find('\\') != std::string::npos ? LoginKind::WindowsNtlm : LoginKind::Sql;
}

std::string ServerSpnFor(const ConnectionSettings& settings) {
  if (!settings.serverSpn.empty()) return settings.serverSpn;
  ServerParts server = SplitServer(settings.server);
  std::string host = server.host.substr(0, server.host.find('\\'));
  return "MSSQLSvc/" + host + ":" + (server.port.empty() ? std::string("1433") : server.port);
}

std::vector<std::string> InstalledDrivers() {
  using namespace detail;
  EnvHandle env = EnvHandle::Allocate(SQL_NULL_HANDLE);
  Check(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
        SQL_HANDLE_ENV, env.get(), "SQLSetEnvAttr");
  std::vector<std::string> names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLWCHAR name[512];
    SQLWCHAR attributes[2048];
    SQLSMALLINT nameLength = 0, attributesLength = 0;
    SQLRETURN rc = SQLDriversW(env.get(), direction, name, 512, &nameLength, attributes, 2048,
                               &attributesLength);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_ENV, env.get(), "SQLDrivers");
    std::size_t n = std::min<std::size_t>(nameLength < 0 ? 0 : nameLength, 511);
    names.push_back(Utf16ToUtf8(AsU16(name), n));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

std::string ChooseDriver(const std::vector<std::string>& installed) {
  for (const char* preferred : kPreferredDrivers)
    for (const auto& name : installed)
      if (name == preferred) return name;
  throw MsError("IM002",
                "No SQL Server ODBC driver is installed (looked for \"ODBC Driver 18 for SQL "
                "Server\", \"ODBC Driver 17 for SQL Server\" and \"FreeTDS\").");
}

void WipeSecret(void* data, std::size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace mssql
