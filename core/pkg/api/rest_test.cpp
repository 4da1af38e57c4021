/*
 * Drives the API client against real loopback sockets and checks what arrives, what comes back and
 * what gets logged. Most cases program a fake HTTP service with answers, call the client, then
 * inspect the journal of received requests, the returned error and the captured log records. Cases
 * about exact header or body bytes use a one-shot raw socket server instead. The fixture shares
 * one service, log capture and client within a test, so answers, journal entries and records pile
 * up until the test ends or clears them. Results are read after helper threads are joined, and an
 * error object that tests true means failure.
 */
#include "core/pkg/api/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/pkg/api/api.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::api {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;
using utils::testing::CaptureHandler;

class CountingObserver : public ApiClientObserver {
 public:
  void SessionInvalidated() override { ++calls; }
  // Atomic, so that a notification from another thread can be counted without a data race.
  std::atomic<int> calls{0};
};

class RestTest : public ::testing::Test {
 protected:
  // The initialisers depend on the member order below: the service must be running before its base
  // URL is read, and the log handler must exist before the client's logger takes it.
  RestTest()
      : logs_(std::make_shared<CaptureHandler>()),
        api_(NewApiClient(NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/cli (1.2) (core linux)",
                                                   utils::Logger(logs_)))) {}

  // Matches the whole message, not a part of it, and keeps recording order, so callers may take
  // the first element or the last one as the oldest or newest.
  std::vector<utils::LogRecord> Logs(std::string_view message) const {
    std::vector<utils::LogRecord> out;
    for (auto& r : logs_->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Renders the records with their attributes, so a search for a secret also covers logged URLs
  // and bodies, not just the messages.
  std::string AllLogText() const {
    std::string text;
    for (auto& r : logs_->Records()) text += utils::TextLogHandler::Format(r, false) + "\n";
    return text;
  }

  // Declared first and therefore destroyed last: the client closes its connections before the
  // service stops. Moving it below the client would reverse that.
  FakeService fake_;
  std::shared_ptr<CaptureHandler> logs_;
  std::unique_ptr<ApiClient> api_;
  CountingObserver observer_;
  utils::ContextPtr ctx_ = utils::Context::Background();
};

// Three calls on one client, before a key is set, with a key and after clearing it, show that the
// key is looked up per request rather than fixed when the client is built.
TEST_F(RestTest, InterceptorSendsKeyAndUserAgent) {
  fake_.On("POST", "/api/v1/account/logout", Answer{204});
  // The call returns an error object, so false here means that the logout succeeded.
  ASSERT_FALSE(api_->Logout(ctx_));
  api_->SetApiKey("key-1");
  ASSERT_FALSE(api_->Logout(ctx_));
  api_->SetApiKey(std::nullopt);
  ASSERT_FALSE(api_->Logout(ctx_));

  auto requests = fake_.RequestsTo("POST", "/api/v1/account/logout");
  ASSERT_EQ(requests.size(), 3u);
  const char* keys[] = {"", "key-1", ""};
  for (size_t i = 0; i < 3; ++i) {
    // cpp-httplib drops headers with empty values; RawHeadTest sees those.
    EXPECT_EQ(requests[i].HeaderValue("X-API-KEY"), keys[i]);
    EXPECT_EQ(requests[i].HeaderValue("User-Agent"), "vantorelm/cli (1.2) (core linux)");
    EXPECT_EQ(requests[i].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, "");
  }
  EXPECT_THAT(AllLogText(), Not(HasSubstr("key-1")));
}

// One request as it arrived on the wire (head and a body of Content-Length
// bytes), answered with `answer`.
std::string CaptureOneRequest(const std::function<void(const std::string& base_url)>& send,
                              std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n") {
  // A raw socket keeps the bytes exactly as sent, including an empty header value and a body on a
  // GET.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the value initialisation, so the system picks a free one; getsockname
  // below writes it back into addr for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening starts before the server thread does, so a client that connects early waits in the
  // queue instead of being refused.
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  // The thread alone touches head until the join below, which is why the string needs no lock.
  std::thread server([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // Tells whether the head and its declared body are in. With the blank line found at offset 150
    // and a Content-Length of 4, it waits for 150 + 4 + 4 = 158 bytes. Without that header the
    // length is 0 and the blank line ends the request.
    auto complete = [&] {
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t length = 0;
      // The position check keeps body text that happens to contain the header name from being read
      // as the length. The name with its colon and space is 16 characters, hence the offset below.
      if (size_t at = head.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(head.substr(at + 16));
      }
      return head.size() >= end + 4 + length;
    };
    while (!complete()) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      // A closed connection or a receive error ends the loop with what has arrived so far; the
      // caller's expectations then judge the partial text.
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    (void)::send(conn, answer.data(), answer.size(), 0);
    ::close(conn);
  });
  // Runs on the calling thread and must open a connection, because accept has no time-out and the
  // join would otherwise wait for ever.
  send("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  server.join();
  ::close(listener);
  return head;
}

TEST(RawHeadTest, EmptyKeyIsStillSent) {
  std::string head = CaptureOneRequest([](const std::string& base_url) {
    auto api = NewApiClient(NewRestClientWithAuthKey(base_url, "ua", utils::Logger()));
    EXPECT_FALSE(api->Logout(utils::Context::Background()));
  });
  // The line breaks on both sides pin the complete header line: nothing, not even a space, follows
  // the colon.
  EXPECT_THAT(head, HasSubstr("\r\nX-API-KEY:\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: ua\r\n"));
}

TEST(RawHeadTest, ShareKdfParamsSendsNullAsTheBodyOfItsGet) {
  // The canned answer declares 44 bytes, which is the exact length of its JSON text; changing that
  // text means changing the number too.
  std::string wire = CaptureOneRequest(
      [](const std::string& base_url) {
        auto api = NewApiClient(NewRestClientWithAuthKey(base_url, "ua", utils::Logger()));
        auto kdf = api->ShareKdfParams(utils::Context::Background(), 7);
        // A failed assertion leaves just this lambda, so the checks on the captured bytes below
        // still run.
        ASSERT_TRUE(kdf) << kdf.error().message();
        EXPECT_EQ(kdf->Iterations, 5u);
      },
      "HTTP/1.1 200 OK\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
      R"({"algorithm":"PBKDF2-SHA512","iterations":5})");
  EXPECT_THAT(wire, ::testing::StartsWith("GET /api/v1/share/kdf?shareId=7 HTTP/1.1\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // The capture reads as many body bytes as Content-Length announces, so this also shows that the
  // four bytes of the body were declared.
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\nnull"));
}

TEST_F(RestTest, KeyStaysWithTheApiOrigin) {
  // Same host address but another port, which makes it a different origin from the one the client
  // is configured for.
  FakeService storage;
  storage.On("PUT", "/bucket/1", Answer{401, "denied"});
  api_->SetApiKey("key-1");
  api_->SetObserver(&observer_);

  utils::HttpRequest put;
  put.method = "PUT";
  put.url = storage.BaseUrl() + "/bucket/1?X-Signature=abc";
  // Even a key header that the caller adds by hand must be gone when the request leaves for a
  // foreign origin.
  put.headers.push_back({"X-API-KEY", "smuggled"});
  auto response = api_->GetHttpClient()->Do(ctx_, put);
  // At this level a 401 is an ordinary response; turning statuses into errors is left to the API
  // methods.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);

  auto sent = storage.RequestsTo("PUT", "/bucket/1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].HasHeader("X-API-KEY"));
  EXPECT_EQ(sent[0].HeaderValue("User-Agent"), "vantorelm/cli (1.2) (core linux)");
  EXPECT_EQ(observer_.calls, 0);  // another host's 401 says nothing about the session
  EXPECT_TRUE(Logs("got 401, invalidating session").empty());
  // Close the client's connections first: an open keep-alive connection holds
  // the server's stop for seconds.
  api_.reset();
}

TEST_F(RestTest, UnauthorizedInvalidatesSessionOutsideLogin) {
  struct Case {
    std::string method;
    std::string path;
    bool with_observer;
    int invalidations;
  };
  // A 401 on the login path, by POST or GET, leaves the session alone, since it is an answer about
  // the login itself. Elsewhere it notifies the observer once and logs one warning; with no
  // observer set, neither happens.
  const Case cases[] = {
      {"POST", "/api/v1/account/login", true, 0},
      {"GET", "/api/v1/account/login", true, 0},
      {"GET", "/api/v1/account", true, 1},
      {"GET", "/api/v1/account", false, 0},
      {"GET", "/api/v1/hls/rep", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    fake_.On(c.method, c.path, Answer{401, R"({"error":"unauthorized"})"});
    CountingObserver observer;
    api_->SetObserver(c.with_observer ? &observer : nullptr);
    // Records accumulate across the cases, so each case compares the count before and after
    // instead of expecting a total.
    size_t warnings_before = Logs("got 401, invalidating session").size();

    utils::Error err;
    // This method words its status error differently, so its message is compared here and the
    // structured error checks below are skipped.
    if (c.path == "/api/v1/hls/rep") {
      err = ErrorOf(api_->GetHLSRep(ctx_, 5, "orig"));
      EXPECT_EQ(err.message(), "received status 401 != 200");
    } else if (c.method == "POST") {
      err = ErrorOf(api_->Login(ctx_, LoginRequest{"a@b.c", "dG9rZW4=", ""}));
    } else if (c.path == "/api/v1/account") {
      err = ErrorOf(api_->AccountInfo(ctx_));
    } else {
      err = ErrorOf(api_->GetLoginInfo(ctx_));
    }
    ASSERT_TRUE(err);
    if (c.path != "/api/v1/hls/rep") {
      const RestClientError* detail = utils::As<RestClientError>(err);
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->StatusCode, 401);
      EXPECT_EQ(detail->Body, R"({"error":"unauthorized"})");
    }
    EXPECT_EQ(observer.calls, c.invalidations);
    auto warnings = Logs("got 401, invalidating session");
    ASSERT_EQ(warnings.size() - warnings_before, static_cast<size_t>(c.invalidations));
    // The newest warning belongs to this case, and it names the bare path, whereas the debug lines
    // carry the full URL.
    if (c.invalidations > 0) EXPECT_EQ(CaptureHandler::Attr(warnings.back(), "url"), c.path);
  }
  // The last case's observer has gone out of scope, so the client must not keep pointing at it.
  api_->SetObserver(nullptr);
}

TEST_F(RestTest, UnexpectedStatusKeepsStatusAndBody) {
  // Logout expects 204, so even a 200 counts as a failure and its body ends up in the error.
  fake_.On("POST", "/api/v1/account/logout", Answer{200, "all fine"});
  utils::Error err = api_->Logout(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "unexpected status code from POST " + fake_.BaseUrl() + "/api/v1/account/logout: 200, all fine");
  // Wrapping the error first shows that the lookup searches the chain of causes, not just the
  // outermost error.
  const RestClientError* detail = utils::As<RestClientError>(utils::Errorf("logging out: {}", err));
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Method, "POST");
  EXPECT_EQ(detail->URL, fake_.BaseUrl() + "/api/v1/account/logout");
  EXPECT_EQ(detail->StatusCode, 200);
  EXPECT_EQ(detail->Body, "all fine");
}

TEST_F(RestTest, RedirectIsNotFollowed) {
  // The redirect target is given a working answer, so a client that followed it would succeed and
  // leave an entry in the journal.
  fake_.On("GET", "/api/v1/account", Answer{302, "", "text/plain", {{"Location", "/api/v1/elsewhere"}}});
  fake_.On("GET", "/api/v1/elsewhere", Answer{200, "{}"});
  auto account = api_->AccountInfo(ctx_);
  ASSERT_FALSE(account);
  const RestClientError* detail = utils::As<RestClientError>(account.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->StatusCode, 302);
  EXPECT_TRUE(fake_.RequestsTo("GET", "/api/v1/elsewhere").empty());
}

TEST_F(RestTest, StatusRequestRules) {
  const std::string media = R"({"i":"77","u":"2024-01-02T03:04:05Z","v":3})";
  struct Case {
    std::string name;
    Answer answer;
    int status;
    bool has_answer;
    bool fails;
    bool rest_error;
  };
  // A 409 counts as an answer and its body is decoded as for 200, so an empty one fails in
  // decoding. Other statuses give a RestClientError. Undecodable text under a 200 keeps that
  // status but fails with a different error type.
  const Case cases[] = {
      {"ok", Answer{200, media}, 200, true, false, false},
      {"conflict with body", Answer{409, media}, 409, true, false, false},
      {"conflict without body", Answer{409, ""}, 409, true, true, false},
      {"server error", Answer{500, "boom"}, 500, false, true, true},
      {"quota", Answer{507, "full"}, 507, false, true, true},
      {"undecodable", Answer{200, "not json"}, 200, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round programs the same path again and relies on the newest answer taking over.
    fake_.On("PUT", "/api/v1/media/confirm-upload", c.answer);
    auto r = api_->ConfirmUpload(ctx_, 77, {{"77/orig", 1}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << r.err.message();
    EXPECT_EQ(utils::As<RestClientError>(r.err) != nullptr, c.rest_error);
    // The conflict without a body has both flags set, so neither this check nor the one for a
    // missing answer applies to it.
    if (c.has_answer && !c.fails) {
      ASSERT_TRUE(r.answer);
      EXPECT_EQ(r.answer->Id, 77);
      EXPECT_EQ(r.answer->Version, 3);
    }
    if (!c.has_answer) EXPECT_FALSE(r.answer);
  }
  auto sent = fake_.RequestsTo("PUT", "/api/v1/media/confirm-upload");
  ASSERT_FALSE(sent.empty());
  // The request is the same in each round, so looking at the first is enough: the id travels in
  // the query and the checksums in the body.
  EXPECT_EQ(sent[0].query, "id=77");
  EXPECT_EQ(sent[0].body, R"({"checksums":{"77/orig":1}})");
}

TEST_F(RestTest, RefusedConnectionReportsStatus200WithTheFailure) {
  int port;
  {
    // The service picks a port and gives it up at the end of this scope, leaving an address where
    // nobody listens.
    FakeService gone;
    port = gone.Port();
  }
  api_->SetBaseUrl("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(api_->GetBaseUrl(), "http://127.0.0.1:" + std::to_string(port));
  auto r = api_->CreatePhotoMediaRequest(ctx_, CreateMediaRequest{});
  // The status is 200 although no response came, so callers have to look at the error before they
  // trust the status.
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.err);
  // That type describes an HTTP response with an unwanted status, and here there was none.
  EXPECT_EQ(utils::As<RestClientError>(r.err), nullptr);
  // The transport failure comes through with its kind.
  const auto* transport = utils::As<utils::HttpTransportError>(r.err);
  ASSERT_NE(transport, nullptr) << r.err.message();
  EXPECT_EQ(transport->kind, utils::HttpFailureKind::kConnectionRefused);
}

// Once a request found nobody at the service's address, every later request
// to that origin fails at once with the verdict, which keeps the first
// failure's kind; other origins are still asked, and a reset or another base
// URL forgets the verdict.
TEST_F(RestTest, AServiceFoundUnreachableIsNotAskedAgain) {
  int port;
  {
    FakeService gone;
    port = gone.Port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  api_->SetBaseUrl(dead);
  EXPECT_FALSE(api_->Unreachable());
  auto first = api_->AccountInfo(ctx_);
  ASSERT_FALSE(first);
  // The request that discovers the outage reports its own transport failure; the verdict is for
  // those that follow.
  EXPECT_FALSE(utils::Is(first.error(), ErrServiceUnreachable)) << first.error().message();
  const utils::Error verdict = api_->Unreachable();
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(utils::Is(verdict, ErrServiceUnreachable));
  EXPECT_THAT(verdict.message(), HasSubstr(first.error().message()));
  EXPECT_EQ(api_->Skipped(), 0);

  for (int i = 0; i < 3; ++i) {
    auto again = api_->CreatePhotoMediaRequest(ctx_, CreateMediaRequest{});
    ASSERT_TRUE(again.err);
    EXPECT_TRUE(utils::Is(again.err, ErrServiceUnreachable)) << again.err.message();
    // The verdict wraps the first failure, so its transport details can still be found although
    // nothing was sent this time.
    const auto* transport = utils::As<utils::HttpTransportError>(again.err);
    ASSERT_NE(transport, nullptr) << again.err.message();
    EXPECT_EQ(transport->kind, utils::HttpFailureKind::kConnectionRefused);
  }
  EXPECT_TRUE(utils::Is(api_->Admit(), ErrServiceUnreachable));
  // Three refused requests in the loop plus the refused Admit call make 4; the first request was
  // really tried and is not counted.
  EXPECT_EQ(api_->Skipped(), 4);

  // Another origin (object storage, a download) is not the service.
  fake_.On("GET", "/elsewhere", Answer{200, "ok"});
  utils::HttpRequest elsewhere;
  // No method is set, so this relies on GET being the default.
  elsewhere.url = fake_.BaseUrl() + "/elsewhere";
  auto other = api_->GetHttpClient()->Do(ctx_, elsewhere);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "ok");

  api_->ResetReachability();
  EXPECT_FALSE(api_->Admit());
  // After the reset the request goes out again, fails by itself and thereby sets a new verdict,
  // which the change of base URL then clears.
  auto asked = api_->AccountInfo(ctx_);
  ASSERT_FALSE(asked);
  EXPECT_FALSE(utils::Is(asked.error(), ErrServiceUnreachable)) << asked.error().message();
  ASSERT_TRUE(api_->Unreachable());
  api_->SetBaseUrl(fake_.BaseUrl());
  EXPECT_FALSE(api_->Unreachable());
  fake_.On("POST", "/api/v1/account/logout", Answer{204});
  EXPECT_FALSE(api_->Logout(ctx_));
}

// A request that waited its whole time-out while the service answered other
// requests meets a slow answer, not a lost service: later requests are sent.
TEST_F(RestTest, OneSlowAnswerAmongOthersKeepsTheServiceReachable) {
  // The delay exceeds the client's own time-out by five seconds, so the client gives up first. The
  // test therefore lasts at least that time-out.
  fake_.On("GET", "/api/v1/account", Answer{200, "{}", "application/json", {}, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout + std::chrono::seconds(5))});
  fake_.On("POST", "/api/v1/account/logout", Answer{204});
  utils::Error slow_err;
  std::thread slow([&] {
    auto r = api_->AccountInfo(ctx_);
    if (!r) slow_err = r.error();
  });
  // Gives the slow request a head start, so that the logout is answered while the other is still
  // waiting. That overlap is what this case depends on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(api_->Logout(ctx_));
  slow.join();
  ASSERT_TRUE(slow_err);
  const auto* transport = utils::As<utils::HttpTransportError>(slow_err);
  ASSERT_NE(transport, nullptr) << slow_err.message();
  EXPECT_EQ(transport->kind, utils::HttpFailureKind::kTimeout);
  EXPECT_FALSE(api_->Unreachable()) << api_->Unreachable().message();
  EXPECT_FALSE(api_->Logout(ctx_));
}

TEST_F(RestTest, PositiveTimeoutAppliesToOneRequestOnly) {
  fake_.On("PUT", "/slow", Answer{200, "{}", "application/json", {}, std::chrono::milliseconds(3000)});
  fake_.On("PUT", "/fast", Answer{200, R"({"i":"1"})"});
  auto start = std::chrono::steady_clock::now();
  // The limit of 150 ms is far below the 3000 ms delay, so the request has to end by the limit and
  // not by the answer.
  auto slow = RequestWithBodyStatusTimeout<Media>(ctx_, api_->rest(), "PUT", "/slow", ConfirmUploadRequest{}, 200,
                                                  std::chrono::milliseconds(150));
  EXPECT_TRUE(slow.err);
  EXPECT_TRUE(utils::Is(slow.err, utils::kErrDeadlineExceeded)) << slow.err.message();
  const auto* transport = utils::As<utils::HttpTransportError>(slow.err);
  ASSERT_NE(transport, nullptr) << slow.err.message();
  EXPECT_EQ(transport->kind, utils::HttpFailureKind::kTimeout);
  // Finishing within two seconds rules out that the call sat through the delayed answer before
  // reporting the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A limit shorter than the client's asked for a quick answer: no verdict on
  // the service.
  EXPECT_FALSE(api_->Unreachable()) << api_->Unreachable().message();
  auto fast = RequestWithBodyStatus<Media>(ctx_, api_->rest(), "PUT", "/fast", ConfirmUploadRequest{}, 200);
  EXPECT_FALSE(fast.err) << fast.err.message();
  // The limit was not written into the shared client options, where later requests would have
  // inherited it.
  EXPECT_EQ(api_->GetHttpClient()->options().timeout, kRequestTimeout);
}

TEST_F(RestTest, CancelledContextAbortsTheExchange) {
  fake_.On("GET", "/api/v1/account", Answer{200, "{}", "application/json", {}, std::chrono::milliseconds(3000)});
  auto [ctx, cancel] = utils::WithCancel(ctx_);
  // Copies the cancel function into the lambda, so the thread owns what it calls. It fires at 100
  // ms, well inside the 3000 ms delay.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = api_->AccountInfo(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(utils::Is(r.error(), utils::kErrCanceled)) << r.error().message();
}

TEST_F(RestTest, NonFiniteFloatFailsBeforeSending) {
  CreateMediaRequest request;
  // JSON has no notation for infinity, so the payload cannot be encoded. The error quotes the
  // payload with +Inf to show which field was at fault.
  request.AspectRatio = std::numeric_limits<float>::infinity();
  auto r = api_->CreatePhotoMediaRequest(ctx_, request);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), HasSubstr("failed to serialize http-request payload {"));
  EXPECT_THAT(r.err.message(), HasSubstr("\"aspectRatio\":+Inf"));
  EXPECT_THAT(r.err.message(), HasSubstr(": json: unsupported value: +Inf"));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RestTest, DebugLinesMaskSecrets) {
  // The secrets are spread over request bodies, response bodies, a header, a URL query and an
  // error body, since each of these could reach the log by its own route.
  fake_.On("POST", "/api/v1/account/login",
           Answer{200, R"({"id":"1","apiKey":"session-secret","kdfSettings":{"algorithm":"PBKDF2-SHA512"}})"});
  fake_.On("POST", "/api/v1/media",
           Answer{200, R"({"i":"9","UploadUrls":{"orig":"https://store.example/b/9?X-Sig=presigned-secret"}})"});
  fake_.On("GET", "/api/v1/share", Answer{403, R"({"accessKey":"echoed-secret"})"});
  api_->SetApiKey("header-secret");

  auto login = api_->Login(ctx_, LoginRequest{"a@b.c", "auth-token-secret", "157814"});
  ASSERT_TRUE(login) << login.error().message();
  // Masking applies to the logged text; the caller still receives the real key, and below it the
  // full upload URL.
  EXPECT_EQ(login->ApiKey, "session-secret");
  auto created = api_->CreatePhotoMediaRequest(ctx_, CreateMediaRequest{});
  ASSERT_FALSE(created.err) << created.err.message();
  EXPECT_EQ(created.answer->UploadUrls.at("orig"), "https://store.example/b/9?X-Sig=presigned-secret");
  // In the standard base64 alphabet three such bytes become +/v7, whose first two characters are
  // escaped in a query. That is why the search below uses the escaped form.
  const ByteString access_key(32, 0xfb);
  auto share = api_->GetShare(ctx_, 7, access_key);
  ASSERT_FALSE(share);

  // The error message is searched as well, because the 403 body with the echoed secret can end up
  // there.
  const std::string text = AllLogText() + share.error().message();
  for (const char* secret : {"session-secret", "auth-token-secret", "157814", "presigned-secret", "header-secret",
                             "echoed-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, Not(HasSubstr(EscapeQueryComponent(crypto::EncodeBase64(access_key)))));
  EXPECT_THAT(text, HasSubstr("accessKey=***"));
  EXPECT_THAT(text, HasSubstr("https://store.example/b/9?***"));
  EXPECT_THAT(text, HasSubstr(R"(\"authToken\":\"***\")"));
  EXPECT_THAT(text, HasSubstr(R"(\"secondFactor\":\"***\")"));
  // Both directions are logged, with the request's path and the full URL.
  EXPECT_EQ(Logs("🌐 ->").size(), 5u);  // a JSON request with a body logs twice
  ASSERT_EQ(Logs("🌐 <-").size(), 3u);
  EXPECT_EQ(CaptureHandler::Attr(Logs("🌐 <-")[0], "url"), fake_.BaseUrl() + "/api/v1/account/login");
  EXPECT_NE(CaptureHandler::Attr(Logs("🌐 <-")[0], "duration"), "<absent>");
}

TEST_F(RestTest, KeyChangesWhileRequestsRunAreSeenWhole) {
  fake_.On("POST", "/api/v1/account/logout", Answer{204});
  // Each key repeats a single letter, so a value mixed from both or cut short would equal neither.
  const std::string old_key(64, 'o');
  const std::string new_key(64, 'n');
  api_->SetApiKey(old_key);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) api_->SetApiKey(i % 2 ? old_key : new_key);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 15; ++i) EXPECT_FALSE(api_->Logout(ctx_));
    });
  }
  for (auto& s : senders) s.join();
  // Stops after the senders are done, so the key keeps changing for as long as requests run.
  stop = true;
  flipper.join();
  auto sent = fake_.RequestsTo("POST", "/api/v1/account/logout");
  // Four threads with 15 requests each.
  ASSERT_EQ(sent.size(), 60u);
  for (const auto& r : sent) {
    std::string key = r.HeaderValue("X-API-KEY");
    EXPECT_TRUE(key == old_key || key == new_key) << key;
  }
}

class BatchTest : public RestTest {
 protected:
  std::vector<PushMediaRequestItem> Items(size_t n) {
    std::vector<PushMediaRequestItem> items(n);
    // Ids start at 1, so the first id of a batch is its offset plus one, which lets the answers be
    // matched to offsets.
    for (size_t i = 0; i < n; ++i) items[i].MediaId = static_cast<ID>(i + 1);
    return items;
  }
};

TEST_F(BatchTest, SplitsIntoBatchesWithOffsets) {
  fake_.Handle("PUT", "/api/v1/media/push", [](const fakeservice::RecordedRequest& req) {
    // Answer the first pushed medium of each batch as a conflict.
    auto body = nlohmann::json::parse(req.body);
    return Answer{200, nlohmann::json::array({{{"i", body[0]["mediaId"]}}}).dump()};
  });
  auto items = Items(2500);
  std::vector<std::pair<ID, size_t>> answers;
  utils::Error err = BatchedRequest<PushMediaRequestItem>(
      ctx_, items,
      [&](const utils::ContextPtr& ctx, std::span<const PushMediaRequestItem> batch) {
        return api_->PushMediaChanges(ctx, batch);
      },
      [&](const utils::ContextPtr&, const PushMediaConflictResponse& conflicts, size_t offset) {
        answers.emplace_back(conflicts.at(0).Id, offset);
        return utils::Error();
      },
      kBatchSize);
  ASSERT_FALSE(err) << err.message();
  auto sent = fake_.RequestsTo("PUT", "/api/v1/media/push");
  ASSERT_EQ(sent.size(), 3u);
  // With 2500 items and batches of 1000, the last batch holds the remaining 500 and is sent
  // without padding.
  size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(sent[i].body).size(), sizes[i]);
  // Each answer arrives with the offset of its own batch: the second starts at item 1000, whose id
  // is 1001.
  EXPECT_EQ(answers, (std::vector<std::pair<ID, size_t>>{{1, 0}, {1001, 1000}, {2001, 2000}}));
}

TEST_F(BatchTest, StopsOnCancellationFailureOrEmptyList) {
  fake_.On("POST", "/api/v1/collection/media", Answer{204});
  std::vector<CollectionAddMediaRequestItem> items(2500);
  auto send = [&](const utils::ContextPtr& ctx, std::span<const CollectionAddMediaRequestItem> batch) {
    return api_->AddToCollection(ctx, batch);
  };

  // Cancelled after the first batch: the rest is not sent, and that is a failure.
  auto [ctx, cancel] = utils::WithCancel(ctx_);
  std::vector<size_t> done;
  utils::Error err = BatchedRequestNoResp<CollectionAddMediaRequestItem>(
      ctx, items, send,
      [&](const utils::ContextPtr&, size_t offset) {
        done.push_back(offset);
        // Cancelling inside the callback lets the first batch count as done and stops the run
        // before the second is sent.
        cancel();
        return utils::Error();
      },
      kBatchSize);
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("after 1000 of 2500 items"));
  // The callback receives where the batch starts, not how many items are finished, so the first
  // batch reports 0 while the message says 1000.
  EXPECT_EQ(done, std::vector<size_t>{0});
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/v1/collection/media").size(), 1u);

  // An empty list sends nothing, even on an ended context.
  EXPECT_FALSE(BatchedRequestNoResp<CollectionAddMediaRequestItem>(
      ctx, std::span<const CollectionAddMediaRequestItem>(), send,
      [](const utils::ContextPtr&, size_t) { return utils::Error(); }, kBatchSize));

  // A failing batch stops the run; its callback is not called.
  fake_.On("POST", "/api/v1/collection/media", std::vector<Answer>{Answer{204}, Answer{500, "down"}});
  // Drops the request from the cancelled run; otherwise the count at the end would be 3 instead of
  // 2.
  fake_.ClearJournal();
  done.clear();
  err = BatchedRequestNoResp<CollectionAddMediaRequestItem>(
      ctx_, items, send,
      [&](const utils::ContextPtr&, size_t offset) {
        done.push_back(offset);
        return utils::Error();
      },
      kBatchSize);
  ASSERT_NE(utils::As<RestClientError>(err), nullptr);
  EXPECT_EQ(done, std::vector<size_t>{0});
  // One accepted batch and one failed one; the third batch of 500 is never sent.
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/v1/collection/media").size(), 2u);
}

}  // namespace
}  // namespace vantorelm::api
