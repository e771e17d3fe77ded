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
  // A sign-in code the callback refused before exchanging it stays good at Discord for a few
  // minutes; whoever reads the log must not be able to sign in with it.
  router.Use(http::RequestLogger(log::Default(), {.secret_query = {{"/auth/callback", "code"}}}));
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
  discord_ =
      std::make_unique<discord::Client>(d.ClientID, d.ClientSecret, d.RedirectURI, d.APIBase);
  auth_ = services::auth::NewRouter(queries, *discord_, config.Auth.PasetoKey);
  bots_ = services::bot::NewRouter(queries, *discord_);
  admin_ =
      services::admin::NewRouter(queries, services::admin::ParseAdminIDs(config.Auth.AdminIDs));
  router.Mount("/auth", auth_->Routes());
  router.Mount("/bots", bots_->Routes());
  router.Mount("/admin", admin_->Routes());
}

namespace {

// More serving threads than this are a typing mistake rather than a setting.
constexpr int64_t kMaxThreads = 1024;

}  // namespace

void Server::Start(std::string_view address, int64_t port) {
  Register();
  log::Info("server started", log::String("addr", address), log::Int("port", port));
  const int64_t threads = config.Server.Threads;
  const bool threads_ok = threads >= 0 && threads <= kMaxThreads;
  http::ServerOptions options;
  options.threads = threads_ok ? static_cast<int>(threads) : 0;
  http::Server srv(router.AsHandler(), options);
  errors::Status st;
  if (!threads_ok) {
    st = errors::Fail("SERVER_THREADS=" + std::to_string(threads) + ": must be from 0 to " +
                      std::to_string(kMaxThreads));
  } else {
    st = srv.Listen(address, port);
  }
  if (!st) {
    log::Error("error starting server", log::Int("port", port), log::Err(st.error()));
    std::exit(1);
  }
  srv.Run();
  std::exit(0);
}

}  // namespace botshelf::server
