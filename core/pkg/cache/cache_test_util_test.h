// Fixtures of the cache tests: a temporary folder with a real, migrated
// library and its repository, and streams that fail on demand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/pkg/cache/cache.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/context.h"

namespace vantorelm::cache::testing {

inline utils::ContextPtr Bg() { return utils::Context::Background(); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the migration lines out of the test output.
class QuietHandler : public utils::LogHandler {
 public:
  bool Enabled(int level) const override { return level >= utils::kLevelWarn; }
  void Handle(const utils::LogRecord&) override {}
};

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Hands out `data`, then fails (or ends) after `fail_after` bytes.
class FailingStream : public media::ReadCloserWithSize {
 public:
  FailingStream(std::string data, size_t fail_after) : data_(std::move(data)), fail_after_(fail_after) {}
  utils::Result<size_t> Read(char* buf, size_t size) override {
    if (pos_ >= fail_after_) return utils::Unexpected(utils::NewError("disk on fire"));
    size_t n = std::min({size, data_.size() - pos_, fail_after_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  utils::Error Close() override {
    closed = true;
    return {};
  }
  utils::Error Release() override { return {}; }
  utils::Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  bool closed = false;

 private:
  std::string data_;
  size_t fail_after_;
  size_t pos_ = 0;
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cache_dir_ = dir_ + "/cache";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string cache_dir_;
};

// A real library in the temporary folder, its repository on a clock that moves
// one second per reading (so access order never ties), and the two caches.
class LibraryCacheTest : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    auto db = db::OpenDatabaseConnection(Bg(), dir_ + "/library.db", quiet_, {});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->Migrate());
    db_ = *db;
    repo_ = db::NewRepo(db_, quiet_);
    repo_->SetClock([this] { return utils::Time::Unix(1'750'000'000 + ticks_.fetch_add(1), 0); });
    auto fs = NewFileSystemCache(cache_dir_);
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    cache_ = std::make_unique<AccessCache>(*repo_, *fs_);
  }
  void TearDown() override {
    cache_.reset();
    fs_.reset();
    repo_.reset();
    TempFolder::TearDown();
  }
  // The recorded (type, part, size, extension) rows of one reference.
  std::vector<db::CacheAccessStat> Rows(int64_t reference) {
    auto rows = repo_->CacheGetAllByReference(Bg(), reference);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<db::CacheAccessStat>{};
  }
  int64_t Total() {
    auto t = repo_->CacheGetTotalSize(Bg());
    return t ? *t : -1;
  }

  utils::Logger quiet_{std::make_shared<QuietHandler>()};
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<FileSystemCache> fs_;
  std::unique_ptr<AccessCache> cache_;
  std::atomic<int64_t> ticks_{0};
};

}  // namespace vantorelm::cache::testing
