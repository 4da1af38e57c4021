// The HTTP answer path of the client: a raw loopback server answers every
// request with the fuzzed bytes (status line, headers, body, chunking as they
// come) and closes the connection; the client must give a response or an
// error, in memory and streamed. Redirects are never followed, so no request
// leaves the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/pkg/utils/fuzz_support.h"
#include "core/pkg/utils/http_client.h"

namespace {

using namespace vantorelm::utils;

// Accepts one connection at a time, reads the request head, writes the current
// answer and closes. Lives for the whole process.
class RawAnswerServer {
 public:
  RawAnswerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int port() const { return port_; }
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ReadHead(fd);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Let the client read to the end before the socket goes away.
      char sink[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  static void ReadHead(int fd) {
    std::string head;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (::poll(&p, 1, 1000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

RawAnswerServer* server = nullptr;
HttpClient* client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Requests go to the loopback server itself, never through a proxy.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  fuzz::QuietLogs();
  server = new RawAnswerServer();
  client = new HttpClient(HttpClientOptions{std::chrono::seconds(2), RedirectPolicy::kDontFollow, "fuzz"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stream = data[0] & 1;
  const bool head = data[0] & 2;
  server->SetAnswer(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  HttpRequest request;
  request.method = head ? "HEAD" : "GET";
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/media?x=1";
  request.headers.push_back({"Accept", "application/json"});
  auto ctx = Context::Background();
  Result<HttpResponse> response;
  if (stream) {
    size_t received = 0;
    response = client->DoStream(ctx, request, [&](std::string_view chunk) -> Error {
      received += chunk.size();
      return {};
    });
  } else {
    response = client->Do(ctx, request);
  }
  if (response) {
    (void)response->Header("Content-Type");
    // curl takes any number of up to three digits ("HTTP/1.1 0 OK" gives 0);
    // callers compare it with the status they expect.
    if (response->status < 0 || response->status > 999) __builtin_trap();
  } else {
    (void)response.error().message();
  }
  return 0;
}
