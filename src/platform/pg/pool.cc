#include "platform/pg/pool.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/ascii.h"
#include "platform/pg/conninfo.h"
#include "platform/pg/text.h"
#include "platform/pg/wire.h"

namespace botshelf::pg {

namespace asio = boost::asio;
using detail::Cat;
using detail::Encoded;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Wait = asio::posix::descriptor_base::wait_type;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

struct Prepared {
  std::string name;
  std::vector<Oid> types;  // as the server resolved them
};

// A statement's text with its hash, worked out once per call instead of at each look into a
// connection's prepared statements: the texts run to hundreds of bytes.
struct HashedText {
  explicit HashedText(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
  operator std::string_view() const { return text; }
  std::string_view text;
  std::size_t hash;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
  std::size_t operator()(const HashedText& t) const noexcept { return t.hash; }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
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

struct Op;
struct CancelJob;

// What one statement on the wire is: an execution, or a preparation with its description.
enum class EntryKind { kExecute, kPrepare };

// One statement sent on a connection, with the sync that ends it, whose results are still to
// be read. The server answers them in the order they were sent.
struct Entry {
  Op* op;             // null once its caller has gone: the results are thrown away
  std::size_t index;  // which of the caller's statements
  EntryKind kind;
  int attempt;
  // Cancel requests started on the connection when it was sent, and whether one was then
  // still on its way: either can cancel this statement instead of the one it was meant for.
  uint64_t cancels_seen;
  bool cancel_pending;
  bool cancel_sent = false;  // a cancel request was made for it
  std::string name;          // of the prepared statement made or run
  // An execution that goes after the setting that makes the server plan it afresh, in the same
  // implicit transaction: that setting's result comes first and is not the statement's.
  bool after_setting = false;
  ResultPtr first;   // the statement's result
  ResultPtr second;  // a preparation's description
};

// One slot of the pool: a connection, or nothing yet when pg is null.
//
// While in use a connection serves one caller that has it to itself (opening it and preparing
// statements) or, once that caller has published it, every caller on the same execution context
// that joins: their statements are pipelined, each ending in its own sync, so each runs in a
// transaction of its own. One of the callers at a time reads for all of them.
struct Conn {
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;
  // The protocol state is unknown: never reuse. Set under mu, read by the pool under its lock.
  std::atomic<bool> broken{false};
  // Changed under mu and the pool's lock; read under either.
  std::unordered_map<std::string, Prepared, TextHash, TextEqual> prepared;
  int next_name = 0;

  // Kept by the pool under its lock.
  // The execution context whose reactor the socket was last registered with, so that a caller
  // on that context can be given this connection again. Only compared, never followed.
  const void* home = nullptr;
  int users = 0;           // callers holding or sharing it
  bool shareable = false;  // callers on `home` may join
  std::chrono::steady_clock::time_point idle_since;

  // The pipeline, under mu.
  std::mutex mu;
  std::deque<Entry> wire;
  Op* reader = nullptr;         // the caller that reads the results now
  bool reader_waiting = false;  // it waits for the socket to become readable
  bool kicked = false;          // that wait was cut short (Kick)
  bool flush_pending = false;   // output is left in libpq's buffer
  bool recheck = false;         // the reader is to look at the connection again before waiting
  bool cancel_pending = false;  // a cancel request is on its way
  std::chrono::steady_clock::time_point cancel_done;  // when the last one went through
  uint64_t cancels_started = 0;
  asio::any_io_executor home_ex;  // where the socket is watched
  // When the statement now at the head of the wire got there (the server then starts on it),
  // the clock's epoch with nothing on the wire; and how long the last one to leave the head
  // took there. Written under mu; the pool reads them under its own lock, without mu.
  std::atomic<std::chrono::steady_clock::time_point> front_since{};
  std::atomic<std::chrono::steady_clock::duration> last_front{};

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // The connection's socket, registered with the reactor of `ex`'s context and kept there
  // between statements, through a descriptor of our own: libpq closes its socket as soon as it
  // finds the connection broken, and whatever the process opens next may get that number, so
  // deregistering it later must not touch libpq's.
  errors::Result<asio::posix::stream_descriptor*> Watch(const asio::any_io_executor& ex) {
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    int fd = PQsocket(pg);
    if (sd && ctx == ctx_ && fd == fd_) return sd.get();
    Unwatch();
    if (fd < 0) return errors::Fail("connection has no socket");
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
      return errors::Fail(Cat("watching the connection's socket: ", std::strerror(errno)));
    auto watched = std::make_unique<asio::posix::stream_descriptor>(ex);
    boost::system::error_code ec;
    watched->assign(own, ec);
    if (ec) {
      ::close(own);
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
    sd.reset();  // closes our descriptor, not libpq's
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
    wire.clear();
    front_since = std::chrono::steady_clock::time_point();
    last_front = std::chrono::steady_clock::duration::zero();
    reader = nullptr;
    reader_waiting = kicked = flush_pending = recheck = cancel_pending = false;
  }

  // The wire's ends, under mu.
  void Push(Entry e) {
    if (wire.empty()) {
      front_since.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    }
    wire.push_back(std::move(e));
  }
  Entry PopFront() {
    Entry e = std::move(wire.front());
    wire.pop_front();
    const auto now = std::chrono::steady_clock::now();
    last_front.store(now - front_since.load(std::memory_order_relaxed), std::memory_order_relaxed);
    front_since.store(wire.empty() ? std::chrono::steady_clock::time_point() : now,
                      std::memory_order_relaxed);
    return e;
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
// blocks while it connects to the server), then posts back to the connection's executor.
struct CancelJob {
  CancelJob(PGcancel* c, const asio::any_io_executor& e)
      : cancel(c), ex(asio::prefer(e, asio::execution::outstanding_work.tracked)), done(e, 1) {}
  PGcancel* cancel;
  // Counts as work for its execution context, which therefore outlives the job and whatever the
  // canceller thread still holds of it.
  asio::any_io_executor ex;
  std::function<void(CancelJob&)> finished;  // runs on ex once the request went out or failed
  Signal done;                               // then signalled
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
      // The job goes with the handler, so that it ends on its own context. Its executor, kept
      // here until the post is over, holds that context's work: the context cannot finish,
      // and so cannot be destroyed, before the canceller is done with everything tied to it.
      asio::any_io_executor ex = job->ex;
      asio::post(ex, [job = std::move(job)] {
        job->finished(*job);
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

// One caller's statements on their way through a connection. It lives in the caller's
// coroutine, which waits until every statement of it has its result.
struct Op {
  Op(const asio::any_io_executor& ex, std::span<const Statement> s)
      : stmts(s), settled(s.size(), 0), wake(ex, 1) {
    results.reserve(s.size());
    keys.reserve(s.size());
    for (const Statement& st : s) {
      results.emplace_back(std::unexpect, ErrCanceled);
      keys.emplace_back(st.sql);
    }
  }
  std::span<const Statement> stmts;
  std::vector<HashedText> keys;  // the statements' texts, to look up what a connection prepared
  // Runs beside other statements of its caller: an idle connection anywhere is taken before
  // a place on a busy one.
  bool side_by_side = false;
  // Its statements went out when the connection was handed over to it.
  bool sent_ahead = false;
  std::vector<errors::Result<ResultPtr>> results;
  // 1: the result is final. kStale: it failed because the connection's prepared form of the
  // statement no longer fits the server's tables; it stands unless the statement is sent again.
  std::vector<char> settled;
  static constexpr char kStale = 2;
  // The rest is under the connection's lock.
  std::size_t remaining = 0;              // entries on the wire
  bool stopped = false;                   // the caller's token was stopped
  std::shared_ptr<CancelJob> cancel_job;  // the latest cancel request made for it
  Signal wake;                            // its results are all in, or it is to read for everyone

  void Settle(std::size_t i, errors::Result<ResultPtr> r) {
    results[i] = std::move(r);
    settled[i] = 1;
  }
  void SettleAll(const errors::Error& err) {
    for (std::size_t i = 0; i < stmts.size(); ++i) Settle(i, errors::Fail(err));
  }
  // Makes the statements that failed on a stale prepared form unsettled again; whether there
  // were any. Called once every result is in.
  bool TakeStale() {
    bool any = false;
    for (char& s : settled) {
      if (s == kStale) {
        s = 0;
        any = true;
      }
    }
    return any;
  }
};

struct Waiter {
  Waiter(const asio::any_io_executor& ex, Op& o)
      : ready(ex, 1), op(&o), home(&asio::query(ex, asio::execution::context)) {}
  Signal ready;
  Op* op;
  Conn* conn = nullptr;  // set by whoever hands a slot over; the waiter then holds it
  // The slot is the place behind another caller's statements, with its own already sent.
  bool second = false;
  const void* home;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Taken from the queue, the waiter is woken outside the pool's lock; this keeps the wake-up
  // from racing with the end of a waiting coroutine whose context goes away.
  std::mutex wake_mu;
  bool gone = false;  // the waiting coroutine is being destroyed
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
    busy_.clear();
  }

  Stats GetStats() const {
    std::lock_guard lock(mu_);
    int running = 0;
    for (const ConnPtr& c : busy_) running += c->users;
    return Stats{max_conns_, total_, static_cast<int>(idle_.size()),
                 static_cast<int>(waiters_.size()), running};
  }

  // Whether `n` callers could each have a connection of their own now: idle ones and room
  // for new ones.
  bool HasSpare(std::size_t n) const {
    std::lock_guard lock(mu_);
    return idle_.size() + static_cast<std::size_t>(max_conns_ - total_) >= n;
  }

  // Runs the operation's statements; each gets its result in op.results.
  asio::awaitable<void> Run(std::stop_token stop, Op& op);

 private:
  // A caller that goes away with statements still on the wire leaves their results to be
  // thrown away, and the connection to be dropped, since its state is then unknown.
  static void Abandon(Conn& c, Op& op) {
    std::lock_guard lock(c.mu);
    if (op.remaining == 0) return;
    c.broken = true;
    for (Entry& e : c.wire) {
      if (e.op == &op) e.op = nullptr;
    }
    op.remaining = 0;
    if (c.reader == &op) HandOver(c);
  }

  // A caller counts among its connection's users from the moment it got it until this goes
  // away, on every way out of a statement. A caller whose coroutine is destroyed with
  // statements still on the wire (its context going away) leaves the connection to be dropped.
  class Using {
   public:
    Using(Impl& pool, Conn& conn, Op& op) : pool_(pool), conn_(conn), op_(op) {}
    Using(const Using&) = delete;
    ~Using() {
      Abandon(conn_, op_);
      pool_.Leave(&conn_);
    }

   private:
    Impl& pool_;
    Conn& conn_;
    Op& op_;
  };

  struct OnStop {
    void operator()() {
      std::lock_guard lock(conn->mu);
      op->stopped = true;
      pool->MaybeCancel(*conn);
    }
    Impl* pool;
    Conn* conn;
    Op* op;
  };

  asio::awaitable<errors::Result<Conn*>> Acquire(const std::stop_token& stop,
                                                 const asio::any_io_executor& ex, Op& op,
                                                 bool& joined);
  // The place Acquire takes at once, or null; called with mu_ held. `was_idle` tells whether
  // the connection had been idle long enough to be worth asking whether its server hung up.
  Conn* TakeLocked(const void* home, Op& op, bool& joined, bool& was_idle);
  // Queues the caller until a connection comes free for it, or its stop token fires (null).
  asio::awaitable<Conn*> Wait(const std::stop_token& stop, const asio::any_io_executor& ex,
                              const void* home, Op& op, bool& joined, bool& was_idle);
  // A caller is done with the connection; the last one gives it back.
  void Leave(Conn* conn);
  void Release(ConnPtr conn);
  // The connection serves one caller, whose statement may be slow: the next waiter (as
  // NextWaiter picks it) gets the place behind it when its statements are prepared there, with
  // them sent at once, so that the server process goes from one to the next without waiting
  // for either caller's thread. A waiter that would have to prepare them keeps waiting.
  // Called with mu_ held; the waiter is then to be woken with Wake.
  std::shared_ptr<Waiter> PlaceBehind(Conn& c);
  void Wake(Conn& c, const std::shared_ptr<Waiter>& waiter);
  // The connection is handed to a caller that waited for one, and the server would sit idle
  // until that caller's thread wakes up and sends its statements: when they are prepared on
  // the connection they are sent now, here, and the caller reads their results.
  void SendAhead(Conn& c, Op& op);
  // Which waiter gets a connection registered with `home`: the first one on that context,
  // which resumes on the thread that finished with it, with the socket left where it is.
  // Moving a connection to another thread costs its re-registration and a wake-up there, and
  // until that thread is awake no other caller can join the connection. Arrival order still
  // bounds the wait: the first waiter is served when it has waited kMaxDetour or when no near
  // waiter shares the context. Called with mu_ held and waiters_ not empty.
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
  // Everything up to a connection that is open and watched, or the reason there is none.
  asio::awaitable<errors::Status> Open(Conn& c, const std::stop_token& stop,
                                       const asio::any_io_executor& ex);
  // Registers the connection's socket with the reactor of `ex`'s context.
  errors::Status Attach(Conn& c, const asio::any_io_executor& ex);

  // The pipeline; all of these are called with the connection's lock held.
  //
  // Puts the operation's statements on the wire (or their preparations, for those new to the
  // connection) after whatever is there. True when the caller is to read.
  bool Transmit(Conn& c, Op& op, EntryKind kind);
  // Transmit, with what goes out then sent now when another caller reads.
  void Send(Conn& c, Op& op, EntryKind kind);
  // Puts one execution and its sync in libpq's output buffer. A failure of libpq breaks the
  // connection; parameters that do not fit the statement fail only this execution.
  static errors::Status SendExecute(Conn& c, const Prepared& p, const Statement& s);
  // Sends what libpq holds, handing what does not fit now to the reader.
  static void Flush(Conn& c);
  // Takes every result that has fully arrived and gives it to its caller.
  void Drain(Conn& c, Op* self);
  void Finish(Conn& c, Entry e, Op* self);
  // The connection is lost: everything on the wire fails with `err`.
  void FailWire(Conn& c, const errors::Error& err, Op* self);
  // The first caller on the wire reads next; it is woken for that.
  static void HandOver(Conn& c);
  // Asks the server to cancel the statement at the head of the wire when its caller was
  // stopped and no other cancel request is on its way.
  void MaybeCancel(Conn& c);
  void CancelFinished(Conn& c, const CancelJob& job);
  // When the statement at the front, stopped and sent a cancel request that went through, is
  // to get another, if that is the case.
  static std::optional<std::chrono::steady_clock::time_point> CancelRetryAt(const Conn& c);
  // Has the reader look at the connection again, cutting short its wait for the socket.
  static void Kick(Conn& c);

  // Waits until every statement of `op` has its result, reading for everyone while it is the
  // connection's reader.
  asio::awaitable<void> Await(Conn& c, Op& op);
  // Waits for the socket to become readable (and writable, with output left to send). A wait
  // for reading alone with a `deadline` also ends, with no error, when the deadline comes.
  asio::awaitable<boost::system::error_code> WaitForServer(
      Conn& c, bool write,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::vector<std::string> keys_, values_;
  std::vector<const char*> key_ptrs_, value_ptrs_;
  const int max_conns_;

  mutable std::mutex mu_;
  std::vector<ConnPtr> idle_;
  std::vector<ConnPtr> busy_;
  int total_ = 0;  // slots handed out or idle
  std::deque<std::shared_ptr<Waiter>> waiters_;
  Canceller canceller_;
};

// How many callers may share one connection. Past this a caller waits for a connection of
// its own, so that one slow statement holds up only a few others.
constexpr int kMaxSharing = 8;
// A caller joins a connection its context is using, even with idle ones about, while the
// statement at the head of that connection's wire has been running for less than this and the
// one before it took less. A quick statement's connection is soon free, and a server process
// that is already at work takes the next statement at once, where an idle one has to be woken
// up; a statement already slower than this, or likely to be as slow as the last, would hold the
// caller up.
constexpr auto kQuickFront = std::chrono::milliseconds(1);

constexpr std::string_view kFeatureNotSupported = "0A000";
constexpr std::string_view kInvalidStatementName = "26000";

// Whether an execution failed only because the connection's prepared form of the statement no
// longer fits what the server has: a column's type changed under a statement that reads it
// (its result would change type), or the statement is gone from the server. Prepared again, it
// may well run.
bool StalePlan(const PGresult* r) {
  const char* code = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (code == nullptr) return false;
  if (std::string_view(code) == kInvalidStatementName) return true;
  const char* where = PQresultErrorField(r, PG_DIAG_SOURCE_FUNCTION);
  return std::string_view(code) == kFeatureNotSupported && where != nullptr &&
         std::string_view(where) == "RevalidateCachedQuery";
}

// Whether `op`'s statements can go out on `c` now: it is open and has them all prepared.
// Called with the pool's lock or the connection's held; `prepared` changes under both.
bool ReadyFor(const Conn& c, const Op& op) {
  return c.pg != nullptr && std::all_of(op.keys.begin(), op.keys.end(), [&](const HashedText& k) {
           return c.prepared.contains(k);
         });
}

// Whether a caller may join `c` ahead of an idle connection at `now`.
bool QuickAtHead(const Conn& c, std::chrono::steady_clock::time_point now) {
  const auto since = c.front_since.load(std::memory_order_relaxed);
  return (since == std::chrono::steady_clock::time_point() || now - since < kQuickFront) &&
         c.last_front.load(std::memory_order_relaxed) < kQuickFront;
}

// A connection idle for longer than this is asked whether the server has closed it before it
// is used again.
constexpr auto kIdleCheck = std::chrono::milliseconds(1);
// How often a statement is sent again when a cancel request meant for another caller's
// statement cancelled it instead.
constexpr int kMaxAttempts = 3;
// The server drops a cancel request that reaches the backend while it still waits for the
// statement; a stopped statement still running this long after its request went through gets
// another.
constexpr auto kCancelRetry = std::chrono::milliseconds(100);

asio::awaitable<errors::Result<Conn*>> Pool::Impl::Acquire(const std::stop_token& stop,
                                                           const asio::any_io_executor& ex, Op& op,
                                                           bool& joined) {
  const void* home = &asio::query(ex, asio::execution::context);
  bool was_idle = false;
  Conn* conn;
  {
    std::lock_guard lock(mu_);
    conn = TakeLocked(home, op, joined, was_idle);
  }
  if (conn == nullptr) {
    conn = co_await Wait(stop, ex, home, op, joined, was_idle);
    if (conn == nullptr) co_return errors::Fail(ErrCanceled);
  }
  // An idle connection has nothing to say; if its socket is readable the server has closed it
  // (or is about to), so open a fresh one instead of failing the statement. One that was idle
  // only a moment, or handed over straight from other statements, is not asked.
  if (was_idle && conn->pg != nullptr) {
    pollfd p{PQsocket(conn->pg), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) conn->Close();
  }
  co_return conn;
}

Conn* Pool::Impl::TakeLocked(const void* home, Op& op, bool& joined, bool& was_idle) {
  auto hold = [&](ConnPtr c) {
    c->users = 1;
    c->shareable = false;
    Conn* raw = c.get();
    busy_.push_back(std::move(c));
    return raw;
  };
  auto from_idle = [&](std::vector<ConnPtr>::iterator it) {
    std::swap(*it, idle_.back());
    ConnPtr c = std::move(idle_.back());
    idle_.pop_back();
    was_idle = std::chrono::steady_clock::now() - c->idle_since >= kIdleCheck;
    return hold(std::move(c));
  };
  // A place on a connection this context is using; with `quick`, only one where QuickAtHead.
  auto join = [&](bool quick) -> Conn* {
    if (!waiters_.empty() || busy_.empty()) return nullptr;
    const auto now =
        quick ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    for (const ConnPtr& c : busy_) {
      if (!c->shareable || c->home != home || c->users >= kMaxSharing || c->broken) continue;
      if (quick && !QuickAtHead(*c, now)) continue;
      if (!ReadyFor(*c, op)) continue;
      ++c->users;
      joined = true;
      return c.get();
    }
    return nullptr;
  };
  // The place behind the only caller of a connection this context is using, the one whose
  // statement has been at the head longest, when no one waits for a connection.
  auto second_place = [&]() -> Conn* {
    if (!waiters_.empty()) return nullptr;
    Conn* best = nullptr;
    for (const ConnPtr& c : busy_) {
      if (!c->shareable || c->home != home || c->users != 1 || c->broken) continue;
      if (!ReadyFor(*c, op)) continue;
      if (best == nullptr || c->front_since.load(std::memory_order_relaxed) <
                                 best->front_since.load(std::memory_order_relaxed)) {
        best = c.get();
      }
    }
    if (best == nullptr) return nullptr;
    ++best->users;
    joined = true;
    return best;
  };
  // In order: a place on a connection this context is using, behind a quick statement; an idle
  // connection registered with this context's reactor (no socket to move, results arrive on
  // this thread); a new one; any idle one; the place behind the only caller of a connection of
  // this context. Deeper than that behind a slower statement a caller waits instead: a place
  // there commits it to that server process, which may still be at work when another one falls
  // idle, whereas a waiter goes to the first place that comes free, with its statements sent
  // at once. No caller joins a connection while others wait. A statement that runs beside its
  // caller's others takes a place on any busy connection of this context, whatever runs there,
  // when there is no connection to take.
  if (!op.side_by_side) {
    if (Conn* c = join(true)) return c;
  }
  auto at_home =
      std::find_if(idle_.begin(), idle_.end(), [&](const ConnPtr& c) { return c->home == home; });
  if (at_home != idle_.end()) return from_idle(at_home);
  if (total_ < max_conns_) {
    ++total_;
    return hold(std::make_unique<Conn>());
  }
  if (!idle_.empty()) return from_idle(idle_.end() - 1);
  return op.side_by_side ? join(false) : second_place();
}

asio::awaitable<Conn*> Pool::Impl::Wait(const std::stop_token& stop,
                                        const asio::any_io_executor& ex, const void* home, Op& op,
                                        bool& joined, bool& was_idle) {
  auto waiter = std::make_shared<Waiter>(ex, op);
  {
    std::lock_guard lock(mu_);
    // A place may have come free since the first look.
    if (Conn* conn = TakeLocked(home, op, joined, was_idle)) co_return conn;
    waiters_.push_back(waiter);
  }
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
      if (waiter->conn != nullptr) {
        Abandon(*waiter->conn, *waiter->op);
        pool->Leave(waiter->conn);
      }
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
  joined = waiter->second;
  co_return waiter->conn;
}

void Pool::Impl::Leave(Conn* conn) {
  ConnPtr out;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (--conn->users > 0) {
      if (conn->users == 1 && conn->shareable) next = PlaceBehind(*conn);
    } else {
      conn->shareable = false;
      auto it = std::find_if(busy_.begin(), busy_.end(),
                             [&](const ConnPtr& c) { return c.get() == conn; });
      std::swap(*it, busy_.back());
      out = std::move(busy_.back());
      busy_.pop_back();
    }
  }
  if (next) Wake(*conn, next);
  if (!out) return;
  {
    // The executor may be a strand of a context that goes away before the pool does.
    std::lock_guard lock(out->mu);
    out->home_ex = {};
  }
  Release(std::move(out));
}

void Pool::Impl::SendAhead(Conn& c, Op& op) {
  // Release has dropped a connection that broke, and one that was given back has nothing on
  // the wire; only one that is open and has every statement prepared can take them now.
  {
    std::lock_guard lock(c.mu);
    if (!ReadyFor(c, op)) return;
  }
  Transmit(c, op, EntryKind::kExecute);
  std::lock_guard lock(c.mu);
  op.sent_ahead = true;
  Flush(c);
}

std::shared_ptr<Waiter> Pool::Impl::PlaceBehind(Conn& c) {
  if (waiters_.empty() || c.broken) return nullptr;
  auto it = NextWaiter(c.home);
  if (!ReadyFor(c, *(*it)->op)) return nullptr;
  std::shared_ptr<Waiter> waiter = std::move(*it);
  waiters_.erase(it);
  ++c.users;
  waiter->conn = &c;
  waiter->second = true;
  return waiter;
}

void Pool::Impl::Wake(Conn& c, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(waiter->wake_mu);
  if (waiter->gone) return;  // its coroutine hands the place back
  SendAhead(c, *waiter->op);
  waiter->ready.try_send(boost::system::error_code());
}

void Pool::Impl::Release(ConnPtr conn) {
  if (conn->pg != nullptr && (conn->broken || PQstatus(conn->pg) != CONNECTION_OK ||
                              PQtransactionStatus(conn->pg) != PQTRANS_IDLE)) {
    conn->Close();
  }
  conn->home = conn->WatchedBy();
  conn->idle_since = std::chrono::steady_clock::now();
  std::shared_ptr<Waiter> waiter, second;
  Conn* raw = conn.get();
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) {
      auto it = NextWaiter(conn->home);
      waiter = std::move(*it);
      waiters_.erase(it);
      conn->users = 1;
      conn->shareable = false;
      waiter->conn = conn.get();
      busy_.push_back(std::move(conn));
      // Only behind statements that go out now: a waiter that has to prepare its own first
      // takes the socket to its thread before anything is on the wire.
      if (ReadyFor(*raw, *waiter->op)) second = PlaceBehind(*raw);
    } else if (conn->pg != nullptr) {
      idle_.push_back(std::move(conn));
    } else {
      --total_;
    }
  }
  // Waking the waiter may post to another thread's context; it is kept out of the lock that
  // every statement takes twice.
  if (waiter) Wake(*raw, waiter);
  if (second) Wake(*raw, second);
}

namespace {

// The connection's connect_timeout (given or from PGCONNECT_TIMEOUT), read the way libpq reads
// it: none when unset, zero or negative, and at least two seconds otherwise. libpq applies it
// only when it drives the connection itself; whoever drives PQconnectPoll has to keep it.
errors::Result<std::optional<std::chrono::seconds>> ConnectTimeout(PGconn* pg) {
  PQconninfoOption* opts = PQconninfo(pg);
  if (opts == nullptr) return errors::Fail("failed to connect: out of memory");
  std::optional<std::string> value;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(opts);
  if (!value || value->empty()) return std::nullopt;
  std::optional<int> seconds = ParseIntOption(*value);
  if (!seconds) {
    return errors::Fail(Cat("failed to connect: invalid integer value \"", *value,
                            "\" for connection option \"connect_timeout\""));
  }
  if (*seconds <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(*seconds, 2));
}

}  // namespace

asio::awaitable<errors::Status> Pool::Impl::Connect(Conn& c, const std::stop_token& stop) {
  c.Close();
  c.pg = PQconnectStartParams(key_ptrs_.data(), value_ptrs_.data(), 0);
  if (c.pg == nullptr) co_return errors::Fail("failed to connect: out of memory");
  auto fail = [&](errors::Error e) {
    c.Close();
    return errors::Fail(std::move(e));
  };
  auto timeout = ConnectTimeout(c.pg);
  if (!timeout) co_return fail(timeout.error());
  auto ex = co_await asio::this_coro::executor;
  // Each wait for the socket also ends when the caller is stopped or the time is up, so that
  // a server that takes the connection and never answers holds neither the caller nor its
  // slot. Each host gets the whole time. Where libpq would then go on to the next host, the
  // connection fails here: libpq gives whoever drives the connection no way to skip one.
  Signal stopped(ex, 1);
  std::stop_callback on_stop(stop, [&stopped] { stopped.try_send(boost::system::error_code()); });
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  std::string host;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  if (PQstatus(c.pg) == CONNECTION_BAD) st = PGRES_POLLING_FAILED;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      co_return fail(errors::New("failed to connect: " + ConnError(c.pg).Message()));
    }
    if (stop.stop_requested()) co_return fail(ErrCanceled);
    if (*timeout) {
      if (std::string now = Cat(PQhost(c.pg), ":", PQport(c.pg)); now != host) {
        host = std::move(now);
        timer.expires_after(**timeout);
      }
    }
    // libpq may switch sockets between polls (another address, an SSL retry), closing the one
    // watched, and closes it when the connection is given up: the watch ends before either.
    errors::Status waited;
    {
      ConnectWatch w(ex);
      if (auto a = w.Assign(PQsocket(c.pg)); !a) co_return fail(a.error());
      auto [order, wait_ec, timer_ec, stop_ec] =
          co_await asio::experimental::make_parallel_group(
              w.sd.async_wait(st == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write,
                              asio::deferred),
              timer.async_wait(asio::deferred), stopped.async_receive(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1) {
        waited = errors::Fail("failed to connect: timeout expired");
      } else if (order[0] == 2) {
        waited = errors::Fail(ErrCanceled);
      } else if (wait_ec) {
        waited = errors::Fail("failed to connect: " + wait_ec.message());
      }
    }
    if (!waited) co_return fail(std::move(waited.error()));
    st = PQconnectPoll(c.pg);
  }
  // Every statement goes out pipelined, each followed by its own sync.
  if (PQsetnonblocking(c.pg, 1) != 0 || PQenterPipelineMode(c.pg) == 0) {
    co_return fail(ConnError(c.pg));
  }
  PQsetNoticeProcessor(c.pg, Silent, nullptr);
  c.cancel = PQgetCancel(c.pg);
  co_return errors::Status();
}

asio::awaitable<errors::Status> Pool::Impl::Open(Conn& c, const std::stop_token& stop,
                                                 const asio::any_io_executor& ex) {
  if (c.pg == nullptr) {
    if (auto st = co_await Connect(c, stop); !st) co_return st;
  }
  if (stop.stop_requested()) co_return errors::Fail(ErrCanceled);
  co_return Attach(c, ex);
}

errors::Status Pool::Impl::Attach(Conn& c, const asio::any_io_executor& ex) {
  auto sd = c.Watch(ex);
  std::lock_guard lock(c.mu);
  if (!sd) {
    c.broken = true;
    return errors::Fail(sd.error());
  }
  c.home_ex = ex;
  // A caller stopped before anyone read on this thread gets its cancel request now.
  MaybeCancel(c);
  return {};
}

// Sent ahead of a statement that is planned for each run, before the same sync: a local
// setting ends with the implicit transaction, so nothing is left behind on the connection.
// The schema is named, so that no function of that name earlier on the search path stands in.
constexpr const char* kPlanEachRun =
    "SELECT pg_catalog.set_config('plan_cache_mode', 'force_custom_plan', true)";

errors::Status Pool::Impl::SendExecute(Conn& c, const Prepared& p, const Statement& s) {
  Encoded enc;
  if (auto st = enc.Build(p.types, s.params); !st) return st;
  if ((s.plan_each_run &&
       PQsendQueryParams(c.pg, kPlanEachRun, 0, nullptr, nullptr, nullptr, nullptr, 1) == 0) ||
      PQsendQueryPrepared(c.pg, p.name.c_str(), enc.Count(), enc.Values(), enc.Lengths(),
                          enc.Formats(), 1) == 0 ||
      PQpipelineSync(c.pg) == 0) {
    c.broken = true;
    return errors::Fail(ConnError(c.pg));
  }
  return {};
}

bool Pool::Impl::Transmit(Conn& c, Op& op, EntryKind kind) {
  std::lock_guard lock(c.mu);
  for (std::size_t i = 0; i < op.stmts.size(); ++i) {
    if (op.settled[i]) continue;
    if (op.stopped) {
      op.Settle(i, errors::Fail(ErrCanceled));
      continue;
    }
    if (c.broken) {
      op.Settle(i, errors::Fail(ConnError(c.pg)));
      continue;
    }
    const Statement& s = op.stmts[i];
    Entry e{.op = &op,
            .index = i,
            .kind = kind,
            .attempt = 1,
            .cancels_seen = c.cancels_started,
            .cancel_pending = c.cancel_pending};
    if (kind == EntryKind::kPrepare) {
      if (c.prepared.contains(op.keys[i])) continue;
      bool queued = std::any_of(c.wire.begin(), c.wire.end(), [&](const Entry& w) {
        return w.op == &op && w.kind == EntryKind::kPrepare && op.stmts[w.index].sql == s.sql;
      });
      if (queued) continue;
      e.name = Cat("botshelf_", c.next_name++);
      std::string text(s.sql);
      std::vector<Oid> types;
      types.reserve(s.params.size());
      for (const Param& p : s.params) types.push_back(p.Type());
      // The server settles the types of parameters given as NULL; the description tells
      // them, so that later values are sent in the form it expects.
      if (PQsendPrepare(c.pg, e.name.c_str(), text.c_str(), static_cast<int>(types.size()),
                        types.data()) == 0 ||
          PQsendDescribePrepared(c.pg, e.name.c_str()) == 0 || PQpipelineSync(c.pg) == 0) {
        c.broken = true;
        op.Settle(i, errors::Fail(ConnError(c.pg)));
        continue;
      }
    } else {
      auto it = c.prepared.find(op.keys[i]);
      if (it == c.prepared.end()) {
        // Another caller's statement found the prepared form stale and dropped it after this
        // caller was given the connection: it is prepared again, as after a stale failure.
        op.Settle(i, errors::Fail("the statement was not prepared"));
        op.settled[i] = Op::kStale;
        continue;
      }
      if (auto st = SendExecute(c, it->second, s); !st) {
        op.Settle(i, errors::Fail(st.error()));
        continue;
      }
      e.name = it->second.name;
      e.after_setting = s.plan_each_run;
    }
    c.Push(std::move(e));
    ++op.remaining;
  }
  if (op.remaining > 0 && c.reader == nullptr) {
    c.reader = &op;
    return true;
  }
  // The reader sends what is left before it waits; for a caller that joined, Flush does.
  return false;
}

void Pool::Impl::Send(Conn& c, Op& op, EntryKind kind) {
  if (Transmit(c, op, kind)) return;
  std::lock_guard lock(c.mu);
  Flush(c);
}

void Pool::Impl::Flush(Conn& c) {
  int f = c.broken ? -1 : PQflush(c.pg);
  if (f < 0) c.broken = true;
  if (f != 0) {
    // Output is left over (or the connection failed): the reader sees to it, and is woken
    // if it waits only for the socket to become readable.
    c.flush_pending = true;
    Kick(c);
  }
}

void Pool::Impl::Kick(Conn& c) {
  c.recheck = true;
  if (c.reader_waiting && c.sd) {
    c.kicked = true;
    boost::system::error_code ec;
    c.sd->cancel(ec);
  }
}

void Pool::Impl::Drain(Conn& c, Op* self) {
  int ends = 0;  // results in a row that were the end of a statement's results
  while (!c.wire.empty() && !c.broken && PQisBusy(c.pg) == 0) {
    PGresult* r = PQgetResult(c.pg);
    Entry& e = c.wire.front();
    if (r == nullptr) {
      // The end of one statement's results; its sync follows. Two in a row mean libpq has
      // nothing more to give, which the wire does not expect.
      if (++ends > 1 || PQstatus(c.pg) != CONNECTION_OK) {
        c.broken = true;
        FailWire(c, ConnError(c.pg, "no result from the server"), self);
        return;
      }
      continue;
    }
    ends = 0;
    if (e.after_setting && PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
      // The setting's result. Had it failed, the server skipped the statement; its error
      // stands for the statement's.
      e.after_setting = false;
      if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        PQclear(r);
      } else {
        e.first.reset(r);
      }
      continue;
    }
    if (PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
      if (!e.first) {
        e.first.reset(r);
      } else if (e.kind == EntryKind::kPrepare && !e.second) {
        e.second.reset(r);
      } else {
        PQclear(r);
      }
      continue;
    }
    PQclear(r);
    Entry done = c.PopFront();
    Finish(c, std::move(done), self);
    MaybeCancel(c);
  }
}

void Pool::Impl::Finish(Conn& c, Entry e, Op* self) {
  Op* op = e.op;
  if (op == nullptr) return;
  const PGresult* first = e.first.get();
  auto ok = [](const PGresult* r) {
    return r != nullptr &&
           (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK);
  };
  auto failure = [](const PGresult* r) {
    return r == nullptr ? errors::New("no result from the server") : ResultError(r);
  };
  if (e.kind == EntryKind::kPrepare) {
    const PGresult* d = e.second.get();
    if (ok(first) && ok(d)) {
      Prepared p{std::move(e.name), {}};
      for (int i = 0; i < PQnparams(d); ++i) p.types.push_back(PQparamtype(d, i));
      // Under the pool's lock too: callers looking for a connection read this while it is
      // shared, and a statement can be prepared again then (see StalePlan).
      std::lock_guard pool_lock(mu_);
      c.prepared.emplace(std::string(op->stmts[e.index].sql), std::move(p));
    } else {
      op->Settle(e.index, errors::Fail(failure(ok(first) ? d : first)));
    }
  } else if (ok(first)) {
    op->Settle(e.index, std::move(e.first));
  } else {
    errors::Error err = failure(first);
    // A cancel request meant for an earlier statement can arrive once the server has moved on
    // to this one. Cancelled, its transaction was rolled back, so it is sent again.
    bool stray_cancel = err.Code() == kQueryCanceled && !op->stopped &&
                        (e.cancel_pending || c.cancels_started > e.cancels_seen);
    if (stray_cancel && e.attempt < kMaxAttempts) {
      const Statement& s = op->stmts[e.index];
      auto it = c.prepared.find(op->keys[e.index]);
      if (it != c.prepared.end() && SendExecute(c, it->second, s)) {
        c.Push(Entry{.op = op,
                     .index = e.index,
                     .kind = EntryKind::kExecute,
                     .attempt = e.attempt + 1,
                     .cancels_seen = c.cancels_started,
                     .cancel_pending = c.cancel_pending,
                     .name = it->second.name,
                     .after_setting = s.plan_each_run});
        c.flush_pending = true;
        return;
      }
    }
    const bool stale = StalePlan(first);
    if (stale) {
      // Whoever runs it next prepares it afresh. The server keeps the old one until the
      // connection closes; names are never reused.
      auto it = c.prepared.find(op->keys[e.index]);
      if (it != c.prepared.end() && it->second.name == e.name) {
        std::lock_guard pool_lock(mu_);
        c.prepared.erase(it);
      }
    }
    op->Settle(e.index, errors::Fail(std::move(err)));
    if (stale) op->settled[e.index] = Op::kStale;
  }
  if (--op->remaining == 0 && op != self) op->wake.try_send(boost::system::error_code());
}

void Pool::Impl::FailWire(Conn& c, const errors::Error& err, Op* self) {
  c.broken = true;
  std::deque<Entry> wire = std::move(c.wire);
  c.wire.clear();
  c.front_since = std::chrono::steady_clock::time_point();
  for (Entry& e : wire) {
    Op* op = e.op;
    if (op == nullptr) continue;
    op->Settle(e.index, errors::Fail(err));
    if (--op->remaining == 0 && op != self) op->wake.try_send(boost::system::error_code());
  }
}

void Pool::Impl::HandOver(Conn& c) {
  c.reader = nullptr;
  for (Entry& e : c.wire) {
    if (e.op != nullptr) {
      c.reader = e.op;
      c.reader->wake.try_send(boost::system::error_code());
      return;
    }
  }
}

void Pool::Impl::MaybeCancel(Conn& c) {
  // Without an executor, no reader has watched the connection since it was handed over (its
  // statements went out before their callers' threads woke up): Attach sees to it.
  if (c.cancel_pending || c.wire.empty() || c.broken || !c.home_ex) return;
  Entry& front = c.wire.front();
  Op* op = front.op;
  // One request a statement: a second would more likely hit the statement after it.
  if (op == nullptr || !op->stopped || front.cancel_sent) return;
  front.cancel_sent = true;
  auto job = std::make_shared<CancelJob>(c.cancel, c.home_ex);
  job->finished = [this, conn = &c](const CancelJob& j) {
    std::lock_guard lock(conn->mu);
    CancelFinished(*conn, j);
  };
  op->cancel_job = job;
  c.cancel_pending = true;
  ++c.cancels_started;
  canceller_.Push(std::move(job));
}

void Pool::Impl::CancelFinished(Conn& c, const CancelJob& job) {
  c.cancel_pending = false;
  c.cancel_done = std::chrono::steady_clock::now();
  if (!job.sent) {
    // Without a cancel request on its way the server may never answer: stop waiting and let
    // the connection be dropped.
    c.broken = true;
    if (c.sd) {
      boost::system::error_code ec;
      c.sd->cancel(ec);
    }
    return;
  }
  MaybeCancel(c);
  // The reader sets itself a time to look again, in case this request was dropped.
  if (CancelRetryAt(c)) Kick(c);
}

std::optional<std::chrono::steady_clock::time_point> Pool::Impl::CancelRetryAt(const Conn& c) {
  if (c.cancel_pending || c.broken || c.wire.empty()) return std::nullopt;
  const Entry& front = c.wire.front();
  if (!front.cancel_sent || front.op == nullptr || !front.op->stopped) return std::nullopt;
  return c.cancel_done + kCancelRetry;
}

asio::awaitable<boost::system::error_code> Pool::Impl::WaitForServer(
    Conn& c, bool write, std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::posix::stream_descriptor& sd = *c.sd;
  if (write) {
    // Reading goes on while output waits for room, so that a server busy sending answers is
    // never stuck behind a full socket.
    auto [order, read_ec, write_ec] =
        co_await asio::experimental::make_parallel_group(
            sd.async_wait(Wait::wait_read, asio::deferred),
            sd.async_wait(Wait::wait_write, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0 ? read_ec : write_ec;
  }
  // The wait is registered under the connection's lock, so that a caller who leaves output
  // behind either sees the reader waiting (and wakes it) or is seen by it.
  auto readable = [&c, &sd](auto token) {
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&c, &sd](auto handler) {
          std::lock_guard lock(c.mu);
          if (c.flush_pending || c.recheck || c.broken) {
            auto ex = asio::get_associated_executor(handler, sd.get_executor());
            asio::post(ex, asio::append(std::move(handler), boost::system::error_code()));
            return;
          }
          c.reader_waiting = true;
          sd.async_wait(Wait::wait_read, std::move(handler));
        },
        token);
  };
  if (!deadline) {
    auto [ec] = co_await readable(kAwait);
    co_return ec;
  }
  asio::steady_timer timer(sd.get_executor(), *deadline);
  auto [order, read_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(readable(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 ? read_ec : boost::system::error_code();
}

asio::awaitable<void> Pool::Impl::Await(Conn& c, Op& op) {
  const auto ex = co_await asio::this_coro::executor;
  const void* here = &asio::query(ex, asio::execution::context);
  for (;;) {
    std::unique_lock lock(c.mu);
    if (op.remaining == 0) {
      if (c.reader == &op) HandOver(c);
      co_return;
    }
    if (c.reader != &op) {
      lock.unlock();
      co_await op.wake.async_receive(kAwait);
      continue;
    }
    Drain(c, &op);
    if (op.remaining == 0) {
      HandOver(c);
      co_return;
    }
    if (c.broken) {
      FailWire(c, ConnError(c.pg), &op);
      continue;
    }
    c.flush_pending = false;
    c.recheck = false;
    int f = PQflush(c.pg);
    if (f < 0) {
      FailWire(c, ConnError(c.pg), &op);
      continue;
    }
    auto retry_at = CancelRetryAt(c);
    if (retry_at && *retry_at <= std::chrono::steady_clock::now()) {
      c.wire.front().cancel_sent = false;
      MaybeCancel(c);
      continue;
    }
    // A caller that took its place behind one on another thread reads here: the socket
    // moves to this thread's reactor first. Only the reader touches the watch. One handed the
    // connection with its statements sent may find the socket already here, but the connection
    // has no executor for its cancel requests until it is attached again.
    const bool attach = c.WatchedBy() != here || !c.home_ex;
    lock.unlock();
    if (attach) {
      if (auto st = Attach(c, ex); !st) {
        lock.lock();
        FailWire(c, st.error(), &op);
        continue;
      }
      std::lock_guard pool_lock(mu_);
      c.home = c.WatchedBy();
    }
    boost::system::error_code ec = co_await WaitForServer(c, f == 1, retry_at);
    lock.lock();
    c.reader_waiting = false;
    if (ec == asio::error::operation_aborted && c.kicked) ec = {};
    c.kicked = false;
    if (ec) {
      FailWire(c, errors::New(Cat("reading from the server: ", ec.message())), &op);
      continue;
    }
    if (PQconsumeInput(c.pg) == 0) FailWire(c, ConnError(c.pg), &op);
  }
}

asio::awaitable<void> Pool::Impl::Run(std::stop_token stop, Op& op) {
  if (stop.stop_requested()) co_return;
  auto ex = co_await asio::this_coro::executor;
  bool joined = false;
  auto acquired = co_await Acquire(stop, ex, op, joined);
  if (!acquired) {
    op.SettleAll(acquired.error());
    co_return;
  }
  Conn& c = **acquired;
  Using using_conn(*this, c, op);
  std::optional<std::stop_callback<OnStop>> on_stop;

  if (!joined) {
    // The connection is this caller's alone until it has been opened and has every statement
    // prepared, or, handed over with its statements on their way, until its socket is watched
    // here, where their results will be read; then callers on the same context may join.
    errors::Status opened;
    if (op.sent_ahead) {
      // Only the reader touches the socket's watch: a caller whose statements all ended
      // before they went out leaves it to the one placed behind it.
      bool reads;
      {
        std::lock_guard lock(c.mu);
        reads = c.reader == &op;
      }
      if (reads) opened = Attach(c, ex);
    } else {
      opened = co_await Open(c, stop, ex);
    }
    if (!opened) {
      op.SettleAll(opened.error());
      co_return;
    }
    if (stop.stop_possible()) on_stop.emplace(stop, OnStop{this, &c, &op});
    if (!op.sent_ahead) {
      Transmit(c, op, EntryKind::kPrepare);
      co_await Await(c, op);
    }
    std::lock_guard lock(mu_);
    c.home = c.WatchedBy();
    c.shareable = true;  // a broken one is passed over by callers looking to join
  } else if (stop.stop_possible()) {
    on_stop.emplace(stop, OnStop{this, &c, &op});
  }
  if (!op.sent_ahead && !Transmit(c, op, EntryKind::kExecute)) {
    // Statements of other callers that this thread takes in the meantime go out with this
    // one, in one write to the server.
    co_await asio::post(ex, asio::use_awaitable);
    std::lock_guard lock(c.mu);
    Flush(c);
  }
  co_await Await(c, op);
  // Statements that failed on a stale prepared form are prepared again and sent once more.
  // Each failed in a transaction of its own, which the server rolled back.
  if (op.TakeStale()) {
    Send(c, op, EntryKind::kPrepare);
    co_await Await(c, op);
    Send(c, op, EntryKind::kExecute);
    co_await Await(c, op);
  }

  on_stop.reset();
  std::shared_ptr<CancelJob> job;
  {
    std::lock_guard lock(c.mu);
    job = op.cancel_job;
  }
  // A cancel request must be finished before the connection serves anyone else, or it could
  // hit their statement.
  if (job) co_await job->done.async_receive(kAwait);
  if (op.stopped) {
    for (auto& r : op.results) {
      if (!r) r = errors::Fail(ErrCanceled);
    }
  }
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

namespace {

// One statement through the pool; its result, or why there is none.
asio::awaitable<errors::Result<ResultPtr>> RunOne(Pool::Impl& pool, std::stop_token stop,
                                                  const Statement& stmt,
                                                  bool side_by_side = false) {
  Op op(co_await asio::this_coro::executor, std::span(&stmt, 1));
  op.side_by_side = side_by_side;
  co_await pool.Run(std::move(stop), op);
  co_return std::move(op.results[0]);
}

}  // namespace

asio::awaitable<errors::Result<CommandTag>> Pool::Exec(std::stop_token stop, std::string_view sql,
                                                       std::span<const Param> params) {
  const Statement stmt{sql, params};
  auto r = co_await RunOne(*impl_, std::move(stop), stmt);
  if (!r) co_return errors::Fail(r.error());
  co_return CommandTag{PQcmdStatus(r->get())};
}

asio::awaitable<errors::Result<Rows>> Pool::Query(std::stop_token stop, std::string_view sql,
                                                  std::span<const Param> params) {
  const Statement stmt{sql, params};
  auto r = co_await RunOne(*impl_, std::move(stop), stmt);
  if (!r) co_return errors::Fail(r.error());
  co_return Rows(r->release());
}

asio::awaitable<errors::Result<Row>> Pool::QueryRow(std::stop_token stop, std::string_view sql,
                                                    std::span<const Param> params) {
  const Statement stmt{sql, params};
  auto r = co_await RunOne(*impl_, std::move(stop), stmt);
  if (!r) co_return errors::Fail(r.error());
  if (PQntuples(r->get()) == 0) co_return errors::Fail(ErrNoRows);
  co_return Row(Rows(r->release()));
}

namespace {

void AppendResult(std::vector<errors::Result<Rows>>& out, errors::Result<ResultPtr>& r) {
  if (r) {
    out.emplace_back(Rows(r->release()));
  } else {
    out.emplace_back(std::unexpect, std::move(r.error()));
  }
}

}  // namespace

asio::awaitable<std::vector<errors::Result<Rows>>> Pool::QueryBatch(
    std::stop_token stop, std::span<const Statement> statements) {
  std::vector<errors::Result<Rows>> out;
  if (statements.empty()) co_return out;
  Op op(co_await asio::this_coro::executor, statements);
  co_await impl_->Run(std::move(stop), op);
  out.reserve(statements.size());
  for (auto& r : op.results) AppendResult(out, r);
  co_return out;
}

asio::awaitable<std::vector<errors::Result<Rows>>> Pool::QuerySideBySide(
    std::stop_token stop, std::span<const Statement> statements) {
  if (statements.size() < 2 || !impl_->HasSpare(statements.size())) {
    co_return co_await QueryBatch(std::move(stop), statements);
  }
  auto ex = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(ex, RunOne(*impl_, stop, statements[0]), asio::deferred));
  std::vector<Spawned> runs;
  runs.reserve(statements.size());
  for (const Statement& s : statements) {
    runs.push_back(asio::co_spawn(ex, RunOne(*impl_, stop, s, true), asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(runs))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<errors::Result<Rows>> out;
  out.reserve(statements.size());
  for (auto& r : results) AppendResult(out, r);
  co_return out;
}

}  // namespace botshelf::pg
