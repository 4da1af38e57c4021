#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/strings.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>

namespace vantorelm::utils {
namespace {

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
  int head_status = 0;  // of the answer block whose headers arrive
  bool head_reported = false;
  Error reader_error;
  Error sink_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer block (an interim 1xx or a followed redirect) replaces the last.
    t->response->headers.clear();
    // "HTTP/1.1 302 Found": the status follows the first blank.
    t->head_status = 0;
    if (size_t blank = line.find(' '); blank != std::string_view::npos) {
      std::string_view code = line.substr(blank + 1, 3);
      int status = 0;
      auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && ptr == code.data() + code.size()) t->head_status = status;
    }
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
    if (!t->head_reported) {
      t->head_reported = true;
      if (t->request->on_head) {
        if (Error err = t->request->on_head(t->head_status, t->response->headers)) {
          t->sink_error = err;
          return 0;
        }
      }
    }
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

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

std::string_view FindHttpHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

namespace internal {

HttpFailureKind ClassifyCurlFailure(int curl_code, int os_errno) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::kNameNotResolved;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED:
          return HttpFailureKind::kConnectionRefused;
        case EHOSTUNREACH:
        case ENETUNREACH:
          return HttpFailureKind::kNoRoute;
        case ETIMEDOUT:
          return HttpFailureKind::kTimeout;
        default:
          return HttpFailureKind::kOther;
      }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::kTls;
    default:
      return HttpFailureKind::kOther;
  }
}

}  // namespace internal

std::string RedactUrl(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// DNS answers and TLS sessions are shared by all of a client's transfers.
// Connections live in the connection cache of each pooled multi handle, so a
// request that takes a multi handle from the pool reuses the connection its last
// request left open; concurrent requests each hold a multi handle of their own,
// because libcurl 7.88 does not make a connection cache shared between threads
// safe. Every request runs on a fresh easy handle: libcurl before 8.1 keeps a
// pointer to the last header of the previous transfer in a reused (or reset)
// handle and frees it a second time when the next answer starts with a folded
// header line, so reusing easy handles would let any server crash the process.
// A pooled multi handle runs one transfer at a time, so it holds at most one
// connection per host: the pool's cap bounds the idle connections per host.
struct HttpClient::Shared {
  const size_t max_idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURLM*> idle;

  explicit Shared(size_t max_idle_handles) : max_idle(max_idle_handles) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  // The most recently returned multi handle, whose connections are the freshest.
  CURLM* Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  void Give(CURLM* multi) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < max_idle) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.timeout <= Duration::zero()) options_.timeout = kDefaultHttpTimeout;
  GlobalInit();
  shared_ = std::make_unique<Shared>(options_.max_idle_connections);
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

  std::unique_ptr<CURL, EasyDeleter> easy_handle(curl_easy_init());
  CURLM* multi = easy_handle ? shared_->Take() : nullptr;
  if (!multi) return Unexpected(Errorf("{}: could not create a transfer", where));
  CURL* easy = easy_handle.get();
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
  if (options_.connect_timeout > Duration::zero()) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(ms, 1, LONG_MAX)));
  }
  if (options_.low_speed_limit > 0 && options_.low_speed_time > Duration::zero()) {
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(options_.low_speed_time).count();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::clamp<int64_t>(options_.low_speed_limit, 1, LONG_MAX)));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::clamp<int64_t>(secs, 1, LONG_MAX)));
  }
  const Duration timeout = request.timeout > Duration::zero() ? request.timeout : options_.timeout;
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(timeout_ms, 1, LONG_MAX)));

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
  wake->multi = multi;
  curl_multi_add_handle(multi, easy);
  uint64_t cancel_id = ctx->OnCancel([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->multi) curl_multi_wakeup(wake->multi);
  });

  CURLcode code = CURLE_OK;
  bool finished = false;
  std::string multi_failure;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || ctx->Done()) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // The connection stays in the multi handle's cache; the easy handle goes.
  curl_multi_remove_handle(multi, easy);
  easy_handle.reset();
  shared_->Give(multi);

  if (Error err = ctx->Err(); err && (!finished || code != CURLE_OK)) {
    return Unexpected(Errorf("{}: {}", where, err));
  }
  if (!multi_failure.empty()) return Unexpected(Errorf("{}: {}", where, multi_failure));
  if (t.reader_error) return Unexpected(Errorf("{}: reading request body: {}", where, t.reader_error));
  if (t.sink_error) return Unexpected(Errorf("{}: {}", where, t.sink_error));
  if (code != CURLE_OK) {
    const HttpTransportError detail{internal::ClassifyCurlFailure(code, static_cast<int>(os_errno))};
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Unexpected(Error::WithDetail(
          fmt::format("{}: client time-out of {} exceeded", where, FormatGoDuration(timeout)), detail,
          kErrDeadlineExceeded));
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Unexpected(Error::WithDetail(fmt::format("{}: {}", where, text), detail));
  }
  // curl reads any run of digits after the version; a status of more than
  // three digits is no HTTP answer, and callers compare it with the status
  // they expect.
  if (status < 0 || status > 999) {
    return Unexpected(Error::WithDetail(fmt::format("{}: malformed status line in the answer", where),
                                        HttpTransportError{HttpFailureKind::kOther}));
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace vantorelm::utils
