// The transport of the service's REST API: client, request helpers, errors and
// batching.
//
// `RestClient` sends every JSON request of the API to `BaseUrl` + path over one
// shared HTTP client (20-second limit per exchange, redirects not followed,
// connections reused, TLS checked against the system's trusted roots). Its
// interceptor adds the account's `X-API-KEY` (only to the API's own origin) and
// the user agent to every request, also to those that other subsystems make
// through `GetHttpClient`, and tells the `ApiClientObserver` when a session is
// rejected (401 outside "/api/v1/account/login"). An answer with another status
// than the expected one fails with a `RestClientError` detail (status and body
// kept; find it with `utils::As<RestClientError>`). Debug lines "🌐 ->" and
// "🌐 <-" never show the API key, auth tokens, access keys, second-factor codes
// or the query of a presigned address. Callers: the endpoint operations of
// `ApiClient` (api.h), the sync engine, the facade, the media web service.
// Transport failures come back unchanged, with their `utils::HttpTransportError`
// kind. The same interceptor decides, for the whole process, whether the
// service is reachable: once a request to the API's origin found nobody
// answering (refused, no route, no address, time-out) and no answer came from
// the service since that request was sent, every later request to that origin
// fails at once with `ErrServiceUnreachable` instead of waiting for its own
// time-out (and counts as skipped); a new base URL or `ResetReachability`
// forgets the verdict. Every
// operation is safe for concurrent use; the key, base URL and observer may
// change at any time and each request sees either the old or the new value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::api {

// Limit of one whole exchange unless a request names its own.
inline constexpr utils::Duration kRequestTimeout = std::chrono::seconds(20);
// ConfirmUpload's limit: the service checks every uploaded file first.
inline constexpr utils::Duration kConfirmUploadTimeout = std::chrono::seconds(120);
// The one path whose 401 answer means wrong credentials, not a lost session.
inline constexpr std::string_view kLoginPath = "/api/v1/account/login";

// Told about rejected sessions. Called on the requesting thread; must return at
// once and must not call back into the client.
class ApiClientObserver {
 public:
  virtual ~ApiClientObserver() = default;
  virtual void SessionInvalidated() = 0;
};

// Detail of the failure of an answer with an unexpected status. The failure's
// message is "unexpected status code from %s %s: %d, %s" (method, URL with its
// secrets masked, status, body text).
struct RestClientError {
  std::string Method;
  std::string URL;  // the full URL as requested
  int StatusCode = 0;
  std::string Body;  // the whole answer body as received
};

// The failure of every request to the API's origin once the service was found
// unreachable: its message names the failure that found it, whose transport
// kind stays reachable with `utils::As<utils::HttpTransportError>`.
extern const utils::Error ErrServiceUnreachable;

class AuthKeyInterceptor;

// The client's HTTP client: every request through it passes the interceptor.
// Shared, safe for concurrent use.
class ApiHttpClient {
 public:
  ApiHttpClient(std::shared_ptr<utils::HttpClient> http, std::shared_ptr<AuthKeyInterceptor> interceptor);
  utils::Result<utils::HttpResponse> Do(const utils::ContextPtr& ctx, utils::HttpRequest request) const;
  utils::Result<utils::HttpResponse> DoStream(const utils::ContextPtr& ctx, utils::HttpRequest request,
                                              const utils::HttpBodySink& sink) const;
  const utils::HttpClientOptions& options() const { return http_->options(); }
  // The same client (transport, connections, redirect rule) with `timeout` in
  // place of its own limit for every request made through the copy; zero or
  // negative keeps the client's.
  ApiHttpClient WithTimeout(utils::Duration timeout) const;

 private:
  // The interceptor's view of the request, this client's limit applied.
  auto Prepare(utils::HttpRequest& request) const;
  std::shared_ptr<utils::HttpClient> http_;
  std::shared_ptr<AuthKeyInterceptor> interceptor_;
  utils::Duration timeout_{0};
};

// The body and the failure of one exchange; both may be set (an unexpected
// status keeps the body beside its RestClientError).
struct ExchangeResult {
  std::string body;
  utils::Error err;
};

// One exchange: sends `body` (absent: none) with `headers`, logs "🌐 ->" and
// "🌐 <-", and fails with a RestClientError when the status is not `expected`.
// Transport failures (connection, time-out, cancellation) come back unchanged.
ExchangeResult HttpRequestFromReader(const utils::ContextPtr& ctx, const ApiHttpClient& client, int expected_status,
                                     std::string_view method, std::string_view url,
                                     const std::optional<std::string>& body, const utils::HttpHeaders& headers,
                                     const utils::Logger& logger);

// A JSON body ready to send: the wire text and, when asked for, the same with
// secrets masked for the debug line.
struct EncodedBody {
  std::string json;
  std::string for_log;
};

// `record` as a request body; a non-finite float fails with "failed to serialize
// http-request payload %+v: %w" (the record with its members, secrets masked).
template <class T>
utils::Result<EncodedBody> EncodeBody(const T& record, bool with_log_text = true) {
  auto json = EncodeJson(record);
  if (!json) {
    return utils::Unexpected(
        utils::Errorf("failed to serialize http-request payload {}: {}", EncodeJsonForLog(record), json.error()));
  }
  return EncodedBody{std::move(*json), with_log_text ? EncodeJsonForLog(record) : std::string()};
}

// Stands for "no body" or "no answer" in the request helpers.
struct NoRecord {};

class RestClient {
 public:
  RestClient(std::string base_url, std::string user_agent, utils::Logger logger);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  std::string BaseUrl() const;
  void SetBaseUrl(std::string base_url);
  // An absent key stores the empty text.
  void SetApiKey(std::optional<std::string> api_key);
  // nullptr removes the observer. The observer must outlive the client.
  void SetObserver(ApiClientObserver* observer);
  // The client's own HTTP client, shared (not a copy).
  std::shared_ptr<ApiHttpClient> GetHttpClient() const { return client_; }
  // Empty while the service counts as reachable; otherwise the failure that
  // every request to it now gets (Is ErrServiceUnreachable).
  utils::Error Unreachable() const;
  // The same for a remote step about to start (a request, a sync, an
  // upload): when it is set, the step is to be skipped and counts as such.
  utils::Error Admit() const;
  // Requests and steps skipped so far because the service was unreachable.
  int64_t Skipped() const;
  // Forgets that the service was found unreachable (the network changed).
  void ResetReachability();
  const utils::Logger& logger() const { return logger_; }

  // One JSON exchange with BaseUrl + path: "Content-Type: application/json",
  // `body` sent when given, the answer's body stored in `answer_body` when the
  // status is `expected`. A positive `timeout` replaces the 20 seconds for this
  // request only.
  utils::Error Exchange(const utils::ContextPtr& ctx, std::string_view method, std::string_view path,
                        int expected_status, const EncodedBody* body, std::string* answer_body,
                        utils::Duration timeout) const;

  // Writes `body` (when given), sends, and reads the answer into `answer` (when
  // given). An empty answer body fails when an answer is expected.
  template <class Body, class Answer>
  utils::Error RequestWithTimeout(const utils::ContextPtr& ctx, std::string_view method, std::string_view path,
                                  int expected_status, const Body* body, Answer* answer,
                                  utils::Duration timeout) const {
    std::optional<EncodedBody> encoded;
    if constexpr (!std::is_same_v<Body, NoRecord>) {
      if (body) {
        auto e = EncodeBody(*body, logger_.Enabled(utils::kLevelDebug));
        if (!e) return e.error();
        encoded = std::move(*e);
      }
    }
    std::string answer_body;
    if (utils::Error err = Exchange(ctx, method, path, expected_status, encoded ? &*encoded : nullptr,
                                    answer ? &answer_body : nullptr, timeout)) {
      return err;
    }
    if constexpr (!std::is_same_v<Answer, NoRecord>) {
      if (!answer) return {};
      auto decoded = DecodeJson<Answer>(answer_body);
      if (!decoded) return decoded.error();
      *answer = std::move(*decoded);
    }
    return {};
  }
  template <class Body, class Answer>
  utils::Error Request(const utils::ContextPtr& ctx, std::string_view method, std::string_view path,
                       int expected_status, const Body* body, Answer* answer) const {
    return RequestWithTimeout(ctx, method, path, expected_status, body, answer, utils::Duration{0});
  }

 private:
  std::shared_ptr<AuthKeyInterceptor> interceptor_;
  std::shared_ptr<ApiHttpClient> client_;
  utils::Logger logger_;
};

std::unique_ptr<RestClient> NewRestClientWithAuthKey(std::string base_url, std::string user_agent,
                                                     utils::Logger logger);

// A request without body and without answer.
inline utils::Error Request(const utils::ContextPtr& ctx, const RestClient& rest, std::string_view method,
                            std::string_view path, int expected_status) {
  return rest.Request(ctx, method, path, expected_status, static_cast<const NoRecord*>(nullptr),
                      static_cast<NoRecord*>(nullptr));
}
// A request with a body and without answer.
template <class Body>
utils::Error Request(const utils::ContextPtr& ctx, const RestClient& rest, std::string_view method,
                     std::string_view path, int expected_status, const Body& body) {
  return rest.Request(ctx, method, path, expected_status, &body, static_cast<NoRecord*>(nullptr));
}

// GET of BaseUrl + path without headers; the body as text on the expected status.
utils::Result<std::string> GetStringRequest(const utils::ContextPtr& ctx, const RestClient& rest,
                                            std::string_view path, int expected_status);

template <class Answer>
utils::Result<Answer> GetRequest(const utils::ContextPtr& ctx, const RestClient& rest, std::string_view path,
                                 int expected_status) {
  Answer answer{};
  if (utils::Error err = rest.Request(ctx, "GET", path, expected_status, static_cast<const NoRecord*>(nullptr),
                                      &answer)) {
    return utils::Unexpected(std::move(err));
  }
  return answer;
}

// Expects 200.
template <class Answer, class Body>
utils::Result<Answer> RequestWithBody(const utils::ContextPtr& ctx, const RestClient& rest, std::string_view method,
                                      std::string_view path, const Body& body) {
  Answer answer{};
  if (utils::Error err = rest.Request(ctx, method, path, 200, &body, &answer)) return utils::Unexpected(std::move(err));
  return answer;
}

template <class Answer>
struct StatusResult {
  std::optional<Answer> answer;  // not to be used when err is set
  int status = 0;
  utils::Error err;
};

// Success reports 200; so does a failure without a status (transport, decoding).
// A 409 answer with a body is decoded into the record and reported as 409 (with
// the decoder's failure, if any); any other status gives no record, that status
// and the RestClientError.
template <class Answer, class Body>
StatusResult<Answer> RequestWithBodyStatusTimeout(const utils::ContextPtr& ctx, const RestClient& rest,
                                                  std::string_view method, std::string_view path, const Body& body,
                                                  int expected_status, utils::Duration timeout) {
  Answer answer{};
  utils::Error err = rest.RequestWithTimeout(ctx, method, path, expected_status, &body, &answer, timeout);
  if (!err) return {std::move(answer), 200, {}};
  const RestClientError* rest_err = utils::As<RestClientError>(err);
  if (!rest_err) return {std::nullopt, 200, std::move(err)};
  if (rest_err->StatusCode == 409) {
    auto decoded = DecodeJson<Answer>(rest_err->Body);
    if (!decoded) return {Answer{}, 409, decoded.error()};
    return {std::move(*decoded), 409, {}};
  }
  return {std::nullopt, rest_err->StatusCode, std::move(err)};
}

template <class Answer, class Body>
StatusResult<Answer> RequestWithBodyStatus(const utils::ContextPtr& ctx, const RestClient& rest,
                                           std::string_view method, std::string_view path, const Body& body,
                                           int expected_status) {
  return RequestWithBodyStatusTimeout<Answer>(ctx, rest, method, path, body, expected_status, utils::Duration{0});
}

// Sends `items` in batches of at most `batch_size`, in order, one after the
// other; `request(ctx, batch)` returns (answer or failure) and `on_answer(ctx,
// answer, offset)` gets each answer with the number of items sent before its
// batch. A failure of either stops the run and is returned; batches already sent
// stay applied. A context that ends while items remain stops the run with the
// context's failure. An empty list sends nothing.
template <class Item, class RequestFn, class AnswerFn>
utils::Error BatchedRequest(const utils::ContextPtr& ctx, std::span<const Item> items, RequestFn&& request,
                            AnswerFn&& on_answer, size_t batch_size) {
  if (batch_size == 0) return utils::NewError("batch size must be positive");
  size_t offset = 0;
  while (offset < items.size()) {
    if (utils::Error err = ctx->Err()) {
      return utils::Errorf("batched request stopped after {} of {} items: {}", offset, items.size(), err);
    }
    std::span<const Item> batch = items.subspan(offset, std::min(batch_size, items.size() - offset));
    auto answer = request(ctx, batch);
    if (!answer) return answer.error();
    if (utils::Error err = on_answer(ctx, *answer, offset)) return err;
    offset += batch.size();
  }
  return {};
}

template <class Item, class RequestFn, class DoneFn>
utils::Error BatchedRequestNoResp(const utils::ContextPtr& ctx, std::span<const Item> items, RequestFn&& request,
                                  DoneFn&& on_done, size_t batch_size) {
  return BatchedRequest<Item>(
      ctx, items,
      [&](const utils::ContextPtr& c, std::span<const Item> batch) -> utils::Result<NoRecord> {
        if (utils::Error err = request(c, batch)) return utils::Unexpected(std::move(err));
        return NoRecord{};
      },
      [&](const utils::ContextPtr& c, const NoRecord&, size_t offset) -> utils::Error { return on_done(c, offset); },
      batch_size);
}

// The batch size the sync engine uses for every batched endpoint.
inline constexpr size_t kBatchSize = 1000;

}  // namespace vantorelm::api
