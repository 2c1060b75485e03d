/*
 * Turns a MySQL-driver data-source string into a DsnConfig in three passes. ParseDsn splits the
 * account, network and address, and database name around the last '/' and the last '@'.
 * ParseParams walks the '&'-separated parameters and hands each decoded value to ApplyParam, which
 * fills known fields, checks but drops ignored ones, and collects the rest as session variables.
 * NormalizeAddress then fills defaults and splits a tcp address into host and port; ParseDuration
 * reads the timeout texts and DsnForLog cuts the account off for logging.
 */
#include "platform/sql/dsn.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/core/text.h"

namespace platform::sql {
namespace {

// Only these eight exact spellings are accepted; "yes", "on" or "t" fail, and the message names
// the parameter.
Result<bool> ParseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return NewError("invalid DSN: invalid bool value for " + std::string(name));
}

// Names that may follow "SET": identifiers, optionally qualified ("@@session.x").
bool IsVariableName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  // Quotes, spaces, ';' and '%' all fail, so a collation of "x'" or a key "x%3BDROP" is rejected,
  // because keys are never percent-decoded.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '@' || c == '$';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// These flags have no effect here, but the value must still parse as a bool, so parseTime=yes
// fails even though the flag is then dropped.
bool IsIgnoredBool(std::string_view k) {
  return k == "allowAllFiles" || k == "allowCleartextPasswords" || k == "allowFallbackToPlaintext" ||
         k == "allowNativePasswords" || k == "allowOldPasswords" || k == "checkConnLiveness" ||
         k == "columnsWithAlias" || k == "interpolateParams" || k == "multiStatements" || k == "parseTime" ||
         k == "rejectReadOnly";
}

// Values of these parameters are taken without any check and dropped.
bool IsIgnored(std::string_view k) {
  return k == "loc" || k == "maxAllowedPacket" || k == "connectionAttributes" || k == "serverPubKey" ||
         k == "timeTruncate";
}

Result<std::chrono::milliseconds> ParseTimeout(std::string_view name, std::string_view v) {
  auto d = ParseDuration(v);
  if (!d.ok()) {
    return NewError("invalid DSN: invalid duration for " + std::string(name));
  }
  // Rounds up to whole milliseconds, so 1500us gives 2ms and 1ns gives 1ms; a positive timeout
  // never becomes 0.
  return std::chrono::ceil<std::chrono::milliseconds>(d.value());
}

Error ApplyParam(DsnConfig& cfg, std::string_view key, const std::string& value) {
  if (key == "charset") {
    // A list of candidates; the first one is used.
    cfg.charset = value.substr(0, value.find(','));
    // With no ',' the whole value is kept; an empty value, or one that starts with ',', leaves an
    // empty name and fails.
    if (!IsVariableName(cfg.charset)) {
      return NewError("invalid DSN: invalid charset");
    }
  } else if (key == "collation") {
    if (!IsVariableName(value)) {
      return NewError("invalid DSN: invalid collation");
    }
    cfg.collation = value;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    // The error already names which of the three keys failed; the key then picks the field to
    // assign.
    auto d = ParseTimeout(key, value);
    if (!d.ok()) {
      return d.error();
    }
    (key == "timeout" ? cfg.timeout : key == "readTimeout" ? cfg.read_timeout : cfg.write_timeout) = d.value();
  } else if (key == "tls") {
    if (value == "skip-verify") {
      cfg.tls = TlsMode::kSkipVerify;
    } else if (value == "preferred") {
      cfg.tls = TlsMode::kPreferred;
    } else {
      // Any other text goes through ParseBool, whose message is replaced so that the error always
      // mentions tls.
      auto b = ParseBool(key, value);
      if (!b.ok()) {
        return NewError("invalid DSN: invalid value / unknown config name for tls");
      }
      cfg.tls = b.value() ? TlsMode::kOn : TlsMode::kOff;
    }
  } else if (key == "clientFoundRows") {
    auto b = ParseBool(key, value);
    if (!b.ok()) {
      return b.error();
    }
    cfg.client_found_rows = b.value();
  } else if (IsIgnoredBool(key)) {
    auto b = ParseBool(key, value);
    if (!b.ok()) {
      return b.error();
    }
  } else if (IsIgnored(key)) {
    return OkError();
  } else {
    // Anything else becomes a session variable, in the order met. Only the name is checked; the
    // value stays as decoded text, and a repeated key is appended again.
    if (!IsVariableName(key)) {
      return NewError("invalid DSN: invalid system variable name in parameters");
    }
    cfg.session_vars.emplace_back(std::string(key), value);
  }
  return OkError();
}

Error ParseParams(DsnConfig& cfg, std::string_view params) {
  while (!params.empty()) {
    // An item runs up to the next '&'; the last item has none, which empties params and ends the
    // loop.
    size_t amp = params.find('&');
    std::string_view item = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    size_t eq = item.find('=');
    // Items without '=', including the empty ones from "&&", are skipped without error.
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view key = item.substr(0, eq);
    // Only the value is percent-decoded, with PlusIs::kSpace; the key is used as written.
    auto value = PercentDecode(item.substr(eq + 1), PlusIs::kSpace);
    if (!value) {
      return NewError("invalid DSN: invalid escape in the value of " + std::string(key));
    }
    if (Error err = ApplyParam(cfg, key, *value); !err.ok()) {
      return err;
    }
  }
  return OkError();
}

Error NormalizeAddress(DsnConfig& cfg) {
  // Runs after the parameters, so the empty network of a string such as "/db" becomes tcp here.
  if (cfg.net.empty()) {
    cfg.net = "tcp";
  }
  if (cfg.net == "unix") {
    // A unix socket keeps host empty and port 0, because nothing below runs for it.
    if (cfg.addr.empty()) {
      cfg.addr = "/tmp/mysql.sock";
    }
    return OkError();
  }
  if (cfg.net != "tcp" && cfg.net != "tcp4" && cfg.net != "tcp6") {
    return NewError("invalid DSN: unknown network \"" + cfg.net + "\"");
  }
  if (cfg.addr.empty()) {
    cfg.addr = "127.0.0.1:3306";
  }
  std::string_view a = cfg.addr;
  std::string_view host = a, port;
  // addr is non-empty here, so front() is safe. "[::1]:3310" gives host "::1" and port "3310";
  // "[::1]" alone keeps the default port, and anything after ']' other than ':' fails.
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) {
      return NewError("invalid DSN: missing ']' in address");
    }
    host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') {
        return NewError("invalid DSN: invalid address");
      }
      port = a.substr(close + 2);
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  // An empty host, as in ":3310", falls back to loopback; addr itself is left as written.
  cfg.host = std::string(host.empty() ? "127.0.0.1" : host);
  cfg.port = 3306;
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole port text must be digits in 1..65535, so "notaport", "33a" and "0" all fail; an
    // empty port, as in "h:", keeps 3306.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return NewError("invalid DSN: invalid port in address");
    }
    cfg.port = p;
  }
  return OkError();
}

}  // namespace

Result<DsnConfig> ParseDsn(std::string_view dsn) {
  DsnConfig cfg;
  // The last '/' ends the address, so a socket path or a password may hold slashes. A slash in a
  // parameter value moves the split there instead: "...)/db?loc=Asia/Shanghai" leaves
  // "...)/db?loc=Asia" on the left.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return NewError("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = dsn.substr(0, slash);
  // [user[:password]@][net[(addr)]]
  size_t at = left.rfind('@');
  // The last '@' ends the account, and the first ':' in it ends the user. So
  // "u:p@ss:w/rd@tcp(h:1)" gives user "u" and password "p@ss:w/rd".
  std::string_view endpoint = left;
  if (at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    size_t colon = cred.find(':');
    cfg.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) {
      cfg.password = std::string(cred.substr(colon + 1));
    }
    endpoint = left.substr(at + 1);
  }
  size_t paren = endpoint.find('(');
  if (paren != std::string_view::npos) {
    // The address must close with the endpoint's last character. An earlier ')' means the left
    // part ran past the intended '/', as in the loc case above, so the message asks for escaping.
    if (endpoint.back() != ')') {
      if (endpoint.substr(paren + 1).find(')') != std::string_view::npos) {
        return NewError("invalid DSN: did you forget to escape a param value?");
      }
      return NewError("invalid DSN: network address not terminated (missing closing brace)");
    }
    cfg.addr = std::string(endpoint.substr(paren + 1, endpoint.size() - paren - 2));
    endpoint = endpoint.substr(0, paren);
  }
  cfg.net = std::string(endpoint);

  std::string_view rest = dsn.substr(slash + 1);
  size_t q = rest.find('?');
  // The database name ends at the first '?' and is decoded with PlusIs::kPlus, not the kSpace used
  // for parameter values.
  auto dbname = PercentDecode(rest.substr(0, q), PlusIs::kPlus);
  if (!dbname) {
    return NewError("invalid DSN: invalid escape in the database name");
  }
  cfg.dbname = std::move(*dbname);
  if (q != std::string_view::npos) {
    if (Error err = ParseParams(cfg, rest.substr(q + 1)); !err.ok()) {
      return err;
    }
  }
  if (Error err = NormalizeAddress(cfg); !err.ok()) {
    return err;
  }
  return cfg;
}

std::string DsnForLog(std::string_view dsn) {
  // Uses the last '@', as ParseDsn does, so an '@' inside the password does not expose what
  // follows it.
  size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(dsn);
  }
  // For "u:p@w:x@" the first ':' at index 1 comes before the '@', giving "u@"; for "u@" there is
  // no ':', so min picks the '@' position.
  if (at + 1 == dsn.size()) {
    // Nothing follows the account: keep its user name so the line still says
    // something, but never the password after the first ":".
    return std::string(dsn.substr(0, std::min(dsn.find(':'), at))) + "@";
  }
  // Otherwise the whole account, user included, is dropped.
  return std::string(dsn.substr(at + 1));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return NewError("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare "0", or "-0" or "+0", is the only number allowed without a unit; "5" fails below.
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    // Each part is a run of digits and dots, followed by a run of anything else as its unit;
    // "1m30s" gives 1 m and then 30 s.
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
      ++i;
    }
    std::string_view number = s.substr(0, i);
    if (number.empty() || number == ".") {
      return invalid();
    }
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars must consume the whole run, so "1.2.3s" fails.
    if (ec != std::errc() || end != number.data() + number.size()) {
      return invalid();
    }
    s.remove_prefix(i);
    size_t j = 0;
    // A space belongs to the unit, so "5 s" fails on the unit " s".
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) {
      ++j;
    }
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return invalid();
    }
    // Sums in double: "1m30s" is 60e9 + 30e9 = 90e9 ns, and "1.5s" is 1.5e9.
    total += value * scale;
  }
  // Rejects totals near the int64_t maximum (about 9.22e18) so the cast below cannot overflow;
  // "2562048h" is about 9.22e18 ns and fails.
  if (total > 9.2e18) {
    return invalid();
  }
  // The sign is applied only after rounding the total, so "-3ns" gives -3.
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
  return negative ? -ns : ns;
}

}  // namespace platform::sql
