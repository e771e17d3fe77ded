#include <csignal>
#include <cstdlib>

#include "config/config.h"
#include "console/console.h"
#include "db/queries.h"
#include "platform/log/log.h"
#include "platform/pg/pool.h"
#include "server/server.h"

using namespace botshelf;

int main() {
  // A log reader that went away (a collector that exited, a closed pipe) costs the lines
  // written after it, not the process: the write fails and the line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  // The order matters: .env seeds the environment that the colour choice and the
  // configuration read.
  config::LoadDotenv();
  log::SetDefault(console::New(console::Stdout(), log::kDebug));

  config::Config cfg = config::LoadConfig();

  auto pool = pg::Pool::Create(cfg.Database.PostgresURL);
  if (!pool) {
    log::Error("error connecting to postgres", log::Err(pool.error()));
    // A start that failed is not reported as success to whoever supervises the process.
    return 1;
  }
  db::Queries queries = db::New(**pool);

  auto srv = server::NewServer(queries, cfg);
  srv->Start(cfg.Server.Address, cfg.Server.Port);
}
