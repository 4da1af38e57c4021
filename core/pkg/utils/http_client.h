// A small HTTP client over libcurl that every network caller of the core builds on.
//
// An `HttpClient` carries a time-out for each whole exchange (20 seconds unless
// the client or the request names another; there is no way to wait for ever) and
// a redirect rule, and keeps connections (and TLS sessions, DNS answers) for
// reuse between its requests. Certificates are checked against the system's
// trusted roots; only http and https are spoken. A request is cancelled when its
// context ends: the call returns at once with an error that
// `Is(err, kErrCanceled)` (or `kErrDeadlineExceeded`) recognises. A failure of
// the network itself carries an `HttpTransportError` detail whose kind
// (refused, no route, name not resolved, time-out, TLS) callers test with
// `As<HttpTransportError>` instead of reading the text. Bodies go out from memory
// or from a reader callback and come back into memory or, for large downloads,
// to a sink callback chunk by chunk. The client knows nothing of any service's
// own rules (keys, status codes): a non-2xx answer is a response, not an error.
// Error texts name the method and the address without its query, which may
// carry credentials. An HttpClient is safe for concurrent use; each call makes
// its own request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (ASCII case-insensitive), or empty.
std::string_view FindHttpHeader(const HttpHeaders& headers, std::string_view name);

// Fills `buf` with up to `len` bytes of the request body; 0 means the end.
// A failure stops the request and is returned by the call.
using HttpBodyReader = std::function<Result<size_t>(char* buf, size_t len)>;
// Receives the response body chunk by chunk; a failure stops the transfer.
using HttpBodySink = std::function<Error(std::string_view chunk)>;

// Limit of one whole exchange when the client names none.
inline constexpr Duration kDefaultHttpTimeout = std::chrono::seconds(20);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // The body when `body_reader` is empty.
  std::string body;
  // A streamed body; `body_size` is its length when known (else the body is sent
  // chunked).
  HttpBodyReader body_reader;
  std::optional<int64_t> body_size;
  // This exchange's limit in place of the client's; zero or negative: the client's.
  Duration timeout{0};
  // DoStream only: called once with the answer's status and headers before the
  // first byte of its body reaches the sink (not at all for an empty body), so
  // that a sink can size or refuse what follows; a failure stops the transfer
  // and is returned by the call.
  std::function<Error(int status, const HttpHeaders& headers)> on_head;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // Empty when the body went to a sink.
  std::string body;

  std::string_view Header(std::string_view name) const { return FindHttpHeader(headers, name); }
};

enum class RedirectPolicy { kDontFollow, kFollow };

struct HttpClientOptions {
  // Limit for the whole exchange, body included; zero or negative gives
  // kDefaultHttpTimeout.
  Duration timeout = kDefaultHttpTimeout;
  RedirectPolicy redirects = RedirectPolicy::kDontFollow;
  // Used when the request sets no User-Agent header; empty sends none.
  std::string user_agent;
  // Limit for making the connection (TLS included); zero: libcurl's own.
  Duration connect_timeout{0};
  // A transfer slower than `low_speed_limit` bytes per second for
  // `low_speed_time` fails as a time-out; zero for either: no such check.
  int64_t low_speed_limit = 0;
  Duration low_speed_time{0};
  // Finished transfers whose open connection the client keeps for reuse; at
  // most this many connections to one host stay open between requests.
  size_t max_idle_connections = 8;
};

// What failed on the way to an answer. Callers decide by the kind (wait for the
// network, report offline, give up) instead of matching texts that hold
// addresses, ports and timings.
enum class HttpFailureKind {
  kOther,              // any other failure of the connection or the exchange
  kConnectionRefused,  // nothing listens at the address
  kNoRoute,            // host or network unreachable
  kNameNotResolved,    // the host name has no address
  kTimeout,            // the exchange's limit passed (also Is kErrDeadlineExceeded)
  kTls,                // handshake or certificate failure
};

// Detail of a transport failure (not of a cancellation, a failing body reader
// or sink, or a refused request): find it with `As<HttpTransportError>(err)`.
struct HttpTransportError {
  HttpFailureKind kind = HttpFailureKind::kOther;
};

namespace internal {
// The kind of a libcurl failure `curl_code` whose last connect attempt ended
// with `os_errno` (0 when unknown).
HttpFailureKind ClassifyCurlFailure(int curl_code, int os_errno);
}  // namespace internal

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer into memory.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& request);
  // Sends the request and hands the answer's body to `sink` as it arrives.
  Result<HttpResponse> DoStream(const ContextPtr& ctx, const HttpRequest& request, const HttpBodySink& sink);

  // The effective settings (a zero time-out already replaced by the default).
  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  Result<HttpResponse> Perform(const ContextPtr& ctx, const HttpRequest& request, const HttpBodySink* sink);
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// `url` without its query and fragment, for error texts and log lines.
std::string RedactUrl(std::string_view url);

}  // namespace vantorelm::utils
