// The upload service over real parts: a migrated library in a fresh temporary
// folder, the desktop platform with its tools, the representation cache and
// provider, and the loopback fake of the service's media routes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pkg/api/api.h"
#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/cache_test_util_test.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_media.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::sync::testing {

namespace fs = std::filesystem;

using cache::testing::Bg;
using cache::testing::ReadFile;

// Enabled turns away levels below kLevelError + 100, so even ordinary errors are filtered out, and
// the empty Handle drops a record that still gets through.
class QuietHandler : public utils::LogHandler {
 public:
  bool Enabled(int level) const override { return level >= utils::kLevelError + 100; }
  void Handle(const utils::LogRecord&) override {}
};

// Records what the service reports, from any thread.
class RecordingObserver : public UploadObserver {
 public:
  void Confirming(int64_t id) override { Add(fmt::format("confirming {}", id)); }
  void Error(int64_t id, const utils::Error&) override { Add(fmt::format("error {}", id)); }
  void Processing(int64_t id) override { Add(fmt::format("processing {}", id)); }
  // Progress is kept as numbers and adds no event, so Events() shows state changes alone. max_done
  // is kept apart from last_done because a later call may report less: 500 followed by 0 leaves
  // last_done at 0 and max_done at 500.
  void UploadProgress(int64_t id, int64_t done, int64_t total) override {
    std::lock_guard lock(mu_);
    last_done = done;
    last_total = total;
    max_done = std::max(max_done, done);
  }
  void Uploaded(int64_t id) override { Add(fmt::format("uploaded {}", id)); }
  void Uploading(int64_t id) override { Add(fmt::format("uploading {}", id)); }
  // Hands back a copy taken under the lock, so a test can walk the list while other threads still
  // append to events_.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int64_t last_done = 0, last_total = 0, max_done = 0;

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The checksum map of a confirmation request as it was sent.
inline std::map<std::string, uint64_t> ConfirmedChecksums(const fakeservice::RecordedRequest& r) {
  std::map<std::string, uint64_t> out;
  // With exceptions turned off, a malformed body parses to a discarded value that is not an
  // object, so the check below returns an empty map. An empty body is read as an empty object and
  // ends the same way.
  auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  if (!body.is_object() || !body.contains("checksums") || !body["checksums"].is_object()) return out;
  for (const auto& [key, value] : body["checksums"].items()) {
    // Negative, fractional and textual values are skipped, so a key absent from the result was
    // either not sent or not sent as an unsigned number.
    if (value.is_number_unsigned()) out[key] = value.get<uint64_t>();
  }
  return out;
}

// The stored account, the fake media service and the API client all take this one value; they have
// to agree for requests to be accepted.
inline constexpr char kApiKey[] = "test-api-key";
// Stored in the account as text. It must not be 0, which UploadVideo treats as no collection.
inline constexpr int64_t kDefaultCollectionId = 4242;

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(utils::StartVips());
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-upload-fixtures-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = new std::string(tmpl);
    // The two pictures differ in size and content, so a test can tell them apart or replace one
    // with the other.
    Make(fmt::format("convert -size 640x480 gradient:steelblue-orange {}/photo.jpg", *fixtures_));
    Make(fmt::format("convert -size 320x200 plasma:fractal -seed 7 {}/other.jpg", *fixtures_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*fixtures_);
    delete fixtures_;
  }
  // A failed ASSERT returns from Make alone: the failure is recorded with its command, but the
  // caller carries on with its next line.
  static void Make(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  static std::string Fixture(const std::string& name) { return *fixtures_ + "/" + name; }

  // Builds from the bottom up: database, repository, platform, file cache, access cache, provider,
  // then the service, each constructed from parts made before it. A failed ASSERT leaves the later
  // members null.
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-upload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keeps configuration lookups inside the test's own folder. The final 1 replaces the value set
    // by the previous test.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // The folder scan passes over paths that mention a cache; media live apart.
    sync_dir_ = dir_ + "/library";
    fs::create_directories(sync_dir_);
    fs::create_directories(dir_ + "/data");
    auto db = db::OpenDatabaseConnection(Bg(), dir_ + "/data/data.sqlite", quiet_, {});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    db_ = *db;
    repo_ = db::NewRepo(db_, quiet_);
    auto desktop = platform::NewDesktopPlatform("upload-device", dir_ + "/data", quiet_, true);
    ASSERT_TRUE(desktop) << desktop.error().message();
    desktop_ = std::move(*desktop);
    desktop_->Directories = {{1, sync_dir_, std::nullopt}};
    auto fsc = cache::NewFileSystemCache(*desktop_->CacheDirectory());
    ASSERT_TRUE(fsc) << fsc.error().message();
    fs_cache_ = std::move(*fsc);
    cache_ = std::make_unique<cache::AccessCache>(*repo_, *fs_cache_);
    provider_ = std::make_unique<platform::Provider>(*cache_, *desktop_, *desktop_, quiet_);

    collection_key_ = crypto::ByteString(32, 0);
    // The bytes run 1, 8, 15 up to 218 for index 31, so none wrap and no two are equal. The other
    // keys in the account repeat a single byte, so using the wrong one gives a different result.
    for (size_t i = 0; i < collection_key_.size(); ++i) collection_key_[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_FALSE(repo_->SetAccount(Bg(), "77", "a@b.c", "A", "B", "st", kApiKey, "en", crypto::ByteString(32, 1),
                                   collection_key_, crypto::ByteString(32, 2), crypto::ByteString(32, 3),
                                   std::to_string(kDefaultCollectionId), 0, 0, 0, {}));

    media_ = std::make_unique<fakeservice::FakeMediaService>(fake_, kApiKey);
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", quiet_));
    api_->SetApiKey(kApiKey);
    http_ = std::make_shared<utils::HttpClient>(utils::HttpClientOptions{std::chrono::seconds(120)});
    service_ = std::make_unique<UploadService>(*repo_, quiet_, http_, *provider_, *api_, *desktop_, 5);
    // Records each requested pause instead of waiting, so tests with retries run at full speed and
    // can check the pauses through Sleeps(). Parts of a millisecond are cut off.
    service_->SetSleeper([this](utils::Duration d) {
      std::lock_guard lock(sleeps_mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    });
  }

  // Undoes SetUp in reverse, so no part outlives one it was built from, and the folder goes last,
  // once the database in it is closed.
  void TearDown() override {
    service_.reset();
    provider_.reset();
    cache_.reset();
    fs_cache_.reset();
    desktop_.reset();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the repository may not
    // exist here.
    if (repo_) (void)repo_->Close();
    repo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Copies a fixture into the sync folder (sub-folders made) and queues it
  // as the folder scan does.
  db::Medium Place(const std::string& fixture, const std::string& relative, int64_t state = -5) {
    const std::string path = sync_dir_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    // Overwriting lets a test put other content at a path it has already used.
    fs::copy_file(Fixture(fixture), path, fs::copy_options::overwrite_existing);
    auto row = repo_->InsertNotImported(Bg(), path, utils::Time::Now(), platform::kTypePhoto, state, "", {});
    EXPECT_TRUE(row) << row.error().message();
    // A failed insert is reported without stopping the test, and the caller gets a blank row that
    // has no LocalReference.
    return row ? *row : db::Medium{};
  }

  // The row must have a LocalReference, as it is dereferenced unchecked. The result is null if the
  // reader can't be opened; otherwise the caller releases it.
  std::shared_ptr<media::ReadCloserWithSize> Open(const db::Medium& row) {
    auto r = desktop_->GetOriginalReader(*row.LocalReference);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::shared_ptr<media::ReadCloserWithSize>(std::move(*r)) : nullptr;
  }

  // The outer result carries a failure; an empty optional inside it means the import ran but
  // produced no row, which ImportAndUpload turns into an error.
  utils::Result<std::optional<db::Medium>> Import(const db::Medium& row, const std::string& mode = "all") {
    auto reader = Open(row);
    if (!reader) return utils::Unexpected(utils::NewError("no reader"));
    auto out = service_->ImportNotImportedMediaItem(Bg(), row, platform::LocalMediaItem{}, mode, *reader);
    (void)reader->Release();
    return out;
  }

  // Imports and uploads one row as the upload task does.
  utils::Error ImportAndUpload(const db::Medium& row, UploadObserver* observer = nullptr) {
    auto imported = Import(row);
    if (!imported) return imported.error();
    if (!*imported) return utils::NewError("no row imported");
    return Upload(**imported, observer);
  }
  utils::Error Upload(const db::Medium& row, UploadObserver* observer = nullptr) {
    auto reader = Open(row);
    auto out = service_->UploadMediaItem(Bg(), row, observer, reader);
    (void)reader->Release();
    // Drops the upload outcome and keeps the error alone, which is empty on success.
    return utils::ErrorOf(out);
  }

  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }

  static std::string* fixtures_;
  std::string dir_;
  std::string sync_dir_;
  utils::Logger quiet_{std::make_shared<QuietHandler>()};
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<platform::DesktopPlatform> desktop_;
  std::unique_ptr<cache::FileSystemCache> fs_cache_;
  std::unique_ptr<cache::AccessCache> cache_;
  std::unique_ptr<platform::Provider> provider_;
  crypto::ByteString collection_key_;
  // Declared before media_ and api_, which use it: members are destroyed in reverse order, so both
  // are gone before the fake service is.
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeMediaService> media_;
  std::unique_ptr<api::ApiClient> api_;
  std::shared_ptr<utils::HttpClient> http_;
  std::unique_ptr<UploadService> service_;
  std::mutex sleeps_mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Being inline, the definition can sit in a header that several test sources include without
// clashing at link time.
inline std::string* UploadTest::fixtures_ = nullptr;

}  // namespace vantorelm::sync::testing
