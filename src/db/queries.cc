/*
 * Runs the store's fixed SQL statements over the database handle and turns their results into
 * records. Each operation binds its arguments by position, awaits the handle, and passes the
 * outcome to One, OneOf, Many or Done, which forward an error or scan the rows with the record's
 * Scan function. Two operations send a pair of statements together and give each its own result,
 * so one can fail while the other succeeds. A change to a statement's columns or parameters must
 * be matched here, since both are tied by order alone.
 */
#include "db/queries.h"

#include "db/statements.h"

namespace botshelf::db {

namespace asio = boost::asio;
using errors::Fail;
using errors::Result;
using errors::Status;
using pg::Args;

namespace {

// Columns in the order the statements name them, which is the records' field order.
Status ScanUser(const pg::Rows& rows, int i, User& u) {
  return rows.Scan(i, u.ID, u.Username, u.Biography);
}

Status ScanSession(const pg::Rows& rows, int i, Session& s) {
  return rows.Scan(i, s.ID, s.UserID, s.CreatedAt, s.ExpiresAt, s.Revoked);
}

Status ScanBot(const pg::Rows& rows, int i, Bot& b) {
  // These two columns are read as plain text and wrapped in their own types only once the whole
  // row has scanned. On failure b may be partly filled; the helpers below then return the error
  // and drop the record.
  std::string install_context, status;
  auto st = rows.Scan(i, b.ID, b.Username, b.Avatar, b.Overview, b.Description, b.IsSlash,
                      install_context, b.GuildCount, b.InstallCount, b.ImportedFrom, b.Prefix,
                      b.CreatedAt, b.UpdatedAt, status, b.MainOwnerID);
  if (!st) return st;
  b.InstallContext = InstallContext(std::move(install_context));
  b.Status = BotStatus(std::move(status));
  return {};
}

// An error from QueryRow, pg::ErrNoRows included, passes through unchanged. By the time scan runs
// there is a row, so index 0 is valid.
template <class T, class ScanFn>
Result<T> One(const Result<pg::Row>& row, ScanFn scan) {
  if (!row) return Fail(row.error());
  T out;
  if (auto st = scan(row->rows(), 0, out); !st) return Fail(st.error());
  return out;
}

// The first row of a batched statement's result, as a kind-one operation reads it.
template <class T, class ScanFn>
Result<T> OneOf(const Result<pg::Rows>& rows, ScanFn scan) {
  if (!rows) return Fail(rows.error());
  // A batched statement that matches nothing succeeds with empty rows, so the missing row has to
  // be turned into ErrNoRows here for the caller to see what the single operation gives.
  if (rows->Empty()) return Fail(pg::ErrNoRows);
  T out;
  if (auto st = scan(*rows, 0, out); !st) return Fail(st.error());
  return out;
}

// Zero rows give an empty vector, not an error. One row that fails to scan fails the whole call,
// so a caller never gets a shortened list. A fresh item per row keeps values of the previous one
// from carrying over.
template <class T, class ScanFn>
Result<std::vector<T>> Many(const Result<pg::Rows>& rows, ScanFn scan) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i) {
    T item;
    if (auto st = scan(*rows, i, item); !st) return Fail(st.error());
    out.push_back(std::move(item));
  }
  return out;
}

// Only success or failure is passed on. The command tag is dropped, so callers cannot learn from
// the Status how many rows were touched.
Status Done(const Result<pg::CommandTag>& tag) {
  if (!tag) return Fail(tag.error());
  return {};
}

// The page of bots is planned for each run. Its generic plan can use no name index (the
// name is a parameter that may be NULL), yet looks cheap because of the LIMIT; the server
// turns to it on a connection once a few pages there were dear to plan for their own values
// (a deep offset, a short name that matches nothing), and every name search on that
// connection then reads the bots one by one in id order.
pg::Statement ListStatement(std::span<const pg::Param> args) {
  return {.sql = sql::kListBotsByStatus, .params = args, .plan_each_run = true};
}

}  // namespace

// The Args temporary lives until the end of the full co_await expression, so it outlasts the
// suspension. The other single-statement operations that build Args inline rely on the same rule.
asio::awaitable<Result<User>> Queries::CreateUser(std::stop_token stop,
                                                  const CreateUserParams& arg) const {
  co_return One<User>(co_await db_.QueryRow(std::move(stop), sql::kCreateUser,
                                            Args(arg.ID, arg.Username, arg.Biography)),
                      ScanUser);
}

asio::awaitable<Result<User>> Queries::GetUser(std::stop_token stop, std::string_view id) const {
  co_return One<User>(co_await db_.QueryRow(std::move(stop), sql::kGetUser, Args(id)), ScanUser);
}

// The caller supplies three of the five Session fields; CreatedAt and Revoked are read back from
// the returned row.
asio::awaitable<Result<Session>> Queries::CreateSession(std::stop_token stop,
                                                        const CreateSessionParams& arg) const {
  co_return One<Session>(co_await db_.QueryRow(std::move(stop), sql::kCreateSession,
                                               Args(arg.ID, arg.UserID, arg.ExpiresAt)),
                         ScanSession);
}

asio::awaitable<Result<Session>> Queries::GetSession(std::stop_token stop,
                                                     std::string_view id) const {
  co_return One<Session>(co_await db_.QueryRow(std::move(stop), sql::kGetSession, Args(id)),
                         ScanSession);
}

asio::awaitable<Queries::SessionAndUser> Queries::GetSessionAndUser(
    std::stop_token stop, std::string_view session_id, std::string_view user_id) const {
  // Named locals sit in the coroutine frame and so survive the suspension. The statements refer to
  // these arguments while the batch runs, so they must not become temporaries of an earlier line.
  const auto session_args = Args(session_id);
  const auto user_args = Args(user_id);
  const pg::Statement statements[] = {{sql::kGetSession, session_args}, {sql::kGetUser, user_args}};
  auto results = co_await db_.QueryBatch(std::move(stop), statements);
  // Results come in statement order: index 0 is the session, 1 the user. Swapping the statements
  // means swapping these too.
  co_return SessionAndUser{OneOf<Session>(results[0], ScanSession),
                           OneOf<User>(results[1], ScanUser)};
}

asio::awaitable<Status> Queries::RevokeSession(std::stop_token stop, std::string_view id) const {
  co_return Done(co_await db_.Exec(std::move(stop), sql::kRevokeSession, Args(id)));
}

// The parameters carry no status; the Bot returned has the one found in the row, along with its
// timestamps.
asio::awaitable<Result<Bot>> Queries::CreateBot(std::stop_token stop,
                                                const CreateBotParams& arg) const {
  co_return One<Bot>(
      co_await db_.QueryRow(std::move(stop), sql::kCreateBot,
                            Args(arg.ID, arg.Username, arg.Avatar, arg.Overview, arg.Description,
                                 arg.IsSlash, arg.InstallContext.String(), arg.GuildCount,
                                 arg.InstallCount, arg.ImportedFrom, arg.Prefix, arg.MainOwnerID)),
      ScanBot);
}

asio::awaitable<Result<Bot>> Queries::GetBot(std::stop_token stop, std::string_view id) const {
  co_return One<Bot>(co_await db_.QueryRow(std::move(stop), sql::kGetBot, Args(id)), ScanBot);
}

asio::awaitable<Result<Bot>> Queries::UpdateBotStatus(std::stop_token stop,
                                                      const UpdateBotStatusParams& arg) const {
  co_return One<Bot>(co_await db_.QueryRow(std::move(stop), sql::kUpdateBotStatus,
                                           Args(arg.ID, arg.Status.String())),
                     ScanBot);
}

// The count is the first column of a single row, so it is read directly without a Scan function.
asio::awaitable<Result<int64_t>> Queries::CountBotsByUsername(
    std::stop_token stop, const CountBotsByUsernameParams& arg) const {
  auto row = co_await db_.QueryRow(std::move(stop), sql::kCountBotsByUsername,
                                   Args(arg.Status.String(), arg.Query));
  if (!row) co_return Fail(row.error());
  co_return row->Get<int64_t>(0);
}

asio::awaitable<Result<std::vector<Bot>>> Queries::ListBotsByStatus(
    std::stop_token stop, const ListBotsByStatusParams& arg) const {
  const auto args = Args(arg.Status.String(), arg.Query, arg.Limit, arg.Offset);
  // A batch of one is used because plan_each_run is set on a Statement, while the Query and
  // QueryRow calls here take bare SQL text. Going through ListStatement keeps the planning choice
  // the same as in CountAndListBots.
  const pg::Statement list = ListStatement(args);
  auto results = co_await db_.QueryBatch(std::move(stop), std::span(&list, 1));
  co_return Many<Bot>(results[0], ScanBot);
}

// The two records are bound separately and not compared. For the total to describe the same search
// as the page, the caller must give both the same Status and Query.
asio::awaitable<Queries::CountAndList> Queries::CountAndListBots(
    std::stop_token stop, const CountBotsByUsernameParams& count,
    const ListBotsByStatusParams& list) const {
  const auto count_args = Args(count.Status.String(), count.Query);
  const auto list_args = Args(list.Status.String(), list.Query, list.Limit, list.Offset);
  const pg::Statement statements[] = {{sql::kCountBotsByUsername, count_args},
                                      ListStatement(list_args)};
  // Over many bots both take a while: side by side, a search waits for the slower of the two
  // rather than both.
  auto results = co_await db_.QuerySideBySide(std::move(stop), statements);
  // Starts as a failure and is replaced only when a count row exists: a failed statement keeps its
  // own error, and a successful one without rows becomes ErrNoRows. The list is built whatever
  // happened to the count.
  Result<int64_t> total = Fail(results[0] ? pg::ErrNoRows : results[0].error());
  if (results[0] && !results[0]->Empty()) total = results[0]->Get<int64_t>(0, 0);
  co_return CountAndList{std::move(total), Many<Bot>(results[1], ScanBot)};
}

// ScanUser is reused, so this statement has to give the same columns in the same order as those of
// GetUser.
asio::awaitable<Result<std::vector<User>>> Queries::ListCoOwnersByBot(
    std::stop_token stop, std::string_view bot_id) const {
  co_return Many<User>(co_await db_.Query(std::move(stop), sql::kListCoOwnersByBot, Args(bot_id)),
                       ScanUser);
}

// The bot comes first and the user second, here and in RemoveBotCoOwner. Both are strings, so a
// swapped pair would still compile.
asio::awaitable<Status> Queries::AddBotCoOwner(std::stop_token stop,
                                               const AddBotCoOwnerParams& arg) const {
  co_return Done(
      co_await db_.Exec(std::move(stop), sql::kAddBotCoOwner, Args(arg.BotID, arg.UserID)));
}

asio::awaitable<Status> Queries::RemoveBotCoOwner(std::stop_token stop,
                                                  const RemoveBotCoOwnerParams& arg) const {
  co_return Done(
      co_await db_.Exec(std::move(stop), sql::kRemoveBotCoOwner, Args(arg.BotID, arg.UserID)));
}

}  // namespace botshelf::db
