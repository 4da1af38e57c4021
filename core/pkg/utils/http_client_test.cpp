#include "core/pkg/utils/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantorelm::utils {
namespace {

using namespace std::chrono_literals;

// A loopback server on an ephemeral port. Handlers that must stall wait on
// `release`, which TearDown sets so the server can stop at once.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Answer", "42");
      res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
    });
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        last_headers_ = req.headers;
      }
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + std::to_string(req.body.size()), "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      WaitRelease();
      res.set_content("late", "text/plain");
    });
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3 * kChunk) {
          sink.done();
          return true;
        }
        if (offset == 2 * kChunk) WaitRelease();  // stall mid-transfer
        std::string chunk(kChunk, static_cast<char>('a' + offset / kChunk));
        return sink.write(chunk.data(), chunk.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  void WaitRelease() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [this] { return released_; });
  }

  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  static constexpr size_t kChunk = 64 * 1024;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  httplib::Headers last_headers_;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  HttpClient client;
  auto res = client.Do(Context::Background(), {.method = "GET", .url = Url("/hello"), .headers = {{"X-Who", "me"}}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_EQ(res->Header("Missing"), "");
  EXPECT_EQ(res->body, "hi me");

  // A non-2xx answer is a response, not a failure.
  auto missing = client.Do(Context::Background(), {.url = Url("/nothing-here")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, SendsBodiesFromMemoryAndFromAReader) {
  HttpClient client({.user_agent = "vantorelm-test"});
  auto posted = client.Do(Context::Background(), {.method = "POST", .url = Url("/echo"), .body = "a=1&b=<2>"});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->body, "POST:a=1&b=<2>");
  {
    std::lock_guard lock(mu_);
    // curl's own defaults must not leak into requests: no form content type.
    EXPECT_EQ(last_headers_.count("Content-Type"), 0u);
    EXPECT_EQ(last_headers_.count("Expect"), 0u);
    auto ua = last_headers_.find("User-Agent");
    ASSERT_NE(ua, last_headers_.end());
    EXPECT_EQ(ua->second, "vantorelm-test");
  }

  // Streamed bodies, with a known length and chunked.
  for (bool known_size : {true, false}) {
    const size_t total = 300 * 1024 + 7;
    size_t sent = 0;
    HttpRequest req{.method = "PUT", .url = Url("/echo")};
    req.body_reader = [&](char* buf, size_t len) -> Result<size_t> {
      size_t n = std::min(len, total - sent);
      std::memset(buf, 'z', n);
      sent += n;
      return n;
    };
    if (known_size) req.body_size = total;
    auto put = client.Do(Context::Background(), req);
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(put->body, "PUT:" + std::to_string(total)) << "known size " << known_size;
  }

  // A failing reader stops the request with its own failure.
  HttpRequest bad{.method = "PUT", .url = Url("/echo"), .body_size = 10};
  bad.body_reader = [](char*, size_t) -> Result<size_t> { return Unexpected(NewError("disk gone")); };
  auto failed = client.Do(Context::Background(), bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk gone"), std::string::npos) << failed.error().message();
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  HttpClient plain;
  auto res = plain.Do(Context::Background(), {.url = Url("/redirect")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/hello");

  HttpClient following({.redirects = RedirectPolicy::kFollow});
  auto followed = following.Do(Context::Background(), {.url = Url("/redirect")});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 201);
  EXPECT_EQ(followed->Header("X-Answer"), "42");
  EXPECT_EQ(followed->Header("Location"), "");
}

TEST_F(HttpClientTest, TimeOutEndsTheExchange) {
  HttpClient client({.timeout = 150ms});
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(Context::Background(), {.url = Url("/stall?token=secret")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrDeadlineExceeded)) << res.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The address's query may carry credentials: error texts leave it out.
  EXPECT_NE(res.error().message().find(Url("/stall")), std::string::npos) << res.error().message();
  EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << res.error().message();
}

TEST_F(HttpClientTest, CancellationStopsAStreamMidTransfer) {
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  size_t received = 0;
  std::atomic<bool> half{false};
  std::thread canceller([&, cancel = cancel] {
    while (!half) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.DoStream(ctx, {.url = Url("/big")}, [&](std::string_view chunk) {
    received += chunk.size();
    if (received >= kChunk) half = true;
    return Error();
  });
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled)) << res.error().message();
  EXPECT_GE(received, kChunk);
  EXPECT_LT(received, 3 * kChunk);
  // The wake-up is immediate, not at curl's next progress tick.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  // A context that has ended before the call sends nothing.
  auto again = client.Do(ctx, {.url = Url("/hello")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrCanceled));

  // A deadline counts as its own kind.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 100ms);
  auto late = client.Do(short_ctx, {.url = Url("/stall")});
  short_cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded)) << late.error().message();
}

TEST_F(HttpClientTest, StreamsToASinkAndStopsOnItsFailure) {
  {
    std::lock_guard lock(mu_);
    released_ = true;  // no stall for this test
  }
  HttpClient client;
  size_t received = 0;
  auto res = client.DoStream(Context::Background(), {.url = Url("/big")}, [&](std::string_view chunk) {
    received += chunk.size();
    return Error();
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, 3 * kChunk);
  EXPECT_TRUE(res->body.empty());

  auto stopped = client.DoStream(Context::Background(), {.url = Url("/big")},
                                 [](std::string_view) { return NewError("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("disk full"), std::string::npos) << stopped.error().message();
}

TEST_F(HttpClientTest, ReusesConnections) {
  HttpClient client;
  auto first = client.Do(Context::Background(), {.url = Url("/port")});
  auto second = client.Do(Context::Background(), {.url = Url("/port")});
  ASSERT_TRUE(first && second);
  // The same client port means the same TCP connection.
  EXPECT_EQ(first->body, second->body);
}

TEST_F(HttpClientTest, RefusesBadInputAndReportsTransportFailures) {
  HttpClient client;
  auto injected = client.Do(Context::Background(), {.url = Url("/hello"), .headers = {{"X-A", "b\r\nX-Evil: 1"}}});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().message().find("invalid header"), std::string::npos);

  auto scheme = client.Do(Context::Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(scheme);

  // Nothing listens on a port held bound without listening (holding it also
  // keeps it from being picked as our own source port).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  auto refused = client.Do(Context::Background(), {.url = fmt::format("http://127.0.0.1:{}/x", port)});
  close(fd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(fmt::format("GET http://127.0.0.1:{}/x: ", port)), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace vantorelm::utils
