/*
 * Turns files of KEY=value lines into a map and, through Load, into environment variables. Parse
 * runs ParseFile on the files in order over one shared map; ParseFile splits the bytes into lines,
 * and ParseLine trims each one, cuts it at the first '=' and leaves quotes and trailing comments
 * to Value. The first error ends the whole run, and Load touches the environment only after Parse
 * has succeeded.
 */
#include "env/dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace botshelf::env::dotenv {

namespace {

errors::Error PathError(std::string_view op, const std::string& name, int err) {
  return errors::New(std::string(op) + " " + name + ": " + errors::ErrnoText(err));
}

// The multi-byte white-space characters in UTF-8: U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Unlike std::isspace, this does not depend on the locale and is well defined for UTF-8 bytes that
// are negative as char.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The width of the white-space character that `s` starts (or, from the back, ends) with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// The result is a view into the caller's bytes, so those must outlive it.
std::string_view Trim(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[i + 1]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        // Not an escape: the backslash stays, and the next character is read as usual.
        out += '\\';
        continue;
    }
    // Skips the second character of the pair: in a\\nb the two backslashes give one, and the n
    // after them is plain text, not a line feed.
    ++i;
  }
  return out;
}

// Expects text that ParseLine has trimmed, since the quotes must be the first and last bytes.
// Quotes are tested before '#', so 'a#b' keeps its hash, while "abc" # note does not end in a
// quote, falls through to the cut and yields "abc" with its quotes.
std::string Value(std::string_view raw) {
  // Without the size test a lone quote would count as both the opening and the closing one.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    return Unescape(raw.substr(1, raw.size() - 2));
  }
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    return std::string(Trim(raw.substr(0, hash)));
  }
  return std::string(raw);
}

errors::Status ParseLine(std::string_view line, const std::string& name, int number,
                         std::map<std::string, std::string>& out) {
  std::string_view text = Trim(line);
  if (text.empty() || text.front() == '#') return {};
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return errors::Fail(name + " line " + std::to_string(number) + ": missing '=' separator");
  }
  std::string_view key = Trim(text.substr(0, eq));
  if (key.empty()) return errors::Fail(name + " line " + std::to_string(number) + ": empty key");
  out.insert_or_assign(std::string(key), Value(Trim(text.substr(eq + 1))));
  return {};
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

errors::Status ParseFile(const std::string& name, std::map<std::string, std::string>& out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(PathError("open", name, errno));
  File file(fd);

  auto too_long = [&](int number) {
    return errors::Fail(name + " line " + std::to_string(number) + ": line longer than " +
                        std::to_string(kMaxLineBytes) + " bytes");
  };
  std::string pending;  // the start of a line whose end has not been read yet
  char buf[64 * 1024];
  int number = 0;
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the read is simply repeated.
      if (errno == EINTR) continue;
      return errors::Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      ++number;
      // Checked before the carriage return is removed, so that byte counts too: 65534 characters
      // plus \r just fit.
      if (pending.size() + nl > kMaxLineBytes) return too_long(number);
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      std::string_view line = pending;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto st = ParseLine(line, name, number, out); !st) return st;
      // Cleared only now because line is a view into pending; ParseLine has copied what it keeps.
      pending.clear();
    }
    // Keeps pending within the limit even if no line feed ever comes. The unfinished line is not
    // in number yet, hence the 1 added.
    if (pending.size() + chunk.size() > kMaxLineBytes) return too_long(number + 1);
    pending.append(chunk);
  }
  if (!pending.empty()) {
    std::string_view line = pending;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return ParseLine(line, name, number + 1, out);
  }
  return {};
}

}  // namespace

errors::Result<std::map<std::string, std::string>> Parse(const std::vector<std::string>& files) {
  static const std::vector<std::string> kDefault = {".env"};
  std::map<std::string, std::string> out;
  for (const auto& name : files.empty() ? kDefault : files) {
    if (auto st = ParseFile(name, out); !st) return std::unexpected(st.error());
  }
  return out;
}

errors::Status Load(const std::vector<std::string>& files) {
  auto pairs = Parse(files);
  if (!pairs) return std::unexpected(pairs.error());
  for (const auto& [key, value] : *pairs) {
    // The C interface would cut a name or value at a zero byte and set something else.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return errors::Fail("setenv: invalid argument");
    }
    // The 1 replaces an existing value. Pairs are set in key order, and those set before a failure
    // stay set.
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      return errors::Fail("setenv: " + errors::ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace botshelf::env::dotenv
