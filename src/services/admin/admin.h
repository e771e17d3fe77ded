#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "db/queries.h"
#include "db/records.h"
#include "paginate/paginate.h"
#include "platform/errors/errors.h"
#include "platform/http/context.h"

namespace botshelf::services::admin {

class Service {
 public:
  explicit Service(const db::Queries& q) : q(q) {}

  // One page of the bots whose status is `status` lower-cased; ErrSearchFailed on failure.
  boost::asio::awaitable<errors::Result<paginate::Page<db::Bot>>> ListBots(
      const http::Context& ctx, std::string_view status, paginate::Params params) const;
  // The bot with its new status; errorutil's not-found cause when it no longer exists.
  boost::asio::awaitable<errors::Result<db::Bot>> UpdateStatus(const http::Context& ctx,
                                                               std::string_view bot_id,
                                                               const db::BotStatus& status) const;

 private:
  const db::Queries& q;
};

inline Service NewService(const db::Queries& q) { return Service(q); }

// Unicode lower-case mapping of UTF-8 text.
std::string ToLowerUnicode(std::string_view s);

}  // namespace botshelf::services::admin
