// The local media web service against hostile input: the input's bytes go
// raw to a live service as one HTTP exchange (the other end is any local
// process), and through the playlist rewrite, the target-duration
// normaliser and the token stripping, all of which see text from the service
// or from a request.
//
// The service runs over an empty library and cache, offline, so no request
// leaves the process. Its token is fixed into every input that carries the
// placeholder "TOKEN", so requests also reach the routes.
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/lsan_interface.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/webservice/interceptor.h"
#include "core/pkg/webservice/security.h"
#include "core/pkg/webservice/server.h"

namespace {

using namespace vantorelm;

// A broken promise of the code under test: said, then a crash for the fuzzer.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  __builtin_trap();
}

// Records are made (the handlers' attributes, the token stripped) but not
// written: the fuzzer's output stays readable.
class Silent : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord&) override {}
};

struct Live {
  std::unique_ptr<db::Repo> repo;
  std::unique_ptr<cache::FileSystemCache> fs;
  std::unique_ptr<cache::AccessCache> cache;
  std::unique_ptr<api::ApiClient> api;
  std::unique_ptr<webservice::MediaWebService> service;
  int port = 0;

  // Stopped and closed at exit, so that nothing is left to count as a leak.
  ~Live() {
    if (service) (void)service->Stop(utils::Context::Background());
    service.reset();
    cache.reset();
    fs.reset();
    repo.reset();
  }
};

void Start(Live* live) {
  // fuzz.sh gives each run a scratch TMPDIR that it removes afterwards.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantorelm-websvc-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Fail("no temporary folder");
  const std::string dir = tmpl;
  utils::Logger quiet(std::make_shared<Silent>());
  auto db = db::OpenDatabaseConnection(utils::Context::Background(), dir + "/library.db", quiet, {});
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    Fail("no library");
  }
  if (auto err = db->Migrate()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    Fail("no library");
  }
  live->repo = db::NewRepo(*db, quiet);
  auto fs = cache::NewFileSystemCache(dir + "/cache");
  if (!fs) Fail("no cache");
  live->fs = std::move(*fs);
  live->cache = std::make_unique<cache::AccessCache>(*live->repo, *live->fs);
  // Port 1 of the loopback: nothing listens; offline keeps it unasked anyway.
  live->api = api::NewApiClient(api::NewRestClientWithAuthKey("http://127.0.0.1:1", "vantorelm/fuzz", quiet));
  auto service = webservice::NewMediaWebService(*live->repo, *live->api, *live->cache, nullptr,
                                                [] { return std::string("offline"); }, quiet);
  if (!service) Fail("the service does not start");
  live->service = std::move(*service);
  const std::string& base = live->service->BaseUrl();
  live->port = std::stoi(base.substr(base.rfind(':') + 1));
}

std::string WithToken(std::string_view input, const std::string& token) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = input.find("TOKEN", pos);
    if (hit == std::string_view::npos) break;
    out.append(input.substr(pos, hit - pos));
    out.append(token);
    pos = hit + 5;
  }
  out.append(input.substr(pos));
  return out;
}

// Sends the request, ends the sending side and reads the answer until the
// service closes the connection.
void Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The service closes first, so each exchange leaves its address pair
  // waiting for a while: spreading the local end over the loopback network
  // keeps a long run from running out of pairs.
  static uint32_t exchanges = 0;
  ++exchanges;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | (1u + exchanges / 16384 % 0xfffffeu));
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int failure = errno;
    // The fuzzer's own timer interrupts a connect that goes on in the
    // background: wait for it to finish and take its outcome.
    if (failure == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 8000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) failure = errno;
    }
    if (failure != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(failure));
      Fail("the service refuses a connection");
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  // The service closes a connection whose request ended; a wait this long
  // is a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) Fail("the service does not close a finished connection");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Live instance;
  static Live* live = [] {
    // The prebuilt vector extension keeps strings it allocates for each
    // library connection (see scripts/sanitizers/lsan.supp); the connections
    // are opened here.
    __lsan::ScopedDisabler not_counted;
    Start(&instance);
    return &instance;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& token = live->service->Secret();

  const std::string rewritten =
      webservice::RewritePlaylist(input, "https://api.example", live->service->BaseUrl(), token);
  (void)webservice::normalizeHLSPlaylist(input);

  const std::string stripped = webservice::StripToken(input);
  if (stripped.size() > input.size()) Fail("stripping the token made the address longer");
  // Stripping twice changes nothing more.
  if (webservice::StripToken(stripped) != stripped) Fail("stripping the token twice changed more");

  Exchange(live->port, WithToken(input, token));
  return 0;
}
