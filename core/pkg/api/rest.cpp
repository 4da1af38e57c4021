/*
 * Turns a method, a path and an optional JSON body into one HTTP exchange and sorts the outcome
 * into a body or an error. A call runs from RestClient::Exchange or GetStringRequest through
 * HttpRequestFromReader to ApiHttpClient, which lets the interceptor prepare the request, sends it
 * and hands the outcome back for inspection. The snapshot taken during preparation travels with
 * the request, so the outcome is judged against the state at sending time. The key, base URL,
 * observer and reachability verdict sit in one interceptor per RestClient behind one mutex, which
 * is not held while the network is awaited or the observer is called.
 */
#include "core/pkg/api/rest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace vantorelm::api {
namespace {

// Changes only A to Z, whatever the locale; other bytes, including those of UTF-8 text, pass
// unchanged.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct UrlParts {
  std::string origin;  // "scheme://host:port", lower case, port always present
  std::string path;    // "/" when the URL has none
};

// Brings a URL to a form in which equal origins are equal strings: scheme HTTPS with host Api and
// no port gives an origin ending in "://api:443", the same as when port 443 is written out.
UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  size_t scheme_end = url.find("://");
  // Without a scheme the origin stays empty, which Prepare never accepts as the API's origin.
  if (scheme_end == std::string_view::npos) {
    parts.path = "/";
    return parts;
  }
  std::string scheme = LowerAscii(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // User info is no part of an origin. Cutting at the last '@' leaves the host even when the user
  // info itself contains one.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside the brackets of an IPv6 host does not start a port: in "[::1]" the last colon
  // is at 2, before the bracket at 4, so there is no port; in "[::1]:8080" it is at 5 and the port
  // is 8080.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string port_text(port);
  if (port_text.empty()) port_text = scheme == "https" ? "443" : (scheme == "http" ? "80" : "");
  parts.origin = fmt::format("{}://{}:{}", scheme, LowerAscii(host), port_text);
  std::string_view path = rest.substr(authority_end);
  // Dropping the query and fragment lets the path be compared with kLoginPath and logged without
  // its parameters.
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  parts.path = path.empty() ? "/" : std::string(path);
  return parts;
}

// Removes every occurrence, whatever its case, since HTTP header names are case-insensitive.
void RemoveHeader(utils::HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const utils::HttpHeader& h) { return LowerAscii(h.name) == LowerAscii(name); });
}

// Gives "map[A:1 B:2]", or "map[]" for no headers. Values are written unmasked, so it must get the
// caller's headers, not those of a request that Prepare has already given the key.
std::string FormatHeaders(const utils::HttpHeaders& headers) {
  std::string out = "map[";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ' ';
    out += headers[i].name + ":" + headers[i].value;
  }
  return out + "]";
}

}  // namespace

// Adds the key and the user agent to every request, watches for rejected
// sessions and decides whether the service is reachable. The key goes only to
// the API's own origin, so that addresses from answers (object storage,
// downloads) never learn it.
class AuthKeyInterceptor {
 public:
  AuthKeyInterceptor(std::string base_url, std::string user_agent, utils::Logger logger)
      : user_agent_(std::move(user_agent)), logger_(std::move(logger)) {
    SetBaseUrl(std::move(base_url));
  }

  void SetApiKey(std::string key) {
    std::lock_guard lock(mu_);
    api_key_ = std::move(key);
  }
  void SetObserver(ApiClientObserver* observer) {
    std::lock_guard lock(mu_);
    observer_ = observer;
  }
  // Another service: what was found about the old one says nothing of it.
  void SetBaseUrl(std::string base_url) {
    // Parsed before locking to keep the lock short. The URL and its origin then change under one
    // lock, so Prepare cannot compare with an origin that belongs to another base URL.
    std::string origin = SplitUrl(base_url).origin;
    std::lock_guard lock(mu_);
    base_url_ = std::move(base_url);
    origin_ = std::move(origin);
    unreachable_ = {};
  }
  std::string BaseUrl() const {
    std::lock_guard lock(mu_);
    return base_url_;
  }
  utils::Error Unreachable() const {
    std::lock_guard lock(mu_);
    return unreachable_;
  }
  // Unlike Unreachable, this counts a skipped step when the verdict is set, so call it once per
  // step and not merely to look.
  utils::Error Admit() const {
    std::lock_guard lock(mu_);
    return AdmitLocked();
  }
  int64_t Skipped() const {
    std::lock_guard lock(mu_);
    return skipped_;
  }
  void ResetReachability() {
    std::lock_guard lock(mu_);
    // Only the verdict is cleared; the skipped and answer counts run on.
    unreachable_ = {};
  }

  // What one request saw of the shared state, read once.
  struct Seen {
    bool api_origin = false;
    std::string path;
    ApiClientObserver* observer = nullptr;
    // Answers from the service counted when the request was sent.
    uint64_t answers = 0;
    // Set when the request must not be sent: the service was found unreachable.
    utils::Error refused;
    // The request gave itself less time than the client's own limit: its
    // time-out asked for a quick answer, not whether the service answers.
    bool short_limit = false;
  };

  Seen Prepare(utils::HttpRequest& request) const {
    UrlParts parts = SplitUrl(request.url);
    Seen seen;
    seen.path = parts.path;
    // Both headers are removed before they are set again, so a caller can neither duplicate nor
    // override them. A key header set by a caller is dropped for foreign origins too.
    RemoveHeader(request.headers, "X-API-KEY");
    RemoveHeader(request.headers, "User-Agent");
    std::lock_guard lock(mu_);
    seen.api_origin = !origin_.empty() && parts.origin == origin_;
    seen.observer = observer_;
    seen.answers = answers_;
    // Admit would lock mu_ a second time, which std::mutex does not allow; hence the variant for a
    // lock already held.
    if (seen.api_origin) seen.refused = AdmitLocked();
    // The header goes out also when no account is logged in (empty value).
    if (seen.api_origin) request.headers.push_back({"X-API-KEY", api_key_});
    request.headers.push_back({"User-Agent", user_agent_});
    return seen;
  }

  // The service answered (any status): it is reachable.
  void Answered(const Seen& seen) const {
    // Answers from other origins prove nothing about the service. An answer also does not lift a
    // verdict already reached; that takes SetBaseUrl or ResetReachability.
    if (!seen.api_origin) return;
    std::lock_guard lock(mu_);
    ++answers_;
  }

  void Inspect(const Seen& seen, const utils::Result<utils::HttpResponse>& response) const {
    if (!response) {
      Failed(seen, response.error());
      return;
    }
    // A streamed answer may be counted here a second time after its head; Failed only asks whether
    // the count changed, so the extra step does not matter.
    Answered(seen);
    if (response->status != 401 || !seen.observer || !seen.api_origin || seen.path == kLoginPath) return;
    logger_.Warn("got 401, invalidating session", {{"url", seen.path}});
    // Called with mu_ released, so other requests are not held up. The pointer dates from Prepare:
    // a request in flight still notifies an observer that SetObserver has since replaced, which is
    // why it must stay alive.
    seen.observer->SessionInvalidated();
  }

 private:
  // The caller must hold mu_. An empty error means the request may go out.
  utils::Error AdmitLocked() const {
    if (unreachable_) ++skipped_;
    return unreachable_;
  }

  // The one rule that finds the service unreachable: a request to it met
  // nobody answering, and nothing else it was asked meanwhile was answered
  // (one slow answer among others that come is no lost service).
  void Failed(const Seen& seen, const utils::Error& err) const {
    if (!seen.api_origin) return;
    const auto* transport = utils::As<utils::HttpTransportError>(err);
    if (transport == nullptr) return;  // cancelled, or the body could not be read
    switch (transport->kind) {
      case utils::HttpFailureKind::kConnectionRefused:
      case utils::HttpFailureKind::kNoRoute:
      case utils::HttpFailureKind::kNameNotResolved:
        break;
      case utils::HttpFailureKind::kTimeout:
        // With the client's limit of 20 seconds, a time-out of a 5-second request proves nothing,
        // while one of a 120-second request counts.
        if (seen.short_limit) return;
        break;
      default:
        return;
    }
    std::lock_guard lock(mu_);
    // If the request left at count 7 and another answer has since made it 8, the service is alive
    // and the failure is ignored. A verdict already set is kept, so the first failure is the one
    // reported and logged.
    if (unreachable_ || answers_ != seen.answers) return;
    // The transport detail stays attached, so callers can still find the failure kind behind the
    // sentinel.
    unreachable_ = utils::Error::WithDetail(
        fmt::format("not sent: the service was found unreachable ({})", err.message()), *transport,
        ErrServiceUnreachable);
    logger_.Warn("service unreachable, no further requests are sent to it", {{"err", err}});
  }

  const std::string user_agent_;
  const utils::Logger logger_;
  // Guards all the fields below it; the two above are const and need no lock. It is mutable, like
  // the counters and the verdict, because const methods change them.
  mutable std::mutex mu_;
  std::string api_key_;
  std::string base_url_;
  std::string origin_;
  ApiClientObserver* observer_ = nullptr;
  mutable uint64_t answers_ = 0;
  mutable utils::Error unreachable_;
  mutable int64_t skipped_ = 0;
};

const utils::Error ErrServiceUnreachable = utils::Error::Sentinel("service unreachable");

ApiHttpClient::ApiHttpClient(std::shared_ptr<utils::HttpClient> http, std::shared_ptr<AuthKeyInterceptor> interceptor)
    : http_(std::move(http)), interceptor_(std::move(interceptor)) {}

ApiHttpClient ApiHttpClient::WithTimeout(utils::Duration timeout) const {
  // The copy shares the connections and the interceptor through its pointers, so key, base URL and
  // verdict stay common; only the limit differs.
  ApiHttpClient copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

// The deduced return type lets the header get by with a forward declaration of the interceptor,
// but this definition must stay above Do and DoStream, which use it.
auto ApiHttpClient::Prepare(utils::HttpRequest& request) const {
  // The limit is set first because short_limit below is computed from the time-out that finally
  // applies.
  if (timeout_ > utils::Duration::zero()) request.timeout = timeout_;
  auto seen = interceptor_->Prepare(request);
  seen.short_limit = request.timeout > utils::Duration::zero() && request.timeout < http_->options().timeout;
  return seen;
}

utils::Result<utils::HttpResponse> ApiHttpClient::Do(const utils::ContextPtr& ctx, utils::HttpRequest request) const {
  auto seen = Prepare(request);
  // A refused request returns before the network is touched and is not inspected, as it has no
  // outcome of its own.
  if (seen.refused) return utils::Unexpected(seen.refused);
  auto response = http_->Do(ctx, request);
  interceptor_->Inspect(seen, response);
  return response;
}

utils::Result<utils::HttpResponse> ApiHttpClient::DoStream(const utils::ContextPtr& ctx, utils::HttpRequest request,
                                                           const utils::HttpBodySink& sink) const {
  auto seen = Prepare(request);
  if (seen.refused) return utils::Unexpected(seen.refused);
  // A long body that then stalls was still an answer: counted at its head.
  auto on_head = std::move(request.on_head);
  // The lambda borrows `seen` and `on_head` from this frame, so it must not be called after
  // DoStream returns. The caller's handler was moved out first, and its error is passed on
  // unchanged.
  request.on_head = [&](int status, const utils::HttpHeaders& headers) -> utils::Error {
    interceptor_->Answered(seen);
    return on_head ? on_head(status, headers) : utils::Error();
  };
  auto response = http_->DoStream(ctx, request, sink);
  interceptor_->Inspect(seen, response);
  return response;
}

ExchangeResult HttpRequestFromReader(const utils::ContextPtr& ctx, const ApiHttpClient& client, int expected_status,
                                     std::string_view method, std::string_view url,
                                     const std::optional<std::string>& body, const utils::HttpHeaders& headers,
                                     const utils::Logger& logger) {
  utils::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = headers;
  if (body) request.body = *body;

  // Read once, so the two debug lines of an exchange appear together or not at all.
  const bool debug = logger.Enabled(utils::kLevelDebug);
  // Needed without debug logging too, since the error below carries the masked URL.
  const std::string shown_url = MaskUrl(url);
  auto start = std::chrono::steady_clock::now();
  if (debug) {
    // Logs the caller's headers, before the interceptor adds the key to the request.
    logger.Debug("🌐 ->", {{"url", shown_url}, {"method", method}, {"headers", FormatHeaders(headers)}});
  }
  auto response = client.Do(ctx, std::move(request));
  if (!response) return {"", response.error()};
  if (debug) {
    logger.Debug("🌐 <-", {{"url", shown_url},
                           {"method", method},
                           {"duration", std::chrono::steady_clock::now() - start},
                           {"body", MaskSecretsInText(response->body)}});
  }
  if (response->status == expected_status) return {std::move(response->body), {}};
  // Copies the body before it is moved into the result below. This copy is unmasked, because
  // RequestWithBodyStatusTimeout decodes a 409 answer from it; only the message text is masked.
  RestClientError detail{std::string(method), shown_url, response->status, response->body};
  std::string message = fmt::format("unexpected status code from {} {}: {}, {}", method, shown_url, response->status,
                                    MaskSecretsInText(response->body));
  return {std::move(response->body), utils::Error::WithDetail(std::move(message), std::move(detail))};
}

// The interceptor gets a copy of the logger and logger_ takes the original. This relies on
// interceptor_ being declared before logger_, since members are initialised in declaration order.
RestClient::RestClient(std::string base_url, std::string user_agent, utils::Logger logger)
    : interceptor_(std::make_shared<AuthKeyInterceptor>(std::move(base_url), std::move(user_agent), logger)),
      logger_(std::move(logger)) {
  utils::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  // A redirect comes back as an ordinary answer with its own status, so the key is not carried
  // along to another address.
  options.redirects = utils::RedirectPolicy::kDontFollow;
  // Clients handed out by GetHttpClient share this interceptor, so later changes of key, base URL
  // or observer reach them too.
  client_ = std::make_shared<ApiHttpClient>(std::make_shared<utils::HttpClient>(options), interceptor_);
}

RestClient::~RestClient() = default;

std::string RestClient::BaseUrl() const { return interceptor_->BaseUrl(); }
void RestClient::SetBaseUrl(std::string base_url) { interceptor_->SetBaseUrl(std::move(base_url)); }
void RestClient::SetApiKey(std::optional<std::string> api_key) { interceptor_->SetApiKey(api_key.value_or("")); }
void RestClient::SetObserver(ApiClientObserver* observer) { interceptor_->SetObserver(observer); }
utils::Error RestClient::Unreachable() const { return interceptor_->Unreachable(); }
utils::Error RestClient::Admit() const { return interceptor_->Admit(); }
int64_t RestClient::Skipped() const { return interceptor_->Skipped(); }
void RestClient::ResetReachability() { interceptor_->ResetReachability(); }

utils::Error RestClient::Exchange(const utils::ContextPtr& ctx, std::string_view method, std::string_view path,
                                  int expected_status, const EncodedBody* body, std::string* answer_body,
                                  utils::Duration timeout) const {
  // Logs the masked body text, which the caller must have filled in; HttpRequestFromReader logs
  // the headers but not the request body.
  if (body && logger_.Enabled(utils::kLevelDebug)) {
    logger_.Debug("🌐 ->", {{"url", MaskUrl(path)}, {"method", method}, {"body", body->for_log}});
  }
  const utils::HttpHeaders headers{{"Content-Type", "application/json"}};
  std::optional<std::string> payload;
  if (body) payload = body->json;
  // Plain concatenation: no slash is added or removed between the base URL and the path.
  std::string url = BaseUrl() + std::string(path);
  // A positive time-out replaces the client's limit for this request only.
  const ApiHttpClient client = client_->WithTimeout(timeout);
  ExchangeResult result =
      HttpRequestFromReader(ctx, client, expected_status, method, url, payload, headers, logger_);
  // On failure `answer_body` is left untouched; the body of an unexpected answer is found in the
  // error's RestClientError.
  if (result.err) return result.err;
  if (answer_body) *answer_body = std::move(result.body);
  return {};
}

std::unique_ptr<RestClient> NewRestClientWithAuthKey(std::string base_url, std::string user_agent,
                                                     utils::Logger logger) {
  return std::make_unique<RestClient>(std::move(base_url), std::move(user_agent), std::move(logger));
}

utils::Result<std::string> GetStringRequest(const utils::ContextPtr& ctx, const RestClient& rest,
                                            std::string_view path, int expected_status) {
  // Bypasses Exchange, so no JSON content type is sent, but the request still passes the
  // interceptor and gets the key and the reachability check.
  auto result = HttpRequestFromReader(ctx, *rest.GetHttpClient(), expected_status, "GET", rest.BaseUrl() + std::string(path),
                                      std::nullopt, {}, rest.logger());
  if (result.err) return utils::Unexpected(std::move(result.err));
  return std::move(result.body);
}

}  // namespace vantorelm::api
