#include "platform/httpclient/client.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace asio = boost::asio;

namespace botshelf::httpclient {
namespace {

using Completion = std::move_only_function<void(errors::Result<Response>)>;

// Idle easy handles kept for reuse; the connections themselves live in the multi handle.
constexpr std::size_t kMaxIdleHandles = 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "METHOD url" for error texts, without credentials, query or fragment of the URL, which may
// carry secrets.
std::string Label(const Request& r) {
  std::string_view url = r.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string out = r.method + " ";
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto host = scheme + 3;
    auto at = url.find('@', host);
    auto slash = url.find('/', host);
    if (at != std::string_view::npos && at < slash) {
      out.append(url.substr(0, host));
      url = url.substr(at + 1);
    }
  }
  out.append(url);
  return out;
}

// A value with CR, LF or NUL would let it start header fields of its own.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

errors::Error Validate(const Request& r, const std::string& label) {
  auto invalid = [&](std::string why) {
    return errors::Error::Wrap(ErrInvalidRequest, label + ": invalid request: " + why);
  };
  if (!ascii::IsToken(r.method)) return invalid("bad method");
  if (r.url.empty()) return invalid("empty URL");
  for (const auto& f : r.headers.Fields()) {
    if (!ascii::IsToken(f.name)) return invalid("bad header name");
    if (!IsFieldValue(f.value)) return invalid("bad value for header " + f.name);
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

errors::Error Canceled(const std::string& label) {
  return errors::Error::Wrap(ErrCanceled, label + ": " + ErrCanceled.Message());
}

}  // namespace

struct Client::Impl {
  struct CancelOnStop {
    Impl* impl;
    uint64_t id;
    std::atomic<bool>* flag;
    void operator()() noexcept {
      flag->store(true);
      impl->Cancel(id);
    }
  };

  struct Transfer {
    uint64_t id = 0;
    Request request;
    std::string label;
    Response response;
    // The status of the response whose headers have all arrived, when it is the final one; 0
    // before that and while an interim response or a redirect that will be followed is read.
    int final_status = 0;
    bool follows_redirects = false;
    std::size_t max_body = 0;  // Options::max_body_bytes
    bool too_large = false;    // the body went past it
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    // Set by the stop callback; checked when the worker picks the transfer up, so a stop that
    // comes before the transfer reaches the worker is not lost.
    std::atomic<bool> canceled{false};
    std::optional<std::stop_callback<CancelOnStop>> on_stop;
    Completion complete;
  };

  explicit Impl(Options o) : options(std::move(o)) {
    GlobalInit();
    multi = curl_multi_init();
    worker = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  void Submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void Cancel(uint64_t id) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);

  void Run();
  errors::Error Start(Transfer& t);
  errors::Result<Response> Outcome(Transfer& t, CURLcode code) const;
  void Finish(std::unique_ptr<Transfer> t, errors::Result<Response> result);

  CURL* TakeEasy() {
    if (idle.empty()) return curl_easy_init();
    CURL* e = idle.back();
    idle.pop_back();
    return e;
  }

  void ReturnEasy(CURL* e) {
    curl_easy_reset(e);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  const Options options;
  CURLM* multi = nullptr;
  std::atomic<uint64_t> next_id{1};

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancels;
  bool stopping = false;

  // Touched by the worker only.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;
  std::thread worker;
};

size_t Client::Impl::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body != 0 && size * n > t->max_body - t->response.body.size()) {
    t->too_large = true;
    return 0;  // aborts the transfer with a write error
  }
  try {
    t->response.body.append(data, size * n);
  } catch (...) {
    return 0;  // aborts the transfer with a write error
  }
  return size * n;
}

size_t Client::Impl::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx or a redirect): only the last one counts.
      t->response.headers.Clear();
      t->final_status = 0;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      const bool followed = t->follows_redirects && status >= 300 && status < 400 &&
                            t->response.headers.Has("Location");
      if (status >= 200 && !followed) t->final_status = static_cast<int>(status);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->response.headers.Add(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return size * n;
}

errors::Error Client::Impl::Start(Transfer& t) {
  CURL* e = TakeEasy();
  if (e == nullptr) return errors::Error::Wrap(ErrTransport, t.label + ": cannot make a transfer");
  t.easy = e;
  const Request& r = t.request;

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  t.max_body = options.max_body_bytes;
  if (options.max_redirects > 0) {
    t.follows_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Every encoding libcurl can decode; the body handed back is always decoded.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());

  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST" || !r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // libcurl would wait for "100 Continue" before sending larger bodies.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // libcurl labels every body it posts as a form unless told otherwise; a body whose caller
  // named no type goes without one.
  if (!r.headers.Has("Content-Type"))
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  for (const auto& f : r.headers.Fields()) {
    // "Name:" alone would remove the header; "Name;" sends it empty.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return errors::Error::Wrap(ErrTransport, t.label + ": " + curl_multi_strerror(mc));
  }
  return {};
}

errors::Result<Response> Client::Impl::Outcome(Transfer& t, CURLcode code) const {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  errors::Error err;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    err = errors::Error::Wrap(ErrTimeout, t.label + ": request timed out after " +
                                              std::to_string(options.timeout.count()) + " ms");
  } else if (t.too_large) {
    err = errors::Error::Wrap(ErrTransport, t.label + ": answer larger than " +
                                                std::to_string(options.max_body_bytes) + " bytes");
  } else {
    std::string why = t.error_text[0] != '\0' ? t.error_text : curl_easy_strerror(code);
    err = errors::Error::Wrap(ErrTransport, t.label + ": " + why);
  }
  if (t.final_status == 0) return errors::Fail(std::move(err));
  // The answer came and its body broke off: what was read is the caller's to judge.
  t.response.status = t.final_status;
  t.response.body_error = std::move(err);
  return std::move(t.response);
}

void Client::Impl::Finish(std::unique_ptr<Transfer> t, errors::Result<Response> result) {
  // Waits for a stop callback that is running right now; none can start afterwards.
  t->on_stop.reset();
  if (t->easy != nullptr) ReturnEasy(t->easy);
  curl_slist_free_all(t->header_list);
  Completion complete = std::move(t->complete);
  t.reset();
  complete(std::move(result));
}

void Client::Impl::Run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> added;
    std::vector<uint64_t> stopped;
    bool stop;
    {
      std::lock_guard lock(mu);
      added.swap(incoming);
      stopped.swap(cancels);
      stop = stopping;
    }

    for (auto& t : added) {
      if (stop) {
        std::string label = t->label;
        Finish(std::move(t),
               errors::Fail(errors::Error::Wrap(ErrClosed, label + ": " + ErrClosed.Message())));
        continue;
      }
      if (t->canceled.load()) {
        std::string label = t->label;
        Finish(std::move(t), errors::Fail(Canceled(label)));
        continue;
      }
      if (errors::Error err = Start(*t)) {
        if (t->easy != nullptr) curl_multi_remove_handle(multi, t->easy);
        Finish(std::move(t), errors::Fail(std::move(err)));
        continue;
      }
      uint64_t id = t->id;
      active.emplace(id, std::move(t));
    }

    for (uint64_t id : stopped) {
      auto it = active.find(id);
      if (it == active.end()) continue;  // already finished
      auto t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      std::string label = t->label;
      Finish(std::move(t), errors::Fail(Canceled(label)));
    }

    if (stop) {
      for (auto& [id, t] : active) {
        curl_multi_remove_handle(multi, t->easy);
        std::string label = t->label;
        Finish(std::move(t),
               errors::Fail(errors::Error::Wrap(ErrClosed, label + ": " + ErrClosed.Message())));
      }
      active.clear();
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
      curl_multi_remove_handle(multi, e);
      auto it = active.find(raw->id);
      auto t = std::move(it->second);
      active.erase(it);
      auto result = Outcome(*t, code);
      Finish(std::move(t), std::move(result));
    }

    // Returns early on socket activity, on curl's own timers and on curl_multi_wakeup.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

Client::Client(Options options)
    : options_(options), impl_(std::make_shared<Impl>(std::move(options))) {}

asio::awaitable<errors::Result<Response>> Client::Do(Request request, std::stop_token stop) const {
  // The frame keeps the worker alive even if this Client goes away while the request runs.
  std::shared_ptr<Impl> impl = impl_;
  std::string label = Label(request);
  if (errors::Error err = Validate(request, label)) co_return errors::Fail(std::move(err));
  if (stop.stop_requested()) co_return errors::Fail(Canceled(label));

  auto t = std::make_unique<Impl::Transfer>();
  t->id = impl->next_id.fetch_add(1);
  t->request = std::move(request);
  t->label = std::move(label);

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(errors::Result<Response>)>(
      [&](auto handler) {
        // Keeps the awaiting executor's context running until the answer is delivered there.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        t->complete = [handler = std::move(handler),
                       work = std::move(work)](errors::Result<Response> result) mutable {
          asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        Impl::Transfer& ref = *t;
        ref.on_stop.emplace(stop, Impl::CancelOnStop{impl.get(), ref.id, &ref.canceled});
        impl->Submit(std::move(t));
      },
      asio::use_awaitable);
}

}  // namespace botshelf::httpclient
