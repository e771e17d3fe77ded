#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "platform/errors/errors.h"
#include "platform/pg/querier.h"

namespace botshelf::db {

// The database handle Queries runs on; the pool is one.
using DBTX = pg::Querier;

struct CreateUserParams {
  std::string ID;
  std::string Username;
  std::optional<std::string> Biography;
};

struct CreateSessionParams {
  std::string ID;
  std::string UserID;
  Timestamp ExpiresAt{};
};

struct CreateBotParams {
  std::string ID;
  std::string Username;
  std::optional<std::string> Avatar;
  std::optional<std::string> Overview;
  std::optional<std::string> Description;
  bool IsSlash = false;
  db::InstallContext InstallContext;
  std::optional<int32_t> GuildCount;
  std::optional<int32_t> InstallCount;
  std::optional<std::string> ImportedFrom;
  std::optional<std::string> Prefix;
  std::optional<std::string> MainOwnerID;
};

struct UpdateBotStatusParams {
  std::string ID;
  BotStatus Status;
};

struct CountBotsByUsernameParams {
  BotStatus Status;
  std::string Query;
};

struct ListBotsByStatusParams {
  BotStatus Status;
  std::string Query;
  int32_t Limit = 0;
  int32_t Offset = 0;
};

struct AddBotCoOwnerParams {
  std::string BotID;
  std::string UserID;
};

struct RemoveBotCoOwnerParams {
  std::string BotID;
  std::string UserID;
};

// The thirteen store operations, each one fixed statement. Operations that read one row fail
// with pg::ErrNoRows when there is none; list operations give a present, possibly empty,
// list; server errors keep their SQLSTATE (Code()). Stopping the token cancels the running
// statement. Arguments must stay alive until the returned awaitable completes (co_await it
// at once). Queries holds no state besides the handle and is shared by all requests.
//
// Build a parameter record as a named local before the co_await: g++ 12 destroys the members
// of an aggregate temporary in a co_await expression twice.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(db) {}

  boost::asio::awaitable<errors::Result<User>> CreateUser(std::stop_token stop,
                                                          const CreateUserParams& arg) const;
  boost::asio::awaitable<errors::Result<User>> GetUser(std::stop_token stop,
                                                       std::string_view id) const;
  boost::asio::awaitable<errors::Result<Session>> CreateSession(
      std::stop_token stop, const CreateSessionParams& arg) const;
  // Only a session that is not revoked and whose expiry is later than the server's now().
  boost::asio::awaitable<errors::Result<Session>> GetSession(std::stop_token stop,
                                                             std::string_view id) const;
  // GetSession and GetUser together, sent in one round trip: the two lookups do not depend
  // on each other. Each result is what the operation alone would give.
  struct SessionAndUser {
    errors::Result<Session> session;
    errors::Result<User> user;
  };
  boost::asio::awaitable<SessionAndUser> GetSessionAndUser(std::stop_token stop,
                                                           std::string_view session_id,
                                                           std::string_view user_id) const;
  boost::asio::awaitable<errors::Status> RevokeSession(std::stop_token stop,
                                                       std::string_view id) const;
  boost::asio::awaitable<errors::Result<Bot>> CreateBot(std::stop_token stop,
                                                        const CreateBotParams& arg) const;
  boost::asio::awaitable<errors::Result<Bot>> GetBot(std::stop_token stop,
                                                     std::string_view id) const;
  boost::asio::awaitable<errors::Result<Bot>> UpdateBotStatus(
      std::stop_token stop, const UpdateBotStatusParams& arg) const;
  boost::asio::awaitable<errors::Result<int64_t>> CountBotsByUsername(
      std::stop_token stop, const CountBotsByUsernameParams& arg) const;
  boost::asio::awaitable<errors::Result<std::vector<Bot>>> ListBotsByStatus(
      std::stop_token stop, const ListBotsByStatusParams& arg) const;
  // CountBotsByUsername and ListBotsByStatus run together (side by side when the pool is not
  // busy, else in one round trip); each stays a statement of its own, and each result is what
  // the operation alone would give.
  struct CountAndList {
    errors::Result<int64_t> count;
    errors::Result<std::vector<Bot>> list;
  };
  boost::asio::awaitable<CountAndList> CountAndListBots(std::stop_token stop,
                                                        const CountBotsByUsernameParams& count,
                                                        const ListBotsByStatusParams& list) const;
  boost::asio::awaitable<errors::Result<std::vector<User>>> ListCoOwnersByBot(
      std::stop_token stop, std::string_view bot_id) const;
  boost::asio::awaitable<errors::Status> AddBotCoOwner(std::stop_token stop,
                                                       const AddBotCoOwnerParams& arg) const;
  boost::asio::awaitable<errors::Status> RemoveBotCoOwner(std::stop_token stop,
                                                          const RemoveBotCoOwnerParams& arg) const;

 private:
  DBTX& db_;
};

inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace botshelf::db
