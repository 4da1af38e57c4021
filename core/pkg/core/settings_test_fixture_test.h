// A facade over a fresh library, the loopback fake of the service and a
// platform whose connection type the test chooses, for the settings and
// connectivity tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/core/core.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/fakeservice/fake_settings.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/measuring_platform.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

// Swaps parts of a built facade for the test's own. Setting a job puts a new guard in place of the
// old one, so it must happen before the task is started, and the task must be fetched again
// afterwards.
struct SettingsTestAccess {
  static void SetPlatform(VantorelmCore& c, std::shared_ptr<platform::Platform> p) { c.system_interface_ = std::move(p); }
  static void SetUploadJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.upload_task_ = utils::NewReentrantGuard(std::move(job));
  }
  static void SetSyncJob(VantorelmCore& c, utils::ReentrantGuard::Job job) {
    c.sync_task_ = utils::NewReentrantGuard(std::move(job));
  }
  static void JoinThreads(VantorelmCore& c) { c.threads_->JoinAll(); }
};

namespace testing {

inline utils::ContextPtr Bg() { return utils::Context::Background(); }

// The host's platform with a connection type the test sets.
class ConnectionPlatform : public platform::MeasuringPlatform {
 public:
  ConnectionPlatform(std::shared_ptr<platform::Platform> delegate, utils::Logger logger)
      : MeasuringPlatform(std::move(delegate), std::move(logger)) {}
  std::string GetConnectionType() override {
    // The test may change the type while a facade thread asks for it, so both sides take the lock.
    std::lock_guard lock(mu_);
    return type_;
  }
  void Set(std::string type) {
    std::lock_guard lock(mu_);
    type_ = std::move(type);
  }

 private:
  std::mutex mu_;
  // A test that sets nothing is on wifi, where turning cellular backup off does not stop the sync.
  std::string type_ = "wifi";
};

// Counts whole-grid reloads and ignores notices about single items. The counter is atomic because
// reloads arrive on threads other than the test's.
class CountingGrid : public GridObserver {
 public:
  std::string Identifier() override { return "counting-grid"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t, int) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override { reloads++; }
  std::atomic<int> reloads{0};
};

// Shared by the seeded row, the API client and the fake, so that all three agree.
inline constexpr const char* kSettingsApiKey = "settings-test-api-key";

// Gives each test its own directory, log, fake service and facade. SetUp does not build the
// facade: a test must call Open before it uses core_.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/vantorelm-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    // The facade is closed and released before its directory is removed. The check covers a test
    // that ended before Open had built one.
    if (core_) EXPECT_FALSE(core_->Close());
    core_.reset();
    // With an error code remove_all does not throw, so files that cannot be removed do not fail
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts over with a new library, for tests that loop over cases.
  void Reset() {
    // TearDown must come first, because SetUp overwrites dir_ and the old directory would never be
    // removed. The fake service keeps its journal and flags.
    TearDown();
    SetUp();
    grid_.reloads = 0;
    next_item_ = 0;
  }

  // Builds the facade, logged in or not, talking to the fake.
  void Open(bool logged_in, std::vector<std::pair<std::string, std::string>> settings = {}) {
    // Being logged in is imitated by stored rows, without a login request. They are appended last,
    // so they win over a test's row with the same key.
    if (logged_in) {
      settings.insert(settings.end(), {{"email", "a@b.c"},
                                       {"accountId", "17"},
                                       {"defaultCollectionId", "1"},
                                       {"defaultCollectionKey", crypto::EncodeBase64(crypto::ByteString(32, 7))},
                                       {"indexKey", crypto::EncodeBase64(crypto::ByteString(32, 9))},
                                       {"apiKey", kSettingsApiKey}});
    }
    auto desktop = platform::NewDesktopPlatform("cli", data_, *logger_, true);
    ASSERT_TRUE(desktop) << desktop.error().message();
    std::shared_ptr<platform::Platform> host(std::move(*desktop));
    {
      // This connection serves only to seed the library and is closed before the facade opens it.
      // Migrate runs first because the tables must exist before rows are written.
      auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), *logger_);
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_FALSE(db->Migrate());
      auto repo = db::NewRepo(*db, *logger_);
      for (const auto& [k, v] : settings) ASSERT_FALSE(repo->SetSetting(Bg(), k, v)) << k;
      ASSERT_FALSE(repo->Close());
    }
    auto core = NewVantorelmCore(logger_, nullptr, host);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    core_->apiClient().SetBaseUrl(fake_.BaseUrl());
    core_->apiClient().SetApiKey(std::string(kSettingsApiKey));
    // The facade was built with the plain host; from here on it asks this wrapper, whose
    // connection type the test can set.
    platform_ = std::make_shared<ConnectionPlatform>(host, *logger_);
    SettingsTestAccess::SetPlatform(*core_, platform_);
    ASSERT_FALSE(core_->RegisterGridObserver(&grid_));
  }

  // A found item of `type` in `state`; its id.
  int64_t Item(int64_t type, int64_t state) {
    // The counter gives every item a path of its own: /item0, /item1 and so on.
    auto m = core_->repo().InsertNotImported(Bg(), "/item" + std::to_string(next_item_++), utils::Time::Now(), type,
                                              state, "", db::Blob{});
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  // The item's state, or 0 when it is gone.
  int64_t State(int64_t id) {
    // A failed lookup also reads as 0, so tests should not insert items with that state.
    auto m = core_->repo().FindMediaById(Bg(), id);
    return m ? m->State : 0;
  }
  bool Dirty(const std::string& key) {
    auto rows = core_->repo().GetDirtySettings(Bg());
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      if (r.Key == key) return true;
    }
    return false;
  }
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.message == message;
    return n;
  }
  // Holds the task running until its context ends; true once it ended.
  std::shared_ptr<std::atomic<bool>> Hold(void (*set_job)(VantorelmCore&, utils::ReentrantGuard::Job),
                                          utils::ReentrantGuard& (VantorelmCore::*task)()) {
    // Shared by the job and the test, so the flag lives until both have let go of it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    set_job(*core_, [ended](const utils::ContextPtr& ctx) {
      ctx->Wait();
      *ended = true;
    });
    ((*core_).*task)().Go(core_->coreContext());
    return ended;
  }
  std::shared_ptr<std::atomic<bool>> HoldSync() { return Hold(SettingsTestAccess::SetSyncJob, &VantorelmCore::syncTask); }
  std::shared_ptr<std::atomic<bool>> HoldUploads() {
    return Hold(SettingsTestAccess::SetUploadJob, &VantorelmCore::uploadTask);
  }
  // Grid reloads run on threads of their own: joined before counting.
  int Reloads() {
    SettingsTestAccess::JoinThreads(*core_);
    return grid_.reloads.load();
  }

  std::string dir_;
  std::string data_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  fakeservice::FakeService fake_;
  // Declared after fake_, which its constructor uses, since members are built in order of
  // declaration.
  fakeservice::FakeSettingsService service_settings_{fake_, kSettingsApiKey};
  std::shared_ptr<ConnectionPlatform> platform_;
  CountingGrid grid_;
  // Declared after the fake, the platform and the grid, so it is destroyed before them; the facade
  // holds only a plain pointer to the grid.
  std::unique_ptr<VantorelmCore> core_;
  int next_item_ = 0;
};

}  // namespace testing
}  // namespace vantorelm::core
