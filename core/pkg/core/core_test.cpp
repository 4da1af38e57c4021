/*
 * Takes the core facade from start-up to closing on a real library in a temporary folder. Tests
 * seed that library over a connection of their own, close it, and then open a core on it, so that
 * start-up meets known settings. The container's build hook shows which services are made and in
 * what order. For logouts and closing, the jobs of the background tasks are replaced by ones that
 * wait for cancellation, which lets a test act while a task is still ending. Results are read from
 * the captured log, an observer, or the library opened anew.
 */
#include "core/pkg/core/core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

// Replaces a task's job, so tests can hold a task running.
struct CoreTestAccess {
  // Replaces the whole guard and not just its job, so it has to come before Go: a run started
  // earlier belongs to the old guard.
  static void SetUploadJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.upload_task_ = utils::NewReentrantGuard(std::move(job));
  }
  static void SetSyncJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.sync_task_ = utils::NewReentrantGuard(std::move(job));
  }
  static void SetIndexJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.index_task_ = utils::NewReentrantGuard(std::move(job));
  }
};

namespace {

using utils::testing::CaptureHandler;
utils::ContextPtr Bg() { return utils::Context::Background(); }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    // Neither level exists yet, so whatever opens the library first has to create the parent
    // folder too.
    data_ = dir_ + "/data/nested";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Makes a new platform over the same data_ folder at each call, so a test can close one core and
  // open the next on the same library.
  std::shared_ptr<platform::Platform> Platform() {
    auto p = platform::NewDesktopPlatform("cli", data_, *logger_, true);
    EXPECT_TRUE(p) << p.error().message();
    return std::shared_ptr<platform::Platform>(std::move(*p));
  }
  // Writes settings into the library before the facade opens it.
  void Seed(const std::vector<std::pair<std::string, std::string>>& settings) {
    auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), *logger_);
    ASSERT_TRUE(db) << db.error().message();
    // A new library has no tables until it is migrated, and SetSetting needs them.
    ASSERT_FALSE(db->Migrate());
    auto repo = db::NewRepo(*db, *logger_);
    for (const auto& [k, v] : settings) ASSERT_FALSE(repo->SetSetting(Bg(), k, v)) << k;
    ASSERT_FALSE(repo->Close());
  }
  // Stores a login without a labelKey, so a core opened on it has to derive that key from
  // indexKey.
  void SeedLogin(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> s = {
        {"email", "a@b.c"},
        {"accountId", "17"},
        {"defaultCollectionId", "1"},
        {"defaultCollectionKey", crypto::EncodeBase64(crypto::ByteString(32, 7))},
        {"indexKey", crypto::EncodeBase64(crypto::ByteString(32, 9))}};
    // The extras come last and SetSetting overwrites, so an extra with a key from the list above
    // replaces its value.
    s.insert(s.end(), extra.begin(), extra.end());
    Seed(s);
  }
  // A facade on a seeded login that talks to `fake` and tells `observer` of
  // forced logouts.
  utils::Result<std::unique_ptr<VantorelmCore>> LoggedInCore(fakeservice::FakeService& fake,
                                                             SessionInvalidatedObserver& observer) {
    SeedLogin();
    // Building the core sets the base address from the stored environment, so the fake's address
    // has to be set afterwards or requests would go to the production address.
    auto core = NewVantorelmCore(logger_, nullptr, Platform());
    if (!core) return core;
    (*core)->RegisterSessionInvalidatedObserver(&observer);
    (*core)->apiClient().SetBaseUrl(fake.BaseUrl());
    return core;
  }
  // Matches the full message text and counts from SetUp on, across every core the test has opened.
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.message == message;
    return n;
  }

  std::string dir_;
  std::string data_;
  std::shared_ptr<CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
};

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits that stat returns as well: 040700 for a folder becomes 0700.
  return st.st_mode & 0777;
}

TEST_F(CoreTest, BuildsEachServiceOnceInOrderAndCreatesTheFolders) {
  auto platform = Platform();
  auto container = di::NewDiWithLogger(Bg(), platform, logger_, nullptr);
  std::vector<std::string> built;
  // Has to be set before the container is moved into the core, because the services are built
  // during that call. The hook holds built by reference, so built has to outlive the container.
  container->OnBuilt = [&](std::string_view name) { built.emplace_back(name); };
  auto core = NewVantorelmCoreWithComponents(platform, std::move(container));
  ASSERT_TRUE(core) << core.error().message();
  // One name a line, so that each service that joins adds one line.
  EXPECT_EQ(built, (std::vector<std::string>{
                       "Leveler",
                       "Db",
                       "Repo",
                       "ApiClient",
                       "Translations",
                       "FileSystemCache",
                       "AccessCache",
                       "MediaProvider",
                       "ThumbnailProvider",
                       "FaceClusterService",
                       "AccountService",
                       "DateIndexer",
                       "PrivacyEnhancingGeoHashRetriever",
                       "GeoTaggerService",
                       "LocationIndexer",
                       "MetadataKeywordIndexer",
                       "CameraIndexer",
                       "IndexService",
                       "UploadService",
                       "RemoteSyncService",
                       "MediaWebService",
                       "SearchService",
                   }));
  const std::string cache = (*core)->cacheDir();
  // Access for the owner alone, down to the crash reports. A folder made with the usual 0755 would
  // fail here.
  EXPECT_EQ(Mode(data_), 0700u);
  EXPECT_EQ(Mode(cache), 0700u);
  EXPECT_EQ(Mode(cache + "/crash_logs"), 0700u);
  // No environment is stored in this new library, which selects the production address.
  EXPECT_EQ((*core)->apiClient().GetBaseUrl(), di::kProdBaseUrl);
  EXPECT_EQ(Count("initialized vantorelm ^°^ core " + utils::ProcessBuildInfo().String()), 1);
  EXPECT_FALSE((*core)->Close());
}

TEST_F(CoreTest, TheHubHandsHiddenMediaToTheClusterService) {
  auto platform = Platform();
  // A cluster whose thumbnail face lies on medium 1; its other face is on 2.
  auto exec = [&](const std::string& sql, std::vector<db::Value> args = {}) {
    // Each statement opens and closes its own connection, so none is left open when the core
    // starts. The first call creates the tables; on later calls Migrate has to succeed on a
    // library that is already migrated.
    auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), *logger_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    auto r = db->ExecContext(Bg(), sql, std::move(args));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
    db->Close();
  };
  exec("INSERT INTO media (id, type, state, hidden) VALUES (1, 0, 1, 0), (2, 0, 1, 0)");
  // thumbnail_id names a face and not a medium: face 10, which the loop below puts on medium 1.
  exec("INSERT INTO clusters (id, name, thumbnail_id) VALUES (5, 'Ann', 10)");
  auto vec = db::SerializeFloat32(std::vector<float>(128, 0.1f));
  ASSERT_TRUE(vec);
  // face - 9 gives the medium: face 10 lies on medium 1 and face 11 on medium 2. Both belong to
  // cluster 5 and share one vector, so they differ just in their medium.
  for (int64_t face : {10, 11}) {
    exec("INSERT INTO face_embeddings (id, media_id, embedding, model, representation, topleft_x, topleft_y, width, "
         "height, cluster_id, core, dirty, state) VALUES (?, ?, ?, 1, '1920le', 0.3, 0.3, 0.2, 0.2, 5, 1, 0, 0)",
         {face, face - 9, *vec});
  }
  // The flag is stored first, since the later MediaHideChanged call stands for the notice that
  // follows such a change.
  exec("UPDATE media SET hidden = 1 WHERE id = 1");
  auto core = NewVantorelmCoreWithComponents(platform, di::NewDiWithLogger(Bg(), platform, logger_, nullptr));
  ASSERT_TRUE(core) << core.error().message();
  (*core)->observer().MediaHideChanged(1, true);
  // Closing finishes the queued thumbnail work before the library closes.
  ASSERT_FALSE((*core)->Close());
  auto reopened = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), *logger_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto rows = reopened->QueryContext(Bg(), "SELECT thumbnail_id FROM clusters WHERE id = 5");
  ASSERT_TRUE(rows && rows->Next());
  int64_t thumbnail = 0;
  ASSERT_FALSE(rows->Scan(thumbnail));
  // Medium 1 is hidden, which leaves face 11 on medium 2 as the one face that can stand for the
  // cluster.
  EXPECT_EQ(thumbnail, 11);
}

// A host platform under another name, forwarding everything else.
class RenamedPlatform : public platform::MeasuringPlatform {
 public:
  RenamedPlatform(std::shared_ptr<platform::Platform> inner, std::string name)
      : MeasuringPlatform(std::move(inner), utils::Logger()), name_(std::move(name)) {}
  utils::Result<std::string> Name() override { return name_; }

 private:
  std::string name_;
};

TEST_F(CoreTest, OnlyDesktopAndCommandLinePlatformsBuildTheMediaProvider) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // The cases share one data folder. "cli" runs on the plain desktop platform; the other names go
  // through the wrapper and are all refused, with a message that tells which of the two checks did
  // it.
  for (const Case& c : {Case{"cli", true}, Case{"desktop-linux", true}, Case{"desktop", true},
                        Case{"android", false}, Case{"iOS", false}}) {
    auto desktop = std::dynamic_pointer_cast<platform::DesktopPlatform>(Platform());
    ASSERT_TRUE(desktop);
    // A renamed host is no plain desktop platform any more; only the name
    // check can let it through, and then the desktop check refuses it.
    std::shared_ptr<platform::Platform> host =
        c.name == std::string_view("cli") ? std::shared_ptr<platform::Platform>(desktop)
                                          : std::make_shared<RenamedPlatform>(desktop, c.name);
    auto core = NewVantorelmCore(logger_, nullptr, host);
    if (c.name == std::string_view("cli")) {
      ASSERT_TRUE(core) << core.error().message();
      EXPECT_FALSE((*core)->Close());
      continue;
    }
    ASSERT_FALSE(core) << c.name;
    if (c.accepted) {
      EXPECT_EQ(core.error().message(), "unsupported platform: not a desktop platform") << c.name;
    } else {
      EXPECT_EQ(core.error().message(), "unsupported platform") << c.name;
    }
  }
  // Logged although the iOS case ends in an error, so the limit is applied before the media
  // provider refuses the platform. The other four names must not log it.
  EXPECT_EQ(Count("iOS platform detected, limiting parallel execution to 4"), 1);
}

// Its presence is what counts: a platform with a recogniser gets the text indexer. A call to it
// would end in an error.
struct StubRecogniser : platform::OcrRunner {
  utils::Result<platform::AsyncTaskPtr> RunOcr(const std::string&) override {
    return utils::Unexpected(utils::NewError("not used"));
  }
};

TEST_F(CoreTest, IndexServiceTakesTheIndexersInOrderAndThePlatformsWorkers) {
  auto platform = Platform();
  auto* desktop = dynamic_cast<platform::DesktopPlatform*>(platform.get());
  // The worker count and the recogniser have to be in place before the first Get, which builds the
  // index service from them.
  desktop->WorkerCount = 3;
  desktop->OcrRunner = std::make_shared<StubRecogniser>();
  auto container = di::NewDiWithLogger(Bg(), platform, logger_, nullptr);
  std::vector<std::string> built;
  container->OnBuilt = [&](std::string_view name) { built.emplace_back(name); };
  // Asking for one service builds just what it needs, dependencies first, so IndexService is
  // reported last. Leveler, which a full core start builds first, is missing from the list.
  auto index = container->IndexService.Get();
  ASSERT_TRUE(index) << index.error().message();
  // A host with a recogniser adds the text indexer, which reads previews.
  EXPECT_EQ(built, (std::vector<std::string>{
                       "DateIndexer",
                       "Translations",
                       "PrivacyEnhancingGeoHashRetriever",
                       "GeoTaggerService",
                       "LocationIndexer",
                       "Db",
                       "Repo",
                       "FileSystemCache",
                       "AccessCache",
                       "MediaProvider",
                       "MetadataKeywordIndexer",
                       "CameraIndexer",
                       "ApiClient",
                       "ThumbnailProvider",
                       "IndexService",
                   }));
  EXPECT_EQ((*index)->worker_count(), 3);
  // The text and place indexers are registered: asking for their types finds
  // an indexer.
  auto search = container->SearchService.Get();
  ASSERT_TRUE(search);
  EXPECT_FALSE((*search)->IndexLabelType(Bg(), search::kLabelTypeText, nullptr));
  EXPECT_FALSE((*search)->IndexLabelType(Bg(), search::kLabelTypePlace, nullptr));
  // Built once: a second Get builds nothing.
  built.clear();
  // The list had to be cleared before this, because building SearchService added its name after
  // the comparison above.
  ASSERT_TRUE(container->IndexService.Get());
  EXPECT_TRUE(built.empty());
}

TEST_F(CoreTest, EnvironmentsAndTheirBaseAddresses) {
  struct Case {
    const char* stored;
    const char* want;  // nullptr: start-up fails with "unknown environment"
  };
  // Names are matched exactly, so "prod" is refused while "PROD" is accepted. Both local names
  // lead to the same address.
  for (const Case& c : {Case{"PROD", di::kProdBaseUrl}, Case{"TEST", di::kTestBaseUrl},
                        Case{"LOCAL", di::kLocalBaseUrl}, Case{"LOCALNONDOCKER", di::kLocalBaseUrl},
                        Case{"prod", nullptr}, Case{"", nullptr}}) {
    // Overwrites the value of the case before. The library is free for this because a core that
    // did start is closed at the end of its round.
    Seed({{"environment", c.stored}});
    auto core = NewVantorelmCore(logger_, nullptr, Platform());
    if (!c.want) {
      ASSERT_FALSE(core) << c.stored;
      EXPECT_EQ(core.error().message(), "unknown environment");
      continue;
    }
    ASSERT_TRUE(core) << c.stored << ": " << core.error().message();
    EXPECT_EQ((*core)->apiClient().GetBaseUrl(), c.want);
    EXPECT_FALSE((*core)->Close());
  }
}

TEST_F(CoreTest, MissingLabelKeyIsDerivedFromTheIndexKey) {
  const crypto::ByteString index_key(32, 3);
  // The extra indexKey replaces the one SeedLogin stores, so the key to derive from is 32 bytes of
  // 3 and not of 9.
  SeedLogin({{"indexKey", crypto::EncodeBase64(index_key)}});
  auto core = NewVantorelmCore(logger_, nullptr, Platform());
  ASSERT_TRUE(core) << core.error().message();
  // HKDF gives the same output for the same key, label and length, so the test can compute the
  // expected key by itself. Another label or length in the core would make stored search data
  // unmatched by this key.
  const auto want = crypto::Hkdf(index_key, "searchLabelKey", 32);
  ASSERT_TRUE(want);
  EXPECT_EQ((*core)->repo().GetLabelKey(Bg()), db::Blob(want->begin(), want->end()));
  auto stored = (*core)->repo().GetSetting(Bg(), "labelKey");
  // Two checks in one: the read worked, and the setting exists. The derived key is thus written to
  // the library and not just held in memory.
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*core)->Close());

  // A logged-in library without a usable index key builds no facade.
  SeedLogin({{"labelKey", "not base64"}, {"indexKey", crypto::EncodeBase64(crypto::ByteString(8, 1))}});
  // The stored labelKey can't be decoded, so start-up falls back to deriving it. That fails in
  // turn because the index key has 8 bytes.
  auto broken = NewVantorelmCore(logger_, nullptr, Platform());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("invalid base key length"), std::string::npos) << broken.error().message();
}

struct CountingObserver : SessionInvalidatedObserver {
  // Atomic because the deferred logout may call the observer from another thread while the test
  // polls the count.
  std::atomic<int> calls{0};
  void SessionInvalidated() override { calls++; }
};

TEST_F(CoreTest, OneRejectedSessionGivesOneForcedLogout) {
  fakeservice::FakeService fake;
  fake.On("GET", "/api/v1/account", fakeservice::Answer{401, "{}"});
  CountingObserver observer;
  auto core = LoggedInCore(fake, observer);
  ASSERT_TRUE(core) << core.error().message();
  // The upload task is still ending: the wipe must wait for it.
  std::atomic<bool> upload_running{true};
  std::atomic<bool> release{false};
  // The job outlasts its cancellation until release is set, which keeps the task ending for as
  // long as the test needs. It holds locals by reference that are destroyed before core, so the
  // run must be over by the end of the test.
  CoreTestAccess::SetUploadJob(**core, [&](const utils::ContextPtr& ctx) {
    ctx->Wait();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    upload_running = false;
  });
  (*core)->uploadTask().Go((*core)->coreContext());

  // The fake answers with 401, so the call gives an error and the session counts as rejected. The
  // logout is triggered as the guarded calls below end.
  EXPECT_FALSE((*core)->apiClient().GetAccount(Bg()));
  // Two guarded calls end at nearly the same time, so both may see the rejected session. Just one
  // of them may trigger the logout.
  std::thread a([&] { (*core)->IsLoggedIn(); });
  std::thread b([&] { (*core)->IsLoggedIn(); });
  a.join();
  b.join();
  EXPECT_EQ(Count("Session was invalidated, triggering logout"), 1);
  // Gives a logout that fails to wait the time to show itself. A slow machine can hide such a
  // fault here but can't make a correct core fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(observer.calls.load(), 0) << "the logout ran while the upload task was still ending";
  // Has to come before the Wait that follows, which would otherwise block for good.
  release = true;
  (*core)->uploadTask().Wait();
  // The deferred logout empties the library, then tells the observer.
  for (int i = 0; i < 5000 && observer.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The polling loop gives up after 5000 sleeps of a millisecond, about five seconds, so a logout
  // that doesn't come fails here and doesn't hang the test.
  EXPECT_EQ(observer.calls.load(), 1);
  EXPECT_FALSE((*core)->repo().IsLoggedIn(Bg()));
  // The read succeeds and finds no value, so the wipe emptied the library but left it open. The
  // default for backupCamera can be read straight afterwards.
  EXPECT_EQ((*core)->repo().GetSetting(Bg(), "accountId").value(), std::nullopt);
  EXPECT_EQ((*core)->repo().GetSetting(Bg(), "backupCamera").value(), "true");
  (*core)->IsLoggedIn();  // nothing more
  EXPECT_FALSE((*core)->Close());
  // Checked again after Close, because closing also wipes a rejected session and must not repeat a
  // logout that is already done.
  EXPECT_EQ(observer.calls.load(), 1);
  EXPECT_FALSE(upload_running.load());
  EXPECT_EQ(Count("Session was invalidated, triggering logout"), 1);
}

TEST_F(CoreTest, ARejectedSessionIsWipedBeforeCloseReturns) {
  struct Case {
    const char* name;
    // The session is rejected while the upload task runs and a guarded
    // operation ends (the wipe then waits for the task), or only by the
    // task's own last request, when the facade is closing already.
    bool rejected_before_close;
  };
  for (const Case c : {Case{"the wipe waits for a slow-ending upload task", true},
                       Case{"the task's last request is rejected while closing", false}}) {
    SCOPED_TRACE(c.name);
    fakeservice::FakeService fake;
    CountingObserver observer;
    auto core = LoggedInCore(fake, observer);
    ASSERT_TRUE(core) << core.error().message();
    // The job needs the core while Close is waiting for it. The core lives until the reset further
    // down, so the plain pointer stays valid for the whole run.
    VantorelmCore* raw = core->get();
    CoreTestAccess::SetUploadJob(**core, [&](const utils::ContextPtr& ctx) {
      ctx->Wait();
      // Keeps the task running for 50 ms after its cancellation. In the second case the rejection
      // therefore arrives when Close is already under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!c.rejected_before_close) raw->SessionInvalidated();
    });
    (*core)->uploadTask().Go((*core)->coreContext());
    if (c.rejected_before_close) {
      (*core)->SessionInvalidated();
      (*core)->IsLoggedIn();
    }
    EXPECT_FALSE((*core)->Close());
    // Once in both cases: Close has to look for a rejected session after the tasks have ended, and
    // must neither miss the late one nor repeat the early one.
    EXPECT_EQ(observer.calls.load(), 1);
    EXPECT_EQ(Count("error logging out"), 0);
    // The old core has to be gone before the same library is opened again. The new one reads the
    // login state from disk, which shows that the wipe was stored before Close returned.
    core->reset();
    auto reopened = NewVantorelmCore(logger_, nullptr, Platform());
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_FALSE((*reopened)->IsLoggedIn());
    EXPECT_FALSE((*reopened)->Close());
  }
}

TEST_F(CoreTest, NoTaskStartsOnceClosingHasBegun) {
  auto core = NewVantorelmCore(logger_, nullptr, Platform());
  ASSERT_TRUE(core) << core.error().message();
  VantorelmCore* raw = core->get();
  std::atomic<int> started{0};
  auto counting = [&](const utils::ContextPtr&) { started++; };
  CoreTestAccess::SetSyncJob(**core, counting);
  CoreTestAccess::SetIndexJob(**core, counting);
  // A run that Close cancels asks for more work on its way out, as a
  // deferred start would.
  CoreTestAccess::SetUploadJob(**core, [&](const utils::ContextPtr& ctx) {
    // Wait returns when Close cancels the run, so the three start requests below are made while
    // closing is in progress.
    ctx->Wait();
    raw->StartSync();
    raw->StartIndex(CoreContext());
    raw->StartFastUploads();
  });
  (*core)->uploadTask().Go((*core)->coreContext());
  EXPECT_FALSE((*core)->Close());
  // The same requests once more after Close has returned; these have to be refused as well.
  raw->StartSync();
  raw->StarUploads();
  raw->StartIndex(CoreContext());
  EXPECT_FALSE((*core)->syncTask().IsRunning());
  EXPECT_FALSE((*core)->uploadTask().IsRunning());
  core->reset();  // joins whatever did start
  // Read after the core is destroyed, since a job started by mistake might not have counted yet
  // before its thread was joined.
  EXPECT_EQ(started.load(), 0);
}

TEST_F(CoreTest, CloseWaitsForBothTasksAndLeftoverTaskRuns) {
  auto core = NewVantorelmCore(logger_, nullptr, Platform());
  ASSERT_TRUE(core) << core.error().message();
  std::atomic<int> ended{0};
  // Goes on for 30 ms after cancellation, so a Close that cancels without waiting would return
  // before ended reaches 2.
  auto blocking = [&](const utils::ContextPtr& ctx) {
    ctx->Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ended++;
  };
  CoreTestAccess::SetSyncJob(**core, blocking);
  CoreTestAccess::SetUploadJob(**core, blocking);
  (*core)->syncTask().Go((*core)->coreContext());
  (*core)->uploadTask().Go((*core)->coreContext());

  // A task run whose caller stopped waiting keeps running until Close.
  std::atomic<bool> leftover_done{false};
  auto [ctx, cancel] = utils::WithCancel((*core)->coreContext());
  // The job ignores its context, so cancelling ends the caller's wait but not the work.
  auto task = utils::NewDefaultAsyncTask([&](const utils::ContextPtr&) -> std::pair<std::string, utils::Error> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leftover_done = true;
    return {"", {}};
  });
  // The init capture is needed because a C++17 lambda can't capture the structured binding cancel
  // directly.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  // The cancel comes after about 5 ms and the work takes 50, so Run returns with the cancel error
  // while the job is still sleeping.
  EXPECT_TRUE(utils::Is(utils::NewAsyncTaskWrapper(ctx, task).Run(), utils::kErrCanceled));
  stopper.join();
  EXPECT_FALSE(leftover_done.load());
  EXPECT_FALSE((*core)->Close());
  EXPECT_EQ(ended.load(), 2);
  // Nobody waits for this run any more except Close, which has to join it before it returns.
  EXPECT_TRUE(leftover_done.load());
  EXPECT_FALSE((*core)->repo().IsLoggedIn(Bg()));  // closed: reads fail
}

TEST_F(CoreTest, GuardTurnsAFaultIntoACrashReport) {
  auto core = NewVantorelmCore(logger_, nullptr, Platform());
  ASSERT_TRUE(core) << core.error().message();
  (*core)->FailingMethod();
  size_t reports = 0;
  for (auto& e : std::filesystem::directory_iterator((*core)->cacheDir() + "/crash_logs")) reports += e.is_regular_file();
  // The fault in FailingMethod must not reach the caller, and it leaves exactly one report.
  EXPECT_EQ(reports, 1u);
  // Both checks return an error, so false means that the host counts as online. No login was
  // seeded, so the login check does report one.
  EXPECT_FALSE((*core)->requireOnline());
  EXPECT_EQ((*core)->requiredLoggedIn().message(), kErrRequiresLogin);
  EXPECT_FALSE((*core)->Close());
}

}  // namespace
}  // namespace vantorelm::core
