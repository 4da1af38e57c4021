/*
 * Drives the core's upload run from queued rows to their final states, using real images and a
 * clip made by convert and ffmpeg. A test seeds settings, starts the core and queues rows in state
 * -5, then may wrap the import and upload steps with counters before it runs the uploads and
 * waits. Wrapping comes after Start because the steps belong to the running core. The threads that
 * run the steps share the counters under one mutex, and the tests read them once the run has
 * ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "core/pkg/core/intake_fixture_test.h"
#include "core/pkg/fakeservice/fake_video.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using testing::IntakeTest;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

class UploadPipelineTest : public IntakeTest {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-pipeline-fixtures-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = new std::string(tmpl);
    Make(fmt::format("convert -size 96x64 gradient:steelblue-orange {}/photo.jpg", *fixtures_));
    Make(fmt::format("ffmpeg -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p {}/clip.mp4", *fixtures_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*fixtures_);
    delete fixtures_;
  }
  static void Make(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  static std::string ReadFixture(const std::string& name) {
    std::ifstream in(*fixtures_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void SeedForUpload(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> s = {
        {"backupCamera", "true"}, {"backupVideos", "true"}, {"backupMode", "all"}};
    s.insert(s.end(), extra.begin(), extra.end());
    Seed(s);
  }

  // Queues `n` distinct copies of a fixture (bytes appended after its end
  // make each one its own content) as the folder scan would.
  std::vector<int64_t> Queue(int n, int64_t type, const std::string& fixture, const std::string& ext) {
    const std::string bytes = ReadFixture(fixture);
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      // `next_` carries on across calls within a test, so files made from the same fixture keep
      // distinct names: 250 photos take item0000 to item0249, and three live photos queued next
      // take item0250 to item0252.
      const std::string path = Write(fmt::format("t{}/item{:04d}.{}", type, next_++, ext), bytes + fmt::format("#{}", next_));
      // State -5 marks a row as queued. The check below is EXPECT because ASSERT can't be used in
      // a function that returns a value.
      auto row = repo().InsertNotImported(Bg(), path, utils::Time::Now(), type, -5, "", {});
      EXPECT_TRUE(row) << row.error().message();
      if (row) ids.push_back(row->ID);
    }
    return ids;
  }

  // Counts items between the start of their import and the end of their
  // upload, videos apart, and keeps the most seen at once. With `inject`, the
  // upload is a pause instead of the service's (videos alone, or all).
  enum class Inject { kNone, kVideos, kAll };
  // Call this after Start and before the run. The wrappers hold copies of the steps they replace,
  // so a second call on the same core would count each item twice.
  void Measure(Inject inject = Inject::kNone, std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    auto& steps = IntakeTestAccess::UploadSteps(*core_);
    auto real_import = steps.Import;
    auto real_upload = steps.Upload;
    steps.Import = [this, real_import](const utils::ContextPtr& ctx, const db::Medium& row,
                                       const platform::LocalMediaItem& item, const std::string& mode,
                                       media::ReadCloserWithSize& original) {
      Enter(row);
      auto out = real_import(ctx, row, item, mode, original);
      // An item that failed to import, or is no longer in state -5, is counted out here because no
      // upload is expected to do it. Otherwise `items_` would stay too high for the rest of the
      // run.
      if (!out || !*out || (*out)->State != -5) Leave(row);
      return out;
    };
    steps.Upload = [this, real_upload, inject, pause](const utils::ContextPtr& ctx, db::Medium row,
                                                      sync::UploadObserver* observer,
                                                      std::shared_ptr<media::ReadCloserWithSize> original) {
      utils::Result<sync::UploadOutcome::Kind> out = sync::UploadOutcome::Kind::kUploaded;
      // The pause comes before real uploads too, stretching each one so that items overlap long
      // enough for the peak to show parallel work.
      std::this_thread::sleep_for(pause);
      const bool fake = inject == Inject::kAll || (inject == Inject::kVideos && row.Type == platform::kTypeVideo);
      if (!fake) out = real_upload(ctx, row, observer, original);
      Leave(row);
      return out;
    };
  }
  // A video counts in both `items_` and `videos_`. The counter is raised inside std::max, so the
  // new item is part of the peak: with 2 running and a peak of 2, a third gives 3.
  void Enter(const db::Medium& row) {
    std::lock_guard lock(mu_);
    order_.push_back(row.ID);
    threads_.insert(std::this_thread::get_id());
    max_items_ = std::max(max_items_, ++items_);
    if (row.Type == platform::kTypeVideo) max_videos_ = std::max(max_videos_, ++videos_);
  }
  void Leave(const db::Medium& row) {
    std::lock_guard lock(mu_);
    --items_;
    if (row.Type == platform::kTypeVideo) --videos_;
  }

  // The rows of each page the run read, in order, as "type:rows".
  std::vector<std::string> Pages() {
    std::vector<std::string> out;
    for (const auto& r : log_->Records()) {
      if (r.message != "read upload page") continue;
      out.push_back(utils::testing::CaptureHandler::Attr(r, "type") + ":" +
                    utils::testing::CaptureHandler::Attr(r, "rows"));
    }
    return out;
  }
  // 99 is returned for a missing row, so a comparison with a real state fails instead of
  // dereferencing an empty result.
  int64_t StateOf(int64_t id) {
    auto row = repo().FindMediaById(Bg(), id);
    return row ? row->State : 99;
  }

  // StarUploads returns while the run is still going, as the cancelling test relies on; results
  // may be read only after the wait.
  void RunUploads() {
    core_->StarUploads();
    core_->WaitForUploads();
  }

  static std::string* fixtures_;
  int next_ = 0;
  std::mutex mu_;
  std::vector<int64_t> order_;
  std::set<std::thread::id> threads_;
  int items_ = 0, videos_ = 0, max_items_ = 0, max_videos_ = 0;
};

std::string* UploadPipelineTest::fixtures_ = nullptr;

// Records the state changes the hub delivers to grid observers.
class StateRecorder : public GridObserver {
 public:
  std::string Identifier() override { return "recorder"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t id) override {
    std::lock_guard lock(mu_);
    removed.push_back(id);
  }
  void MediaStateUpdated(int64_t id, int state) override {
    std::lock_guard lock(mu_);
    states[id].push_back(state);
  }
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}
  std::mutex mu_;
  std::map<int64_t, std::vector<int>> states;
  std::vector<int64_t> removed;
};

TEST_F(UploadPipelineTest, RowsLeftBeingUploadedReturnToTheQueueAtStart) {
  Seed();
  std::vector<int64_t> ids;
  WithLibrary([&](db::Repo& repo) {
    for (int64_t state : {-6, -5, -4, -3, -2, 1}) {
      auto row = repo.InsertNotImported(Bg(), fmt::format("/x/{}.jpg", -state), utils::Time::Now(), 0, state, "", {});
      ASSERT_TRUE(row) << row.error().message();
      ids.push_back(row->ID);
    }
  });
  Start();
  std::vector<int64_t> states;
  for (int64_t id : ids) states.push_back(repo().FindMediaById(Bg(), id)->State);
  // Only -4, -3 and -2 change, and the three rows share a single log line.
  EXPECT_THAT(states, ElementsAre(-6, -5, -5, -5, -5, 1));
  EXPECT_EQ(Count("requeued interrupted uploads"), 1);
}

// 250 photos, 3 live photos and 1 video through the real import and upload.
TEST_F(UploadPipelineTest, ARunUploadsEveryTypeInPagesAndKeepsTheLimits) {
  fakeservice::FakeMediaService media(fake_, testing::kApiKey);
  fakeservice::FakeVideoService videos(fake_, media, testing::kApiKey);
  media.SetKeepBodies(false);
  fake_.SetJournalBodies(false);
  SeedForUpload();
  Start(4);
  const auto photos = Queue(250, platform::kTypePhoto, "photo.jpg", "jpg");
  const auto live = Queue(3, platform::kTypeLivePhoto, "photo.jpg", "jpg");
  const auto video = Queue(1, platform::kTypeVideo, "clip.mp4", "mp4");
  Measure();
  RunUploads();
  // A type ends with a page of no rows, even after a short one: 250 photos read as 100, 100, 50
  // and 0. Type 2 is read before type 1, which puts the live photos ahead of the video.
  EXPECT_THAT(Pages(), ElementsAre("0:100", "0:100", "0:50", "0:0", "2:3", "2:0", "1:1", "1:0"));
  EXPECT_LE(max_items_, 5);
  EXPECT_GE(max_items_, 2) << "the pool ran items one at a time";
  EXPECT_EQ(max_videos_, 1);
  // Photos first, then live photos, then the video.
  std::vector<int64_t> want = photos;
  want.insert(want.end(), live.begin(), live.end());
  want.insert(want.end(), video.begin(), video.end());
  const std::vector<int64_t> got = order_;
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  // Photos may start out of order among themselves, so only the split is checked: no live photo or
  // video starts before a photo. This relies on ids growing in the order of insertion.
  EXPECT_TRUE(std::is_partitioned(got.begin(), got.end(), [&](int64_t id) { return id <= photos.back(); }));
  EXPECT_EQ(got.back(), video[0]);
  for (int64_t id : want) EXPECT_EQ(StateOf(id), 1) << id << " " << repo().FindMediaById(Bg(), id)->ErrorMessage.value_or("");
  EXPECT_EQ(media.ConfirmedCount(), 254);
}

TEST_F(UploadPipelineTest, VideoSlotsFollowTheWorkerCount) {
  for (int workers : {4, 8}) {
    SCOPED_TRACE(workers);
    SeedForUpload();
    Start(workers);
    Queue(12, platform::kTypePhoto, "photo.jpg", "jpg");
    Queue(6, platform::kTypeVideo, "clip.mp4", "mp4");
    // With uploads replaced by a 60 ms pause for every type, no fake service is needed and six
    // videos have time to fill each slot the limit allows.
    Measure(Inject::kAll, std::chrono::milliseconds(60));
    // The peaks live in the fixture and outlast each core, so the 8-worker round would otherwise
    // start from the 4-worker figures.
    max_items_ = max_videos_ = 0;
    RunUploads();
    EXPECT_LE(max_items_, 5);
    EXPECT_EQ(max_videos_, workers >= 5 ? 2 : 1);
    EXPECT_FALSE(core_->Close());
    core_.reset();
  }
}

TEST_F(UploadPipelineTest, InlineModeRunsItemsOneByOneInIdOrderOnTheRunsThread) {
  SeedForUpload({{"feature_disable_parallel_processing", "true"}});
  Start(8);
  const auto photos = Queue(7, platform::kTypePhoto, "photo.jpg", "jpg");
  Measure(Inject::kAll, std::chrono::milliseconds(5));
  RunUploads();
  EXPECT_EQ(order_, photos);
  EXPECT_EQ(max_items_, 1);
  EXPECT_EQ(threads_.size(), 1u);
  EXPECT_EQ(Count("Creating unified worker pool for batched upload"), 0);
}

TEST_F(UploadPipelineTest, QuotaRefusalStopsTheWholeRunWithoutCountingErrors) {
  fakeservice::FakeMediaService media(fake_, testing::kApiKey);
  media.FailNext(fakeservice::FakeMediaService::Route::kCreate, {fakeservice::Answer{507, "{}"}});
  // Inline mode makes the outcome exact: with a pool, other items could already be importing when
  // the refusal arrives.
  SeedForUpload({{"feature_disable_parallel_processing", "true"}});
  Start();
  const auto photos = Queue(3, platform::kTypePhoto, "photo.jpg", "jpg");
  const auto videos = Queue(1, platform::kTypeVideo, "clip.mp4", "mp4");
  Measure();
  RunUploads();
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/v1/media").size(), 1u);
  EXPECT_EQ(order_, std::vector<int64_t>{photos[0]});
  for (int64_t id : {photos[0], photos[1], photos[2], videos[0]}) {
    auto row = repo().FindMediaById(Bg(), id);
    ASSERT_TRUE(row);
    // Even the refused photo goes back to -5 with no error counted, so a later run can take it up
    // again.
    EXPECT_EQ(row->State, -5);
    EXPECT_EQ(row->ErrorCount, 0);
  }
  EXPECT_EQ(Count("storage quota exceeded, stopping upload"), 1);
}

TEST_F(UploadPipelineTest, VanishedFileLeavesTheLibraryAndOneItemsEventsComeInOrder) {
  fakeservice::FakeMediaService media(fake_, testing::kApiKey);
  SeedForUpload({{"feature_disable_parallel_processing", "true"}});
  Start();
  StateRecorder recorder;
  // The core is given the address of a local object, so it must be unregistered before this scope
  // ends.
  ASSERT_FALSE(core_->RegisterGridObserver(&recorder));
  const auto gone = Queue(1, platform::kTypePhoto, "photo.jpg", "jpg");
  const auto kept = Queue(1, platform::kTypePhoto, "photo.jpg", "jpg");
  fs::remove(*repo().FindMediaById(Bg(), gone[0])->LocalReference);
  RunUploads();
  EXPECT_FALSE(repo().FindMediaById(Bg(), gone[0]));
  EXPECT_EQ(Count("failed to process upload item"), 0) << Errors("failed to process upload item");
  EXPECT_EQ(StateOf(kept[0]), 1);
  std::lock_guard lock(recorder.mu_);
  EXPECT_THAT(recorder.removed, ElementsAre(gone[0]));
  EXPECT_THAT(recorder.states[kept[0]], ElementsAre(-4, -4, -3, -2, 1, -2, 1));
  EXPECT_FALSE(core_->UnregisterGridObserver(&recorder));
}

TEST_F(UploadPipelineTest, CancellingWithAFullQueueEndsCleanly) {
  SeedForUpload();
  Start(4);
  const auto photos = Queue(60, platform::kTypePhoto, "photo.jpg", "jpg");
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  auto& steps = IntakeTestAccess::UploadSteps(*core_);
  steps.Upload = [&](const utils::ContextPtr& ctx, db::Medium, sync::UploadObserver*,
                     std::shared_ptr<media::ReadCloserWithSize>) -> utils::Result<sync::UploadOutcome::Kind> {
    {
      std::lock_guard lock(mu);
      ++held;
    }
    cv.notify_all();
    // Holds the upload until the run is cancelled, or for 30 seconds at most, so its worker stays
    // busy when StopUploads comes.
    ctx->WaitFor(std::chrono::seconds(30));
    if (utils::Error err = ctx->Err()) return utils::Unexpected(err);
    return sync::UploadOutcome::Kind::kUploaded;
  };
  core_->StarUploads();
  {
    std::unique_lock lock(mu);
    // Four held uploads mean that stopping begins with work in progress and rows still queued. The
    // predicate is checked under the lock, so a notification sent before the wait isn't missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held >= 4; }));
  }
  core_->StopUploads();
  // The replaced step holds references to locals of this test, so the run has to finish before
  // they go.
  core_->WaitForUploads();
  EXPECT_FALSE(core_->uploadTask().IsRunning());
  EXPECT_LE(held, 5);
  int queued = 0;
  for (int64_t id : photos) {
    auto row = repo().FindMediaById(Bg(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ErrorCount, 0) << "a cancellation is no upload error";
    queued += row->State == -5;
  }
  EXPECT_EQ(queued, 60);
  EXPECT_EQ(Count("failed to process upload item"), 0) << Errors("failed to process upload item");
  EXPECT_EQ(Count("run log clean up"), 0);
}

}  // namespace
}  // namespace vantorelm::core
