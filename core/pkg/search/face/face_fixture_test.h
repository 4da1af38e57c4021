// Shared pieces of this package's tests: a migrated library with face rows
// written as a test wants them, a thumbnail provider that serves real picture
// files from the test's folder, a platform that knows only its cache folder,
// and the search tests' observer that keeps every progress report.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pkg/db/library_fixture_test.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/media/imaging.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/photo/stub_platform_for_test.h"
#include "core/pkg/search/face/dbscan.h"
#include "core/pkg/search/fixture_test.h"
#include "core/pkg/utils/embeddings.h"

namespace vantorelm::face::testing {

using db::testing::Bg;

using search::testing::RecordingObserver;

// Serves "1920le" files that a test registered per medium; records the face
// crops asked for and fails them when told to.
class FileThumbnails : public media_cache::ThumbnailProvider {
 public:
  std::optional<std::string> GetThumbnailPath(const utils::ContextPtr&, int64_t media_id,
                                              std::string_view rep) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(media_id);
    if (rep != "1920le" || it == files_.end()) return std::nullopt;
    return it->second;
  }
  utils::Result<std::optional<std::string>> GetFaceThumbnailPath(const utils::ContextPtr&, int64_t face_id,
                                                                 std::string_view rep) override {
    std::lock_guard lock(mu_);
    crops_.emplace_back(face_id, std::string(rep));
    crop_threads_.insert(std::this_thread::get_id());
    if (fail_crops_) return utils::Unexpected(utils::NewError("no representation"));
    return std::optional<std::string>("/nonexistent/face.jpg");
  }
  void Serve(int64_t media_id, std::string path) {
    std::lock_guard lock(mu_);
    files_[media_id] = std::move(path);
  }
  void FailCrops(bool fail) {
    std::lock_guard lock(mu_);
    fail_crops_ = fail;
  }
  std::vector<std::pair<int64_t, std::string>> Crops() {
    std::lock_guard lock(mu_);
    return crops_;
  }
  // The threads that asked for crops.
  std::set<std::thread::id> CropThreads() {
    std::lock_guard lock(mu_);
    return crop_threads_;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::string> files_;
  std::vector<std::pair<int64_t, std::string>> crops_;
  std::set<std::thread::id> crop_threads_;
  bool fail_crops_ = false;
};

class CachePlatform : public photo::testing::StubPlatform {
 public:
  std::string cache_dir;
  utils::Result<std::string> CacheDirectory() override { return cache_dir; }
};

// A face box by its corner and size.
struct Box {
  double x = 0.3;
  double y = 0.3;
  double w = 0.2;
  double h = 0.2;
};

// A 128-value vector with `x` and `y` on the first two axes and zero
// elsewhere: points on a plane whose distances a test can read off.
inline std::vector<float> At(float x, float y = 0) {
  std::vector<float> v(128, 0.0f);
  v[0] = x;
  v[1] = y;
  return v;
}

class FaceLibraryTest : public db::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    translations_ = i18n::NewTranslations();
    unnamed_ = translations_->GetTranslation("Unnamed");
    platform_.cache_dir = dir_ + "/cache";
  }

  // A face row; returns its id.
  int64_t Face(int64_t id, int64_t media_id, const std::vector<float>& v, int64_t cluster = 0, bool core = false,
               Box box = {}, int64_t model = kModelYolov5Facenet) {
    auto blob = db::SerializeFloat32(v);
    EXPECT_TRUE(blob);
    Exec("INSERT INTO face_embeddings (id, media_id, embedding, model, representation, topleft_x, topleft_y, width, "
         "height, cluster_id, core, dirty, state) VALUES (?, ?, ?, ?, '1920le', ?, ?, ?, ?, ?, ?, 0, 0)",
         {id, media_id, *blob, model, box.x, box.y, box.w, box.h, cluster, int64_t{core ? 1 : 0}});
    return id;
  }
  // A cluster row with a chosen id.
  void ClusterRow(int64_t id, const std::string& name) {
    Exec("INSERT INTO clusters (id, name) VALUES (?, ?)", {id, name});
  }
  // The face's (cluster id, core) as stored.
  std::pair<int64_t, bool> Stored(int64_t face_id) {
    return {Int("SELECT COALESCE(cluster_id, 0) FROM face_embeddings WHERE id = ?", {face_id}),
            Int("SELECT core FROM face_embeddings WHERE id = ?", {face_id}) == 1};
  }
  std::optional<std::string> Setting(const std::string& key) {
    auto v = repo_->GetSetting(Bg(), key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
  }
  bool Logged(const std::string& message) {
    for (const auto& r : log_->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  // A grey JPEG of the given size in the test's folder.
  std::string Picture(const std::string& name, int width, int height) {
    EXPECT_FALSE(utils::StartVips());
    vips::VImage img = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 128;
    img = img.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    auto jpeg = media::EncodeJpeg(img, 90);
    EXPECT_TRUE(jpeg) << jpeg.error().message();
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(jpeg->data(), 1, jpeg->size(), f);
      std::fclose(f);
    }
    return path;
  }

  std::unique_ptr<i18n::Translations> translations_;
  std::string unnamed_;
  FileThumbnails thumbnails_;
  CachePlatform platform_;
  RecordingObserver observer_;
  std::shared_ptr<db::testing::CaptureHandler> log_ = std::make_shared<db::testing::CaptureHandler>();
  utils::Logger service_logger_{log_};
};

}  // namespace vantorelm::face::testing
