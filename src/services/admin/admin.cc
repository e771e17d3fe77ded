#include "services/admin/admin.h"

#include <cwctype>
#include <locale>

#include "errorutil/errorutil.h"
#include "platform/log/log.h"
#include "platform/pg/querier.h"
#include "platform/utf8.h"

namespace botshelf::services::admin {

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
    // A byte that does not begin well-formed UTF-8 is kept as it is, for the store to refuse.
    // Decoding an overlong form and encoding it again would turn malformed text into a
    // different, valid status.
    char32_t cp = 0;
    std::size_t n = utf8::ValidSequence(s.substr(i), cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    i += n;
    utf8::AppendRune(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(cp))));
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
  if (!bot && errors::Is(bot.error(), pg::ErrNoRows))
    co_return errors::Fail(errorutil::ErrNotFoundCause);
  co_return bot;
}

}  // namespace botshelf::services::admin
