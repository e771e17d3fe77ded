#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "db/queries.h"
#include "discord/client.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "services/admin/router.h"
#include "services/auth/router.h"
#include "services/bot/router.h"

namespace botshelf::server {

// The HTTP side of the system: the root router with the global middleware chain and the
// three areas mounted under it.
class Server {
 public:
  // Builds the root router and its chain. An unusable token key ends the process.
  Server(const db::Queries& queries, config::Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the Discord client and the area routers and mounts them. Called once.
  void Register();
  // Registers, logs "server started", listens and serves. Returns only by ending the
  // process: status 1 when listening fails.
  [[noreturn]] void Start(std::string_view address, int64_t port);

  // The root handler, middlewares included (after Register, for tests and tools).
  http::Handler Handler() const { return router.AsHandler(); }

 private:
  http::Router router;
  const db::Queries& queries;
  const config::Config config;

  std::unique_ptr<discord::Client> discord_;
  std::unique_ptr<services::auth::Router> auth_;
  std::unique_ptr<services::bot::Router> bots_;
  std::unique_ptr<services::admin::Router> admin_;
};

std::unique_ptr<Server> NewServer(const db::Queries& queries, const config::Config& config);

}  // namespace botshelf::server
