// Downloads of originals from the loopback fake: a video uploaded through the
// real tools comes back byte for byte from its parts, through the media
// address's redirect to a storage server on another origin; failures leave no
// file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/sync/download.h"
#include "core/pkg/sync/upload_video_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using fakeservice::FakeVideoService;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = FakeVideoService::DownloadMode;

// Keeps what a download reports so a test can check it afterwards. The mutex covers the writes in
// SetAction and SetProgress; the tests read the public fields without it, so read them only once
// the download has returned.
class RecordingUpdater : public progress::Updater {
 public:
  void Error(const utils::Error&) override {}
  void Finish() override {}
  double GetProgress() override { return 0; }
  void SetAction(std::string_view action) override {
    std::lock_guard lock(mu_);
    actions.emplace_back(action);
  }
  void SetProgress(double progress) override {
    std::lock_guard lock(mu_);
    ++progress_reports;
  }
  // Reports made to a child updater go to a NilUpdater and are not counted here, so
  // progress_reports grows only from calls on this object itself.
  std::shared_ptr<progress::Updater> Sub(double) override { return std::make_shared<progress::NilUpdater>(); }
  std::vector<std::string> actions;
  int progress_reports = 0;

 private:
  std::mutex mu_;
};

using DownloadTest = VideoUploadTest;

// The names in a folder, sorted (temporary files show up too).
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order, and ElementsAre compares by position.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DownloadTest, VideoOriginalIsRebuiltFromItsPartsByteForByte) {
  db::Medium row = UploadClip();
  ASSERT_TRUE(row.RemoteID);
  // The upload has already sent requests to the fake; emptying the journal lets api_hops below
  // count the download alone.
  fake_.ClearJournal();
  fs::create_directories(dir_ + "/out");
  const std::string target = dir_ + "/out/clip.mp4";
  RecordingUpdater updater;
  auto written = DownloadOriginalMedia(Bg(), row, *api_, target, &updater);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, target);
  EXPECT_EQ(ReadFile(target), ReadFile(Fixture("clip.mp4")));
  // A temporary file left beside the target would show up as a second name.
  EXPECT_THAT(Listing(dir_ + "/out"), ::testing::ElementsAre("clip.mp4"));
  EXPECT_THAT(updater.actions, ::testing::ElementsAre("download"));
  EXPECT_GT(updater.progress_reports, 0);

  // Every part: the media address with the key, then storage without it.
  const auto parts = media_->Find(std::stoll(*row.RemoteID))->request["chunks"]["orig"].size();
  auto api_hops = fake_.RequestsTo("GET", "/api/v1/media/url");
  // One address request per uploaded part: a retry or a skipped part would break the count.
  ASSERT_EQ(api_hops.size(), parts);
  for (const auto& r : api_hops) EXPECT_EQ(r.HeaderValue("X-API-KEY"), kApiKey);
  auto storage = video_->Storage().Requests();
  ASSERT_EQ(storage.size(), parts);
  for (const auto& r : storage) EXPECT_FALSE(r.HasHeader("X-API-KEY"));
  // Parts are numbered from 0 and padded to four digits, so with three parts the last request ends
  // in /0002. Finding it at the back fits fetching in playlist order.
  EXPECT_EQ(storage.back().path, fmt::format("/objects/{}/chunks/orig/{:04d}", *row.RemoteID, parts - 1));
}

// Both modes fail while parts are being fetched, after VideoOriginal has set `created`, so
// DownloadOriginalMedia also removes the older file at the target.
TEST_F(DownloadTest, FailedDownloadsLeaveNoFile) {
  db::Medium row = UploadClip();
  ASSERT_TRUE(row.RemoteID);
  struct Case {
    std::string name;
    Mode mode;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"second redirect", Mode::kRedirectTwice, "bad status code: 302"},
           {"no content length", Mode::kNoContentLength, "failed to parse Content-Length header: "},
       }) {
    SCOPED_TRACE(c.name);
    video_->SetDownloadMode(c.mode);
    const std::string folder = dir_ + "/" + c.name;
    fs::create_directories(folder);
    const std::string target = folder + "/clip.mp4";
    // The unnamed stream closes at the end of this statement, so the old content is on disk before
    // the download starts.
    std::ofstream(target) << "an older file";
    auto written = DownloadOriginalMedia(Bg(), row, *api_, target, nullptr);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr(c.error));
    // Empty means that both the older file and the temporary one are gone.
    EXPECT_THAT(Listing(folder), ::testing::IsEmpty());
  }
  // A second 302 is reported inside the download message of the media address.
  video_->SetDownloadMode(Mode::kRedirectTwice);
  auto twice = DownloadOriginalMedia(Bg(), row, *api_, dir_ + "/twice.mp4", nullptr);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(),
              HasSubstr(fmt::format("failed to download {}/api/v1/media/url?id={}&rep=orig&chunk=0: bad status code: 302",
                                    fake_.BaseUrl(), *row.RemoteID)));
}

TEST_F(DownloadTest, PhotoOriginalComesFromItsOrigRepresentation) {
  db::Medium queued = Place("photo.jpg", "Album/p.jpg");
  ASSERT_FALSE(ImportAndUpload(queued));
  // The row is read again after the upload, because the download needs its remote id.
  auto row = repo_->FindMediaById(Bg(), queued.ID);
  ASSERT_TRUE(row && row->RemoteID);
  const std::string target = dir_ + "/p.jpg";
  auto written = DownloadOriginalMedia(Bg(), *row, *api_, target, nullptr);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(ReadFile(target), ReadFile(Fixture("photo.jpg")));
}

// Each case changes a row that has an id and a key, to reach one particular check. Cases that
// leave Type at its default rely on that being a supported type: the type check runs before the
// remote id is parsed.
TEST_F(DownloadTest, RowsThatCanNotBeDownloaded) {
  db::Medium row;
  row.ID = 41;
  row.RemoteID = "5";
  row.Key = crypto::ByteString(32, 9);
  struct Case {
    std::string name;
    db::Medium row;
    std::string error;
    bool target_left;  // an existing file at the target stays
  };
  db::Medium unknown_type = row;
  unknown_type.Type = 7;
  db::Medium no_id = row;
  no_id.RemoteID.reset();
  db::Medium no_key = row;
  no_key.Key.reset();
  db::Medium not_a_number = row;
  // from_chars reads 5 and stops at the x; the end check then refuses the id because text is left
  // over.
  not_a_number.RemoteID = "5x";
  db::Medium unknown_video = row;
  unknown_video.Type = platform::kTypeVideo;
  // 999 parses, so the failure comes from the playlist request, before the target is opened;
  // `created` stays false and the old file survives.
  unknown_video.RemoteID = "999";
  for (const Case& c : std::vector<Case>{
           {"unknown type", unknown_type, "unsupported media type for download 41: 7", false},
           {"no remote id", no_id, "media remoteId is required for download 41", true},
           {"no key", no_key, "media key not found 41", true},
           {"remote id no number", not_a_number, "invalid remote id \"5x\" of media 41", true},
           {"video unknown to the service", unknown_video, "failed to get HLS orig playlist for 999: ", true},
       }) {
    SCOPED_TRACE(c.name);
    fake_.ClearJournal();
    const std::string target = dir_ + "/target.bin";
    std::ofstream(target) << "kept";
    auto written = DownloadOriginalMedia(Bg(), c.row, *api_, target, nullptr);
    ASSERT_FALSE(written);
    // Only the start is compared, since the playlist error goes on with the cause reported by the
    // request.
    EXPECT_THAT(written.error().message(), StartsWith(c.error));
    EXPECT_EQ(fs::exists(target), c.target_left);
    if (c.target_left) {
      EXPECT_EQ(ReadFile(target), "kept");
    }
    // The other rows are refused before anything is sent; the unknown video can only be found out
    // by asking for its playlist.
    if (c.name != "video unknown to the service") {
      EXPECT_TRUE(fake_.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace vantorelm::sync::testing
