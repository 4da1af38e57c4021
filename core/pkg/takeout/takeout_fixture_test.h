// Archives for the Takeout tests, written with libzip into a fresh temporary
// folder, and an importer that records what the import hands it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/takeout/takeout.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::takeout::testing {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes a zip archive with the entries in this order (a name ending in "/"
// is a folder). Every libzip step is checked.
inline void WriteZip(const std::string& path, const Entries& entries) {
  fs::create_directories(fs::path(path).parent_path());
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << code;
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    // libzip copies the data when the archive is closed; keep it alive until then.
    void* copy = malloc(content.size() + 1);
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    ASSERT_NE(src, nullptr) << zip_strerror(za);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name << ": " << zip_strerror(za);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Replaces every occurrence of `from` in the file by `to` (same length), so a
// test can plant bytes libzip would not write, such as a NUL inside a name.
inline void PatchBytes(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  size_t n = 0;
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1), ++n) {
    data.replace(at, from.size(), to);
  }
  ASSERT_GT(n, 0u) << "nothing to patch in " << path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string Sidecar(const std::string& body) { return "{" + body + "}"; }
inline std::string TakenAt(int64_t seconds) {
  return R"("photoTakenTime":{"timestamp":")" + std::to_string(seconds) + R"(","formatted":"x"})";
}
inline std::string AlbumJson(const std::string& title, int64_t date = 0) {
  std::string out = R"({"title":")" + title + R"(")";
  if (date != 0) out += R"(,"date":{"timestamp":")" + std::to_string(date) + R"("})";
  return out + "}";
}

struct Imported {
  std::optional<api::MediaMetaData> record;
  platform::LocalMediaItem item;
  std::vector<std::string> albums;
  int64_t count = 0;
};

class RecordingImporter : public GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string& what) override { failed.push_back(what); }
  utils::Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>& a) override {
    album_calls.push_back(a);
    return {};
  }
  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>& record, const platform::LocalMediaItem& item,
                             const std::vector<std::string>& albums, int64_t count) override {
    if (fail_names.contains(item.Name)) return utils::NewError("refused by test: " + item.Name);
    items.push_back(Imported{record, item, albums, count});
    return {};
  }
  void SetTakeoutProgress(int64_t done, int64_t total, const std::string& message) override {
    progress.push_back(message + " [" + std::to_string(done) + "/" + std::to_string(total) + "]");
  }
  void TotalImportTakeout(int64_t t) override { totals.push_back(t); }

  // The item of that file name; fails the test when there is not exactly one.
  const Imported* ByName(const std::string& name) const {
    const Imported* found = nullptr;
    int n = 0;
    for (const Imported& i : items) {
      if (i.item.Name == name) {
        found = &i;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << "items named " << name;
    return n == 1 ? found : nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Imported& i : items) out.push_back(i.item.Name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::set<std::string> fail_names;
  std::vector<std::string> failed;
  std::vector<std::vector<AlbumInfo>> album_calls;
  std::vector<Imported> items;
  std::vector<std::string> progress;
  std::vector<int64_t> totals;
};

class FixedClock : public utils::Clock {
 public:
  explicit FixedClock(utils::Time t) : t_(t) {}
  utils::Time Now() const override { return t_; }

 private:
  utils::Time t_;
};

class TakeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-takeout-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Archive(const std::string& name = "takeout-20240101T120000Z-001.zip") { return dir_ + "/" + name; }

  utils::Error Run(GoogleTakeout& t) { return t.ProcessTakeout(dir_); }
  // Records go to memory, where a failing test can print them.
  utils::Logger Log() { return utils::Logger(log_); }

  std::string dir_;
  std::shared_ptr<utils::testing::CaptureHandler> log_ = std::make_shared<utils::testing::CaptureHandler>();
  RecordingImporter importer_;
  FixedClock clock_{utils::Time::Unix(1800000000)};
};

}  // namespace vantorelm::takeout::testing
