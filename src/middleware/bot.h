#pragma once

#include "db/queries.h"
#include "db/records.h"
#include "platform/http/context.h"
#include "platform/http/handler.h"

namespace botshelf::middleware {

// Loads the bot named by the {botID} path parameter for every route below it: 404 when there
// is no such bot, 500 when the lookup fails otherwise.
http::Middleware BotContext(const db::Queries& q);

// The bot loaded by BotContext, or nullptr.
const db::Bot* GetBot(const http::Context& ctx);

}  // namespace botshelf::middleware
