/*
 * Formats log records as text lines and writes them to a descriptor. Handle builds the whole line
 * in one string (clock, label, message, call site, attributes) and passes it to Output::Write in a
 * single call, so lines from several threads are not mixed. Handlers derived by WithAttrs and
 * WithGroup are new objects that share the output and leave the original unchanged. The one piece
 * of handler state that changes after construction is the cached clock, an atomic word.
 */
#include "console/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "console/format.h"
#include "console/quote.h"
#include "platform/timetext/timetext.h"

namespace botshelf::console {

namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// Marks an empty cache. All bits set would mean hour 31, which no stored time of day can have.
constexpr uint64_t kNoClock = ~uint64_t{0};
constexpr int kClockBits = 17;  // hours (5 bits), minutes (6) and seconds (6)

// Writes the last two decimal digits, so 7 becomes "07".
void AppendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The named levels are written already padded to five characters, which saves a temporary string
// on the common path; levels in between go through LevelLabel and Pad.
void AppendLabel(std::string& out, log::Level level) {
  switch (level) {
    case log::kDebug:
      out += "DEBUG";
      return;
    case log::kInfo:
      out += "INFO ";
      return;
    case log::kWarn:
      out += "WARN ";
      return;
    case log::kError:
      out += "ERROR";
      return;
    default:
      out += Pad(LevelLabel(level));
  }
}

void AppendValue(std::string& out, const log::Value& v) {
  using Kind = log::Value::Kind;
  switch (v.kind()) {
    case Kind::kString:
      AppendQuoted(out, v.AsString());
      break;
    case Kind::kTime:
      timetext::AppendRFC3339(out, v.AsTime().time, v.AsTime().offset);
      break;
    case Kind::kInt64: {
      // The request line has four of these; the generic form goes through a string.
      char buf[24];
      // The longest value, the smallest int64, takes 20 characters, so the buffer cannot run out
      // and ec needs no check.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsInt64());
      out.append(buf, end);
      break;
    }
    default:
      AppendGenericValue(out, v);
  }
}

}  // namespace

FileOutput::FileOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st {};
  // When fstat fails the kind of file is unknown, and the careful choice is to take writes one at
  // a time.
  one_at_a_time_ = ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
}

errors::Status FileOutput::Write(std::string_view data) const {
  // Deferred, so writes to a regular file never touch the mutex. For other files the lock is held
  // until the whole line is out, including any wait for room.
  std::unique_lock lock(mu_, std::defer_lock);
  if (one_at_a_time_) lock.lock();
  // One call normally writes the whole line; the loop only matters after a short write.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits without a time limit until the descriptor can take more, then tries the write
        // again. A signal during the wait also just leads to another try.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errors::Fail("write " + name_ + ": " + errors::ErrnoText(errno));
    }
    // After a short write the rest goes out in the next pass: 4096 of 10000 bytes written leaves
    // 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<const Output> Stdout() {
  static const auto out = std::make_shared<const FileOutput>(STDOUT_FILENO, "/dev/stdout");
  return out;
}

Handler::Handler(std::shared_ptr<const Output> w, log::Level level, bool color,
                 std::vector<log::Attr> attrs, std::string group)
    : w_(std::move(w)),
      level_(level),
      attrs_(std::move(attrs)),
      group_(std::move(group)),
      color_(color),
      clock_cache_(kNoClock) {}

// Handle does not check the level itself, so a caller has to ask here first.
bool Handler::Enabled(log::Level level) const { return level >= level_; }

void Handler::AppendClock(std::string& out) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Drops the top 17 bits of the seconds, leaving a key that fits above the packed time of day in
  // one 64-bit word.
  const uint64_t key = static_cast<uint64_t>(now.tv_sec) << kClockBits >> kClockBits;
  // Relaxed order is enough because the second and its time of day travel in the same word: a
  // reader sees a matching pair or an older one, whose key then differs.
  uint64_t cached = clock_cache_.load(std::memory_order_relaxed);
  unsigned h, m, s;
  if (cached != kNoClock && cached >> kClockBits == key) {
    h = (cached >> 12) & 0x1F;
    m = (cached >> 6) & 0x3F;
    s = cached & 0x3F;
  } else {
    tm local{};
    time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    h = local.tm_hour;
    m = local.tm_min;
    s = local.tm_sec;
    // For 13:05:09 the low 17 bits are 13 << 12 | 5 << 6 | 9, which is 53577. Threads that race
    // here each store a correct pair, so it does not matter which one stays.
    clock_cache_.store(key << kClockBits | h << 12 | m << 6 | s, std::memory_order_relaxed);
  }
  AppendTwoDigits(out, h);
  out += ':';
  AppendTwoDigits(out, m);
  out += ':';
  AppendTwoDigits(out, s);
}

void Handler::AppendAttr(std::string& out, const log::Attr& a) const {
  out += ' ';
  if (!group_.empty()) {
    out += group_;
    out += '.';
  }
  out += a.key;
  out += '=';
  AppendValue(out, a.value);
}

// The record's own time is not used; the line shows the clock at formatting.
errors::Status Handler::Handle(const log::Record& record) const {
  std::string line;
  line.reserve(128 + record.message.size() + 32 * (attrs_.size() + record.attrs.size()));
  if (color_) line += kGrey;
  AppendClock(line);
  line += ' ';
  if (color_) line += LevelColor(record.level);
  AppendLabel(line, record.level);
  if (color_) line += kReset;
  line += ' ';
  line += record.message;
  if (record.source && record.source->file_name() != nullptr && *record.source->file_name()) {
    line += ' ';
    if (color_) line += kGrey;
    line += BaseName(record.source->file_name());
    line += ':';
    char num[16];
    auto [end, ec] = std::to_chars(num, num + sizeof num, record.source->line());
    line.append(num, end);
    if (color_) line += kReset;
  }
  // The handler's attributes come first, then the record's. Both get the handler's present group,
  // so an attribute added before WithGroup is prefixed as well.
  for (const auto& a : attrs_) AppendAttr(line, a);
  for (const auto& a : record.attrs) AppendAttr(line, a);
  line += '\n';
  return w_->Write(line);
}

std::shared_ptr<const log::Handler> Handler::WithAttrs(std::vector<log::Attr> attrs) const {
  std::vector<log::Attr> all = attrs_;
  // Copied rather than moved in: a copy holds its own text, and these attributes stay.
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<const Handler>(w_, level_, color_, std::move(all), group_);
}

std::shared_ptr<const log::Handler> Handler::WithGroup(std::string name) const {
  // Joins with a dot only when both parts have text: "a" and "b" give "a.b", while an empty name
  // leaves the group as it was.
  std::string group = group_.empty() || name.empty() ? group_ + name : group_ + "." + name;
  return std::make_shared<const Handler>(w_, level_, color_, attrs_, std::move(group));
}

std::shared_ptr<Handler> New(std::shared_ptr<const Output> w, log::Level level) {
  // Has to come before the return line, which moves w away.
  const bool color = ShouldColor(*w);
  return std::make_shared<Handler>(std::move(w), level, color);
}

bool ShouldColor(const Output& w) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (const char* force = std::getenv("CLICOLOR_FORCE");
      force != nullptr && *force != '\0' && std::string_view(force) != "0") {
    return true;
  }
  if (const char* cli = std::getenv("CLICOLOR"); cli != nullptr && std::string_view(cli) == "0") {
    return false;
  }
  const int fd = w.Fd();
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string LevelLabel(log::Level level) {
  // Only the plus sign is added by hand, as to_string brings the minus. Level 2 is INFO with a
  // difference of 2, "INFO+2"; with no difference the base stands alone.
  auto label = [](std::string_view base, log::Level diff) {
    std::string s(base);
    if (diff > 0) s += '+';
    if (diff != 0) s += std::to_string(diff);
    return s;
  };
  if (level < log::kInfo) return label("DEBUG", level - log::kDebug);
  if (level < log::kWarn) return label("INFO", level - log::kInfo);
  if (level < log::kError) return label("WARN", level - log::kWarn);
  return label("ERROR", level - log::kError);
}

// Tested from the highest level down, so a level in between takes the colour of the named level
// below it.
std::string_view LevelColor(log::Level level) {
  if (level >= log::kError) return "\x1b[31m";
  if (level >= log::kWarn) return "\x1b[33m";
  if (level >= log::kInfo) return "\x1b[32m";
  return "\x1b[34m";
}

std::string Pad(std::string_view label) {
  std::string s(label);
  if (s.size() < 5) s.append(5 - s.size(), ' ');
  return s;
}

}  // namespace botshelf::console
