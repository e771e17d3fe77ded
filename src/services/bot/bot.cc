/*
 * Carries out bot submission, search and co-owner changes using the store and Discord. Outcomes
 * are returned as error values: some store failures are logged and replaced by a fixed cause,
 * others are logged and passed on. AddCoOwner and RemoveCoOwner both go through checkMainOwner
 * before touching the store, and both ways of adding a co-owner share validateCoOwner.
 */
#include "services/bot/bot.h"

#include "errorutil/errorutil.h"
#include "middleware/auth.h"
#include "platform/log/log.h"
#include "platform/pg/querier.h"

namespace botshelf::services::bot {

// Nothing is written until the user is known and Discord has answered for the application, so a
// submission refused at either step leaves no row behind.
boost::asio::awaitable<errors::Result<db::Bot>> Service::Submit(const http::Context& ctx,
                                                                const CreateBotRequest& req) const {
  // The owner comes from the request context and not from the body, so a caller cannot submit a
  // bot in someone else's name.
  const db::User* user = middleware::GetUser(ctx);
  if (user == nullptr) co_return errors::Fail(errorutil::ErrUnauthorizedCause);

  // Whatever went wrong with Discord, the answer is the same: it did not confirm the bot.
  auto app = co_await client.GetApplication(ctx.StopToken(), req.ID);
  if (!app) co_return errors::Fail(errorutil::ErrBotNotExists);

  // Name and avatar are taken from Discord's answer, not from the request, which has no members
  // for them.
  db::CreateBotParams params{
      .ID = req.ID,
      .Username = app->Name,
      .Avatar = app->Icon,
      .Overview = req.Overview,
      .Description = req.Description,
      .IsSlash = req.IsSlash,
      .InstallContext = req.InstallContext,
      .GuildCount = 0,
      .InstallCount = 0,
      .ImportedFrom = req.ImportedFrom,
      .Prefix = req.Prefix,
      .MainOwnerID = user->ID,
  };
  // The insert itself detects a duplicate. Looking the id up first would leave a gap in which two
  // submissions of the same bot could both pass.
  auto bot = co_await q.CreateBot(ctx.StopToken(), params);
  if (!bot) {
    log::Error("error submitting bot", log::Err(bot.error()), log::String("bot_id", req.ID));
    if (bot.error().Code() == pg::kUniqueViolation)
      co_return errors::Fail(errorutil::ErrBotAlreadyExists);
    co_return errors::Fail(bot.error());
  }

  // The bot is already stored at this point, so a bad co-owner does not turn the submission into a
  // failure; the caller still receives the bot.
  if (auto st = co_await addCoOwners(ctx, bot->ID, user->ID, req.CoOwners); !st) {
    log::Error("error adding co-owners after submit", log::Err(st.error()),
               log::String("bot_id", bot->ID));
  }
  // The record is moved out last because linking and logging above still read bot->ID.
  co_return std::move(*bot);
}

boost::asio::awaitable<errors::Status> Service::addCoOwners(
    const http::Context& ctx, std::string_view bot_id, std::string_view main_owner_id,
    const std::vector<std::string>& co_owners) const {
  for (const std::string& id : co_owners) {
    // The first failure ends the loop. With a valid id, a malformed one and another valid one, the
    // first is linked, the third is not tried, and nothing here undoes the first link.
    if (auto st = validateCoOwner(id, main_owner_id); !st) co_return st;
    const db::AddBotCoOwnerParams link{.BotID = std::string(bot_id), .UserID = id};
    auto st = co_await q.AddBotCoOwner(ctx.StopToken(), link);
    if (!st) co_return errors::Fail(errors::Wrap("adding co-owner " + id, st.error()));
  }
  co_return errors::Status{};
}

boost::asio::awaitable<errors::Result<paginate::Page<db::Bot>>> Service::List(
    const http::Context& ctx, std::string_view query, int32_t limit, int32_t offset) const {
  // Both parameter sets must carry the same status and query, or the total would not describe the
  // rows being paged through.
  const db::CountBotsByUsernameParams count{.Status = db::kBotStatusApproved,
                                            .Query = std::string(query)};
  const db::ListBotsByStatusParams list{.Status = db::kBotStatusApproved,
                                        .Query = std::string(query),
                                        .Limit = limit,
                                        .Offset = offset};
  // The count and the page are independent statements, sent together: side by side on two
  // connections when the pool has one to spare, else in one round trip.
  auto [total, bots] = co_await q.CountAndListBots(ctx.StopToken(), count, list);
  // Either half can fail by itself, so both are checked before use. The store's error goes to the
  // log, and the caller sees only ErrSearchFailed.
  if (!total) {
    log::Error("error counting bots", log::String("query", query), log::Err(total.error()));
    co_return errors::Fail(errorutil::ErrSearchFailed);
  }
  if (!bots) {
    log::Error("error listing bots", log::String("query", query), log::Err(bots.error()));
    co_return errors::Fail(errorutil::ErrSearchFailed);
  }
  co_return paginate::NewPage(std::move(*bots), *total,
                              paginate::Params{.Limit = limit, .Offset = offset});
}

boost::asio::awaitable<errors::Result<std::vector<db::User>>> Service::ListCoOwners(
    const http::Context& ctx, std::string_view bot_id) const {
  auto users = co_await q.ListCoOwnersByBot(ctx.StopToken(), bot_id);
  // Unlike in List, the store's own error is returned after logging.
  if (!users) {
    log::Error("error listing co-owners", log::Err(users.error()), log::String("bot_id", bot_id));
  }
  co_return users;
}

boost::asio::awaitable<errors::Status> Service::checkMainOwner(const http::Context& ctx,
                                                               std::string_view bot_id) const {
  const db::User* user = middleware::GetUser(ctx);
  if (user == nullptr) co_return errors::Fail(errorutil::ErrUnauthorizedCause);
  // The bot may have gone since the route loaded it; either way it is not there to change.
  auto bot = co_await q.GetBot(ctx.StopToken(), bot_id);
  if (!bot) co_return errors::Fail(errorutil::ErrNotFoundCause);
  // The main owner is optional. A bot without one matches nobody, so no user can change its
  // co-owners through this check; testing for the value first also keeps the dereference valid.
  if (!bot->MainOwnerID || *bot->MainOwnerID != user->ID)
    co_return errors::Fail(errorutil::ErrForbiddenCause);
  co_return errors::Status{};
}

boost::asio::awaitable<errors::Status> Service::AddCoOwner(const http::Context& ctx,
                                                           std::string_view bot_id,
                                                           std::string_view co_owner_id) const {
  if (auto st = co_await checkMainOwner(ctx, bot_id); !st) co_return st;
  // GetUser can be dereferenced here because checkMainOwner fails when there is no user. It has
  // also shown that this user is the main owner, so the user's ID is the one a co-owner must
  // differ from.
  if (auto st = validateCoOwner(co_owner_id, middleware::GetUser(ctx)->ID); !st) co_return st;
  const db::AddBotCoOwnerParams link{.BotID = std::string(bot_id),
                                     .UserID = std::string(co_owner_id)};
  auto st = co_await q.AddBotCoOwner(ctx.StopToken(), link);
  if (!st) {
    log::Error("error adding co-owner", log::Err(st.error()), log::String("bot_id", bot_id),
               log::String("user_id", co_owner_id));
  }
  co_return st;
}

boost::asio::awaitable<errors::Status> Service::RemoveCoOwner(const http::Context& ctx,
                                                              std::string_view bot_id,
                                                              std::string_view co_owner_id) const {
  // Only ownership is checked before removal; the co-owner id reaches the store as given, without
  // the validateCoOwner step that adding has.
  if (auto st = co_await checkMainOwner(ctx, bot_id); !st) co_return st;
  const db::RemoveBotCoOwnerParams link{.BotID = std::string(bot_id),
                                        .UserID = std::string(co_owner_id)};
  auto st = co_await q.RemoveBotCoOwner(ctx.StopToken(), link);
  if (!st) {
    log::Error("error removing co-owner", log::Err(st.error()), log::String("bot_id", bot_id),
               log::String("user_id", co_owner_id));
  }
  co_return st;
}

}  // namespace botshelf::services::bot
