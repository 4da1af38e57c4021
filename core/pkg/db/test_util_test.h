// Fixtures shared by the package's tests: a temporary data folder with a real
// library file and a log handler that keeps what was logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db::testing {

class CaptureHandler : public utils::LogHandler {
 public:
  explicit CaptureHandler(int min_level = utils::kLevelTrace) : min_(min_level) {}
  bool Enabled(int level) const override { return level >= min_; }
  void Handle(const utils::LogRecord& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
  }
  std::vector<utils::LogRecord> Records() {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<std::string> Messages(int level) {
    std::vector<std::string> out;
    for (auto& r : Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    records_.clear();
  }

 private:
  int min_;
  std::mutex mu_;
  std::vector<utils::LogRecord> records_;
};

inline ContextPtr Bg() { return utils::Context::Background(); }

class TempLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data.sqlite";
    // The sealing key of secrets goes to the configuration folder: never the
    // user's real one in tests.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    handler_ = std::make_shared<CaptureHandler>();
    logger_ = utils::Logger(handler_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Db Open(const ConnectionOptions& opts = {}) {
    auto db = OpenDatabaseConnection(Bg(), path_, logger_, opts);
    EXPECT_TRUE(db) << db.error().message();
    return *db;
  }
  Db OpenMigrated(const ConnectionOptions& opts = {}) {
    Db db = Open(opts);
    Error e = db.Migrate();
    EXPECT_FALSE(e) << e.message();
    return db;
  }
  std::string dir_;
  std::string path_;
  std::shared_ptr<CaptureHandler> handler_;
  utils::Logger logger_;
};

// Reads one integer from a query on the pool.
inline int64_t QueryInt(const Db& db, const std::string& sql) {
  auto rows = db.QueryContext(Bg(), sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  if (!rows || !rows->Next()) return -1;
  int64_t v = -1;
  EXPECT_FALSE(rows->Scan(v));
  return v;
}

}  // namespace vantorelm::db::testing
