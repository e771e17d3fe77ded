// The request path every API call shares, with nothing behind it: the global middleware chain
// (request log to a file, recoverer, request id, client address and a pass-through in place of
// authentication) over a root router with no routes, so every request ends in its 404.
//
//   bench_nope_server LOGFILE [ADDRESS [PORT [THREADS]]]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections, then serves until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "console/console.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace http = botshelf::http;
namespace log = botshelf::log;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOGFILE [ADDRESS [PORT [THREADS]]]\n", argv[0]);
    return 2;
  }
  std::string address = argc > 2 ? argv[2] : "127.0.0.1";
  int port = argc > 3 ? std::atoi(argv[3]) : 0;
  http::ServerOptions options;
  options.threads = argc > 4 ? std::atoi(argv[4]) : 0;

  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto output = std::make_shared<botshelf::console::FileOutput>(fd, argv[1]);
  auto handler = std::make_shared<botshelf::console::Handler>(output, log::kDebug, false);
  log::SetDefault(handler);
  log::Logger logger(handler);

  http::Router root;
  root.Use(http::RequestLogger(logger));
  root.Use(http::Recoverer());
  root.Use(http::RequestID());
  root.Use(http::RealIP());
  // Stands in for the authentication middleware, which passes every request on.
  root.Use([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req,
                                    http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      co_await next(req, w);
    };
  });

  http::Server server(root.AsHandler(), options);
  if (auto st = server.Listen(address, port); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", address.c_str(), server.Port());
  std::fflush(stdout);
  server.Run();
  return 0;
}
