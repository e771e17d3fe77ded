#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries.h"
#include "db/records.h"
#include "discord/client.h"
#include "paginate/paginate.h"
#include "platform/errors/errors.h"
#include "platform/http/context.h"
#include "services/bot/input.h"

namespace botshelf::services::bot {

// The bot directory's business operations. Failures come back as errors; handlers turn them
// into responses.
class Service {
 public:
  Service(const db::Queries& q, const discord::Client& client) : q(q), client(client) {}

  // Checks the application with Discord, stores the bot with the signed-in user as its main
  // owner, then links the named co-owners (their failure is only logged).
  boost::asio::awaitable<errors::Result<db::Bot>> Submit(const http::Context& ctx,
                                                         const CreateBotRequest& req) const;

  // One page of the approved bots whose name contains `query`; ErrSearchFailed on failure.
  boost::asio::awaitable<errors::Result<paginate::Page<db::Bot>>> List(const http::Context& ctx,
                                                                       std::string_view query,
                                                                       int32_t limit,
                                                                       int32_t offset) const;

  boost::asio::awaitable<errors::Result<std::vector<db::User>>> ListCoOwners(
      const http::Context& ctx, std::string_view bot_id) const;
  // Only the main owner may add or remove; the outcomes are errorutil's not-found and
  // forbidden causes, a validation error, or the store's failure.
  boost::asio::awaitable<errors::Status> AddCoOwner(const http::Context& ctx,
                                                    std::string_view bot_id,
                                                    std::string_view co_owner_id) const;
  boost::asio::awaitable<errors::Status> RemoveCoOwner(const http::Context& ctx,
                                                       std::string_view bot_id,
                                                       std::string_view co_owner_id) const;

 private:
  boost::asio::awaitable<errors::Status> addCoOwners(
      const http::Context& ctx, std::string_view bot_id, std::string_view main_owner_id,
      const std::vector<std::string>& co_owners) const;
  // Succeeds when the bot exists and the signed-in user is its main owner.
  boost::asio::awaitable<errors::Status> checkMainOwner(const http::Context& ctx,
                                                        std::string_view bot_id) const;

  const db::Queries& q;
  const discord::Client& client;
};

inline Service NewService(const db::Queries& q, const discord::Client& client) {
  return Service(q, client);
}

}  // namespace botshelf::services::bot
