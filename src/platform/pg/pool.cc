#include "platform/pg/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/pg/conninfo.h"
#include "platform/pg/text.h"

namespace botshelf::pg {

namespace asio = boost::asio;
using detail::Cat;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Wait = asio::posix::descriptor_base::wait_type;

// PostgreSQL's binary timestamps count microseconds from 2000-01-01 00:00:00 UTC.
constexpr std::chrono::microseconds kPostgresEpoch = std::chrono::seconds(946684800);

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

struct Prepared {
  std::string name;
  std::vector<Oid> types;  // as the server resolved them
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct Conn;

// The connections whose sockets are registered with one execution context's reactor. When
// the context shuts down (its reactor is still there at that point) their sockets are taken
// off it, so nothing touches the reactor after it is gone.
class Watchers : public asio::execution_context::service {
 public:
  using key_type = Watchers;
  static inline asio::execution_context::id id;
  explicit Watchers(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.insert(c);
  }
  void Remove(Conn* c);

 private:
  void shutdown() override;
  std::mutex mu_;
  std::unordered_set<Conn*> conns_;
};

// One slot of the pool: a connection, or nothing yet when pg is null.
struct Conn {
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;
  bool broken = false;  // the protocol state is unknown: never reuse
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared;
  int next_name = 0;
  // The execution context whose reactor the socket was last registered with, kept by the
  // pool under its lock so that a caller on that context can be given this connection again.
  // Only compared, never followed.
  const void* home = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // The connection's socket, registered with the reactor of `ex`'s context and kept there
  // between statements. libpq owns the file descriptor; it is handed back, never closed.
  errors::Result<asio::posix::stream_descriptor*> Watch(const asio::any_io_executor& ex) {
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    int fd = PQsocket(pg);
    if (sd && ctx == ctx_ && fd == fd_) return sd.get();
    Unwatch();
    if (fd < 0) return errors::Fail("connection has no socket");
    auto watched = std::make_unique<asio::posix::stream_descriptor>(ex);
    boost::system::error_code ec;
    watched->assign(fd, ec);
    if (ec) {
      (void)watched->release();
      return errors::Fail(Cat("watching the connection's socket: ", ec.message()));
    }
    sd = std::move(watched);
    ctx_ = ctx;
    fd_ = fd;
    // Made after the descriptor, so it shuts down before the reactor the descriptor uses.
    watchers_ = &asio::use_service<Watchers>(*ctx);
    watchers_->Add(this);
    return sd.get();
  }

  const void* WatchedBy() const { return ctx_; }

  void Unwatch() {
    if (watchers_ != nullptr) watchers_->Remove(this);
    watchers_ = nullptr;
  }

  // Called with the Watchers lock held.
  void DropWatch() {
    if (sd) {
      sd->release();
      sd.reset();
    }
    ctx_ = nullptr;
    fd_ = -1;
    watchers_ = nullptr;
  }

  void Close() {
    Unwatch();
    if (cancel != nullptr) PQfreeCancel(cancel);
    if (pg != nullptr) PQfinish(pg);
    cancel = nullptr;
    pg = nullptr;
    broken = false;
    prepared.clear();
    next_name = 0;
  }

  std::unique_ptr<asio::posix::stream_descriptor> sd;

 private:
  asio::execution_context* ctx_ = nullptr;
  int fd_ = -1;
  Watchers* watchers_ = nullptr;
};

void Watchers::Remove(Conn* c) {
  std::lock_guard lock(mu_);
  if (conns_.erase(c) != 0) c->DropWatch();
}

void Watchers::shutdown() {
  std::lock_guard lock(mu_);
  for (Conn* c : conns_) c->DropWatch();
  conns_.clear();
}
using ConnPtr = std::unique_ptr<Conn>;

std::string OneLine(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

errors::Error ConnError(PGconn* pg, std::string_view fallback = "connection lost") {
  std::string msg = pg != nullptr ? OneLine(PQerrorMessage(pg)) : std::string();
  return errors::New(msg.empty() ? std::string(fallback) : msg);
}

errors::Error ResultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string msg = OneLine(PQresultErrorMessage(r));
    if (msg.empty()) msg = Cat("unexpected result status ", PQresStatus(PQresultStatus(r)));
    return errors::New(msg);
  }
  std::string msg = Cat(severity ? severity : "ERROR", ": ", primary);
  if (code == nullptr) return errors::New(msg);
  return errors::Error::WithCode(Cat(msg, " (SQLSTATE ", code, ")"), code);
}

bool IsTextType(Oid t) {
  return t == kTextOid || t == kVarcharOid || t == kBpcharOid || t == kNameOid;
}

// A socket that libpq owns, watched while a connection is being opened (when libpq may switch
// sockets). The file descriptor is handed back, never closed, whatever way the coroutine ends.
struct ConnectWatch {
  explicit ConnectWatch(const asio::any_io_executor& ex) : sd(ex) {}
  ~ConnectWatch() {
    if (sd.is_open()) sd.release();
  }
  errors::Status Assign(int fd) {
    if (fd < 0) return errors::Fail("connection has no socket");
    boost::system::error_code ec;
    sd.assign(fd, ec);
    if (ec) return errors::Fail(Cat("watching the connection's socket: ", ec.message()));
    return {};
  }
  asio::posix::stream_descriptor sd;
};

// Cancellation requested through a stop token: the canceller thread sends PQcancel (which
// blocks while it connects to the server), then posts back to the statement's executor.
struct CancelJob {
  CancelJob(PGcancel* c, asio::any_io_executor e, asio::posix::stream_descriptor* s, bool abort)
      : cancel(c), ex(std::move(e)), sd(s), abort_wait(abort), done(ex, 1) {}
  PGcancel* cancel;
  asio::any_io_executor ex;
  asio::posix::stream_descriptor* sd;
  bool abort_wait;  // also stop waiting for the server, even when the request went out
  Signal done;
  bool sent = false;
};

class Canceller {
 public:
  ~Canceller() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Push(std::shared_ptr<CancelJob> job) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::shared_ptr<CancelJob> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      char err[256];
      job->sent = job->cancel != nullptr && PQcancel(job->cancel, err, sizeof err) == 1;
      asio::post(job->ex, [job] {
        // Without a cancel request on its way the server may never answer: stop waiting and
        // let the connection be dropped.
        if (!job->sent || job->abort_wait) {
          boost::system::error_code ec;
          job->sd->cancel(ec);
        }
        job->done.try_send(boost::system::error_code());
      });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<CancelJob>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : ready(ex, 1), home(&asio::query(ex, asio::execution::context)) {}
  Signal ready;
  ConnPtr conn;  // set by whoever hands a slot over
  const void* home;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Taken from the queue, the waiter is woken outside the pool's lock; this keeps the wake-up
  // from racing with the end of a waiting coroutine whose context goes away.
  std::mutex wake_mu;
  bool gone = false;  // the waiting coroutine is being destroyed
};

void PutBigEndian(char* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

std::string TimestampText(Timestamp t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms(t - days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// The wire form of the parameters of one execution. Values that fit a small buffer are kept
// inline; only a parameter whose type differs from what the server expects is converted to
// text, which costs an allocation.
class Encoded {
 public:
  errors::Status Build(const Prepared& p, std::span<const Param> params) {
    n_ = static_cast<int>(params.size());
    if (params.size() != p.types.size()) {
      return errors::Fail(Cat("expected ", p.types.size(), " arguments, got ", params.size()));
    }
    if (n_ > kInline) {
      big_values_.resize(n_);
      big_lengths_.resize(n_);
      big_formats_.resize(n_);
      big_bufs_.resize(n_);
    }
    for (int i = 0; i < n_; ++i) {
      if (auto st = Encode(i, params[i], p.types[i]); !st) return st;
    }
    return {};
  }

  int Count() const { return n_; }
  const char* const* Values() const { return n_ > kInline ? big_values_.data() : values_; }
  const int* Lengths() const { return n_ > kInline ? big_lengths_.data() : lengths_; }
  const int* Formats() const { return n_ > kInline ? big_formats_.data() : formats_; }

 private:
  static constexpr int kInline = 16;
  using Buf = std::array<char, 8>;

  errors::Status Encode(int i, const Param& param, Oid target) {
    const char*& value = n_ > kInline ? big_values_[i] : values_[i];
    int& length = n_ > kInline ? big_lengths_[i] : lengths_[i];
    int& format = n_ > kInline ? big_formats_[i] : formats_[i];
    char* buf = (n_ > kInline ? big_bufs_[i] : bufs_[i]).data();
    value = nullptr;
    length = 0;
    format = 1;
    auto binary = [&](uint64_t v, int size) {
      PutBigEndian(buf, v, size);
      value = buf;
      length = size;
    };
    auto text = [&](std::string s) {
      if (texts_.empty()) texts_.reserve(n_);
      texts_.push_back(std::move(s));
      value = texts_.back().c_str();
      format = 0;
    };
    const Param::Value& v = param.value();
    if (const auto* s = std::get_if<std::string_view>(&v)) {
      if (IsTextType(target)) {
        value = s->data() != nullptr ? s->data() : "";
        length = static_cast<int>(s->size());
      } else {
        text(std::string(*s));
      }
    } else if (const auto* b = std::get_if<bool>(&v)) {
      if (target == kBoolOid) {
        binary(*b ? 1 : 0, 1);
      } else {
        text(*b ? "true" : "false");
      }
    } else if (std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v)) {
      int64_t x = std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : std::get<int64_t>(v);
      if (target == kInt8Oid) {
        binary(static_cast<uint64_t>(x), 8);
      } else if (target == kInt4Oid || target == kInt2Oid) {
        int64_t lo = target == kInt4Oid ? std::numeric_limits<int32_t>::min() : -32768;
        int64_t hi = target == kInt4Oid ? std::numeric_limits<int32_t>::max() : 32767;
        if (x < lo || x > hi) {
          return errors::Fail(Cat("parameter $", i + 1, ": ", x, " is out of range for ",
                                  target == kInt4Oid ? "int4" : "int2"));
        }
        binary(static_cast<uint64_t>(x), target == kInt4Oid ? 4 : 2);
      } else {
        text(std::to_string(x));
      }
    } else if (const auto* t = std::get_if<Timestamp>(&v)) {
      if (target == kTimestamptzOid || target == kTimestampOid) {
        binary(static_cast<uint64_t>((t->time_since_epoch() - kPostgresEpoch).count()), 8);
      } else {
        text(TimestampText(*t));
      }
    }
    return {};
  }

  int n_ = 0;
  const char* values_[kInline];
  int lengths_[kInline];
  int formats_[kInline];
  Buf bufs_[kInline];
  std::vector<const char*> big_values_;
  std::vector<int> big_lengths_;
  std::vector<int> big_formats_;
  std::vector<Buf> big_bufs_;
  std::vector<std::string> texts_;
};

void Silent(void*, const char*) {}

}  // namespace

class Pool::Impl {
 public:
  Impl(const ConnConfig& cfg, int max_conns) : max_conns_(max_conns) {
    for (const auto& [k, v] : cfg.options) {
      keys_.push_back(k);
      values_.push_back(v);
    }
    // Shows who holds a connection in pg_stat_activity unless the string names itself.
    if (std::none_of(cfg.options.begin(), cfg.options.end(),
                     [](const auto& o) { return o.first == "fallback_application_name"; })) {
      keys_.emplace_back("fallback_application_name");
      values_.emplace_back("botshelf");
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      key_ptrs_.push_back(keys_[i].c_str());
      value_ptrs_.push_back(values_[i].c_str());
    }
    key_ptrs_.push_back(nullptr);
    value_ptrs_.push_back(nullptr);
  }

  ~Impl() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  Stats GetStats() const {
    std::lock_guard lock(mu_);
    return Stats{max_conns_, total_, static_cast<int>(idle_.size()),
                 static_cast<int>(waiters_.size())};
  }

  asio::awaitable<errors::Result<ResultPtr>> Run(std::stop_token stop, std::string_view sql,
                                                 std::span<const Param> params);
  asio::awaitable<std::vector<errors::Result<Rows>>> RunBatch(std::stop_token stop,
                                                              std::span<const Statement> stmts);

 private:
  // Gives back a slot when the lease ends, on every way out of a statement.
  class Lease {
   public:
    Lease(Impl& pool, ConnPtr conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(const Lease&) = delete;
    ~Lease() { pool_.Release(std::move(conn_)); }
    Conn& conn() { return *conn_; }

   private:
    Impl& pool_;
    ConnPtr conn_;
  };

  struct CancelOnStop {
    void operator()() {
      auto job = std::make_shared<CancelJob>(conn->cancel, ex, sd, abort_wait);
      *slot = job;
      pool->canceller_.Push(std::move(job));
    }
    Impl* pool;
    Conn* conn;
    asio::any_io_executor ex;
    asio::posix::stream_descriptor* sd;
    std::shared_ptr<CancelJob>* slot;
    bool abort_wait;
  };

  asio::awaitable<errors::Result<ConnPtr>> Acquire(const std::stop_token& stop);
  void Release(ConnPtr conn);
  // Which waiter gets a connection registered with `home`: the first one on that context,
  // which resumes on the thread that finished with it, with the socket left where it is.
  // Moving a connection to another thread costs its re-registration and a wake-up there, and
  // holds the connection meanwhile. Arrival order still bounds the wait: the first waiter is
  // served when it has waited kMaxDetour or when no near waiter shares the context. Called
  // with mu_ held and waiters_ not empty.
  std::deque<std::shared_ptr<Waiter>>::iterator NextWaiter(const void* home) {
    constexpr std::size_t kLookAhead = 64;
    constexpr auto kMaxDetour = std::chrono::milliseconds(10);
    auto first = waiters_.begin();
    if ((*first)->home == home ||
        std::chrono::steady_clock::now() - (*first)->since >= kMaxDetour) {
      return first;
    }
    auto end = first + static_cast<std::ptrdiff_t>(std::min(waiters_.size(), kLookAhead));
    auto it = std::find_if(first, end, [&](const auto& w) { return w->home == home; });
    return it == end ? first : it;
  }
  asio::awaitable<errors::Status> Connect(Conn& c, const std::stop_token& stop);
  asio::awaitable<errors::Status> Flush(Conn& c, asio::posix::stream_descriptor& sd);
  asio::awaitable<errors::Status> ReadMore(Conn& c, asio::posix::stream_descriptor& sd);
  asio::awaitable<errors::Result<ResultPtr>> Collect(Conn& c, asio::posix::stream_descriptor& sd);
  asio::awaitable<errors::Result<const Prepared*>> Prepare(Conn& c,
                                                           asio::posix::stream_descriptor& sd,
                                                           std::string_view sql,
                                                           std::span<const Param> params);
  // Everything up to a connection that is open and watched, or the reason there is none.
  asio::awaitable<errors::Result<asio::posix::stream_descriptor*>> Open(
      Conn& c, const std::stop_token& stop);

  std::vector<std::string> keys_, values_;
  std::vector<const char*> key_ptrs_, value_ptrs_;
  const int max_conns_;

  mutable std::mutex mu_;
  std::vector<ConnPtr> idle_;
  int total_ = 0;  // slots handed out or idle
  std::deque<std::shared_ptr<Waiter>> waiters_;
  Canceller canceller_;
};

asio::awaitable<errors::Result<ConnPtr>> Pool::Impl::Acquire(const std::stop_token& stop) {
  auto ex = co_await asio::this_coro::executor;
  const void* home = &asio::query(ex, asio::execution::context);
  bool was_idle = false;
  auto take = [&]() -> ConnPtr {
    if (!idle_.empty()) {
      // One already registered with this context's reactor saves moving the socket and
      // brings its results to this thread.
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const ConnPtr& c) { return c->home == home; });
      if (it != idle_.rend()) std::swap(*it, idle_.back());
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      was_idle = true;
      return c;
    }
    if (total_ < max_conns_) {
      ++total_;
      return std::make_unique<Conn>();
    }
    return nullptr;
  };
  ConnPtr conn;
  {
    std::lock_guard lock(mu_);
    conn = take();
  }
  if (!conn) {
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lock(mu_);
      conn = take();
      if (!conn) waiters_.push_back(waiter);
    }
    if (!conn) {
      // Leaves the queue if this coroutine is destroyed while it waits (its context going
      // away), handing back a slot that may already have been given to it.
      struct Leave {
        ~Leave() {
          if (pool == nullptr) return;
          {
            std::lock_guard lock(pool->mu_);
            auto it = std::find(pool->waiters_.begin(), pool->waiters_.end(), waiter);
            if (it != pool->waiters_.end()) {
              pool->waiters_.erase(it);
              return;
            }
          }
          {
            std::lock_guard lock(waiter->wake_mu);
            waiter->gone = true;
          }
          pool->Release(std::move(waiter->conn));
        }
        Impl* pool;
        std::shared_ptr<Waiter> waiter;
      } leave{this, waiter};
      {
        auto give_up = [&] {
          std::lock_guard lock(mu_);
          auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
          if (it == waiters_.end()) return;  // a slot is already on its way
          waiters_.erase(it);
          waiter->ready.try_send(asio::error::operation_aborted);
        };
        std::stop_callback on_stop(stop, give_up);
        co_await waiter->ready.async_receive(kAwait);
      }
      leave.pool = nullptr;
      conn = std::move(waiter->conn);
      if (!conn) co_return errors::Fail(ErrCanceled);
    }
  }
  // An idle connection has nothing to say; if its socket is readable the server has closed it
  // (or is about to), so open a fresh one instead of failing the statement. One handed over
  // straight from the statement before has not been idle and is not asked.
  if (was_idle && conn->pg != nullptr) {
    pollfd p{PQsocket(conn->pg), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) conn->Close();
  }
  co_return conn;
}

void Pool::Impl::Release(ConnPtr conn) {
  if (!conn) return;
  if (conn->pg != nullptr && (conn->broken || PQstatus(conn->pg) != CONNECTION_OK ||
                              PQtransactionStatus(conn->pg) != PQTRANS_IDLE)) {
    conn->Close();
  }
  conn->home = conn->WatchedBy();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) {
      auto it = NextWaiter(conn->home);
      waiter = std::move(*it);
      waiters_.erase(it);
      waiter->conn = std::move(conn);
    } else if (conn->pg != nullptr) {
      idle_.push_back(std::move(conn));
    } else {
      --total_;
    }
  }
  // Waking the waiter may post to another thread's context; it is kept out of the lock that
  // every statement takes twice.
  if (waiter) {
    std::lock_guard lock(waiter->wake_mu);
    if (!waiter->gone) waiter->ready.try_send(boost::system::error_code());
  }
}

asio::awaitable<errors::Status> Pool::Impl::Connect(Conn& c, const std::stop_token& stop) {
  c.Close();
  c.pg = PQconnectStartParams(key_ptrs_.data(), value_ptrs_.data(), 0);
  if (c.pg == nullptr) co_return errors::Fail("failed to connect: out of memory");
  auto fail = [&](errors::Error e) {
    c.Close();
    return errors::Fail(std::move(e));
  };
  auto ex = co_await asio::this_coro::executor;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  if (PQstatus(c.pg) == CONNECTION_BAD) st = PGRES_POLLING_FAILED;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      co_return fail(errors::New("failed to connect: " + ConnError(c.pg).Message()));
    }
    if (stop.stop_requested()) co_return fail(ErrCanceled);
    {
      // libpq may switch sockets between polls (another address, an SSL retry), so the
      // socket is watched afresh each time.
      ConnectWatch w(ex);
      if (auto a = w.Assign(PQsocket(c.pg)); !a) co_return fail(a.error());
      auto [ec] = co_await w.sd.async_wait(
          st == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write, kAwait);
      if (ec) co_return fail(errors::New("failed to connect: " + ec.message()));
    }
    st = PQconnectPoll(c.pg);
  }
  if (PQsetnonblocking(c.pg, 1) != 0) co_return fail(ConnError(c.pg));
  PQsetNoticeProcessor(c.pg, Silent, nullptr);
  c.cancel = PQgetCancel(c.pg);
  co_return errors::Status();
}

asio::awaitable<errors::Status> Pool::Impl::Flush(Conn& c, asio::posix::stream_descriptor& sd) {
  for (;;) {
    int f = PQflush(c.pg);
    if (f == 0) co_return errors::Status();
    if (f < 0) {
      c.broken = true;
      co_return errors::Fail(ConnError(c.pg));
    }
    auto [ec] = co_await sd.async_wait(Wait::wait_write, kAwait);
    if (ec) {
      c.broken = true;
      co_return errors::Fail(Cat("writing to the server: ", ec.message()));
    }
  }
}

asio::awaitable<errors::Status> Pool::Impl::ReadMore(Conn& c, asio::posix::stream_descriptor& sd) {
  auto [ec] = co_await sd.async_wait(Wait::wait_read, kAwait);
  if (ec) {
    c.broken = true;
    co_return errors::Fail(Cat("reading from the server: ", ec.message()));
  }
  if (PQconsumeInput(c.pg) == 0) {
    c.broken = true;
    co_return errors::Fail(ConnError(c.pg));
  }
  co_return errors::Status();
}

asio::awaitable<errors::Result<ResultPtr>> Pool::Impl::Collect(Conn& c,
                                                               asio::posix::stream_descriptor& sd) {
  if (auto st = co_await Flush(c, sd); !st) co_return errors::Fail(st.error());
  ResultPtr first;
  for (;;) {
    while (PQisBusy(c.pg) == 0) {
      PGresult* r = PQgetResult(c.pg);
      if (r == nullptr) {
        if (!first) co_return errors::Fail(ConnError(c.pg, "no result from the server"));
        switch (PQresultStatus(first.get())) {
          case PGRES_TUPLES_OK:
          case PGRES_COMMAND_OK:
            co_return first;
          default:
            co_return errors::Fail(ResultError(first.get()));
        }
      }
      if (!first) {
        first.reset(r);
      } else {
        PQclear(r);
      }
    }
    if (auto st = co_await ReadMore(c, sd); !st) co_return errors::Fail(st.error());
  }
}

asio::awaitable<errors::Result<const Prepared*>> Pool::Impl::Prepare(
    Conn& c, asio::posix::stream_descriptor& sd, std::string_view sql,
    std::span<const Param> params) {
  if (auto it = c.prepared.find(sql); it != c.prepared.end()) co_return &it->second;

  std::string name = Cat("botshelf_", c.next_name++);
  std::string text(sql);
  std::vector<Oid> types;
  types.reserve(params.size());
  for (const Param& p : params) types.push_back(p.Type());
  if (PQsendPrepare(c.pg, name.c_str(), text.c_str(), static_cast<int>(types.size()),
                    types.data()) == 0) {
    c.broken = true;
    co_return errors::Fail(ConnError(c.pg));
  }
  if (auto r = co_await Collect(c, sd); !r) co_return errors::Fail(r.error());
  // The server settles the types of parameters given as NULL; ask for them so later values
  // are sent in the form it expects.
  if (PQsendDescribePrepared(c.pg, name.c_str()) == 0) {
    c.broken = true;
    co_return errors::Fail(ConnError(c.pg));
  }
  auto described = co_await Collect(c, sd);
  if (!described) co_return errors::Fail(described.error());
  const PGresult* d = described->get();
  Prepared p{std::move(name), {}};
  for (int i = 0; i < PQnparams(d); ++i) p.types.push_back(PQparamtype(d, i));
  auto [it, inserted] = c.prepared.emplace(std::move(text), std::move(p));
  co_return &it->second;
}

asio::awaitable<errors::Result<asio::posix::stream_descriptor*>> Pool::Impl::Open(
    Conn& c, const std::stop_token& stop) {
  if (c.pg == nullptr) {
    if (auto st = co_await Connect(c, stop); !st) co_return errors::Fail(st.error());
  }
  if (stop.stop_requested()) co_return errors::Fail(ErrCanceled);
  auto sd = c.Watch(co_await asio::this_coro::executor);
  if (!sd) c.broken = true;
  co_return sd;
}

asio::awaitable<errors::Result<ResultPtr>> Pool::Impl::Run(std::stop_token stop,
                                                           std::string_view sql,
                                                           std::span<const Param> params) {
  if (stop.stop_requested()) co_return errors::Fail(ErrCanceled);
  auto acquired = co_await Acquire(stop);
  if (!acquired) co_return errors::Fail(acquired.error());
  Lease lease(*this, std::move(*acquired));
  Conn& c = lease.conn();
  auto ex = co_await asio::this_coro::executor;
  auto watched = co_await Open(c, stop);
  if (!watched) co_return errors::Fail(watched.error());
  asio::posix::stream_descriptor& sd = **watched;

  std::shared_ptr<CancelJob> cancel_job;
  std::optional<std::stop_callback<CancelOnStop>> on_stop;
  if (stop.stop_possible())
    on_stop.emplace(stop, CancelOnStop{this, &c, ex, &sd, &cancel_job, false});

  errors::Result<ResultPtr> result = errors::Fail(ErrCanceled);
  auto prepared = co_await Prepare(c, sd, sql, params);
  if (!prepared) {
    result = errors::Fail(prepared.error());
  } else {
    Encoded enc;
    if (auto st = enc.Build(**prepared, params); !st) {
      result = errors::Fail(st.error());
    } else if (PQsendQueryPrepared(c.pg, (*prepared)->name.c_str(), enc.Count(), enc.Values(),
                                   enc.Lengths(), enc.Formats(), 1) == 0) {
      c.broken = true;
      result = errors::Fail(ConnError(c.pg));
    } else {
      result = co_await Collect(c, sd);
    }
  }

  on_stop.reset();
  if (cancel_job) {
    // The cancel request must be finished before the connection serves anyone else, or it
    // could hit their statement.
    co_await cancel_job->done.async_receive(kAwait);
    if (!cancel_job->sent) c.broken = true;
    if (!result) co_return errors::Fail(ErrCanceled);
  }
  co_return result;
}

asio::awaitable<std::vector<errors::Result<Rows>>> Pool::Impl::RunBatch(
    std::stop_token stop, std::span<const Statement> stmts) {
  std::vector<errors::Result<Rows>> out;
  out.reserve(stmts.size());
  auto fail_all = [&](const errors::Error& e) {
    out.clear();
    for (std::size_t i = 0; i < stmts.size(); ++i) out.emplace_back(std::unexpect, e);
    return std::move(out);
  };
  if (stmts.empty()) co_return out;
  if (stop.stop_requested()) co_return fail_all(ErrCanceled);
  auto acquired = co_await Acquire(stop);
  if (!acquired) co_return fail_all(acquired.error());
  Lease lease(*this, std::move(*acquired));
  Conn& c = lease.conn();
  auto ex = co_await asio::this_coro::executor;
  auto watched = co_await Open(c, stop);
  if (!watched) co_return fail_all(watched.error());
  asio::posix::stream_descriptor& sd = **watched;

  std::shared_ptr<CancelJob> cancel_job;
  std::optional<std::stop_callback<CancelOnStop>> on_stop;
  // The statements after the cancelled one are already on their way and would still run:
  // stop reading and drop the connection instead.
  if (stop.stop_possible()) {
    on_stop.emplace(stop, CancelOnStop{this, &c, ex, &sd, &cancel_job, true});
  }

  for (std::size_t i = 0; i < stmts.size(); ++i) out.emplace_back(std::unexpect, ErrCanceled);

  // Statements new to this connection are prepared first, one round trip each; after that
  // every execution goes out at once, each followed by its own sync so that each runs in a
  // transaction of its own and one failure leaves the others alone.
  std::vector<const Prepared*> prepared(stmts.size(), nullptr);
  for (std::size_t i = 0; i < stmts.size() && !c.broken; ++i) {
    auto p = co_await Prepare(c, sd, stmts[i].sql, stmts[i].params);
    if (p) {
      prepared[i] = *p;
    } else {
      out[i] = errors::Fail(p.error());
    }
  }

  std::vector<std::size_t> sent;
  if (!c.broken) {
    if (PQenterPipelineMode(c.pg) == 0) {
      c.broken = true;
      for (auto& r : out) r = errors::Fail(ConnError(c.pg));
    } else {
      for (std::size_t i = 0; i < stmts.size(); ++i) {
        if (prepared[i] == nullptr) continue;
        Encoded enc;
        if (auto st = enc.Build(*prepared[i], stmts[i].params); !st) {
          out[i] = errors::Fail(st.error());
          continue;
        }
        if (PQsendQueryPrepared(c.pg, prepared[i]->name.c_str(), enc.Count(), enc.Values(),
                                enc.Lengths(), enc.Formats(), 1) == 0 ||
            PQpipelineSync(c.pg) == 0) {
          c.broken = true;
          out[i] = errors::Fail(ConnError(c.pg));
          break;
        }
        sent.push_back(i);
      }
    }
  }

  std::size_t k = 0;  // the next entry of `sent` whose results are awaited
  if (!c.broken && !sent.empty()) {
    errors::Status io = co_await Flush(c, sd);
    ResultPtr current;
    while (io && k < sent.size()) {
      while (k < sent.size() && PQisBusy(c.pg) == 0) {
        PGresult* r = PQgetResult(c.pg);
        if (r == nullptr) {
          if (PQstatus(c.pg) != CONNECTION_OK) break;
          continue;  // the end of one statement's results; its sync follows
        }
        if (PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
          if (!current) {
            current.reset(r);
          } else {
            PQclear(r);
          }
          continue;
        }
        PQclear(r);
        auto& slot = out[sent[k++]];
        if (!current) {
          slot = errors::Fail(errors::New("no result from the server"));
        } else if (PQresultStatus(current.get()) == PGRES_TUPLES_OK ||
                   PQresultStatus(current.get()) == PGRES_COMMAND_OK) {
          slot = Rows(current.release());
        } else {
          slot = errors::Fail(ResultError(current.get()));
          current.reset();
        }
      }
      if (k < sent.size()) {
        if (PQstatus(c.pg) != CONNECTION_OK) {
          c.broken = true;
          io = errors::Fail(ConnError(c.pg));
          break;
        }
        io = co_await ReadMore(c, sd);
      }
    }
    if (!io) {
      for (std::size_t j = k; j < sent.size(); ++j) out[sent[j]] = errors::Fail(io.error());
    }
  }
  if (!c.broken && PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF && PQexitPipelineMode(c.pg) == 0) {
    c.broken = true;
  }

  on_stop.reset();
  if (cancel_job) {
    co_await cancel_job->done.async_receive(kAwait);
    if (!cancel_job->sent) c.broken = true;
    for (auto& r : out) {
      if (!r) r = errors::Fail(ErrCanceled);
    }
  }
  co_return out;
}

errors::Result<std::shared_ptr<Pool>> Pool::Create(std::string_view url) {
  auto cfg = ParseConnString(url);
  if (!cfg) return errors::Fail(cfg.error());
  int max_conns =
      cfg->max_conns.value_or(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return std::shared_ptr<Pool>(new Pool(std::make_unique<Impl>(*cfg, max_conns)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

Pool::Stats Pool::GetStats() const { return impl_->GetStats(); }

asio::awaitable<errors::Result<CommandTag>> Pool::Exec(std::stop_token stop, std::string_view sql,
                                                       std::span<const Param> params) {
  auto r = co_await impl_->Run(std::move(stop), sql, params);
  if (!r) co_return errors::Fail(r.error());
  co_return CommandTag{PQcmdStatus(r->get())};
}

asio::awaitable<errors::Result<Rows>> Pool::Query(std::stop_token stop, std::string_view sql,
                                                  std::span<const Param> params) {
  auto r = co_await impl_->Run(std::move(stop), sql, params);
  if (!r) co_return errors::Fail(r.error());
  co_return Rows(r->release());
}

asio::awaitable<errors::Result<Row>> Pool::QueryRow(std::stop_token stop, std::string_view sql,
                                                    std::span<const Param> params) {
  auto r = co_await impl_->Run(std::move(stop), sql, params);
  if (!r) co_return errors::Fail(r.error());
  if (PQntuples(r->get()) == 0) co_return errors::Fail(ErrNoRows);
  co_return Row(Rows(r->release()));
}

asio::awaitable<std::vector<errors::Result<Rows>>> Pool::QueryBatch(
    std::stop_token stop, std::span<const Statement> statements) {
  return impl_->RunBatch(std::move(stop), statements);
}

}  // namespace botshelf::pg
