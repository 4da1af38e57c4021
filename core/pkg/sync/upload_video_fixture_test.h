// The upload fixture with the fake's video routes and downloads, and a
// generated 12-second test clip (320x240, H.264 with AAC).
#pragma once

#include <cstdio>

#include "core/pkg/fakeservice/fake_video.h"
#include "core/pkg/sync/upload_test_fixture_test.h"

namespace vantorelm::sync::testing {

class VideoUploadTest : public UploadTest {
 protected:
  static void SetUpTestSuite() {
    UploadTest::SetUpTestSuite();
    Make(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=12:size=320x240:rate=30 "
                     "-f lavfi -i sine=frequency=440:duration=12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "
                     "{}/clip.mp4",
                     *fixtures_));
  }

  void SetUp() override {
    UploadTest::SetUp();
    video_ = std::make_unique<fakeservice::FakeVideoService>(fake_, *media_, kApiKey);
  }
  void TearDown() override {
    video_.reset();
    UploadTest::TearDown();
  }

  // Copies a fixture into the sync folder and queues it as a video.
  db::Medium PlaceVideo(const std::string& fixture, const std::string& relative) {
    const std::string path = sync_dir_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(Fixture(fixture), path, fs::copy_options::overwrite_existing);
    auto row = repo_->InsertNotImported(Bg(), path, utils::Time::Now(), platform::kTypeVideo, -5, "", {});
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : db::Medium{};
  }

  // Imports and uploads the clip; the stored row afterwards.
  db::Medium UploadClip(UploadObserver* observer = nullptr, bool liked = false) {
    db::Medium queued = PlaceVideo("clip.mp4", "Trip/clip.mp4");
    auto imported = Import(queued);
    EXPECT_TRUE(imported && *imported) << (imported ? "no row" : imported.error().message());
    if (!imported || !*imported) return {};
    db::Medium row = **imported;
    if (liked) row.Liked = 1;
    utils::Error err = Upload(row, observer);
    EXPECT_FALSE(err) << err.message();
    auto stored = repo_->FindMediaById(Bg(), row.ID);
    EXPECT_TRUE(stored);
    return stored ? *stored : db::Medium{};
  }

  std::string WorkDirOf(int64_t id) const { return fmt::format("{}/data/uploads/{:06d}", dir_, id); }

  // The plain bytes of a stored file, opened with `key`.
  static std::string Unseal(const fakeservice::FakeMediaService::MediaRecord& m, const std::string& name,
                          const crypto::ByteString& key) {
    auto it = m.files.find(name);
    EXPECT_NE(it, m.files.end()) << name;
    if (it == m.files.end()) return "";
    auto plain = crypto::Decrypt(crypto::AsBytes(it->second.body), key);
    EXPECT_TRUE(plain) << name;
    return plain ? std::string(plain->begin(), plain->end()) : "";
  }

  // What a shell command printed.
  static std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::unique_ptr<fakeservice::FakeVideoService> video_;
};

}  // namespace vantorelm::sync::testing
