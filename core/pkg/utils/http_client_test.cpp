#include "core/pkg/utils/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vantorelm::utils {
namespace {

using namespace std::chrono_literals;

// Binds `fd` to an ephemeral port on 127.0.0.1 and returns the port.
int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

// A port that refuses connections: bound (so no one else takes it, not even as
// our own source port) but not listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(BindLoopback(fd_)) {}
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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

TEST_F(HttpClientTest, StalledAnswerEndsAtTheLowSpeedLimit) {
  // The whole exchange may take a minute, but nothing arrives for the 5 s the
  // server stalls: the 1 s stall limit ends it as a time-out.
  HttpClient client({.timeout = 60s, .low_speed_limit = 1024, .low_speed_time = 1s});
  auto res = client.Do(Context::Background(), {.url = Url("/stall")});
  ASSERT_FALSE(res) << res->body;
  EXPECT_TRUE(Is(res.error(), kErrDeadlineExceeded)) << res.error().message();
  const auto* transport = As<HttpTransportError>(res.error());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->kind, HttpFailureKind::kTimeout);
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

  ClosedPort closed;
  const int port = closed.port();
  auto refused = client.Do(Context::Background(), {.url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(fmt::format("GET http://127.0.0.1:{}/x: ", port)), std::string::npos)
      << refused.error().message();
}

TEST_F(HttpClientTest, NoExchangeGoesWithoutATimeOut) {
  struct Case {
    std::string name;
    Duration given;
    Duration effective;
  };
  const Case cases[] = {
      {"not set", HttpClientOptions{}.timeout, kDefaultHttpTimeout},
      {"zero", Duration::zero(), kDefaultHttpTimeout},
      {"negative", -1s, kDefaultHttpTimeout},
      {"own limit", 5s, 5s},
  };
  for (const Case& c : cases) {
    HttpClient client({.timeout = c.given});
    EXPECT_EQ(client.options().timeout, c.effective) << c.name;
  }
  EXPECT_EQ(kDefaultHttpTimeout, 20s);

  // A request's own limit replaces the client's for that request only.
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto stalled = client.Do(Context::Background(), {.url = Url("/stall"), .timeout = 150ms});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), kErrDeadlineExceeded)) << stalled.error().message();
  EXPECT_NE(stalled.error().message().find("client time-out of 150ms exceeded"), std::string::npos)
      << stalled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto next = client.Do(Context::Background(), {.url = Url("/hello")});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(client.options().timeout, kDefaultHttpTimeout);
}

TEST_F(HttpClientTest, TransportFailuresCarryTheirKind) {
  ClosedPort closed;
  // A label longer than 63 bytes: the resolver refuses the name before asking
  // any server, and ".invalid" is never a real domain either.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/x";
  struct Case {
    std::string name;
    HttpRequest request;
    HttpFailureKind kind;
  };
  const Case cases[] = {
      {"refused", {.url = fmt::format("http://127.0.0.1:{}/x", closed.port())}, HttpFailureKind::kConnectionRefused},
      {"time-out", {.url = Url("/stall"), .timeout = 100ms}, HttpFailureKind::kTimeout},
      {"name not resolved", {.url = unresolvable}, HttpFailureKind::kNameNotResolved},
      {"tls", {.url = fmt::format("https://127.0.0.1:{}/hello", port_)}, HttpFailureKind::kTls},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do(Context::Background(), c.request);
    ASSERT_FALSE(res);
    // Wrapped by a caller, the kind is still found.
    Error wrapped = Errorf("fetching: {}", res.error());
    const HttpTransportError* detail = As<HttpTransportError>(wrapped);
    ASSERT_NE(detail, nullptr) << res.error().message();
    EXPECT_EQ(detail->kind, c.kind) << res.error().message();
    EXPECT_EQ(Is(wrapped, kErrDeadlineExceeded), c.kind == HttpFailureKind::kTimeout);
  }

  // Failures that are not the network's carry no such detail.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = client.Do(ctx, {.url = Url("/hello")});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(As<HttpTransportError>(cancelled.error()), nullptr);
  auto sink_failed = client.DoStream(Context::Background(), {.url = Url("/hello")},
                                     [](std::string_view) { return NewError("disk full"); });
  ASSERT_FALSE(sink_failed);
  EXPECT_EQ(As<HttpTransportError>(sink_failed.error()), nullptr);
}

TEST(HttpFailureKindTest, ConnectFailuresAreToldApartByTheSystemError) {
  struct Case {
    int curl_code;
    int os_errno;
    HttpFailureKind kind;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, HttpFailureKind::kConnectionRefused},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, HttpFailureKind::kNoRoute},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, HttpFailureKind::kNoRoute},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, HttpFailureKind::kTimeout},
      {CURLE_COULDNT_CONNECT, 0, HttpFailureKind::kOther},
      {CURLE_COULDNT_RESOLVE_HOST, 0, HttpFailureKind::kNameNotResolved},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, HttpFailureKind::kNameNotResolved},
      {CURLE_OPERATION_TIMEDOUT, 0, HttpFailureKind::kTimeout},
      {CURLE_SSL_CONNECT_ERROR, 0, HttpFailureKind::kTls},
      {CURLE_PEER_FAILED_VERIFICATION, 0, HttpFailureKind::kTls},
      {CURLE_RECV_ERROR, ECONNRESET, HttpFailureKind::kOther},
      {CURLE_GOT_NOTHING, 0, HttpFailureKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ClassifyCurlFailure(c.curl_code, c.os_errno), c.kind) << c.curl_code << " " << c.os_errno;
  }
}

// A loopback server on raw sockets that answers each request head, on whatever
// connection it arrives, with the next scripted answer as it stands (byte for
// byte, also answers no library would send), and counts the connections.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    port_ = BindLoopback(listener_);
    EXPECT_EQ(listen(listener_, 8), 0);
    wake_ = eventfd(0, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    thread_.join();
    close(listener_);
    close(wake_);
  }

  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int connections() const { return connections_; }
  // The first line of every request, in arrival order.
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return request_lines_;
  }

 private:
  struct Connection {
    int fd;
    std::string in;
  };

  void Run() {
    std::vector<Connection> conns;
    while (true) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 5000) <= 0 || (fds[0].revents & POLLIN)) break;
      if (fds[1].revents & POLLIN) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          conns.push_back({fd, ""});
          ++connections_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Connection& c = conns[i - 2];
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
          {
            std::lock_guard lock(mu_);
            request_lines_.push_back(c.in.substr(0, c.in.find("\r\n")));
          }
          c.in.erase(0, end + 4);
          std::string answer = next_ < answers_.size() ? answers_[next_++] : kGone;
          (void)send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
    }
    for (const auto& c : conns) close(c.fd);
  }

  static constexpr char kGone[] = "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> answers_;
  size_t next_ = 0;
  int listener_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

TEST(HttpClientReuseTest, SequentialRequestsShareOneConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  RawServer server({ok, ok, ok});
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Context::Background(), {.url = server.Url(fmt::format("/{}", i))});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "ok");
  }
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /0 HTTP/1.1", "GET /1 HTTP/1.1", "GET /2 HTTP/1.1"}));
  EXPECT_EQ(server.connections(), 1);
}

// Parallel requests each open a connection; afterwards the client keeps only as
// many open as its idle cap, which the next parallel round shows by the client
// ports it comes back on.
TEST(HttpClientReuseTest, KeepsAtMostTheIdleCapOfConnectionsOpen) {
  constexpr int kParallel = 20;
  struct Case {
    size_t cap;
    size_t reused;
  };
  for (const Case& c : {Case{8, 8}, Case{15, 15}}) {
    SCOPED_TRACE(c.cap);
    httplib::Server server;
    // Every request of a round is held until the whole round has arrived, and
    // kept-alive connections hold a worker each.
    server.new_task_queue = [] { return new httplib::ThreadPool(4 * kParallel); };
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    server.Get("/round", [&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      const int round_end = (arrived / kParallel + 1) * kParallel;
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return arrived >= round_end; });
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    auto client = std::make_unique<HttpClient>(HttpClientOptions{.max_idle_connections = c.cap});
    auto round = [&] {
      std::vector<std::string> ports(kParallel);
      std::vector<std::thread> threads;
      for (int i = 0; i < kParallel; ++i) {
        threads.emplace_back([&, i] {
          auto answer = client->Do(Context::Background(), {.url = fmt::format("http://127.0.0.1:{}/round", port)});
          if (answer) ports[i] = answer->body;
        });
      }
      for (auto& t : threads) t.join();
      return std::set<std::string>(ports.begin(), ports.end());
    };
    const auto first = round();
    const auto second = round();
    // Closing the kept connections frees the server's workers at once.
    client.reset();
    server.stop();
    serving.join();
    ASSERT_EQ(first.size(), static_cast<size_t>(kParallel));
    ASSERT_EQ(second.size(), static_cast<size_t>(kParallel));
    std::vector<std::string> reused;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(reused));
    EXPECT_EQ(reused.size(), c.reused);
  }
}

// libcurl 7.88 frees a header twice when a reused transfer handle meets an
// answer whose first header line is folded after an answer that had headers
// (the long value makes the freed block move, which glibc reports as a double
// free and aborts on). Whatever the server sends, the client must survive it,
// also on a followed redirect's hop, and go on serving requests. The folded
// answer itself may fail (libcurl 7.88 refuses a fold without a header before
// it) but never crashes.
TEST(HttpClientReuseTest, SurvivesAFoldedFirstHeaderAfterAnAnswerWithHeaders) {
  const std::string with_header = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok";
  const std::string folded = "HTTP/1.1 200 OK\r\n a: " + std::string(300, 'x') + "\r\nContent-Length: 6\r\n\r\nfolded";
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /storage\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n";
  RawServer server({with_header, folded, with_header, with_header, redirect, folded, with_header});
  auto expect_folded = [](const Result<HttpResponse>& res) {
    if (!res) return;  // a clean failure is fine
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "folded");
    EXPECT_EQ(res->Header("X-A"), "");  // nothing left over from the earlier answer
  };

  HttpClient plain;
  HttpClient following({.redirects = RedirectPolicy::kFollow});
  struct Step {
    HttpClient* client;
    const char* path;
    bool folded;
  };
  const Step steps[] = {{&plain, "/a", false},     {&plain, "/b", true},          {&plain, "/c", false},
                        {&following, "/d", false}, {&following, "/upload", true}, {&following, "/e", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    auto res = step.client->Do(Context::Background(), {.url = server.Url(step.path)});
    if (step.folded) {
      expect_folded(res);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Header("X-A"), "1");
    EXPECT_EQ(res->body, "ok");
  }

  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1", "GET /d HTTP/1.1",
                                      "GET /upload HTTP/1.1", "GET /storage HTTP/1.1", "GET /e HTTP/1.1"}));
}

}  // namespace
}  // namespace vantorelm::utils
