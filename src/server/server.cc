#include "server/server.h"

#include <cstdlib>
#include <string>

#include "middleware/auth.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace botshelf::server {

Server::Server(const db::Queries& queries, config::Config config)
    : queries(queries), config(std::move(config)) {
  router.Use(http::RequestLogger(log::Default()));
  router.Use(http::Recoverer());
  router.Use(http::RequestID());
  router.Use(http::RealIP());
  router.Use(middleware::AuthMiddleware(queries, this->config.Auth.PasetoKey));
}

std::unique_ptr<Server> NewServer(const db::Queries& queries, const config::Config& config) {
  return std::make_unique<Server>(queries, config);
}

void Server::Register() {
  const auto& d = config.Discord;
  discord_ = std::make_unique<discord::Client>(d.ClientID, d.ClientSecret, d.RedirectURI, d.APIBase);
  auth_ = services::auth::NewRouter(queries, *discord_, config.Auth.PasetoKey);
  bots_ = services::bot::NewRouter(queries, *discord_);
  admin_ = services::admin::NewRouter(queries, services::admin::ParseAdminIDs(config.Auth.AdminIDs));
  router.Mount("/auth", auth_->Routes());
  router.Mount("/bots", bots_->Routes());
  router.Mount("/admin", admin_->Routes());
}

void Server::Start(std::string_view address, int64_t port) {
  Register();
  log::Info("server started", log::String("addr", address), log::Int("port", port));
  http::Server srv(router.AsHandler());
  errors::Status st = port < 0 || port > 65535
                          ? errors::Fail("listen tcp: address " + std::string(address) + ":" +
                                         std::to_string(port) + ": invalid port")
                          : srv.Listen(address, static_cast<int>(port));
  if (!st) {
    log::Error("error starting server", log::Int("port", port), log::Err(st.error()));
    std::exit(1);
  }
  srv.Run();
  std::exit(0);
}

}  // namespace botshelf::server
