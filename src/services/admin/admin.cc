#include "services/admin/admin.h"

#include <cwctype>
#include <locale>

#include "errorutil/errorutil.h"
#include "platform/log/log.h"
#include "platform/pg/querier.h"

namespace botshelf::services::admin {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1 for an
// invalid byte (which is kept as it is).
long DecodeRune(std::string_view s, std::size_t& i) {
  unsigned char c = s[i];
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  long cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void AppendRune(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  // towlower needs a locale that knows Unicode; C.UTF-8 is always present on Debian.
  static const std::locale kUnicode = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(kUnicode);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t start = i;
    long cp = DecodeRune(s, i);
    if (cp < 0) {
      out.push_back(s[start]);
      i = start + 1;
      continue;
    }
    AppendRune(out, static_cast<unsigned long>(ct.tolower(static_cast<wchar_t>(cp))));
  }
  return out;
}

boost::asio::awaitable<errors::Result<paginate::Page<db::Bot>>> Service::ListBots(
    const http::Context& ctx, std::string_view status, paginate::Params params) const {
  db::BotStatus wanted(ToLowerUnicode(status));
  const db::CountBotsByUsernameParams count{.Status = wanted, .Query = ""};
  const db::ListBotsByStatusParams list{
      .Status = wanted, .Query = "", .Limit = params.Limit, .Offset = params.Offset};
  auto [total, bots] = co_await q.CountAndListBots(ctx.StopToken(), count, list);
  if (!total) {
    log::Error("error counting bots", log::Err(total.error()));
    co_return errors::Fail(errorutil::ErrSearchFailed);
  }
  if (!bots) {
    log::Error("error listing bots", log::Err(bots.error()));
    co_return errors::Fail(errorutil::ErrSearchFailed);
  }
  co_return paginate::NewPage(std::move(*bots), *total, params);
}

boost::asio::awaitable<errors::Result<db::Bot>> Service::UpdateStatus(
    const http::Context& ctx, std::string_view bot_id, const db::BotStatus& status) const {
  const db::UpdateBotStatusParams update{.ID = std::string(bot_id), .Status = status};
  auto bot = co_await q.UpdateBotStatus(ctx.StopToken(), update);
  if (!bot && errors::Is(bot.error(), pg::ErrNoRows)) co_return errors::Fail(errorutil::ErrNotFoundCause);
  co_return bot;
}

}  // namespace botshelf::services::admin
