#pragma once

#include <string_view>

#include "db/queries.h"
#include "db/records.h"
#include "platform/http/context.h"
#include "platform/http/handler.h"
#include "platform/http/response.h"

namespace botshelf::middleware {

// Keys of this module's per-request values. Context keys compare by identity, so no other
// module's key can stand for these even under the same text.
using contextKey = http::ContextKey<db::User>;
inline const contextKey UserContextKey{"user"};

// Resolves the `session` cookie into the signed-in user for every request. It never refuses a
// request: without a valid session the request goes on without a user, and a cookie whose
// token or session no longer holds is deleted. An unusable key ends the process (status 2)
// before anything listens.
http::Middleware AuthMiddleware(const db::Queries& q, std::string_view paseto_key_hex);

// Answers 401 unless a user is signed in.
http::Handler AuthGuardMiddleware(http::Handler next);

// The signed-in user, or nullptr.
const db::User* GetUser(const http::Context& ctx);

// The Set-Cookie value that deletes a cookie: empty value, Path=/, Max-Age=0.
void DeleteCookie(http::ResponseWriter& w, std::string_view name);

}  // namespace botshelf::middleware
