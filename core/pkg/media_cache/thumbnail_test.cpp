/*
 * Tests the provider, the downloads beneath it and the playlist parser by looking at what they
 * leave behind: the returned path, the bytes on disk, the access records, the log lines and the
 * requests the fake service saw. A typical test adds a medium through the fixture, registers an
 * answer sealed with the fixture's key, calls the provider and then reads the journal to tell
 * which source was used. Answers must be registered before the call that needs them, and a test
 * that counts requests over several rounds clears the journal between them. The derived fixtures
 * add a second server for redirects, a remote video with a target file, and pictures with face
 * boxes.
 */
#include "core/pkg/media_cache/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/media/imaging.h"

namespace vantorelm::media_cache {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;
using utils::ContextPtr;

ContextPtr Bg() { return utils::Context::Background(); }

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing. Binary mode keeps the bytes exact.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Produces a body as the service would hand it out, for the provider to open with the same key.
// ASSERT macros return void and cannot be used in a function with a result, so a failure is
// recorded with EXPECT and an empty body is returned.
std::string Seal(std::string_view plain, const crypto::ByteString& key) {
  auto sealed = crypto::Encrypt(crypto::AsBytes(plain), key);
  EXPECT_TRUE(sealed) << sealed.error().message();
  return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
}

// Keeps what is logged in memory. The lock is needed because one test calls the provider from
// several threads, which then log through the same handler.
class CaptureHandler : public utils::LogHandler {
 public:
  // Accepting every level lets a test check debug lines as well as warnings and errors.
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
  }
  // Returns the messages of exactly this level, not of the levels above it, in the order they were
  // logged. Tests compare the whole list, so one extra warning is a failure.
  std::vector<std::string> Messages(int level) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Hands out a copy, so the caller can loop over it without holding the lock while other threads
  // log.
  std::vector<utils::LogRecord> Records() {
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<utils::LogRecord> records_;
};

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A real library, the real cache over a temporary folder, the fake service and
// a representation provider that records its calls.
class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters in place, so the template must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-thumbs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Programs that follow the XDG rules look for their settings below this folder, so the user's
    // own configuration stays out of the test.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    auto quiet = utils::Logger(std::make_shared<CaptureHandler>());
    auto db = db::OpenDatabaseConnection(Bg(), dir_ + "/library.db", quiet, {});
    ASSERT_TRUE(db) << db.error().message();
    // An error object converts to true when it holds an error, so ASSERT_FALSE on a call that
    // returns one means that it succeeded. The same reading applies to the cache and repo calls
    // further down.
    ASSERT_FALSE(db->Migrate());
    repo_ = db::NewRepo(*db, quiet);
    auto fs = cache::NewFileSystemCache(dir_ + "/cache");
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    cache_ = std::make_unique<cache::AccessCache>(*repo_, *fs_);
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", quiet));
    api_->SetApiKey("secret-api-key");
    auto key = crypto::NewKey();
    ASSERT_TRUE(key);
    key_ = *key;
    log_ = std::make_shared<CaptureHandler>();
    // The provider keeps references to the cache, the repo and the API client, and both callbacks
    // capture the fixture, so all of these must exist before this call and outlive the result.
    provider_ = NewThumbnailCacheProvider(
        *cache_, *repo_, *api_,
        [this](const ContextPtr&, std::string_view rep, const db::Medium& m) -> utils::Result<std::string> {
          std::lock_guard l(mu_);
          // The entry has the form "id:rep", for example "3:orig". Tests that must not touch a
          // local original check that this list stays empty.
          local_calls_.push_back(fmt::format("{}:{}", m.ID, rep));
          if (!local_path_) return utils::Unexpected(utils::NewError("no local original"));
          return *local_path_;
        },
        [this] {
          std::lock_guard l(mu_);
          return connection_;
        },
        utils::Logger(log_));
  }
  // Tears down in the reverse order of use: the provider refers to the cache, and the cache to the
  // file store and the repo. The explicit reset of the provider also matters because the lock and
  // the strings its callbacks read are declared after it, so they would otherwise be destroyed
  // first. The folder goes last, once its users are closed, and the error code form keeps a failed
  // removal from throwing.
  void TearDown() override {
    provider_.reset();
    cache_.reset();
    fs_.reset();
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A medium with the given remote id and local reference (either may be
  // absent), sealed under key_.
  int64_t AddMedium(std::optional<std::string> remote_id, std::optional<std::string> local_reference) {
    // Without a remote id the row is inserted as a medium that was not imported, which needs a
    // path, so a placeholder stands in when the caller gave none. Both branches return 0 after a
    // recorded failure.
    if (!remote_id) {
      auto m = repo_->InsertNotImported(Bg(), local_reference.value_or("/photos/none.jpg"), utils::Time::Unix(1e9, 0),
                                        0, -5, "bucket", {});
      EXPECT_TRUE(m) << m.error().message();
      return m ? m->ID : 0;
    }
    db::RemoteMediaInfo info;
    info.RemoteID = *remote_id;
    // A name that climbs out of its folder if it is used as a path. The cache tests can then show
    // that the stored file is named from the medium's id instead.
    info.FileName = "../../etc/passwd";
    info.Key = key_;
    info.State = 1;
    auto m = repo_->InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    // The remote insert is given no local path here, so the reference is set in a second step. A
    // medium with both sides is what the tests of the order of sources need.
    if (m && local_reference) EXPECT_FALSE(repo_->SetMediaLocalReferenceById(Bg(), m->ID, local_reference));
    return m ? m->ID : 0;
  }
  // The answer is registered for the path alone and serves any id and representation. Tests that
  // care which one was asked for must check the recorded query. Registering again replaces the
  // earlier answer.
  void ServeRep(std::string_view plain) {
    fake_.On("GET", "/api/v1/media/url", Answer{200, Seal(plain, key_), "application/octet-stream"});
  }
  std::vector<std::string> LocalCalls() {
    std::lock_guard l(mu_);
    return local_calls_;
  }
  void SetConnection(std::string c) {
    std::lock_guard l(mu_);
    connection_ = std::move(c);
  }
  void SetLocalPath(std::optional<std::string> p) {
    std::lock_guard l(mu_);
    local_path_ = std::move(p);
  }
  std::string CachePath(const cache::Key& key) { return cache_->Reference(key); }

  FakeService fake_;
  std::string dir_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<cache::FileSystemCache> fs_;
  std::unique_ptr<cache::AccessCache> cache_;
  std::unique_ptr<api::ApiClient> api_;
  crypto::ByteString key_;
  std::shared_ptr<CaptureHandler> log_;
  std::unique_ptr<ThumbnailCacheProvider> provider_;
  // Guards the three fields below, which the provider's callbacks read or change on whatever
  // thread called the provider.
  std::mutex mu_;
  std::vector<std::string> local_calls_;
  // By default the device is online and the local provider works. The local path names no file the
  // test creates: the provider passes it on unopened, so only the string is compared.
  std::string connection_ = "wifi";
  std::optional<std::string> local_path_ = "/photos/local-original.jpg";
};

// The key is spelt out in numbers instead of with the cache's own constant, so a changed constant
// fails here. Crops already on disk would no longer be found under a different key.
TEST(FaceThumbnailKeyTest, TypeFaceIdAndJpeg) { EXPECT_EQ(FaceThumbnailKey(7), (cache::Key{80, 7, -1, "jpg"})); }

// The representation provider takes its medium by pointer; the adapter hands
// it the caller's row.
TEST(RepresentationPathOfTest, PassesMediumByPointerOrReference) {
  // The adapter chooses its branch at compile time by asking whether a call with a pointer
  // compiles. The prefixes "p/" and "r/" show which kind of provider was reached, and -1 would
  // show a null medium.
  struct ByPointer {
    utils::Result<std::string> GetImageRepresentationPath(const ContextPtr&, std::string_view rep,
                                                          const db::Medium* m) {
      return fmt::format("p/{}/{}", rep, m ? m->ID : -1);
    }
  } by_pointer;
  struct ByReference {
    utils::Result<std::string> GetImageRepresentationPath(const ContextPtr&, std::string_view rep,
                                                          const db::Medium& m) {
      return fmt::format("r/{}/{}", rep, m.ID);
    }
  } by_reference;
  db::Medium m;
  m.ID = 12;
  EXPECT_EQ(*RepresentationPathOf(by_pointer)(Bg(), "250h", m), "p/250h/12");
  EXPECT_EQ(*RepresentationPathOf(by_reference)(Bg(), "orig", m), "r/orig/12");
}

// Where GetThumbnailPath takes its answer from, by the medium's state.
enum class From { kNothing, kCache, kLocal, kRemote };

// One row of the decision table. The two flags say which sides the medium has, local_works set to
// false makes the representation provider return an error, and warnings is the complete expected
// list in order, so an empty list demands that nothing was logged at that level.
struct DecisionCase {
  std::string name;
  bool remote;
  bool local;
  std::string connection;
  std::string rep;
  bool local_works;
  From from;
  std::vector<std::string> warnings;
};

class DecisionTest : public ThumbnailTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ChoosesSource) {
  const DecisionCase& c = GetParam();
  int64_t id = AddMedium(c.remote ? std::optional<std::string>("9001") : std::nullopt,
                         c.local ? std::optional<std::string>("/photos/a.jpg") : std::nullopt);
  SetConnection(c.connection);
  if (!c.local_works) SetLocalPath(std::nullopt);
  // The remote answer is registered even for rows that must not use it. A row without requests
  // then proves that the provider decided against fetching, not that the fetch failed.
  ServeRep("remote bytes of " + c.rep);

  std::optional<std::string> path = provider_->GetThumbnailPath(Bg(), id, c.rep);
  auto remote_requests = fake_.RequestsTo("GET", "/api/v1/media/url");
  switch (c.from) {
    case From::kNothing:
      EXPECT_FALSE(path);
      EXPECT_TRUE(remote_requests.empty());
      break;
    case From::kLocal:
      ASSERT_TRUE(path);
      // The local provider's path comes back as it is, without being copied under a cache key.
      EXPECT_EQ(*path, "/photos/local-original.jpg");
      EXPECT_TRUE(remote_requests.empty());
      break;
    case From::kRemote: {
      ASSERT_TRUE(path);
      auto key = cache::KeyForRep(id, c.rep);
      EXPECT_EQ(*path, CachePath(*key));
      EXPECT_EQ(ReadFile(*path), "remote bytes of " + c.rep);
      ASSERT_EQ(remote_requests.size(), 1u);
      EXPECT_EQ(remote_requests[0].query, "id=9001&rep=" + c.rep);
      break;
    }
    // No row of the table expects this source, since the cache is empty when each one starts. The
    // next test covers cache hits.
    case From::kCache:
      FAIL();
  }
  auto warnings = log_->Messages(utils::kLevelWarn);
  EXPECT_EQ(warnings, c.warnings);
}

// The rows show how a failed local attempt continues. "orig" while online warns once and then
// fetches. The same failure while offline warns twice, first for the local attempt and then for
// the missing connection. A medium without a remote id also warns twice although it is online,
// because there is nothing to ask the service for. The last argument names each test after its
// row, so the names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTest,
    ::testing::Values(
        DecisionCase{"BothOnlineFetchesRemote", true, true, "wifi", "1920le", true, From::kRemote, {}},
        DecisionCase{"BothCellularFetchesRemote", true, true, "cellular", "250h", true, From::kRemote, {}},
        DecisionCase{"BothOfflineUsesLocal", true, true, "offline", "1920le", true, From::kLocal, {}},
        DecisionCase{"OrigPrefersLocalOnline", true, true, "wifi", "orig", true, From::kLocal, {}},
        DecisionCase{"OrigLocalFailsFetchesRemote",
                     true,
                     true,
                     "wifi",
                     "orig",
                     false,
                     From::kRemote,
                     {"failed to get image representation for original"}},
        DecisionCase{"LocalOnlyUsesLocal", false, true, "wifi", "150sq", true, From::kLocal, {}},
        DecisionCase{"LocalOnlyFails",
                     false,
                     true,
                     "wifi",
                     "1920le",
                     false,
                     From::kNothing,
                     {"failed to get image representation", "cannot fetch media, remoteId = nil"}},
        DecisionCase{"BothOfflineLocalFails",
                     true,
                     true,
                     "offline",
                     "1920le",
                     false,
                     From::kNothing,
                     {"failed to get image representation", "cannot fetch media, we are offline"}},
        DecisionCase{"RemoteOnlyOffline",
                     true,
                     false,
                     "offline",
                     "1920le",
                     true,
                     From::kNothing,
                     {"cannot fetch media, we are offline"}},
        DecisionCase{"RemoteOnlyLiveWebIsMp4", true, false, "wifi", "live_web", true, From::kRemote, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ThumbnailTest, CachedEntryNeedsNoMediumAndNoNetwork) {
  SetConnection("offline");
  // No such medium exists: a cached file is still served.
  cache::Key key{cache::kType1920le, 555, -1, "webp"};
  // This key must equal the one the provider derives from "1920le", extension included, or the
  // lookup would miss. With no connection and no medium row, the cache is then the only possible
  // source of a path.
  ASSERT_FALSE(cache::PutByteSlice(*cache_, "cached", key));
  auto path = provider_->GetThumbnailPath(Bg(), 555, "1920le");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, CachePath(key));
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(LocalCalls().empty());
}

// Both calls must give up before either source is tried. The unknown name is a caller's mistake
// and is logged as an error, and the second id has no row because the library holds a single
// medium.
TEST_F(ThumbnailTest, UnknownRepAndMissingMediumGiveNothing) {
  int64_t id = AddMedium("12", std::nullopt);
  EXPECT_FALSE(provider_->GetThumbnailPath(Bg(), id, "thumb_square"));
  EXPECT_TRUE(Contains(log_->Messages(utils::kLevelError), "unknown rep: thumb_square"));
  EXPECT_FALSE(provider_->GetThumbnailPath(Bg(), id + 100, "1920le"));
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(LocalCalls().empty());
}

TEST_F(ThumbnailTest, FetchDecryptsCachesAndRecords) {
  const std::string plain(1500, 'p');
  int64_t id = AddMedium("9001", std::nullopt);
  ServeRep(plain);
  auto path = provider_->GetThumbnailPath(Bg(), id, "1920le");
  ASSERT_TRUE(path);
  // Only the id and the checked extension name the file, never the file name.
  EXPECT_EQ(std::filesystem::path(*path).filename().string(), fmt::format("{:06d}.webp", id));
  EXPECT_EQ(ReadFile(*path), plain);
  // Storing the file also leaves one access record. Its size counts the 1500 opened bytes, not the
  // longer sealed body that was downloaded.
  auto rows = repo_->CacheGetAllByReference(Bg(), id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Type, cache::kType1920le);
  EXPECT_EQ((*rows)[0].Size, 1500);
  auto req = fake_.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].HeaderValue("X-API-KEY"), "secret-api-key");

  // The second call is a cache hit: no request.
  fake_.ClearJournal();
  EXPECT_EQ(provider_->GetThumbnailPath(Bg(), id, "1920le"), path);
  EXPECT_TRUE(fake_.Requests().empty());
  // No log line carries key material or the API key.
  for (const auto& r : log_->Records()) {
    for (const auto& a : r.attrs) EXPECT_NE(a.key, "key") << r.message;
  }
}

// Threads that miss together may each fetch and store the file, so the number of requests is not
// checked, only that every caller gets the same path and that the file is complete.
TEST_F(ThumbnailTest, ConcurrentMissesLeaveOneWholeFile) {
  const std::string plain(64 * 1024, 'c');
  int64_t id = AddMedium("9001", std::nullopt);
  ServeRep(plain);
  std::vector<std::optional<std::string>> paths(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each thread writes only its own slot of a vector that was sized beforehand, so the results
    // need no lock. All threads are joined before the first ASSERT, because leaving the test with
    // a running thread object would end the process.
    threads.emplace_back([&, i] { paths[i] = provider_->GetThumbnailPath(Bg(), id, "1920le"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) {
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, CachePath(*cache::KeyForRep(id, "1920le")));
  }
  EXPECT_EQ(ReadFile(*paths[0]), plain);
}

TEST_F(ThumbnailTest, UndecryptableOrFailedDownloadCachesNothing) {
  int64_t id = AddMedium("9001", std::nullopt);
  auto other = crypto::NewKey();
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    Answer answer;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong key", Answer{200, Seal("x", *other), "application/octet-stream"}},
           {"server error", Answer{500, "boom", "text/plain"}},
           {"not sealed", Answer{200, "short", "application/octet-stream"}},
       }) {
    // The cases share one medium and one representation, which works only while none of them
    // stores anything: a file left by one case would be a cache hit for the next, and its answer
    // would never be asked for.
    fake_.On("GET", "/api/v1/media/url", c.answer);
    EXPECT_FALSE(provider_->GetThumbnailPath(Bg(), id, "250h")) << c.name;
    EXPECT_FALSE(cache_->Has(*cache::KeyForRep(id, "250h"))) << c.name;
    auto rows = repo_->CacheGetAllByReference(Bg(), id);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << c.name;
  }
  EXPECT_EQ(log_->Messages(utils::kLevelWarn), std::vector<std::string>(3, "failed to download media"));
}

TEST_F(ThumbnailTest, DownloadMediaUrlEncodesNameAndReportsDecryptFailure) {
  fake_.On("GET", "/api/v1/media/url", Answer{200, Seal("x", key_), "application/octet-stream"});
  // The id is the largest unsigned 64-bit value, so a signed conversion on the way would print -1.
  // In the name, "&" becomes %26 and "=" becomes %3D, so the text stays inside the rep parameter
  // and cannot add a second id.
  auto ok = DownloadMediaUrl(Bg(), *api_, 18446744073709551615ull, "orig&id=1", key_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "x");
  auto req = fake_.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].query, "id=18446744073709551615&rep=orig%26id%3D1");

  auto other = crypto::NewKey();
  ASSERT_TRUE(other);
  // Sealed once more just for its length: the error reports the size of the body as downloaded,
  // before opening it.
  const std::string sealed = Seal("x", key_);
  auto bad = DownloadMediaUrl(Bg(), *api_, 5, "250h", *other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find(fmt::format("failed to decrypt {}/api/v1/media/url?id=5&rep=250h (size {}): ",
                                                   fake_.BaseUrl(), sealed.size())),
            0u)
      << bad.error().message();
  // The added text must wrap the cause and not replace it, so that callers can still recognise a
  // failed authentication.
  EXPECT_TRUE(utils::Is(bad.error(), crypto::kErrAuthentication));
}

// The redirect rules of downloadFile, with object storage as a second loopback
// server (another origin).
class DownloadFileTest : public ThumbnailTest {
 protected:
  // The base address is passed separately from the address to fetch. A case can thus claim that
  // the service uses https while the request itself still goes to the loopback server.
  utils::Result<std::string> Download(std::string_view base_url) {
    return downloadFile(Bg(), *api_->GetHttpClient(), fake_.BaseUrl() + "/api/v1/media/url?id=1&rep=250h", base_url);
  }
  FakeService storage_;
};

TEST_F(DownloadFileTest, RedirectToStorageCarriesNoKey) {
  fake_.On("GET", "/api/v1/media/url",
           Answer{302, "", "text/plain", {{"Location", storage_.BaseUrl() + "/bucket/obj?X-Sig=s3cr3t"}}});
  storage_.On("GET", "/bucket/obj", Answer{200, "storage body", "application/octet-stream"});
  auto body = Download(fake_.BaseUrl());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "storage body");
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/media/url")[0].HeaderValue("X-API-KEY"), "secret-api-key");
  auto hop = storage_.RequestsTo("GET", "/bucket/obj");
  ASSERT_EQ(hop.size(), 1u);
  // Storage is a different origin, so the API key must not travel there. The User-Agent is kept,
  // and the query must arrive unchanged because such addresses carry their own signature in it.
  EXPECT_FALSE(hop[0].HasHeader("X-API-KEY"));
  EXPECT_EQ(hop[0].HeaderValue("User-Agent"), "vantorelm/test");
  EXPECT_EQ(hop[0].query, "X-Sig=s3cr3t");
}

// The Location is a bare path, so it has to be resolved against the first address. The result is
// on the service's own origin, and there the key is sent again.
TEST_F(DownloadFileTest, RedirectOnOwnOriginKeepsKey) {
  fake_.On("GET", "/api/v1/media/url", Answer{302, "", "text/plain", {{"Location", "/files/7"}}});
  fake_.On("GET", "/files/7", Answer{200, "own", "application/octet-stream"});
  auto body = Download(fake_.BaseUrl());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "own");
  EXPECT_EQ(fake_.RequestsTo("GET", "/files/7")[0].HeaderValue("X-API-KEY"), "secret-api-key");
}

TEST_F(DownloadFileTest, RefusedStatusesAndHops) {
  const std::string first = fake_.BaseUrl() + "/api/v1/media/url?id=1&rep=250h";
  struct Case {
    std::string name;
    std::vector<fakeservice::Header> location;
    int status;
    std::string base_url;  // the API's base address as downloadFile sees it
    std::string error;
    size_t storage_requests;
  };
  const std::string storage = storage_.BaseUrl() + "/bucket/obj";
  // Storage answers with a redirect to itself. One hop is followed, so the first case sees a
  // single storage request and then fails on the second 302 as on any other bad status.
  storage_.On("GET", "/bucket/obj", Answer{302, "", "text/plain", {{"Location", storage}}});
  for (const Case& c : std::vector<Case>{
           {"second 302", {{"Location", storage}}, 302, fake_.BaseUrl(), "bad status code: 302", 1},
           {"404", {}, 404, fake_.BaseUrl(), "bad status code: 404", 0},
           {"201", {}, 201, fake_.BaseUrl(), "bad status code: 201", 0},
           // An https service is never redirected to plain http.
           {"http from https", {{"Location", storage}}, 302, "https://api.example", "refused redirect", 0},
           {"file scheme", {{"Location", "file:///etc/passwd"}}, 302, fake_.BaseUrl(), "refused redirect", 0},
           {"no location", {}, 302, fake_.BaseUrl(), "refused redirect", 0},
       }) {
    storage_.ClearJournal();
    fake_.On("GET", "/api/v1/media/url", Answer{c.status, "", "text/plain", c.location});
    auto body = Download(c.base_url);
    ASSERT_FALSE(body) << c.name;
    const std::string& msg = body.error().message();
    // The message names the address first asked for, even when the failure came from the redirect
    // target, whose query may hold a signature.
    EXPECT_EQ(msg.find("failed to download " + first + ": "), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(storage_.Requests().size(), c.storage_requests) << c.name;
  }
}

TEST_F(DownloadFileTest, ContentLengthRule) {
  // A body of exactly two 512-byte steps comes back whole.
  std::string body(1024, '\0');
  // Byte i holds i * 7 modulo 256, so byte 37 is 259 - 256 = 3. Zeros and line-break characters
  // occur in the body, which shows that it is not handled as text.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  fake_.On("GET", "/api/v1/media/url", Answer{200, body, "application/octet-stream"});
  auto whole = Download(fake_.BaseUrl());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, body);

  // A chunked answer carries no Content-Length header. It is refused although the status is 200
  // and the body is complete, since the download relies on the announced length.
  Answer chunked{200, body, "application/octet-stream"};
  chunked.chunked = true;
  fake_.On("GET", "/api/v1/media/url", chunked);
  auto missing = Download(fake_.BaseUrl());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().find("failed to parse Content-Length header: "), 0u)
      << missing.error().message();
}

// Parsing is all or nothing. In the first case eight lines give three addresses: the map's URI and
// two segments, with the carriage returns and surrounding blanks removed. A map line without a
// usable URI fails the whole playlist, because segments without their init part do not play, and
// an overlong line fails it even though a good address came before.
TEST(ParseChunkUrlsTest, Playlists) {
  struct Case {
    std::string name;
    std::string playlist;
    std::vector<std::string> urls;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"map and two segments",
            "#EXTM3U\r\n#EXT-X-VERSION:7\r\n#EXT-X-MAP:URI=\"/api/v1/hls/init?id=1\"\r\n#EXTINF:4.0,\r\n"
            "  /api/v1/hls/seg?n=0  \r\n#EXTINF:2.5,\r\n/api/v1/hls/seg?n=1\r\n#EXT-X-ENDLIST\r\n",
            {"/api/v1/hls/init?id=1", "/api/v1/hls/seg?n=0", "/api/v1/hls/seg?n=1"},
            ""},
           {"bare map uri", "#EXT-X-MAP:URI=/init\n/seg\n", {"/init", "/seg"}, ""},
           {"map uri after another attribute", "#EXT-X-MAP:BYTERANGE=\"10@0\",URI=\"/init\"\n/seg\n",
            {"/init", "/seg"}, ""},
           {"map without uri", "#EXT-X-MAP:BYTERANGE=1\n/seg\n", {}, "playlist map line without a readable URI"},
           {"map with empty uri", "#EXT-X-MAP:URI=\"\"\n/seg\n", {}, "playlist map line without a readable URI"},
           {"map with unclosed quote", "#EXT-X-MAP:URI=\"/init\n/seg\n", {}, "playlist map line without a readable URI"},
           {"only comments", "#EXTM3U\n#EXT-X-ENDLIST\n\n", {}, "no chunk URLs found"},
           {"empty", "", {}, "no chunk URLs found"},
           {"line too long", "/seg\n" + std::string(70000, 'a') + "\n", {}, "playlist line longer than"},
       }) {
    auto urls = ParseChunkUrls(c.playlist);
    // An empty error text marks a case that must succeed. Otherwise it is the start of the
    // expected message.
    if (c.error.empty()) {
      ASSERT_TRUE(urls) << c.name << ": " << urls.error().message();
      EXPECT_EQ(*urls, c.urls) << c.name;
    } else {
      ASSERT_FALSE(urls) << c.name;
      EXPECT_EQ(urls.error().message().find(c.error), 0u) << c.name << ": " << urls.error().message();
    }
  }
}

class VideoTest : public ThumbnailTest {
 protected:
  void SetUp() override {
    ThumbnailTest::SetUp();
    id_ = AddMedium("77", std::nullopt);
    // The row is read back from the library, so it carries the remote id and the key that the
    // video path needs.
    medium_ = *repo_->FindMediaById(Bg(), id_);
    target_ = dir_ + "/rendition.mp4";
  }
  void ServePlaylist(std::string playlist) {
    fake_.On("GET", "/api/v1/hls/rep", Answer{200, std::move(playlist), "application/vnd.apple.mpegurl"});
  }
  int64_t id_ = 0;
  db::Medium medium_;
  std::string target_;
};

// The playlist names seg1 before seg0, so the expected content can only come from playlist order
// and not from sorted names.
TEST_F(VideoTest, AssemblesInitAndPartsInOrder) {
  ServePlaylist(
      "#EXTM3U\n#EXT-X-MAP:URI=\"/hls/init.mp4\"\n#EXTINF:4,\n/hls/seg1.m4s\n#EXTINF:4,\n/hls/seg0.m4s\n");
  fake_.On("GET", "/hls/init.mp4", Answer{200, Seal("[init]", key_), "video/mp4"});
  fake_.On("GET", "/hls/seg1.m4s", Answer{200, Seal("[one]", key_), "video/mp4"});
  fake_.On("GET", "/hls/seg0.m4s", Answer{200, Seal("[zero]", key_), "video/mp4"});
  // The old content is longer than the 17 bytes of the new rendition. If the file were not emptied
  // first, its tail would remain after the last segment.
  WriteFile(target_, "stale content that is longer than the rendition itself");

  ASSERT_FALSE(provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_));
  EXPECT_EQ(ReadFile(target_), "[init][one][zero]");
  auto playlist = fake_.RequestsTo("GET", "/api/v1/hls/rep");
  ASSERT_EQ(playlist.size(), 1u);
  EXPECT_EQ(playlist[0].query, "rep=1920le&id=77");
  std::vector<std::string> order;
  for (const auto& r : fake_.Requests()) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/hls/rep", "/hls/init.mp4", "/hls/seg1.m4s", "/hls/seg0.m4s"}));
}

TEST_F(VideoTest, FailuresStopAtTheFirst) {
  // A segment that does not open ends the run; what was written stays.
  ServePlaylist("#EXT-X-MAP:URI=\"/hls/init.mp4\"\n/hls/seg0.m4s\n/hls/seg1.m4s\n");
  fake_.On("GET", "/hls/init.mp4", Answer{200, Seal("[init]", key_), "video/mp4"});
  fake_.On("GET", "/hls/seg0.m4s", Answer{200, "not sealed at all", "video/mp4"});
  utils::Error err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("cannot decrypt file: "), 0u) << err.message();
  // Parts are written as they arrive, so the init segment is already in the file when the next one
  // fails to open. The caller has to discard the file after an error.
  EXPECT_EQ(ReadFile(target_), "[init]");
  EXPECT_TRUE(fake_.RequestsTo("GET", "/hls/seg1.m4s").empty());

  fake_.On("GET", "/hls/seg0.m4s", Answer{404, "", "text/plain"});
  err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("cannot download file: failed to download "), 0u) << err.message();

  fake_.On("GET", "/api/v1/hls/rep", Answer{403, "", "text/plain"});
  err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
  EXPECT_EQ(err.message(), "received status 403 != 200");

  ServePlaylist("#EXTM3U\n");
  err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
  EXPECT_EQ(err.message(), "cannot parse chunk urls: no chunk URLs found");

  // Changes a copy, so the stored row keeps its remote id. The message then names the medium by
  // its local id.
  db::Medium local = medium_;
  local.RemoteID.reset();
  err = provider_->GetVideoRepresentationPath(Bg(), local, "1920le", target_);
  EXPECT_EQ(err.message(), fmt::format("cannot find remote id: {}", id_));
}

TEST_F(VideoTest, PlaylistLinesMustStayOnTheService) {
  for (std::string line : {std::string("https://storage.example/seg0"), std::string("//storage.example/seg0"),
                           std::string("/\\storage.example/seg0"), std::string("seg0.m4s"),
                           std::string("#EXT-X-MAP:URI=\"http://127.0.0.1:1/init\"")}) {
    // Starts each round without a target, so that the check at the end shows whether this call
    // created one. Removing a file that does not exist is no error.
    std::filesystem::remove(target_);
    fake_.ClearJournal();
    // The bad line follows a good one, so the whole playlist must be checked before the first
    // segment is fetched: the single request allowed below is the playlist's. A leading "//" names
    // another host, and "/\" is included because many URL parsers read a backslash as a slash.
    ServePlaylist("#EXTM3U\n/hls/seg1.m4s\n" + line + "\n");
    fake_.On("GET", "/hls/seg1.m4s", Answer{200, Seal("[one]", key_), "video/mp4"});
    utils::Error err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
    ASSERT_TRUE(err) << line;
    EXPECT_NE(err.message().find("is not a path on the service"), std::string::npos) << err.message();
    // Refused before any segment is fetched or the target is touched.
    EXPECT_EQ(fake_.Requests().size(), 1u) << line;
    EXPECT_FALSE(std::filesystem::exists(target_)) << line;
  }
}

TEST_F(VideoTest, TargetIsCreatedWithOpenPermissions) {
  ServePlaylist("/hls/seg0.m4s\n");
  fake_.On("GET", "/hls/seg0.m4s", Answer{200, Seal("[zero]", key_), "video/mp4"});
  // The umask belongs to the whole process and would hide the requested mode: with 022, a request
  // for 0666 gives 0644. It is put back before the first ASSERT, so a failure cannot leave it
  // cleared for later tests.
  mode_t old = ::umask(0);
  utils::Error err = provider_->GetVideoRepresentationPath(Bg(), medium_, "1920le", target_);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Face crops from a picture whose pixels tell their own position: red grows
// with x, green with y (a quarter per pixel).
class FaceTest : public ThumbnailTest {
 protected:
  // Stores a width x height PNG as the medium's cached "1920le".
  void CacheRepresentation(int64_t media_id, int width, int height) {
    // xyz makes a picture with two bands that hold each pixel's x and y. Divided by four, 999
    // becomes 249.75, which still fits a byte, so sides of up to 1000 pixels keep distinct
    // positions. The black band fills in for blue.
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage rgb = (xy / 4).bandjoin(vips::VImage::black(width, height)).cast(VIPS_FORMAT_UCHAR);
    rgb = rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".png", &buf, &size);
    std::string png(static_cast<char*>(buf), size);
    // libvips allocates the buffer with GLib and leaves it to the caller, so it is copied first
    // and then released with g_free.
    g_free(buf);
    // The bytes are PNG although the key of this representation ends in webp, so the crop can
    // succeed only if the picture is recognised by its content.
    ASSERT_FALSE(cache::PutByteSlice(*cache_, png, *cache::KeyForRep(media_id, "1920le")));
  }
  // The insert reports only an error, so the new id is found by looking for the medium and the
  // box's top-left corner, with a small tolerance for the stored numbers. Two faces of one medium
  // must not share that corner. The result is 0 when no face matches.
  int64_t AddFace(int64_t media_id, double x, double y, double w, double h) {
    utils::RelativeRectangle box{{x, y}, {x + w, y + h}};
    EXPECT_FALSE(repo_->InsertFaceRecognition(Bg(), media_id, box, std::vector<float>(128, 0.5f), 1, "1920le"));
    auto faces = repo_->GetAllFaceEmbeddings(Bg());
    EXPECT_TRUE(faces);
    int64_t id = 0;
    for (const auto& f : *faces) {
      if (f.MediaID == media_id && std::abs(f.MinX - x) < 1e-9 && std::abs(f.MinY - y) < 1e-9) id = f.ID;
    }
    return id;
  }
  // Asks ImageMagick's identify tool, which estimates the quality from the file's quantisation
  // tables. The tool must be installed: when it cannot run or prints nothing the result is -1,
  // which fails the comparison.
  static int JpegQuality(const std::string& path) {
    std::string cmd = "identify -format %Q '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char out[32] = {};
    size_t n = fread(out, 1, sizeof(out) - 1, p);
    ::pclose(p);
    return n ? std::atoi(out) : -1;
  }
};

// The expected boxes add a quarter of the face's size on each side and are then cut at the
// picture's edge. In the first case the face spans 400 to 600, the margin is 50, and the crop runs
// from 350 for 300 pixels. In the second it would run from 850 to 1150 and stops at 1000, leaving
// 150. In the landscape, y is 0.4 * 1000 = 400, so the crop runs from 375 to 525 and stops at 500,
// leaving 125.
TEST_F(FaceTest, CropBoxQualityAndFirstCropWins) {
  struct Case {
    std::string name;
    int width, height;
    double x, y, w, h;
    int left, top, crop_w, crop_h;
  };
  for (const Case& c : std::vector<Case>{
           {"centre of a square", 1000, 1000, 0.4, 0.4, 0.2, 0.2, 350, 350, 300, 300},
           {"touching the corner", 1000, 1000, 0.9, 0.9, 0.2, 0.2, 850, 850, 150, 150},
           // Fractions of the longer side: the landscape's height is half of it.
           {"landscape bottom edge", 1000, 500, 0.2, 0.4, 0.1, 0.1, 175, 375, 150, 125},
       }) {
    // Gives remote ids 7040, 7090 and 6520, so that each case has a medium of its own.
    int64_t media = AddMedium(std::to_string(5000 + c.width + c.height + static_cast<int>(c.x * 100)), std::nullopt);
    CacheRepresentation(media, c.width, c.height);
    int64_t face = AddFace(media, c.x, c.y, c.w, c.h);
    ASSERT_NE(face, 0) << c.name;

    auto path = provider_->GetFaceThumbnailPath(Bg(), face, "1920le");
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    ASSERT_TRUE(*path);
    EXPECT_EQ(**path, CachePath(FaceThumbnailKey(face)));
    auto decoded = media::DecodeImageFile(**path);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->format, media::ImageFormat::kJpeg);
    const vips::VImage& img = decoded->image;
    EXPECT_EQ(img.width(), c.crop_w) << c.name;
    EXPECT_EQ(img.height(), c.crop_h) << c.name;
    // The top-left pixel shows where the crop started (JPEG moves values a little).
    std::vector<double> px = img.getpoint(2, 2);
    // For the first case this is (350 + 2) / 4 = 88. The tolerance of 3 levels equals 12 pixels,
    // so a crop that left out its margin of 50 or 25 pixels would still be noticed.
    EXPECT_NEAR(px[0], (c.left + 2) / 4.0, 3) << c.name;
    EXPECT_NEAR(px[1], (c.top + 2) / 4.0, 3) << c.name;
    EXPECT_EQ(JpegQuality(**path), kFaceThumbnailQuality) << c.name;
    // The crop's access record is filed under the face's id, not the medium's.
    auto rows = repo_->CacheGetAllByReference(Bg(), face);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Type, cache::kTypeFace);

    // Another representation name gets the crop made first, untouched.
    const std::string first = ReadFile(**path);
    // No "250h" exists for this medium, neither cached nor served. Getting the same bytes
    // therefore shows that the stored crop is returned before any representation is looked for.
    auto again = provider_->GetFaceThumbnailPath(Bg(), face, "250h");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(ReadFile(**again), first);
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(FaceTest, Failures) {
  auto missing = provider_->GetFaceThumbnailPath(Bg(), 424242, "1920le");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "face with id 424242 not found");

  // A face whose medium has no representation anywhere.
  int64_t media = AddMedium("31", std::nullopt);
  int64_t face = AddFace(media, 0.1, 0.1, 0.2, 0.2);
  // The medium has a remote id, so only the missing connection prevents a fetch. The face call
  // then reports an error naming the medium, where the plain thumbnail call would give just an
  // empty result.
  SetConnection("offline");
  auto no_thumb = provider_->GetFaceThumbnailPath(Bg(), face, "1920le");
  ASSERT_FALSE(no_thumb);
  EXPECT_EQ(no_thumb.error().message(), fmt::format("cannot find thumbnail for media {}", media));

  // A representation that is no picture.
  ASSERT_FALSE(cache::PutByteSlice(*cache_, "not a picture", *cache::KeyForRep(media, "1920le")));
  auto bad = provider_->GetFaceThumbnailPath(Bg(), face, "1920le");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("failed to decode image for face thumbnail: "), 0u) << bad.error().message();
  EXPECT_FALSE(cache_->Has(FaceThumbnailKey(face)));

  // A face whose medium row does not exist.
  int64_t orphan = AddFace(999999, 0.3, 0.3, 0.1, 0.1);
  auto gone = provider_->GetFaceThumbnailPath(Bg(), orphan, "1920le");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "cannot find media with id 999999");
}

}  // namespace
}  // namespace vantorelm::media_cache
