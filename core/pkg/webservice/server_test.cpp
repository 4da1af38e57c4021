/*
 * Fixture tests run the media service on loopback over a temporary library and cache, with a fake
 * upstream behind it. They steer it through what the cache holds, what the fake answers and which
 * connection type is reported, then check status, headers, body and the upstream requests
 * recorded. The shutdown and connection tests add raw sockets and a count of the process's
 * threads. Playlist rewriting, token comparison and token stripping are called directly, without a
 * server. The service refers to the repo, client, cache and thumbnail provider, so those are built
 * before it and released after it.
 */
#include "core/pkg/webservice/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::webservice {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;
using fakeservice::RecordedRequest;
using utils::testing::CaptureHandler;

utils::ContextPtr Bg() { return utils::Context::Background(); }

constexpr std::string_view kWebp = "RIFF\x10\x00\x00\x00WEBPVP8 payload-of-a-preview";
constexpr std::string_view kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00 original jpeg bytes";

// A real library and representation cache in a temporary folder, the fake
// service upstream, and the web service under test.
class WebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-websvc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<CaptureHandler>();
    // A second handler for everything but the web service, so `log_` holds what the service logs
    // and nothing from the setup.
    utils::Logger quiet(std::make_shared<CaptureHandler>());
    auto db = db::OpenDatabaseConnection(Bg(), dir_ + "/library.db", quiet, {});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    repo_ = db::NewRepo(*db, quiet);
    auto fs = cache::NewFileSystemCache(dir_ + "/cache");
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    cache_ = std::make_unique<cache::AccessCache>(*repo_, *fs_);
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", quiet));
    api_->SetApiKey("secret-api-key");
    // A new key for each test. `AddRemote` stores it with the medium and `Seal` encrypts with it,
    // so what the fake serves opens with the key in the library.
    auto key = crypto::NewKey();
    ASSERT_TRUE(key);
    key_ = *key;
    thumbs_ = media_cache::NewThumbnailCacheProvider(
        *cache_, *repo_, *api_,
        [](const utils::ContextPtr&, std::string_view, const db::Medium&) -> utils::Result<std::string> {
          // Asking for a local original fails here, so no thumbnail can be made from a local file;
          // the face test puts its thumbnail in the cache itself.
          return utils::Unexpected(utils::NewError("no local original"));
        },
        [this] { return Connection(); }, quiet);
    Start(thumbs_.get());
  }
  void TearDown() override {
    // gtest runs `TearDown` even when `SetUp` failed an assertion, so the service may be null
    // here. After a test that already stopped it, this is a later call to `Stop`, which must
    // return no error.
    if (service_) EXPECT_FALSE(service_->Stop(Bg()));
    service_.reset();
    thumbs_.reset();
    cache_.reset();
    fs_.reset();
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces the running service, if there is one, with a new instance that has its own port and
  // token. References taken from the old instance dangle afterwards. A failed ASSERT returns from
  // this helper only, not from the test that called it.
  void Start(media_cache::ThumbnailProvider* thumbs) {
    if (service_) ASSERT_FALSE(service_->Stop(Bg()));
    auto s = NewMediaWebService(*repo_, *api_, *cache_, thumbs, [this] { return Connection(); }, utils::Logger(log_));
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
  }
  // Called on the service's worker threads while a test may be switching the connection in
  // `SetConnection`, so both take the lock and the string is returned by value.
  std::string Connection() {
    std::lock_guard lock(mu_);
    return connection_;
  }
  void SetConnection(std::string c) {
    std::lock_guard lock(mu_);
    connection_ = std::move(c);
  }
  // A medium the service knows under `remote_id`, its files sealed under key_.
  int64_t AddRemote(int64_t remote_id, int64_t format = 1) {
    db::RemoteMediaInfo info;
    info.RemoteID = std::to_string(remote_id);
    info.FileName = "clip.mp4";
    info.Key = key_;
    info.State = 1;
    info.Type = 1;
    info.Format = format;
    auto m = repo_->InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    // The library's own ID, which the cache keys use, as opposed to the remote id in the URLs. It
    // is 0 when the insert failed.
    return m ? m->ID : 0;
  }
  std::string Seal(std::string_view plain) {
    auto sealed = crypto::Encrypt(crypto::AsBytes(plain), key_);
    EXPECT_TRUE(sealed);
    return sealed ? std::string(sealed->begin(), sealed->end()) : "";
  }
  // Answers the service's media route with `plain`, sealed.
  void ServeMedia(std::string plain, std::chrono::milliseconds delay = {}) {
    fake_.Handle("GET", "/api/v1/media/url", [this, plain = std::move(plain), delay](const RecordedRequest&) {
      // Counted when the request arrives, before the answer's delay has passed. Tests that wait
      // for the count to leave zero therefore know that the request is in flight while the fake
      // still holds the answer back.
      upstream_hits_.fetch_add(1);
      return Answer{200, Seal(plain), "application/octet-stream", {}, delay};
    });
  }
  // Each call makes its own client and so its own connection, which lets a test run it on another
  // thread. The result is empty when no response came back, so callers check it before reading the
  // status.
  httplib::Result Get(const std::string& target, httplib::Headers headers = {}) {
    httplib::Client client(service_->BaseUrl());
    client.set_read_timeout(std::chrono::seconds(30));
    return client.Get(target, headers);
  }
  std::string WithToken(std::string target) {
    // "/api/v1/face" would gain "?token=", "/api/v1/face?id=7" gains "&token=". The token is read
    // from the service running now, so targets built before a restart no longer work.
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + service_->Secret();
  }
  void PutCache(const cache::Key& key, std::string_view bytes) { ASSERT_FALSE(cache::PutByteSlice(*cache_, bytes, key)); }
  // No record, message or attribute, carries the token.
  void ExpectTokenNeverLogged() {
    // Looks for the current instance's token only, so call it before any restart whose predecessor
    // matters.
    const std::string secret = service_->Secret();
    for (const auto& r : log_->Records()) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.String().find(secret), std::string::npos) << a.key;
    }
  }

  std::string dir_;
  FakeService fake_;
  std::shared_ptr<CaptureHandler> log_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<cache::FileSystemCache> fs_;
  std::unique_ptr<cache::AccessCache> cache_;
  std::unique_ptr<api::ApiClient> api_;
  std::unique_ptr<media_cache::ThumbnailCacheProvider> thumbs_;
  std::unique_ptr<MediaWebService> service_;
  crypto::ByteString key_;
  std::mutex mu_;
  std::string connection_ = "wifi";
  // Raised by the route that `ServeMedia` installs; answers set with `fake_.On` don't count here.
  std::atomic<int> upstream_hits_{0};
};

TEST_F(WebServiceTest, ListensOnLoopbackWithAFreshTokenPerStart) {
  const std::string base = service_->BaseUrl();
  // A copy, because `Secret` returns a reference into the service that `Start` destroys below.
  const std::string first = service_->Secret();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(first.size(), 30u);
  // The cast matters: `std::isalnum` is undefined for a negative `char`.
  for (char c : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << first;
  Start(thumbs_.get());
  EXPECT_NE(service_->Secret(), first);
  EXPECT_EQ(service_->GetRemoteMediaUrl("42", "1920le"),
            service_->BaseUrl() + "/api/v1/media/url?id=42&rep=1920le&token=" + service_->Secret());
}

// Another local process holding connections open, idle or sending a header
// line now and then, must not hold up the front end's request.
TEST_F(WebServiceTest, IdleAndSlowConnectionsDoNotHoldUpARequest) {
  struct Case {
    const char* name;
    int connections;
    bool trickle;  // send a header line every 200 ms instead of nothing
  };
  const int port = std::stoi(service_->BaseUrl().substr(service_->BaseUrl().rfind(':') + 1));
  for (const Case& c : {Case{"idle", 100, false}, Case{"slow", 50, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> socks;
    for (int i = 0; i < c.connections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // The sockets are all open before the trickling thread starts, so the thread reads a vector
      // that no longer changes.
      socks.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickler;
    if (c.trickle) {
      trickler = std::thread([&] {
        for (int fd : socks) (void)::send(fd, "GET /api/v1/face HTTP/1.1\r\n", 27, MSG_NOSIGNAL);
        while (!done.load()) {
          for (int fd : socks) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
    // Long before the other connections end (the idle ones after the
    // keep-alive time each, the slow ones never).
    httplib::Client client(service_->BaseUrl());
    client.set_connection_timeout(std::chrono::seconds(3));
    client.set_read_timeout(std::chrono::seconds(3));
    // Sent without a token, so a 401 is enough to show that the service read and answered the
    // request.
    auto res = client.Get("/api/v1/face?id=7");
    done = true;
    // The thread is joined and the sockets are closed before the result is checked: a failed
    // ASSERT returns at once, and destroying a `std::thread` that is still joinable ends the
    // process.
    if (trickler.joinable()) trickler.join();
    for (int fd : socks) ::close(fd);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401);
  }
}

// The threads of this process, as the system counts them.
size_t ProcessThreads() {
  size_t n = 0;
  std::error_code ec;
  // The folder has one entry per thread. The calls report through `ec` instead of throwing, and an
  // error ends the loop with the count reached so far, which is 0 if the folder can't be opened.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Opens `n` connections to the service and sends each the first line of a
// request, then one header line every 200 ms until `Finish` or 60 s.
class Tricklers {
 public:
  Tricklers(const std::string& base_url, int n) {
    const int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a
      // constructor.
      EXPECT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socks_.push_back(fd);
    }
    thread_ = std::thread([this] {
      for (int fd : socks_) (void)::send(fd, "GET /api/v1/face HTTP/1.1\r\n", 27, MSG_NOSIGNAL);
      // The cap keeps the thread from running on without end, yet is far longer than the 500 ms
      // grace of the stop test that relies on it.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done_.load() && std::chrono::steady_clock::now() < end) {
        for (int fd : socks_) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Tricklers() { Finish(); }
  // Joins before closing, so the thread never sends on a descriptor that has been closed and
  // perhaps reused. The join can take about 200 ms, the thread's sleep. A second call, such as the
  // destructor's after an explicit one, finds nothing to join and no sockets to close.
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : socks_) ::close(fd);
    socks_.clear();
  }

 private:
  std::vector<int> socks_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A burst of slow clients, more than the service serves at once, leaves no
// connection thread behind once it has ended, and the service still serves.
TEST_F(WebServiceTest, ConnectionThreadsOfABurstEnd) {
  // Taken with the service already running, so its standing threads are part of the baseline.
  const size_t before = ProcessThreads();
  {
    // Lives for this block only: the closing brace joins the trickling thread and closes the 260
    // sockets. That thread counts towards the total inside the block and is gone before the count
    // must fall back.
    Tricklers burst(service_->BaseUrl(), 260);
    // Until the service has a thread for most of them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 200 extra threads are enough to call it a burst; waiting for all 260 would fail, as the
    // service serves fewer than that at once.
    while (ProcessThreads() < before + 200 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(ProcessThreads(), before + 200);
  }
  // Connection threads end some time after their clients leave, so the count is polled up to a
  // deadline instead of being checked once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ProcessThreads() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(ProcessThreads(), before);
  auto res = Get("/api/v1/face?id=7");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 401);
}

// A client that sends its request a line at a time, for far longer than the
// grace, does not hold the stop past the grace.
TEST_F(WebServiceTest, StopIsBoundedWhileAClientTricklesARequest) {
  Tricklers slow(service_->BaseUrl(), 3);
  // Let the service take the connections and start reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The grace given to `Stop`. The clients trickle for up to 60 s, so a stop that waited for them
  // would go far past it.
  auto [ctx, cancel] = utils::WithTimeout(Bg(), std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  utils::Error err = service_->Stop(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  // The error says that the grace ran out before the connections ended by themselves.
  EXPECT_TRUE(err);
  // A correctness bound, with a wide margin over the grace: the clients
  // would trickle for a minute.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// When the listener can't be opened the failure is returned at once, and
// the half-built service is destroyed without waiting or aborting.
TEST_F(WebServiceTest, ListenerFailureIsReturned) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // No descriptor free below the limit: the listener's socket can't be made.
  const int lowest = ::dup(0);
  // `dup` returns the lowest free descriptor, so every number below it is in use. If 0 to 40 are
  // taken it returns 41, and a limit of 41 then allows 0 to 40 only, which leaves nothing for a
  // new socket.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  // Only the soft limit is lowered. The hard limit stays as it was, which is what allows the old
  // value to be set again below.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // A second service beside the fixture's own, which keeps running and is stopped in `TearDown`.
  auto s = NewMediaWebService(*repo_, *api_, *cache_, thumbs_.get(), [] { return std::string("wifi"); },
                              utils::Logger(log_));
  // Restored before the result is looked at, because a failed check returns at once and the
  // teardown needs descriptors too.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(s);
  // Only the prefix is compared, as the rest is the cause of the failure.
  EXPECT_TRUE(s.error().message().starts_with("listen tcp 127.0.0.1:0: ")) << s.error().message();
}

TEST_F(WebServiceTest, StatusTable) {
  const int64_t local = AddRemote(42);
  ASSERT_NE(local, 0);
  const std::string token = service_->Secret();
  std::string other_case = token;
  // Swaps the case of each letter and leaves digits alone: "abC1" becomes "ABc1". The result
  // differs from the token in case only, so it must be refused by an exact comparison.
  for (char& c : other_case) c = std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
  if (other_case == token) other_case[0] = other_case[0] == '0' ? '1' : '0';  // all digits: still wrong
  struct Case {
    const char* name;
    std::string target;  // sent as it is
    std::string connection;
    int status;
    std::string body;
  };
  // The library knows medium 42 alone and the cache is empty. The cases run against one service,
  // and none may store anything that a later one would find.
  const std::vector<Case> cases = {
      {"no token", "/api/v1/media/url?id=42&rep=1920le", "wifi", 401, "Unauthorized\n"},
      {"token in other letter case", "/api/v1/media/url?id=42&token=" + other_case, "wifi", 401, "Unauthorized\n"},
      {"token prefix", "/api/v1/hls/rep?id=42&token=" + token.substr(0, 29), "wifi", 401, "Unauthorized\n"},
      {"face without token", "/api/v1/face?id=7", "wifi", 401, "Unauthorized\n"},
      {"unknown path", "/api/v1/other?token=" + token, "wifi", 404, "404 page not found\n"},
      {"playlist of an unknown medium", "/api/v1/hls/rep?id=43&token=" + token, "wifi", 404, "media not found\n"},
      {"media of an unknown medium", "/api/v1/media/url?id=43&rep=1920le&token=" + token, "wifi", 404,
       "No media found\n"},
      {"id that is no number", "/api/v1/media/url?id=4x2&token=" + token, "wifi", 404, "No media found\n"},
      {"chunk of letters", "/api/v1/media/url?id=42&rep=1920le&chunk=abc&token=" + token, "wifi", 400,
       "invalid mediaDataContent id abc: parsing \"abc\": invalid syntax\n"},
      {"offline image not cached", "/api/v1/media/url?id=42&rep=1920le&token=" + token, "offline", 500,
       "offline and item not cached\n"},
      {"offline segment not cached", "/api/v1/media/url?id=42&rep=1920le&chunk=3&token=" + token, "offline", 500,
       "offline and item not cached\n"},
      {"offline playlist not cached", "/api/v1/hls/rep?id=42&token=" + token, "offline", 500,
       "offline and item not cached\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConnection(c.connection);
    auto res = Get(c.target);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  // Neither a refused request nor an offline miss reached the service.
  EXPECT_TRUE(fake_.Requests().empty());
  // Any method reaches the routes, behind the same check.
  httplib::Client client(service_->BaseUrl());
  auto post = client.Post("/api/v1/media/url?id=42");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 401);
  // No route takes a body: a large one is refused before anything reads it.
  auto big = client.Post(WithToken("/api/v1/media/url?id=42"), std::string(1 << 20, 'x'), "text/plain");
  ASSERT_TRUE(big);
  // The token is valid here, so the 1 MiB body is what gets the request refused.
  EXPECT_EQ(big->status, 413);
  ExpectTokenNeverLogged();
}

TEST_F(WebServiceTest, UpstreamFailureAnswers500WithItsText) {
  AddRemote(42);
  fake_.On("GET", "/api/v1/hls/rep", Answer{503, "busy", "text/plain"});
  auto res = Get(WithToken("/api/v1/hls/rep?id=42"));
  ASSERT_TRUE(res);
  // The upstream's 503 isn't passed on as a status; it appears only in the text of the 500.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "received status 503 != 200\n");
  // A body that doesn't open with the medium's key.
  fake_.On("GET", "/api/v1/media/url", Answer{200, "not sealed at all, far too short?", "application/octet-stream"});
  auto image = Get(WithToken("/api/v1/media/url?id=42&rep=1920le"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 500);
  EXPECT_TRUE(image->body.starts_with("failed to decrypt ")) << image->body;
  // Bytes that failed to decrypt must not be stored, or later requests would take them as a hit.
  // The key counts on the new library giving its first medium the ID 1.
  EXPECT_FALSE(cache_->Has(cache::Key{cache::kType1920le, 1, -1, "webp"}));
}

TEST_F(WebServiceTest, PlaylistIsPointedAtThisServiceAndCached) {
  const int64_t local = AddRemote(42, /*format=*/0);
  const std::string upstream = fake_.BaseUrl();
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-MAP:URI=\"" + upstream + "/api/v1/media/url?id=42&rep=orig&chunk=0\"\n"
      "#EXTINF:4.004,\n" + upstream + "/api/v1/media/url?id=42&rep=orig&chunk=12\n"
      "#EXTINF:2.5,\n" + upstream + "/api/v1/media/url?id=42&rep=orig&chunk=13\n#EXT-X-ENDLIST\n";
  fake_.On("GET", "/api/v1/hls/rep", Answer{200, playlist, "application/vnd.apple.mpegurl"});
  const std::string base = service_->BaseUrl();
  const std::string t = "&token=" + service_->Secret();
  // Three things differ from the upstream's text: each address starts with this service's base,
  // the token follows the chunk number (inside the quotes for the URI attribute), and the target
  // duration is 5, since the longest segment of 4.004 s is rounded up.
  const std::string want =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n"
      "#EXT-X-MAP:URI=\"" + base + "/api/v1/media/url?id=42&rep=orig&chunk=0" + t + "\"\n"
      "#EXTINF:4.004,\n" + base + "/api/v1/media/url?id=42&rep=orig&chunk=12" + t + "\n"
      "#EXTINF:2.5,\n" + base + "/api/v1/media/url?id=42&rep=orig&chunk=13" + t + "\n#EXT-X-ENDLIST\n";
  // The first pass downloads and the second finds the playlist in the cache; the body must be the
  // same both times.
  for (const char* hit : {"false", "true"}) {
    auto res = Get(WithToken("/api/v1/hls/rep?id=42"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Cache-Hit"), hit);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(res->body, want);
  }
  // Fetched once, for the representation that fits the medium's format.
  auto fetched = fake_.RequestsTo("GET", "/api/v1/hls/rep");
  ASSERT_EQ(fetched.size(), 1u);
  // The request named no representation. The medium was added with format 0, and "orig" is what
  // the service picked for it.
  EXPECT_EQ(fetched[0].query, "rep=orig&id=42");
  EXPECT_TRUE(cache_->Has(cache::Key{cache::kTypePlaylist, local, -1, "m3u8"}));
  // Offline the cached playlist still plays.
  SetConnection("offline");
  // Asks for another representation and still gets the same playlist, because the playlist's cache
  // key holds the medium but no representation.
  auto offline = Get(WithToken("/api/v1/hls/rep?id=42&rep=1920le"));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 200);
  EXPECT_EQ(offline->body, want);
  ExpectTokenNeverLogged();
}

TEST(PlaylistRewriteTest, AddressesTokensAndTargetDuration) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string base = "http://127.0.0.1:5000";
  // The token goes right after the digits of `chunk=`. Without digits none is added, though the
  // address still becomes absolute.
  const std::vector<Case> cases = {
      {"relative addresses become absolute", "#EXTINF:3.0,\n/api/v1/media/url?id=1&rep=x&chunk=2\n",
       "#EXTINF:3.0,\n" + base + "/api/v1/media/url?id=1&rep=x&chunk=2&token=TOK\n"},
      {"a chunk parameter without digits is left alone", "/api/v1/media/url?id=1&chunk=&x=1\n",
       base + "/api/v1/media/url?id=1&chunk=&x=1\n"},
      {"a chunk parameter at the end of the query gains the token right after its digits",
       "/api/v1/media/url?id=1&rep=x&chunk=12", base + "/api/v1/media/url?id=1&rep=x&chunk=12&token=TOK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these inputs contains the upstream's address, so they cover relative addresses; the
    // fixture's playlist test covers the absolute ones.
    EXPECT_EQ(RewritePlaylist(c.in, "https://api.example", base, "TOK"), c.want);
  }
}

TEST(PlaylistRewriteTest, TargetDurationNormalisation) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The target becomes the longest duration that counts, rounded up, and can fall as well as rise:
  // 9 with 2.1 as the only readable duration gives 3. Durations that are malformed, followed by a
  // title or longer than 86400 s don't count. If none above zero is left, the playlist comes back
  // unchanged.
  const std::vector<Case> cases = {
      {"rounded up to the longest segment", "#EXT-X-TARGETDURATION:4\n#EXTINF:4.004,\na\n#EXTINF:2.5,\nb\n",
       "#EXT-X-TARGETDURATION:5\n#EXTINF:4.004,\na\n#EXTINF:2.5,\nb\n"},
      {"titles after the comma keep the target", "#EXT-X-TARGETDURATION:4\n#EXTINF:4.004,intro\na\n",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:4.004,intro\na\n"},
      {"no durations", "#EXT-X-TARGETDURATION:4\na\n", "#EXT-X-TARGETDURATION:4\na\n"},
      {"durations that don't parse are skipped", "#EXT-X-TARGETDURATION:9\n#EXTINF:1.2.3,\na\n#EXTINF:2.1,\nb\n",
       "#EXT-X-TARGETDURATION:3\n#EXTINF:1.2.3,\na\n#EXTINF:2.1,\nb\n"},
      {"only zero durations", "#EXT-X-TARGETDURATION:4\n#EXTINF:0,\na\n", "#EXT-X-TARGETDURATION:4\n#EXTINF:0,\na\n"},
      {"an exact whole number stays", "#EXT-X-TARGETDURATION:2\n#EXTINF:6.000,\na\n",
       "#EXT-X-TARGETDURATION:6\n#EXTINF:6.000,\na\n"},
      // Written by whoever uploaded the video: durations past a day, or too
      // large for a number, are no segment's.
      {"a duration past a day is skipped", "#EXT-X-TARGETDURATION:4\n#EXTINF:86401,\na\n#EXTINF:3.5,\nb\n",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:86401,\na\n#EXTINF:3.5,\nb\n"},
      {"a day is kept", "#EXT-X-TARGETDURATION:4\n#EXTINF:86400,\na\n",
       "#EXT-X-TARGETDURATION:86400\n#EXTINF:86400,\na\n"},
      {"a huge duration is skipped", "#EXT-X-TARGETDURATION:4\n#EXTINF:" + std::string(300, '9') + ",\na\n",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:" + std::string(300, '9') + ",\na\n"},
      {"a duration past a day alone leaves the playlist unchanged",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:1e30,\n#EXTINF:99999999999999999999,\na\n",
       "#EXT-X-TARGETDURATION:4\n#EXTINF:1e30,\n#EXTINF:99999999999999999999,\na\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeHLSPlaylist(c.in), c.want);
  }
}

TEST_F(WebServiceTest, ImageMissThenHitIsOneDownload) {
  const int64_t local = AddRemote(42);
  ServeMedia(std::string(kWebp));
  // The first pass is the download and the second the cache hit, so the two responses may differ
  // in the X-Cache-Hit header only.
  for (const char* hit : {"false", "true"}) {
    auto res = Get(WithToken("/api/v1/media/url?id=42&rep=250h"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Cache-Hit"), hit);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/webp");
    EXPECT_EQ(res->body, kWebp);
  }
  EXPECT_EQ(upstream_hits_.load(), 1);
  // Whatever `rep` says, the large preview is what is fetched and kept.
  auto fetched = fake_.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].query, "id=42&rep=1920le");
  // The upstream query carries the remote id 42, while the entry is stored under the library's own
  // ID.
  EXPECT_TRUE(cache_->Has(cache::Key{cache::kType1920le, local, -1, "webp"}));
}

TEST_F(WebServiceTest, CachedImageIsServedInItsRealFormat) {
  const int64_t local = AddRemote(42);
  // The length is given because the bytes start with zeros: built from the literal alone, the
  // string would end at the first one and be empty.
  const std::string heic = std::string("\x00\x00\x00\x18", 4) + "ftypmif1" + std::string(12, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  };
  for (const Case& c : {Case{"jpeg original", std::string(kJpeg), "image/jpeg"},
                        Case{"heic original", heic, "image/heic"},
                        Case{"png", std::string("\x89PNG\r\n\x1A\n rest", 13), "image/png"},
                        Case{"webp preview", std::string(kWebp), "image/webp"}}) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the entry of the one before. The key says "webp" every time, so the
    // expected content type can come only from the bytes.
    PutCache(cache::Key{cache::kType1920le, local, -1, "webp"}, c.bytes);
    auto res = Get(WithToken("/api/v1/media/url?id=42&rep=1920le"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->get_header_value("X-Cache-Hit"), "true");
    EXPECT_EQ(res->body, c.bytes);
  }
  // The same holds for one just downloaded.
  ASSERT_FALSE(cache_->Delete(cache::Key{cache::kType1920le, local, -1, "webp"}));
  // With the entry deleted, the next request has to download, and the type must again follow the
  // bytes.
  ServeMedia(std::string(kJpeg));
  auto res = Get(WithToken("/api/v1/media/url?id=42&rep=1920le"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Cache-Hit"), "false");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
}

TEST_F(WebServiceTest, CachedEntriesAreStreamedWithRanges) {
  const int64_t local = AddRemote(42);
  // 3,145,745 bytes; the odd 17 keep the size from being a multiple of any power-of-two block, so
  // a lost last piece would show.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 256 bytes, so most shifts change the content. Byte 0 is 7 and byte
  // 2,000,000 is 135, so a range served from the start of the entry would not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  PutCache(cache::Key{cache::kTypeChunk, local, 3, "m4s"}, big);
  auto whole = Get(WithToken("/api/v1/media/url?id=42&rep=1920le&chunk=3"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary.
  EXPECT_TRUE(whole->body == big);
  auto part = Get(WithToken("/api/v1/media/url?id=42&rep=1920le&chunk=3"), {{"Range", "bytes=2000000-2000099"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 2000000-2000099 is 100 bytes.
  EXPECT_EQ(part->body, big.substr(2000000, 100));
}

TEST_F(WebServiceTest, SegmentMissThenHitAndOfflineFromCache) {
  const int64_t local = AddRemote(42);
  ServeMedia("segment five");
  auto first = Get(WithToken("/api/v1/media/url?id=42&rep=1920le&chunk=5"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("X-Cache-Hit"), "false");
  EXPECT_EQ(first->body, "segment five");
  auto fetched = fake_.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].query, "id=42&rep=1920le&chunk=5");
  EXPECT_TRUE(cache_->Has(cache::Key{cache::kTypeChunk, local, 5, "m4s"}));

  SetConnection("offline");
  auto cached = Get(WithToken("/api/v1/media/url?id=42&rep=1920le&chunk=5"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->get_header_value("X-Cache-Hit"), "true");
  EXPECT_EQ(cached->body, "segment five");
  auto missing = Get(WithToken("/api/v1/media/url?id=42&rep=1920le&chunk=6"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  // Still the one download of segment 5: the cached request and the offline miss on segment 6 both
  // stayed away from the upstream.
  EXPECT_EQ(upstream_hits_.load(), 1);
}

TEST_F(WebServiceTest, FaceThumbnails) {
  const int64_t media = AddRemote(42);
  utils::RelativeRectangle box{{0.1, 0.1}, {0.3, 0.3}};
  ASSERT_FALSE(repo_->InsertFaceRecognition(Bg(), media, box, std::vector<float>(128, 0.5f), 1, "1920le"));
  // The insert is checked only for an error here, so the face's ID is read back; the library is
  // new and holds just this face.
  auto faces = repo_->GetAllFaceEmbeddings(Bg());
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  const int64_t face = faces->front().ID;
  // Stored under the provider's own key, so the request is answered from the cache and no image
  // has to be cropped.
  PutCache(media_cache::FaceThumbnailKey(face), kJpeg);
  auto res = Get(WithToken(fmt::format("/api/v1/face?id={}", face)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->body, kJpeg);
  // A face the library lacks.
  auto unknown = Get(WithToken(fmt::format("/api/v1/face?id={}", face + 1)));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(unknown->body, fmt::format("face with id {} not found\n", face + 1));
  // Without a provider.
  Start(nullptr);
  // `WithToken` picks up the new instance's token. The face's thumbnail is still in the cache, yet
  // without a provider the answer is 500.
  auto none = Get(WithToken(fmt::format("/api/v1/face?id={}", face)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(none->body, "thumbnail provider not available\n");
}

TEST_F(WebServiceTest, StopLetsARequestInFlightFinishWithinTheGrace) {
  AddRemote(42);
  ServeMedia(std::string(kWebp), std::chrono::milliseconds(300));
  // The request blocks until the answer arrives, so it runs on its own thread while this one calls
  // `Stop`.
  auto pending = std::async(std::launch::async, [this] { return Get(WithToken("/api/v1/media/url?id=42")); });
  while (upstream_hits_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto [ctx, cancel] = utils::WithTimeout(Bg(), std::chrono::seconds(20));
  // The upstream answers after 300 ms, well inside the 20 s, so `Stop` must report no error and
  // the client must get its whole response.
  EXPECT_FALSE(service_->Stop(ctx));
  cancel();
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kWebp);
  // The listener is closed.
  httplib::Client client(service_->BaseUrl());
  client.set_connection_timeout(std::chrono::seconds(2));
  // An empty result, meaning that no response came back at all; any answer, even a 401, would show
  // that something still listens.
  EXPECT_FALSE(client.Get("/api/v1/face?id=7"));
}

TEST_F(WebServiceTest, StopEndsASlowRequestWhenTheGraceRunsOut) {
  AddRemote(42);
  // Far longer than the grace; the fake cuts the wait short when it stops.
  ServeMedia(std::string(kWebp), std::chrono::seconds(60));
  auto pending = std::async(std::launch::async, [this] { return Get(WithToken("/api/v1/media/url?id=42")); });
  while (upstream_hits_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Starts only after the request has reached the upstream, so the 200 ms are spent waiting on a
  // download that would take 60 s.
  auto [ctx, cancel] = utils::WithTimeout(Bg(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  utils::Error err = service_->Stop(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_TRUE(err);
  // Well before the upstream would have answered.
  EXPECT_LT(took, std::chrono::seconds(30));
  auto res = pending.get();
  // Two endings are accepted: the cancelled download is answered with a 500, or the connection is
  // shut down first and the client gets no response.
  if (res) EXPECT_EQ(res->status, 500);
  // Destroys the stopped service here, without a second `Stop`; `TearDown` then finds it null and
  // skips its own.
  service_.reset();
}

TEST(SecurityTest, TokenComparisonAndStripping) {
  SecurityHandler security("abcDEF123");
  EXPECT_TRUE(security.Valid("abcDEF123"));
  // In order: empty, other letter case, one character short, one too long, and a different first
  // character.
  for (const char* wrong : {"", "abcdef123", "abcDEF12", "abcDEF1234", "xbcDEF123"}) {
    EXPECT_FALSE(security.Valid(wrong)) << wrong;
  }
  // An empty secret admits nobody, not even a request whose token is empty as well.
  EXPECT_FALSE(SecurityHandler("").Valid(""));

  struct Case {
    const char* in;
    const char* want;
  };
  // Each parameter whose decoded name is exactly `token` goes, so "%74oken" is removed while
  // "tokens" and "atoken" stay. The "?" goes too when no parameter is left, and the fragment is
  // kept.
  for (const Case& c : {Case{"/api/v1/face?id=7&token=SECRET", "/api/v1/face?id=7"},
                        Case{"/api/v1/face?token=SECRET&id=7", "/api/v1/face?id=7"},
                        Case{"/api/v1/face?token=SECRET", "/api/v1/face"},
                        Case{"/x?%74oken=SECRET&a=1&token=again", "/x?a=1"},
                        Case{"/x?tokens=1&atoken=2", "/x?tokens=1&atoken=2"},
                        Case{"http://127.0.0.1:1/x?id=1&token=S#frag", "http://127.0.0.1:1/x?id=1#frag"},
                        // The fragment starts at the first "#"; a "?" after it is no query.
                        Case{"p?#f?", "p?#f?"}, Case{"p#f?token=S", "p#f?token=S"},
                        Case{"p?a=1#f?token=S", "p?a=1#f?token=S"}, Case{"p?token=S#f?x", "p#f?x"},
                        Case{"p?a=1", "p?a=1"}, Case{"/x", "/x"}}) {
    EXPECT_EQ(StripToken(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vantorelm::webservice
