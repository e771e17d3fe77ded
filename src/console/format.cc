/*
 * Turns log values into text by appending to a string the caller owns. AppendGenericValue picks
 * the form by the value's kind and calls itself for the members of a group; floats go through
 * AppendFloat and times through AppendTimeText. A time is first split into calendar fields in its
 * own offset by ToCivil, then written field by field with zero padding. Nothing is kept between
 * calls, and text already in the string stays in front.
 */
#include "console/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/timetext/timetext.h"

namespace botshelf::console {

namespace {

// Writes the low `prec` decimal digits of v as a fraction (".5", ".25"), leaving out
// trailing zeros and the point itself when they are all zero; returns v without them.
char* PutFrac(char* end, uint64_t& v, int prec) {
  // Digits come out lowest first, so the text is built backwards from end. With v = 250000000 and
  // prec 9, seven zeros are skipped, then 5, 2 and the point are stored, giving ".25".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

// The sign does not count towards width: -5 at width 2 gives "-05". A number with more digits than
// width is written whole.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = p - buf; n < width; ++n) out += '0';
  out.append(buf, p);
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(const log::ZonedTime& t) {
  using namespace std::chrono;
  auto local = t.time + t.offset;
  // floor, unlike a cast that truncates towards zero, keeps in_day from going negative before
  // 1970: one second before the epoch is day -1 at 23:59:59.
  auto day = floor<days>(local);
  auto in_day = local - day;
  year_month_day ymd{day};
  auto secs = floor<seconds>(in_day).count();
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(secs / 3600),
               unsigned(secs / 60 % 60),
               unsigned(secs % 60),
               (in_day - floor<seconds>(in_day)).count()};
}

void AppendDate(std::string& out, const Civil& c, char sep) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += sep;
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits, read back from scientific form: [-]d[.ddd]e±XX.
  char buf[40];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, p - buf);
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi needs a terminated string, which a view into buf is not, hence the copy. It accepts the
  // leading plus of "+03".
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // 1234.5 has digits "12345" and exp 3, so the point goes after four digits. 0.00012 has "12" and
  // exp -4, so point is -3 and three zeros follow "0.". 100000 has the single digit "1" and point
  // 6, so five zeros are appended.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
}

void AppendTimeText(std::string& out, const log::ZonedTime& t) {
  Civil c = ToCivil(t);
  AppendDate(out, c, ' ');
  if (c.nanos != 0) {
    char buf[16];
    char* end = buf + sizeof buf;
    auto n = static_cast<uint64_t>(c.nanos);
    char* w = PutFrac(end, n, 9);
    out.append(w, end);
  }
  // The offset counts seconds: -5400 becomes -90 minutes, written as "-0130". The sign must be
  // taken before std::abs drops it.
  auto minutes = t.offset.count() / 60;
  std::string zone;
  zone += minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  AppendPadded(zone, minutes / 60, 2);
  AppendPadded(zone, minutes % 60, 2);
  out += ' ';
  out += zone;
  out += ' ';
  out += t.offset.count() == 0 ? std::string("UTC") : zone;
}

void AppendGenericValue(std::string& out, const log::Value& v) {
  using Kind = log::Value::Kind;
  switch (v.kind()) {
    case Kind::kString:
      out += v.AsString();
      break;
    case Kind::kInt64:
      out += std::to_string(v.AsInt64());
      break;
    case Kind::kUint64:
      out += std::to_string(v.AsUint64());
      break;
    case Kind::kFloat64:
      AppendFloat(out, v.AsFloat64());
      break;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Kind::kDuration:
      timetext::AppendDuration(out, v.AsDuration());
      break;
    case Kind::kTime:
      AppendTimeText(out, v.AsTime());
      break;
    // Members are separated by one space and a nested group gets its own brackets, as in [a=1
    // b=[c=2]]. An empty group gives "[]".
    case Kind::kGroup: {
      out += '[';
      bool first = true;
      for (const auto& a : v.AsGroup()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        AppendGenericValue(out, a.value);
      }
      out += ']';
      break;
    }
    case Kind::kAny:
      out += v.AsAny();
      break;
  }
}

}  // namespace botshelf::console
