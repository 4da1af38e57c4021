#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/strings.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace vantorelm::utils {
namespace {

constexpr size_t kMaxIdleSessions = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The wake-up target of a transfer, reachable from the context's cancel
// callback. The callback may run on another thread while the transfer ends, so
// the handle is only touched under the lock and cleared before it goes away.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Transfer {
  const ContextPtr* ctx = nullptr;
  const HttpRequest* request = nullptr;
  const HttpBodySink* sink = nullptr;
  HttpResponse* response = nullptr;
  size_t read_offset = 0;
  Error reader_error;
  Error sink_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer block (an interim 1xx or a followed redirect) replaces the last.
    t->response->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->response->headers.push_back(
      HttpHeader{std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->sink) {
    if (Error err = (*t->sink)(chunk)) {
      t->sink_error = err;
      return 0;  // makes curl stop with a write error
    }
    return chunk.size();
  }
  t->response->body.append(chunk);
  return chunk.size();
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if ((*t->ctx)->Done()) return CURL_READFUNC_ABORT;
  Result<size_t> got = t->request->body_reader(buf, size * n);
  if (!got) {
    t->reader_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx)->Done() ? 1 : 0;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return EqualFoldAscii(h.name, name); });
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string_view FindHttpHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

std::string RedactUrl(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// DNS answers and TLS sessions are shared by all of a client's transfers;
// connections live in the multi handle of each pooled session, so a session
// taken from the pool reuses the connection its last request left open.
struct HttpClient::Shared {
  struct Session {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<Session> idle;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (auto& s : idle) Destroy(s);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  static void Destroy(Session& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    s = {};
  }

  Session Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Session s = idle.back();
        idle.pop_back();
        curl_easy_reset(s.easy);
        return s;
      }
    }
    return Session{curl_multi_init(), curl_easy_init()};
  }

  void Give(Session s) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleSessions) {
      idle.push_back(s);
      return;
    }
    Destroy(s);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& request) {
  return Perform(ctx, request, nullptr);
}

Result<HttpResponse> HttpClient::DoStream(const ContextPtr& ctx, const HttpRequest& request,
                                          const HttpBodySink& sink) {
  return Perform(ctx, request, &sink);
}

Result<HttpResponse> HttpClient::Perform(const ContextPtr& ctx_in, const HttpRequest& request,
                                         const HttpBodySink* sink) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  const std::string where = fmt::format("{} {}", request.method, RedactUrl(request.url));
  if (Error err = ctx->Err()) return Unexpected(Errorf("{}: {}", where, err));
  if (request.method.empty() || HasLineBreak(request.method) || request.method.find(' ') != std::string::npos) {
    return Unexpected(Errorf("{}: invalid method", where));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    if (h.name.empty() || HasLineBreak(h.name) || HasLineBreak(h.value) || h.name.find(':') != std::string::npos) {
      return Unexpected(Errorf("{}: invalid header \"{}\"", where, h.name));
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return Unexpected(Errorf("{}: out of memory", where));
    }
  }
  // Suppress what curl would add on its own: a form content type on bodies,
  // "Expect: 100-continue" on large ones and "Accept: */*".
  if (!HasHeader(request.headers, "Content-Type")) add_header("Content-Type:");
  if (!HasHeader(request.headers, "Expect")) add_header("Expect:");
  if (!HasHeader(request.headers, "Accept")) add_header("Accept:");
  if (!options_.user_agent.empty() && !HasHeader(request.headers, "User-Agent")) {
    add_header("User-Agent: " + options_.user_agent);
  }
  const bool streamed_body = static_cast<bool>(request.body_reader);
  if (streamed_body && !request.body_size && !HasHeader(request.headers, "Transfer-Encoding")) {
    add_header("Transfer-Encoding: chunked");
  }

  HttpResponse response;
  Transfer t{&ctx, &request, sink, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};

  Shared::Session session = shared_->Take();
  if (!session.multi || !session.easy) {
    Shared::Destroy(session);
    return Unexpected(Errorf("{}: could not create a transfer", where));
  }
  CURL* easy = session.easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.redirects == RedirectPolicy::kFollow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (options_.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  const bool has_body = streamed_body || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (streamed_body) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size.value_or(-1)));
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto wake = std::make_shared<WakeTarget>();
  wake->multi = session.multi;
  curl_multi_add_handle(session.multi, easy);
  uint64_t cancel_id = ctx->OnCancel([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->multi) curl_multi_wakeup(wake->multi);
  });

  CURLcode code = CURLE_OK;
  bool finished = false;
  std::string multi_failure;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(session.multi, &running);
    if (mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(session.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || ctx->Done()) break;
    mc = curl_multi_poll(session.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
  }
  ctx->RemoveOnCancel(cancel_id);
  {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(session.multi, easy);
  // The option lists point into this call's stack; detach them before pooling.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  shared_->Give(session);

  if (Error err = ctx->Err(); err && (!finished || code != CURLE_OK)) {
    return Unexpected(Errorf("{}: {}", where, err));
  }
  if (!multi_failure.empty()) return Unexpected(Errorf("{}: {}", where, multi_failure));
  if (t.reader_error) return Unexpected(Errorf("{}: reading request body: {}", where, t.reader_error));
  if (t.sink_error) return Unexpected(Errorf("{}: {}", where, t.sink_error));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Unexpected(Error(fmt::format("{}: client time-out of {} exceeded", where, FormatGoDuration(options_.timeout)),
                            kErrDeadlineExceeded));
  }
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Unexpected(Errorf("{}: {}", where, detail));
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace vantorelm::utils
