// The facade over a real library of a logged-in account (seeded, no login)
// in a fresh temporary folder, for the album, grid, search, media-action and
// index tests. The sync task's steps are emptied, so the sync cycles that
// the operations request run without the service; `SyncRequests` counts them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/metadata.h"
#include "core/pkg/core/core.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/sync/recording_observer_test.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

struct LibraryTestAccess {
  static SyncCycleSteps& SyncSteps(VantorelmCore& c) { return c.sync_steps_; }
  static void SetClusterService(VantorelmCore& c, std::shared_ptr<FaceClusterService> s) {
    // The facade registered its own service with the hub at start: it leaves
    // the hub before it goes, or the hub would call a destroyed observer.
    if (c.cluster_service_) {
      if (auto* media = dynamic_cast<MediaObserver*>(c.cluster_service_.get())) c.observer_->UnregisterMediaObserver(media);
      c.cluster_service_->Close();
    }
    c.cluster_service_ = std::move(s);
  }
  static search::IndexService& IndexService(VantorelmCore& c) { return *c.index_service_; }
  static cache::AccessCache& Cache(VantorelmCore& c) { return *c.cache_; }
  static webservice::MediaWebService& Web(VantorelmCore& c) { return *c.web_service_; }
  static void StartIndexSync(VantorelmCore& c, const utils::ContextPtr& ctx) { c.StartIndexSync(ctx); }
};

}  // namespace vantorelm::core

namespace vantorelm::core::testing {

namespace fs = std::filesystem;

inline utils::ContextPtr Bg() { return utils::Context::Background(); }

// The account the library is seeded with.
inline constexpr int64_t kAccountId = 77;

using sync::EventLog;

// Every collection event ("created 3", "added 3 5").
class RecordingCollections : public sync::RecordingCollectionEvents<CollectionObserver> {
 public:
  std::string Identifier() override { return "recording_collections"; }
};

// Every progress call of a long task ("total 3", "finished 1",
// "message Downloading"). `on_message` hears each message on the task's thread.
class RecordingTask : public AsyncTaskObserver, public EventLog {
 public:
  void SetTotal(int total) override { Add(fmt::format("total {}", total)); }
  void SetFinished(int finished) override { Add(fmt::format("finished {}", finished)); }
  void SetMessage(const std::string& message) override {
    Add("message " + message);
    if (on_message) on_message(message);
  }
  std::function<void(const std::string&)> on_message;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-library-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    data_ = dir_ + "/data";
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    Seed();
    Start();
  }

  void TearDown() override {
    if (core_) {
      EXPECT_FALSE(core_->Close());
    }
    core_.reset();
    platform_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A logged-in account written straight into the library (no login).
  void Seed() {
    auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), utils::Logger());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    auto repo = db::NewRepo(*db, utils::Logger());
    ASSERT_FALSE(repo->SetAccount(Bg(), std::to_string(kAccountId), "a@b.c", "A", "B", "st", "library-api-key", "en",
                                  crypto::ByteString(32, 1), crypto::ByteString(32, 4), crypto::ByteString(32, 2),
                                  crypto::ByteString(32, 3), "4242", 0, 0, 0, {}));
    ASSERT_FALSE(repo->Close());
  }

  void Start() {
    auto p = platform::NewDesktopPlatform("library-device", data_, *logger_, true);
    ASSERT_TRUE(p) << p.error().message();
    platform_ = std::shared_ptr<platform::DesktopPlatform>(std::move(*p));
    platform_->WorkerCount = 2;
    auto core = NewVantorelmCore(logger_, nullptr, platform_);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    core_->apiClient().SetBaseUrl(fake_.BaseUrl());
    LibraryTestAccess::SyncSteps(*core_) = {};
    ASSERT_FALSE(core_->RegisterCollectionObserver(&collections_));
  }

  db::Repo& repo() { return core_->repo(); }

  // The encoded metadata record of an item captured at `ts`.
  static db::Blob Meta(const utils::Time& ts, std::optional<api::GpsCoordinates> gps = std::nullopt) {
    api::MediaMetaData md;
    md.Timestamp = ts;
    md.GpsCoords = gps;
    auto blob = db::EncodeMetaData(md);
    EXPECT_TRUE(blob) << blob.error().message();
    return blob ? *blob : db::Blob{};
  }

  // A local item not yet uploaded (state -5) with metadata.
  int64_t Local(const std::string& ref, int64_t type = 0, int64_t unix = 1600000000) {
    auto m = repo().InsertNotImported(Bg(), ref, utils::Time::Unix(unix), type, -5, "bucket",
                                      Meta(utils::Time::Unix(unix)));
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }

  // An uploaded item of the account (state 1).
  int64_t Remote(const std::string& remote_id, int64_t type = 0, int64_t unix = 1600000000) {
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = "item-" + remote_id + ".jpg";
    info.Ts = utils::Time::Unix(unix);
    info.Key = crypto::ByteString(32, 9);
    info.MetaData = Meta(utils::Time::Unix(unix));
    info.State = 1;
    info.Type = type;
    info.UpdatedAt = utils::Time::Unix(unix);
    auto m = repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }

  // An item that arrived with a received share, owned by `owner`.
  int64_t Shared(const std::string& remote_id, int64_t owner) {
    EXPECT_TRUE(repo().InsertUser(Bg(), owner, "Other", "Owner"));
    db::ReceivedShareMedium m;
    m.RemoteID = remote_id;
    m.FileName = "shared-" + remote_id + ".jpg";
    m.Ts = utils::Time::Unix(1600000000);
    m.Key = crypto::ByteString(32, 8);
    m.MetaData = Meta(utils::Time::Unix(1600000000));
    m.Status = 1;
    m.UpdatedAt = utils::Time::Unix(1600000000);
    m.OwnerID = owner;
    auto row = repo().InsertReceivedShareMedia(Bg(), m);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->ID : 0;
  }

  db::Medium Row(int64_t id) {
    auto m = repo().FindMediaById(Bg(), id);
    EXPECT_TRUE(m) << id;
    return m ? *m : db::Medium{};
  }

  int Count(int level, std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.level == level && r.message == message;
    return n;
  }
  int SyncRequests() { return Count(utils::kLevelDebug, "called StartSync"); }

  std::string dir_;
  std::string data_;
  fakeservice::FakeService fake_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<platform::DesktopPlatform> platform_;
  std::unique_ptr<VantorelmCore> core_;
  RecordingCollections collections_;
};

}  // namespace vantorelm::core::testing
