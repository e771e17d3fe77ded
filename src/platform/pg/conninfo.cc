#include "platform/pg/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <memory>

#include "platform/ascii.h"
#include "platform/pg/text.h"

namespace botshelf::pg {

namespace {

constexpr std::string_view kMaxConnsKey = "pool_max_conns";
constexpr std::string_view kMask = "xxxxx";

bool IsURI(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// Lenient percent-decoding: a malformed escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii::HexValue(s[i + 1]) >= 0 &&
        ascii::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What a connection string says once pool settings are out, with the places where a
// password was found so that messages can be cleaned of it.
struct Stripped {
  std::string conn;      // for libpq
  std::string redacted;  // the same with every password replaced by kMask
  std::optional<std::string> max_conns;
  std::vector<std::string> secrets;  // the passwords as written and as decoded
};

void AddSecret(Stripped& out, std::string_view raw, std::string decoded) {
  if (!raw.empty()) out.secrets.emplace_back(raw);
  if (!decoded.empty() && decoded != raw) out.secrets.push_back(std::move(decoded));
}

Stripped StripURI(std::string_view s) {
  Stripped out;
  std::size_t scheme_end = s.find("://") + 3;
  std::size_t p = scheme_end;
  // libpq takes everything up to an '@' that comes before any '/' as the user credentials.
  while (p < s.size() && s[p] != '@' && s[p] != '/') ++p;
  std::string head(s.substr(0, scheme_end));
  std::string head_redacted = head;
  std::size_t rest_start = scheme_end;
  if (p < s.size() && s[p] == '@') {
    std::string_view userinfo = s.substr(scheme_end, p - scheme_end);
    std::size_t colon = userinfo.find(':');
    head += userinfo;
    head += '@';
    if (colon != std::string_view::npos) {
      std::string_view password = userinfo.substr(colon + 1);
      AddSecret(out, password, PercentDecode(password));
      head_redacted += userinfo.substr(0, colon + 1);
      head_redacted += kMask;
    } else {
      head_redacted += userinfo;
    }
    head_redacted += '@';
    rest_start = p + 1;
  }
  std::string_view rest = s.substr(rest_start);
  std::size_t q = rest.find('?');
  std::string_view before_query = rest.substr(0, q);
  out.conn = head + std::string(before_query);
  out.redacted = head_redacted + std::string(before_query);
  if (q == std::string_view::npos) return out;

  std::string_view query = rest.substr(q + 1);
  std::string kept, kept_redacted;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    std::size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (PercentDecode(key) == kMaxConnsKey && eq != std::string_view::npos) {
      out.max_conns = PercentDecode(value);
    } else {
      if (!kept.empty()) {
        kept += '&';
        kept_redacted += '&';
      }
      kept += param;
      if (PercentDecode(key) == "password" && eq != std::string_view::npos) {
        AddSecret(out, value, PercentDecode(value));
        kept_redacted += key;
        kept_redacted += '=';
        kept_redacted += kMask;
      } else {
        kept_redacted += param;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty() || !out.max_conns) {
    out.conn += '?';
    out.conn += kept;
    out.redacted += '?';
    out.redacted += kept_redacted;
  }
  return out;
}

// key = value pairs separated by blanks; a value is either bare (ends at a blank) or in single
// quotes, and a backslash escapes the next character in both forms. A syntax error stops the
// scan; libpq then reports it.
Stripped StripKeyValue(std::string_view s) {
  Stripped out;
  std::size_t i = 0;
  std::size_t copied = 0;  // s[copied, i) is not yet in out.conn / out.redacted
  auto flush = [&](std::size_t upto) {
    out.conn += s.substr(copied, upto - copied);
    out.redacted += s.substr(copied, upto - copied);
    copied = upto;
  };
  while (i < s.size()) {
    while (i < s.size() && ascii::IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    std::size_t entry_start = i;
    std::size_t key_start = i;
    while (i < s.size() && s[i] != '=' && !ascii::IsSpace(s[i])) ++i;
    std::string_view key = s.substr(key_start, i - key_start);
    while (i < s.size() && ascii::IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') break;
    ++i;
    while (i < s.size() && ascii::IsSpace(s[i])) ++i;
    std::size_t value_start = i;
    std::string value;
    bool ok = true;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      ok = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          ok = true;
          break;
        } else {
          value += s[i++];
        }
      }
    } else {
      while (i < s.size() && !ascii::IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else {
          value += s[i++];
        }
      }
    }
    std::string_view raw_value = s.substr(value_start, i - value_start);
    if (key == "password") {
      AddSecret(out, raw_value, value);
      out.conn += s.substr(copied, i - copied);
      out.redacted += s.substr(copied, value_start - copied);
      if (!ok) out.redacted += '\'';  // keep the error libpq would report
      out.redacted += kMask;
      copied = i;
    }
    if (!ok) {
      // An unterminated quote: whatever follows may be part of a password.
      if (key != "password") AddSecret(out, raw_value, value);
      break;
    }
    if (key == kMaxConnsKey) {
      flush(entry_start);
      out.max_conns = value;
      copied = i;
    }
  }
  flush(s.size());
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && ascii::IsSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && ascii::IsSpace(s.front())) s.remove_prefix(1);
  return std::string(s);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

Options Parse(const std::string& conn, std::string* error) {
  char* err = nullptr;
  Options opts(PQconninfoParse(conn.c_str(), &err));
  if (err != nullptr) {
    *error = Trim(err);
    PQfreemem(err);
  } else if (!opts) {
    *error = "out of memory";
  }
  return opts;
}

// Checks what libpq checks only when it connects, where libpq would check it whatever the
// server: a value it reads only on some connections (keepalives on TCP ones, the port of a
// host it may never reach) or that the environment or a service file can complete (the hosts)
// is refused only when the string alone settles it. The texts are libpq's.
errors::Status CheckValues(const std::vector<std::pair<std::string, std::string>>& options) {
  auto value = [&](std::string_view key) -> std::string_view {
    for (const auto& [k, v] : options) {
      if (k == key) return v;
    }
    return {};
  };
  auto elements = [](std::string_view list) {
    std::vector<std::string_view> out;
    for (std::size_t comma; (comma = list.find(',')) != std::string_view::npos;) {
      out.push_back(list.substr(0, comma));
      list.remove_prefix(comma + 1);
    }
    out.push_back(list);
    return out;
  };
  auto bad_int = [](std::string_view key, std::string_view v) {
    while (!v.empty() && ascii::IsSpace(v.front())) v.remove_prefix(1);
    return errors::Fail(
        detail::Cat("invalid integer value \"", v, "\" for connection option \"", key, "\""));
  };

  std::string_view timeout = value("connect_timeout");
  if (!timeout.empty() && !ParseIntOption(timeout)) return bad_int("connect_timeout", timeout);

  struct Words {
    std::string_view key;
    std::initializer_list<std::string_view> allowed;
    bool any_case = false;
  };
  const Words words[] = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"target_session_attrs",
       {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"ssl_min_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, true},
      {"ssl_max_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, true},
  };
  for (const Words& w : words) {
    auto it = std::find_if(options.begin(), options.end(),
                           [&](const auto& o) { return o.first == w.key; });
    if (it == options.end()) continue;
    const std::string& v = it->second;
    if (std::none_of(w.allowed.begin(), w.allowed.end(), [&](std::string_view a) {
          return w.any_case ? ascii::EqualFold(v, a) : v == a;
        })) {
      return errors::Fail(detail::Cat("invalid ", w.key, " value: \"", v, "\""));
    }
  }

  // The hosts as the string names them; none when it leaves them to the environment or a
  // service file. libpq counts the addresses when there are any, the names otherwise.
  std::vector<std::string_view> addrs, names;
  if (std::string_view a = value("hostaddr"); !a.empty()) addrs = elements(a);
  if (std::string_view h = value("host"); !h.empty()) names = elements(h);
  const std::size_t hosts = !addrs.empty() ? addrs.size() : names.size();

  std::string_view port = value("port");
  std::vector<std::string_view> ports;
  if (!port.empty()) {
    ports = elements(port);
    if (hosts != 0 && ports.size() != 1 && ports.size() != hosts) {
      return errors::Fail(
          detail::Cat("could not match ", ports.size(), " port numbers to ", hosts, " hosts"));
    }
    // libpq takes the hosts in turn: a port that is no number ends the attempt, one out of
    // range sends it on to the next host.
    std::optional<errors::Error> out_of_range;
    bool usable = false;
    for (std::string_view p : ports) {
      if (p.empty()) {  // the default port
        usable = true;
        break;
      }
      std::optional<int> n = ParseIntOption(p);
      if (!n) return bad_int("port", p);
      if (*n >= 1 && *n <= 65535) {
        usable = true;
        break;
      }
      if (!out_of_range) {
        out_of_range = errors::New(detail::Cat("invalid port number: \"", p, "\""));
      }
    }
    if (!usable) return errors::Fail(*out_of_range);
  }

  // Keepalives are set up on TCP connections only, and their details only when they are on:
  // checked when every host the string names is reached over TCP.
  const bool all_tcp = hosts != 0 && [&] {
    for (std::size_t i = 0; i < hosts; ++i) {
      if (i < addrs.size() && !addrs[i].empty()) continue;
      std::string_view name = i < names.size() ? names[i] : std::string_view();
      if (name.empty() || name.front() == '/' || name.front() == '@') return false;
    }
    return true;
  }();
  if (!all_tcp) return {};
  std::string_view keepalives = value("keepalives");
  if (!keepalives.empty()) {
    std::optional<int> on = ParseIntOption(keepalives);
    if (!on) return bad_int("keepalives", keepalives);
    if (*on == 0) return {};
  }
  for (std::string_view key :
       {"keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout"}) {
    std::string_view v = value(key);
    if (!v.empty() && !ParseIntOption(v)) return bad_int(key, v);
  }
  return {};
}

}  // namespace

std::optional<int> ParseIntOption(std::string_view value) {
  const char* first = value.data();
  const char* last = first + value.size();
  while (first != last && ascii::IsSpace(*first)) ++first;
  // from_chars takes a minus sign but not a plus sign.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  int n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  while (end != last && ascii::IsSpace(*end)) ++end;
  if (ec != std::errc() || end != last || end == first) return std::nullopt;
  return n;
}

errors::Result<ConnConfig> ParseConnString(std::string_view conn) {
  Stripped s = IsURI(conn) ? StripURI(conn) : StripKeyValue(conn);

  std::string error;
  Options opts = Parse(s.conn, &error);
  if (!opts) {
    // libpq's messages may quote the input; take them from the redacted form instead.
    std::string safe_error;
    if (Parse(s.redacted, &safe_error)) safe_error = "malformed password";
    for (const auto& secret : s.secrets) {
      if (secret.size() >= 3) ReplaceAll(safe_error, secret, kMask);
    }
    return errors::Fail("cannot parse connection string: " + safe_error);
  }

  ConnConfig out;
  if (s.max_conns) {
    const std::string& v = *s.max_conns;
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1) {
      return errors::Fail(
          detail::Cat("invalid pool_max_conns \"", v, "\": want a whole number of at least 1"));
    }
    out.max_conns = n;
  }
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.options.emplace_back(o->keyword, o->val);
  }
  if (auto st = CheckValues(out.options); !st) {
    return errors::Fail("cannot parse connection string: " + st.error().Message());
  }
  return out;
}

}  // namespace botshelf::pg
