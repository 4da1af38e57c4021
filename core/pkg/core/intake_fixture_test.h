// The facade over real parts for the intake, sync-cycle and upload tests: a
// migrated library of a logged-in account in a fresh temporary folder, the
// desktop platform with its tools, and the loopback fake of the service's
// media routes. `Start` builds the facade on what `Seed` wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/core/library_sql_test.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/fakeservice/fake_media.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

// Reaches the facade's task steps and upload mode, so tests can inject
// failures and hold items in flight.
struct IntakeTestAccess {
  static SyncCycleSteps& SyncSteps(VantorelmCore& c) { return c.sync_steps_; }
  static UploadPipelineSteps& UploadSteps(VantorelmCore& c) { return c.upload_steps_; }
  static std::string UploadMode(VantorelmCore& c) { return c.currentUploadMode(); }
};

}  // namespace vantorelm::core

namespace vantorelm::core::testing {

namespace fs = std::filesystem;

inline utils::ContextPtr Bg() { return utils::Context::Background(); }

inline constexpr char kApiKey[] = "intake-api-key";

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-intake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    data_ = dir_ + "/data";
    // The folder scan passes over paths that mention a cache; media live apart.
    sync_dir_ = dir_ + "/library";
    fs::create_directories(sync_dir_);
    log_ = std::make_shared<utils::testing::CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
  }

  void TearDown() override {
    if (core_) EXPECT_FALSE(core_->Close());
    core_.reset();
    platform_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens the library before the facade does; `write` gets its repository.
  template <typename F>
  void WithLibrary(F&& write) {
    auto db = db::OpenDatabaseConnection(Bg(), db::DefaultDatabase(data_), utils::Logger());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    auto repo = db::NewRepo(*db, utils::Logger());
    write(*repo);
    ASSERT_FALSE(repo->Close());
  }

  // Runs one statement on a connection of its own to the library file.
  void Sql(const std::string& statement) { ExecLibrarySql(data_, statement); }

  // A logged-in account and the given settings.
  void Seed(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    WithLibrary([&](db::Repo& repo) {
      ASSERT_FALSE(repo.SetAccount(Bg(), "77", "a@b.c", "A", "B", "st", kApiKey, "en", crypto::ByteString(32, 1),
                                   crypto::ByteString(32, 4), crypto::ByteString(32, 2), crypto::ByteString(32, 3),
                                   "4242", 0, 0, 0, {}));
      for (const auto& [k, v] : settings) ASSERT_FALSE(repo.SetSetting(Bg(), k, v)) << k;
    });
  }

  void Start(int64_t workers = 4) {
    auto p = platform::NewDesktopPlatform("intake-device", data_, *logger_, true);
    ASSERT_TRUE(p) << p.error().message();
    platform_ = std::shared_ptr<platform::DesktopPlatform>(std::move(*p));
    platform_->WorkerCount = workers;
    platform_->Directories = {{1, sync_dir_, std::nullopt}};
    auto core = NewVantorelmCore(logger_, nullptr, platform_);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    core_->apiClient().SetBaseUrl(fake_.BaseUrl());
    core_->apiClient().SetApiKey(kApiKey);
  }

  db::Repo& repo() { return core_->repo(); }

  // Writes `bytes` at `relative` below the sync folder; its absolute path.
  std::string Write(const std::string& relative, const std::string& bytes) {
    const fs::path path = fs::path(sync_dir_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  int Count(std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.message == message;
    return n;
  }

  // The error attribute of every record with this message, for a failure's text.
  std::string Errors(std::string_view message) {
    std::string out;
    for (const auto& r : log_->Records()) {
      if (r.message == message) out += " [" + utils::testing::CaptureHandler::Attr(r, "err") + "]";
    }
    return out;
  }

  std::string dir_;
  std::string data_;
  std::string sync_dir_;
  std::shared_ptr<utils::testing::CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  fakeservice::FakeService fake_;
  std::shared_ptr<platform::DesktopPlatform> platform_;
  std::unique_ptr<VantorelmCore> core_;
};

}  // namespace vantorelm::core::testing
