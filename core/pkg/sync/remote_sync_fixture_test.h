// Devices of one account on one loopback fake: each has its own library in a
// fresh temporary folder, its file cache, a date-indexing index service, an
// API client and the remote sync service. Records that another device would
// have uploaded are built here with the account's keys.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/api.h"
#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/fakeservice/fake_sync.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/search/metadata_indexers.h"
#include "core/pkg/sync/remote_sync.h"

namespace vantorelm::sync::testing {

namespace fs = std::filesystem;

inline utils::ContextPtr Background() { return utils::Context::Background(); }

class SilentHandler : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

// The same key as the upload tests' account, so both fixtures share a fake.
inline constexpr char kAccountApiKey[] = "test-api-key";
inline constexpr int64_t kAccountCollectionId = 4242;

// The account's keys, the same on every device.
struct AccountKeys {
  crypto::ByteString index_key = crypto::ByteString(32, 0x11);
  crypto::ByteString default_collection_key = crypto::ByteString(32, 0x22);
  crypto::ByteString label_key = crypto::ByteString(32, 0x33);
  crypto::ByteString main_key = crypto::ByteString(32, 0x44);
};

// Records what the media pull reports.
class MediaEvents : public MediaObserver {
 public:
  std::string Identifier() override { return "test"; }
  void MediaAdded(const db::Medium& m) override { Add(fmt::format("added {}", m.ID)); }
  void MediaHideChanged(int64_t id, bool hidden) override { Add(fmt::format("hidden {} {}", id, hidden)); }
  void MediaLikeChanged(int64_t id, bool liked) override { Add(fmt::format("liked {} {}", id, liked)); }
  void MediaRemoved(int64_t id) override { Add(fmt::format("removed {}", id)); }
  void MediaStateUpdated(int64_t id, int64_t state) override { Add(fmt::format("state {} {}", id, state)); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Called with each MediaAdded count (1 for the first).
  std::function<void(int)> on_added;

 private:
  void Add(std::string e) {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      if (e.starts_with("added")) n = ++added_;
    }
    if (n > 0 && on_added) on_added(n);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  int added_ = 0;
};

// One device: a library, its cache and the sync service over the fake.
class Device {
 public:
  Device(const std::string& dir, const std::string& base_url, const AccountKeys& keys, utils::Logger logger)
      : dir_(dir), logger_(logger) {
    fs::create_directories(dir_ + "/cache");
    auto db = db::OpenDatabaseConnection(Background(), dir_ + "/data.sqlite", logger_, {});
    if (!db) throw std::runtime_error(db.error().message());
    if (db->Migrate()) throw std::runtime_error("migration failed");
    db_ = *db;
    repo_ = db::NewRepo(db_, logger_);
    if (repo_->SetAccount(Background(), "77", "a@b.c", "A", "B", "st", kAccountApiKey, "en", keys.index_key,
                          keys.default_collection_key, keys.label_key, keys.main_key,
                          std::to_string(kAccountCollectionId), 0, 0, 0, {})) {
      throw std::runtime_error("account not stored");
    }
    auto fsc = cache::NewFileSystemCache(dir_ + "/cache");
    if (!fsc) throw std::runtime_error(fsc.error().message());
    fs_cache_ = std::move(*fsc);
    cache_ = std::make_unique<cache::AccessCache>(*repo_, *fs_cache_);
    translations_ = i18n::NewTranslations();
    index_ = std::make_unique<search::IndexService>(
        *repo_, logger_, std::vector<search::IndexerPtr>{std::make_shared<search::DateIndexer>()}, *translations_, 1);
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(base_url, "vantorelm/test", logger_));
    api_->SetApiKey(kAccountApiKey);
    sync_ = std::make_unique<RemoteSyncService>(*api_, *repo_, logger_, *cache_, *index_);
    // The fake serves media only: the collection steps stay out unless a
    // test puts steps of its own in.
    sync_->SetSteps({});
  }
  ~Device() {
    sync_.reset();
    index_.reset();
    cache_.reset();
    fs_cache_.reset();
    if (repo_) (void)repo_->Close();
  }

  db::Repo& repo() { return *repo_; }
  RemoteSyncService& sync() { return *sync_; }
  cache::AccessCache& cache() { return *cache_; }
  search::IndexService& index() { return *index_; }
  const std::string& dir() const { return dir_; }

  std::optional<db::Medium> ByRemote(int64_t remote_id) { return repo_->FindMediaByRemoteId(Background(), remote_id); }
  // The first column of the first row, -1 when there is none.
  int64_t QueryInt(const std::string& sql) {
    auto rows = db_.QueryContext(Background(), sql);
    if (!rows || !rows->Next()) return -1;
    int64_t v = -1;
    if (rows->Scan(v)) return -1;
    return v;
  }
  utils::Error Exec(const std::string& sql) {
    auto r = db_.ExecContext(Background(), sql);
    return r ? utils::Error() : r.error();
  }
  int64_t CountMedia() { return QueryInt("SELECT COUNT(*) FROM media"); }
  // Labels linked to the medium as "type:text", sorted.
  std::vector<std::string> Labels(int64_t media_id) {
    std::vector<std::string> out;
    auto labels = repo_->GetAllSearchLabelsForMedia(Background(), media_id);
    if (labels) {
      for (const auto& l : *labels) out.push_back(fmt::format("{}:{}", l.LabelType, l.Text));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string dir_;
  utils::Logger logger_;
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<cache::FileSystemCache> fs_cache_;
  std::unique_ptr<cache::AccessCache> cache_;
  std::unique_ptr<i18n::Translations> translations_;
  std::unique_ptr<search::IndexService> index_;
  std::unique_ptr<api::ApiClient> api_;
  std::unique_ptr<RemoteSyncService> sync_;
};

// Seconds since the service epoch of a Unix time.
inline int64_t ServiceSeconds(int64_t unix_seconds) { return unix_seconds + 2208988800; }

// A record as another device of the account would have uploaded it: its own
// media key sealed with the default collection key, the metadata sealed with
// the media key.
inline fakeservice::FakeSyncService::Medium SealedRecord(const AccountKeys& keys, const api::MediaMetaData& md,
                                                         crypto::ByteString* media_key_out = nullptr) {
  fakeservice::FakeSyncService::Medium m;
  auto key = crypto::NewKey();
  api::Codec codec;
  auto encoded = codec.Encode(md);
  auto meta = crypto::Encrypt(*encoded, *key);
  auto sealed_key = crypto::Encrypt(*key, keys.default_collection_key);
  m.cry_meta = crypto::EncodeBase64(*meta);
  m.cry_key = crypto::EncodeBase64(*sealed_key);
  m.timestamp = ServiceSeconds(md.Timestamp.UnixSeconds());
  m.type = md.MediaType;
  if (media_key_out) *media_key_out = *key;
  return m;
}

inline api::MediaMetaData Metadata(const std::string& name, int64_t unix_seconds,
                                   std::vector<api::ID> labels = {}) {
  api::MediaMetaData md;
  md.Name = name;
  md.Width = 40;
  md.Height = 30;
  md.Timestamp = utils::Time::Unix(unix_seconds);
  md.XXH3Hash = static_cast<uint64_t>(unix_seconds) * 2654435761u;
  md.SHA1Hash = std::vector<uint8_t>(20, static_cast<uint8_t>(unix_seconds & 0xff));
  md.SearchLabels = std::move(labels);
  return md;
}

// A temporary folder per test, removed at the end.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-remote-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  utils::Logger quiet_{std::make_shared<SilentHandler>()};
};

}  // namespace vantorelm::sync::testing
