// http::Client over libcurl's multi interface, so a transfer can be woken
// and stopped at once when its context ends. Redirects are followed here,
// not by curl, so that the policy sees every step.
#include "http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/pipe.h"

namespace quorl::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every socket curl opens for a transfer is close-on-exec.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// One multi handle per thread, kept for the thread's life. This libcurl makes
// the multi handle's wake-up socket pair without close-on-exec and offers no
// hook for it; the pair still never reaches a child, because every program
// starts through hostexec, which closes all descriptors above the standard
// streams in the child. (Sweeping the process's descriptors here instead
// raced with other threads closing theirs.)
CURLM* threadMulti() {
  struct Holder {
    CURLM* multi;
    Holder() : multi(curl_multi_init()) {}
    ~Holder() { curl_multi_cleanup(multi); }
  };
  thread_local Holder holder;
  return holder.multi;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string schemeOf(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string s(url.substr(0, p));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// location resolved against base.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// What one attempt (one URL) ended with.
struct Attempt {
  ClientResponse resp;
  bool headDone = false;
  bool redirecting = false;           // stopped on purpose to follow a redirect
  std::optional<quorl::Error> abort;  // stopped on purpose with this error
  std::size_t received = 0;
};

struct Transfer {
  Transfer(const ClientOptions& o, const std::function<Status(const ClientResponse&)>* head,
           const std::function<Status(std::string_view)>* data)
      : opts(o), onHead(head), onData(data) {}

  const ClientOptions& opts;
  const std::function<Status(const ClientResponse&)>* onHead;
  const std::function<Status(std::string_view)>* onData;
  Reader* bodyReader = nullptr;
  std::string method;
  std::string url;
  int redirects = 0;
  std::string redirectTo;
  Attempt a;

  // Called once the final header block arrived.
  bool headComplete(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    a.resp.status = static_cast<int>(code);
    a.resp.url = url;
    a.headDone = true;
    std::string location = a.resp.headers.Get("Location");
    if (isRedirect(a.resp.status) && !location.empty()) {
      auto to = resolve(url, location);
      if (!to) {
        a.abort =
            quorl::Error(fmt::format("{} {}: bad redirect location {}", method, url, location),
                         ErrorKind::kInvalid);
        return false;
      }
      RedirectStep step{url, *to, a.resp.status, redirects + 1};
      auto follow = opts.redirects ? opts.redirects(step) : LimitRedirects(10)(step);
      if (!follow) {
        a.abort = quorl::Error::Wrap(fmt::format("{} {}", method, url), follow.error());
        return false;
      }
      if (*follow) {
        a.redirecting = true;
        redirectTo = *to;
        return false;
      }
    }
    if (opts.maxResponseBytes > 0 && method != "HEAD") {
      std::string cl = a.resp.headers.Get("Content-Length");
      if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > opts.maxResponseBytes) {
        a.abort = tooLarge();
        return false;
      }
    }
    if (onHead && *onHead) {
      auto st = (*onHead)(a.resp);
      if (!st) {
        a.abort = st.error();
        return false;
      }
    }
    return true;
  }

  quorl::Error tooLarge() const {
    return quorl::Error(fmt::format("{} {}: response body larger than {} bytes", method, url,
                                    opts.maxResponseBytes),
                        ErrorKind::kTooLarge);
  }

  static size_t onHeaderLine(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new header block (interim answers come first)
      t->a.resp.headers = Headers();
      t->a.headDone = false;
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(static_cast<CURL*>(t->handle), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        if (!t->headComplete(static_cast<CURL*>(t->handle))) return 0;
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->a.resp.headers.Add(name, value);
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (!t->a.headDone) {
      if (!t->headComplete(static_cast<CURL*>(t->handle))) return CURL_WRITEFUNC_ERROR;
    }
    t->a.received += len;
    if (t->opts.maxResponseBytes > 0 && t->a.received > t->opts.maxResponseBytes) {
      t->a.abort = t->tooLarge();
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->onData && *t->onData) {
      auto st = (*t->onData)(std::string_view(data, len));
      if (!st) {
        t->a.abort = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->a.resp.body.append(data, len);
    }
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto got = t->bodyReader->Read(std::span<char>(buf, size * n));
    if (!got) {
      t->a.abort = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  void* handle = nullptr;
};

}  // namespace

RedirectPolicy LimitRedirects(int max, bool refuseDowngrade) {
  return [max, refuseDowngrade](const RedirectStep& s) -> Result<bool> {
    if (s.count > max) return Failf(ErrorKind::kInvalid, "stopped after {} redirects", max);
    if (refuseDowngrade && schemeOf(s.from) == "https" && schemeOf(s.to) != "https") {
      return Failf(ErrorKind::kPermission, "refusing redirect from https to {}", schemeOf(s.to));
    }
    return true;
  };
}

RedirectPolicy NoRedirects() {
  return [](const RedirectStep&) -> Result<bool> { return false; };
}

// The idle connections of a keep-alive client. libcurl keeps a transfer's
// connection in the cache of the multi handle that ran it, and a multi handle
// must not be used by two threads at once; so each request borrows a multi
// handle (with the connections it holds) from here and gives it back, and
// the next request of any thread reuses them. Sharing one connection cache
// between threads through a share object is not safe in libcurl.
struct Client::ConnectionPool {
  static constexpr std::size_t kMaxIdle = 32;

  std::mutex mu;  // guards idle
  std::vector<CURLM*> idle;

  ConnectionPool() = default;
  ~ConnectionPool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);  // closes their connections
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  CURLM* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  globalInit();
  if (options_.keepAlive) pool_ = std::make_shared<ConnectionPool>();
}

namespace {

// Runs the request with its redirects. onHead and onData may be null; pool
// is null for a client that does not keep connections.
Result<ClientResponse> perform(const ClientOptions& opts, Client::ConnectionPool* pool,
                               const ClientRequest& req,
                               const std::function<Status(const ClientResponse&)>* onHead,
                               const std::function<Status(std::string_view)>* onData) {
  globalInit();
  std::optional<SteadyClock::time_point> deadline;
  if (opts.timeout > std::chrono::nanoseconds::zero()) deadline = SteadyClock::now() + opts.timeout;

  Transfer t(opts, onHead, onData);
  t.method = req.method;
  t.url = req.url;
  Headers headers = req.headers;
  std::string body = req.body;
  t.bodyReader = req.bodyReader;
  bool hasBody = !body.empty() || t.bodyReader;

  // The context's callback may run on another thread at any time, so it
  // reaches the multi handle only under a lock, and never after cleanup.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  // A keep-alive client's multi handle goes back to its pool only after the
  // cleanup below has detached it from the context's callback.
  struct Lease {
    Client::ConnectionPool* pool;
    CURLM* multi;
    ~Lease() {
      if (pool != nullptr) pool->give(multi);
    }
  } lease{pool, pool != nullptr ? pool->take() : threadMulti()};
  auto waker = std::make_shared<Waker>();
  CURLM* multi = lease.multi;
  waker->multi = multi;
  Context::CallbackId cb = 0;
  if (req.ctx) {
    cb = req.ctx->OnDone([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
  }
  struct Cleanup {
    std::shared_ptr<Waker> waker;
    const ContextPtr& ctx;
    Context::CallbackId cb;
    ~Cleanup() {
      if (ctx) ctx->RemoveOnDone(cb);
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;  // the handle stays with the thread
    }
  } cleanup{waker, req.ctx, cb};

  // The time limit covers every redirect; a context deadline limits it too.
  if (req.ctx && req.ctx->Deadline()) {
    auto cd = *req.ctx->Deadline();
    if (!deadline || cd < *deadline) deadline = cd;
  }

  for (;;) {
    CURL* h = curl_easy_init();
    t.handle = h;
    t.a = Attempt();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    if (pool == nullptr) {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // no connections kept between requests
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (!opts.unixSocket.empty())
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
    if (!opts.rootCertsPem.empty()) {
      curl_blob blob{const_cast<char*>(opts.rootCertsPem.data()), opts.rootCertsPem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the given roots
    }
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, left.count())));
    }

    // Method and body.
    if (t.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody || t.method == "POST" || t.method == "PUT" || t.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (t.bodyReader) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      }
      if (t.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else if (t.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers.Lines()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // curl's own defaults that the caller did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
    if (!headers.Has("User-Agent")) {
      std::string ua = "User-Agent: " + opts.userAgent;
      list = curl_slist_append(list, opts.userAgent.empty() ? "User-Agent:" : ua.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    curl_multi_add_handle(multi, h);
    CURLcode result = CURLE_OK;
    bool canceled = false;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      bool finished = false;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (req.ctx && req.ctx->Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, h);
    curl_slist_free_all(list);
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    curl_easy_cleanup(h);
    t.handle = nullptr;

    std::string prefix = fmt::format("{} {}", t.method, t.url);
    if (canceled) return Fail(Error::Wrap(prefix, *req.ctx->Err()));
    if (t.a.redirecting) {
      int status = t.a.resp.status;
      ++t.redirects;
      if (status == 307 || status == 308) {
        if (t.bodyReader) {
          return Failf(ErrorKind::kUnsupported,
                       "{}: cannot send a streamed body again for redirect", prefix);
        }
      } else {
        if (t.method != "HEAD") t.method = "GET";
        body.clear();
        hasBody = false;
        t.bodyReader = nullptr;
        headers.Del("Content-Type");
        headers.Del("Content-Length");
      }
      if (hostOf(t.redirectTo) != hostOf(t.url)) {
        headers.Del("Authorization");
        headers.Del("Cookie");
      }
      t.url = t.redirectTo;
      continue;
    }
    if (t.a.abort) return Fail(*t.a.abort);
    if (result != CURLE_OK) {
      ErrorKind kind = ErrorKind::kUnavailable;
      if (result == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kDeadlineExceeded;
      if (req.ctx && req.ctx->Err() && req.ctx->Err()->Is(ErrorKind::kDeadlineExceeded)) {
        kind = ErrorKind::kDeadlineExceeded;
      }
      return Fail(quorl::Error(fmt::format("{}: {}", prefix, what), kind));
    }
    return std::move(t.a.resp);
  }
}

}  // namespace

Result<ClientResponse> Client::Do(const ClientRequest& req) const {
  return perform(options_, pool_.get(), req, nullptr, nullptr);
}

Result<ClientResponse> Client::Stream(const ClientRequest& req,
                                      const std::function<Status(const ClientResponse&)>& onHead,
                                      const std::function<Status(std::string_view)>& onData) const {
  return perform(options_, pool_.get(), req, &onHead, &onData);
}

struct StreamedResponse::Impl {
  ClientResponse head;
  std::shared_ptr<PipeReader> reader;
  std::thread thread;
  ContextPtr ctx;

  ~Impl() {
    reader->Close();  // a transfer blocked on handing over data stops
    ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
};

StreamedResponse::StreamedResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamedResponse::~StreamedResponse() = default;
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
int StreamedResponse::status() const { return impl_->head.status; }
const Headers& StreamedResponse::headers() const { return impl_->head.headers; }
const std::string& StreamedResponse::url() const { return impl_->head.url; }
Reader& StreamedResponse::body() { return *impl_->reader; }

Result<StreamedResponse> Client::Open(const ClientRequest& req) const {
  auto impl = std::make_unique<StreamedResponse::Impl>();
  auto [reader, writer] = MakePipe();
  impl->reader = reader;
  impl->ctx = Context::WithCancel(req.ctx ? req.ctx : Context::Background());
  auto head = std::make_shared<std::promise<Result<ClientResponse>>>();
  auto headReady = head->get_future();
  ClientRequest r = req;
  r.ctx = impl->ctx;
  impl->thread = std::thread([opts = options_, pool = pool_, r = std::move(r), writer = writer,
                              head]() mutable {
    bool told = false;
    std::function<Status(const ClientResponse&)> onHead = [&](const ClientResponse& resp) {
      head->set_value(resp);
      told = true;
      return Ok();
    };
    std::function<Status(std::string_view)> onData = [&](std::string_view d) {
      return writer->Write(d);
    };
    auto res = perform(opts, pool.get(), r, &onHead, &onData);
    if (!told) {
      if (res) {
        head->set_value(*res);
      } else {
        head->set_value(Fail(res.error()));
      }
    }
    if (res) {
      writer->Close();
    } else {
      writer->CloseWithError(res.error());
    }
  });
  auto h = headReady.get();
  if (!h) {
    return Fail(h.error());  // impl's destructor joins the finished thread
  }
  impl->head = std::move(*h);
  return StreamedResponse(std::move(impl));
}

}  // namespace quorl::http
