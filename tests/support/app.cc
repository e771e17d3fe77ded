#include "tests/support/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "console/console.h"
#include "platform/log/log.h"
#include "tests/support/files.h"

namespace botshelf::tests {

namespace {

// Each byte gives two digits, high half first, so 0xAF becomes "af" and the result is twice
// `bytes` long.
std::string RandomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The process id keeps test programs running side by side apart, and the counter separates calls
// within one program.
std::string TempPath(std::string_view stem) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          ("botshelf-" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + ".log"))
      .string();
}

}  // namespace

std::string BinaryDir() { return EnvOr("BOTSHELF_BINARY_DIR", "."); }
std::string SourceDir() { return EnvOr("BOTSHELF_SOURCE_DIR", "."); }

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::string dir,
                 std::string log_path)
    : log_path_(std::move(log_path)) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before the chdir below, so a relative log path is resolved against the parent's
    // directory, whereas a relative argv[0] is looked up from `dir`.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // With /dev/null as standard input, a child that reads gets end of file at once instead of
    // waiting on the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    // putenv keeps the pointer rather than a copy; the strings in `env` stay alive until execv
    // replaces the process image.
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // Once a child has been reaped its pid may belong to another process, so it must not be
  // signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

std::string Process::Output() const { return ReadFile(log_path_); }

bool Process::WaitForOutput(std::string_view text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    int status = 0;
    // A child that has ended can write no more, so the log is read one last time to catch text
    // that arrived after the check above.
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Recorded so that the destructor leaves the pid alone. The exit status is consumed here, so
      // a later Wait returns -1.
      const_cast<Process*>(this)->reaped_ = true;
      return Output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Process::Wait(int timeout_ms) {
  if (reaped_) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

DiscordStub::DiscordStub(std::string redirect_uri) {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{
          BinaryDir() + "/tools/discord-stub/discord-stub", "--listen", "127.0.0.1:0", "--data",
          SourceDir() + "/tools/discord-stub/data.json", "--client-id", std::string(kClientID),
          "--client-secret", std::string(kClientSecret), "--redirect-uri", redirect_uri},
      std::vector<std::string>{}, "", TempPath("discord-stub"));
  if (!process_->WaitForOutput("listening on")) {
    throw std::runtime_error("discord-stub did not start: " + process_->Output());
  }
  std::smatch m;
  std::string out = process_->Output();
  if (!std::regex_search(out, m, std::regex("listening on [^\\n]*:([0-9]+)"))) {
    throw std::runtime_error("discord-stub printed no port: " + out);
  }
  port_ = std::stoi(m[1]);
}

// Collects the console lines of the process-wide logger.
class App::Capture final : public console::Output {
 public:
  errors::Status Write(std::string_view data) const override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // `rest` points into text_, so the lock has to be held until the split is done.
    std::string_view rest = text_;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      // Without a newline, substr takes all that is left. "a\nb\n" gives "a" and "b", with no
      // empty entry for the final newline.
      out.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::string text_;
};

App::App() : App(Options{}) {}

App::App(Options options) {
  capture_ = std::make_shared<Capture>();
  // Installed before the other parts are built so that their start-up lines are captured too. The
  // destructor does not put the previous logger back.
  log::SetDefault(std::make_shared<console::Handler>(capture_, log::kDebug, false));

  const std::string redirect_uri = "http://localhost:8080/auth/callback";
  std::string api_base = options.discord_api_base;
  if (api_base.empty()) {
    stub_ = std::make_unique<DiscordStub>(redirect_uri);
    api_base = stub_->APIBase();
  }

  auto database = db::testing::TestDatabase::Create();
  if (!database) throw std::runtime_error(database.error().Message());
  database_ = std::move(*database);
  std::string url = database_->URL();
  // A URL that already has a query gets "&", otherwise "?", for example "?pool_max_conns=8" with
  // the default options.
  url += (url.find('?') == std::string::npos ? "?" : "&");
  url += "pool_max_conns=" + std::to_string(options.pool_size);
  auto pool = pg::Pool::Create(url);
  if (!pool) throw std::runtime_error("pool: " + pool.error().Message());
  pool_ = std::move(*pool);
  queries_ = std::make_unique<db::Queries>(*pool_);

  paseto_key_ = RandomHex(32);
  config::Config cfg;
  cfg.Database.PostgresURL = url;
  cfg.Server.Address = "127.0.0.1";
  cfg.Server.Port = 0;
  cfg.Discord.ClientID = std::string(DiscordStub::kClientID);
  cfg.Discord.ClientSecret = std::string(DiscordStub::kClientSecret);
  cfg.Discord.RedirectURI = redirect_uri;
  cfg.Discord.APIBase = api_base;
  cfg.Auth.PasetoKey = paseto_key_;
  cfg.Auth.AdminIDs = options.admin_ids;

  server_ = server::NewServer(*queries_, cfg);
  server_->Register();
  http_ = std::make_unique<http::Server>(server_->Handler(), http::ServerOptions{.threads = 4});
  if (auto st = http_->Listen("127.0.0.1", 0); !st) {
    throw std::runtime_error("listen: " + st.error().Message());
  }
  // Known only after Listen, since port 0 lets the system choose.
  port_ = http_->Port();
  http_->Start();
}

// Tears down in reverse order of use: requests stop before the server goes, and the pool goes
// before its database. The members are declared so that their implicit destruction follows the
// same order when the constructor throws; keep the two in step.
App::~App() {
  if (http_) http_->Stop();
  http_.reset();
  server_.reset();
  queries_.reset();
  pool_.reset();
  database_.reset();
  stub_.reset();
}

void App::Exec(std::string_view sql) const {
  if (auto st = database_->Exec(sql); !st)
    throw std::runtime_error("SQL failed: " + st.error().Message());
}

Response App::Get(std::string target,
                  std::vector<std::pair<std::string, std::string>> headers) const {
  return Do(
      port_,
      {.method = "GET", .target = std::move(target), .headers = std::move(headers), .body = {}});
}

Response App::Send(std::string method, std::string target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) const {
  return Do(port_, {.method = std::move(method),
                    .target = std::move(target),
                    .headers = std::move(headers),
                    .body = std::move(body)});
}

std::string SetCookieHeader(const Response& r, std::string_view name) {
  // The "=" keeps "session" from matching a cookie whose name merely starts that way.
  std::string prefix = std::string(name) + "=";
  for (const auto& h : r.Headers("Set-Cookie")) {
    if (h.rfind(prefix, 0) == 0) return h;
  }
  return {};
}

std::string CookieValue(const Response& r, std::string_view name) {
  std::string h = SetCookieHeader(r, name);
  if (h.empty()) return {};
  // For "session=abc; Path=/" this skips 8 characters, and the cut at ";" leaves "abc". A header
  // without attributes is kept to its end.
  std::string v = h.substr(name.size() + 1);
  return v.substr(0, v.find(';'));
}

std::string App::SignIn(std::string_view account_code) const {
  Response login = Get("/auth/login");
  std::string state = CookieValue(login, "oauth_state");
  if (login.status != 302 || state.empty()) throw std::runtime_error("login failed");
  // The state goes back both in the query and as the cookie, as a browser returning from the
  // sign-in page would send it.
  Response cb = Get("/auth/callback?code=" + std::string(account_code) + "&state=" + state,
                    {{"Cookie", "oauth_state=" + state}});
  std::string session = CookieValue(cb, "session");
  if (cb.status != 302 || session.empty()) {
    throw std::runtime_error("callback failed: " + std::to_string(cb.status) + " " + cb.body);
  }
  return "session=" + session;
}

std::vector<std::string> App::LogLines() const { return capture_->Lines(); }
// A mark is a line count, so take it before the action under test: with a mark of 3 and 5 lines
// now, LinesSince returns the last two.
std::size_t App::Mark() const { return LogLines().size(); }
std::vector<std::string> App::LinesSince(std::size_t mark) const {
  auto lines = LogLines();
  if (mark >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()};
}

}  // namespace botshelf::tests
