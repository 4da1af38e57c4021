/*
 * Drives the index task, the index resets and the clustering calls of the facade, and checks them
 * by recorded events, log lines and repository content. IndexTest puts a recording cluster service
 * into the core, and a test that must act in mid-run calls Hold before the start, so that
 * HoldingIndexer keeps the run inside until Release or the end of its context. Tests that go
 * through StartIndex have to call WaitForIndex before they count log lines, while StartIndexSync
 * and triggerReIndex return when their work is done. Taking the record of the cluster service
 * empties it, so each check sees the calls since the last take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "core/pkg/core/cluster_double_test.h"
#include "core/pkg/core/index.h"
#include "core/pkg/core/library_fixture_test.h"

namespace vantorelm::core::testing {
namespace {

TEST(TaskIndexObserver, RemainingItemsBecomeTotalAndFinished) {
  RecordingTask task;
  taskIndexObserver progress(task);
  progress.SetPending("indexing", 120);
  progress.SetPending("indexing", 100);
  progress.SetPending("indexing", 0);
  // The total comes before the message and appears once, since 100 and 0 stay below the 120
  // already seen.
  EXPECT_EQ(task.Take(), (std::vector<std::string>{"total 120", "message indexing", "finished 0", "message indexing",
                                                   "finished 20", "message indexing", "finished 120"}));
  // More remaining than ever before raises the total; a new phase starts over.
  progress.SetPending("more", 150);
  // The finished count falls back to 0, being 150 - 150, although 120 items had been reported as
  // finished before.
  EXPECT_EQ(task.Take(), (std::vector<std::string>{"total 150", "message more", "finished 0"}));
  progress.Reset();
  progress.SetPending("clustering", 10);
  // 10 is far below the 150 seen before; it becomes a total because Reset put the maximum back to
  // 0.
  EXPECT_EQ(task.Take(), (std::vector<std::string>{"total 10", "message clustering", "finished 0"}));
}

// An indexer of its own label type that holds each run until released (or
// until its context ends), so a test can act while a run is in progress.
class HoldingIndexer : public search::Indexer {
 public:
  int64_t ID() const override { return 42; }
  std::string Name() const override { return "holding"; }
  bool UsesAI() const override { return false; }
  utils::Result<std::vector<search::SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium&,
                                                                  const i18n::Translations&) override {
    std::unique_lock lock(mu_);
    // Counted before the wait begins, so that WaitEntered can return while the run is still held.
    ++entered_;
    cv_.notify_all();
    // Bounded: a test that forgets to release fails instead of hanging. The
    // context's end is polled: it does not wake the condition variable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // wait_for gives up the mutex while it sleeps, which lets Release and entered() in. It wakes
    // at least about every 5 ms to look at the context again.
    while (!released_ && !ctx->Done() && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Passing on the context's own error lets the run count as cancelled instead of failed. After
    // a release the result is an empty label list.
    if (ctx->Done()) return utils::Unexpected(ctx->Err());
    return std::vector<search::SearchLabel>{};
  }
  // True once a run is inside the indexer; false after the bound.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping too, so a run that entered earlier than this call
    // is not missed.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set: once released, later items and runs pass through without being held.
    released_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

class IndexTest : public LibraryTest {
 protected:
  void SetUp() override {
    // The base comes first, because it is core_ that receives the cluster service below.
    LibraryTest::SetUp();
    clusters_ = std::make_shared<RecordingClusterService>();
    LibraryTestAccess::SetClusterService(*core_, clusters_);
  }
  void TearDown() override {
    // Released before the base tears down, so a run still held by a test that ended early need not
    // sit out its 20 seconds.
    if (holding_) holding_->Release();
    LibraryTest::TearDown();
  }
  void Hold() {
    holding_ = std::make_shared<HoldingIndexer>();
    LibraryTestAccess::IndexService(*core_).AddIndexer(holding_);
  }
  std::vector<std::string> RunClusteringCalls() {
    std::vector<std::string> out;
    // Leaves out the other recorded calls, such as SetClusterParams. The whole record is used up,
    // not just the calls returned.
    for (auto& c : clusters_->Take()) {
      if (c == "RunClustering") out.push_back(c);
    }
    return out;
  }
  std::shared_ptr<RecordingClusterService> clusters_;
  std::shared_ptr<HoldingIndexer> holding_;
};

TEST_F(IndexTest, OneRunAtATime) {
  // The run needs an item, or the holding indexer would never be entered.
  Remote("4001");
  Hold();
  CoreContext ctx;
  core_->StartIndex(ctx);
  ASSERT_TRUE(holding_->WaitEntered());
  core_->StartIndex(ctx);
  holding_->Release();
  core_->WaitForIndex();
  // Both calls log the request, but the second finds the first run still held and starts none, so
  // the item passes the indexer once.
  EXPECT_EQ(Count(utils::kLevelInfo, "Started indexing task"), 2);
  EXPECT_EQ(Count(utils::kLevelInfo, "Starting indexing"), 1);
  EXPECT_EQ(Count(utils::kLevelInfo, "Finished indexing"), 1);
  EXPECT_EQ(holding_->entered(), 1);
  // Waiting with nothing running returns at once, after its two lines.
  core_->WaitForIndex();
  EXPECT_EQ(Count(utils::kLevelDebug, "Finished Waiting for indexing task"), 2);
}

TEST_F(IndexTest, ClusteringFollowsTheFeatureFlag) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "face_recognition", on));
    clusters_->Take();
    LibraryTestAccess::StartIndexSync(*core_, Bg());
    EXPECT_EQ(RunClusteringCalls().size(), on ? 1u : 0u);
  }
  // One line over both rounds, which comes from the round with the flag on.
  EXPECT_EQ(Count(utils::kLevelInfo, "Finished clustering faces"), 1);
  // A failing clustering is only logged.
  clusters_->Fail(utils::NewError("no faces today"));
  // The flag is still on from the last round, so the clustering is reached and can fail.
  LibraryTestAccess::StartIndexSync(*core_, Bg());
  EXPECT_EQ(Count(utils::kLevelError, "Failed to cluster faces"), 1);
}

TEST_F(IndexTest, IndexProgressReachesIndexObservers) {
  struct Recorder : IndexObserver, EventLog {
    std::string Identifier() override { return "recorder"; }
    void IndexStateChanged(const IndexState& s) override { Add(fmt::format("{} {}", s.State, s.Pending)); }
  } recorder;
  // The core is given a pointer to a local object, so it is unregistered again before the test
  // ends.
  core_->RegisterIndexObserver(&recorder);
  ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "face_recognition", true));
  LibraryTestAccess::StartIndexSync(*core_, Bg());
  core_->UnregisterIndexObserver(&recorder);
  const std::vector<std::string> states = recorder.Take();
  ASSERT_GE(states.size(), 2u);
  // Just the last two states are compared: whatever the indexing reported comes before those of
  // the clustering.
  EXPECT_EQ(states[states.size() - 2], "finding clusters for face... 3");
  EXPECT_EQ(states.back(), "finding clusters for face... 0");
}

TEST_F(IndexTest, ReIndexTaskSyncsIndexesClustersAndSyncsAgain) {
  // Turned off so that the one clustering call counted below shows that the re-index does not ask
  // the flag.
  ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "face_recognition", false));
  RecordingTask task;
  ASSERT_FALSE(core_->triggerReIndex(Bg(), task));
  const auto events = task.Take();
  // Opens and closes with the sync message; clusters whatever the flag says.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "total 0");
  EXPECT_EQ(events[1], "message Synchronizing with server");
  EXPECT_EQ(events[events.size() - 2], "total 0");
  EXPECT_EQ(events.back(), "message Synchronizing with server");
  EXPECT_EQ(RunClusteringCalls().size(), 1u);
  EXPECT_NE(std::find(events.begin(), events.end(), "message finding clusters for face..."), events.end());

  // A failing clustering ends the task without the closing sync.
  clusters_->Fail(utils::NewError("broken"));
  EXPECT_EQ(core_->triggerReIndex(Bg(), task).message(), "broken");
  const auto failed = task.Take();
  // One sync message, the opening one: the error returns before the second sync_once.
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "message Synchronizing with server"), 1);
}

TEST_F(IndexTest, FaceRecognitionParameters) {
  ASSERT_FALSE(core_->SetFaceRecognitionParameters(CoreContext(), {3, 0.7}));
  const auto params = core_->GetFaceRecognitionParameters();
  EXPECT_EQ(params.DbScanMinDensity, 3);
  EXPECT_EQ(params.DbScanThreshold, 0.7);
  EXPECT_EQ(clusters_->Take(), std::vector<std::string>{"SetClusterParams 0.7 3"});
  clusters_->Fail(utils::NewError("could not set cluster threshold: disk full"));
  // The service's error reaches the caller with its text unchanged and is logged once on the way.
  EXPECT_EQ(core_->SetFaceRecognitionParameters(CoreContext(), {4, 0.5}).message(),
            "could not set cluster threshold: disk full");
  EXPECT_EQ(Count(utils::kLevelError, "Failed to set clustering parameters"), 1);
  // Rebuild or extend, as asked.
  clusters_->Fail({});
  clusters_->Take();
  ASSERT_FALSE(core_->ClusterFaces(CoreContext(), true));
  ASSERT_FALSE(core_->ClusterFaces(CoreContext(), false));
  EXPECT_EQ(clusters_->Take(), (std::vector<std::string>{"RebuildFaceClusters", "RunClustering"}));
  // Without a service: zeros, and clustering is refused.
  LibraryTestAccess::SetClusterService(*core_, nullptr);
  const auto none = core_->GetFaceRecognitionParameters();
  EXPECT_EQ(none.DbScanMinDensity, 0);
  EXPECT_EQ(none.DbScanThreshold, 0);
  EXPECT_EQ(core_->ClusterFaces(CoreContext(), false).message(), kErrNoClusterService);
}

TEST_F(IndexTest, ResetSearchIndexCancelsARunningIndexWithoutWaiting) {
  const int64_t m = Remote("4101");
  // A label and a cursor are stored first, so that their absence after the reset proves something.
  ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), m, {{1, 1, "Lisbon", 1, true}}));
  ASSERT_FALSE(repo().SetSetting(Bg(), "remoteSearchLabelCursor", "c1"));
  Hold();
  core_->StartIndex(CoreContext());
  ASSERT_TRUE(holding_->WaitEntered());
  ASSERT_FALSE(core_->ResetSearchIndex(CoreContext()));
  EXPECT_FALSE(repo().FindSearchLabelExactMatch(Bg(), 1, 1, "Lisbon"));
  EXPECT_EQ(repo().GetSetting(Bg(), "remoteSearchLabelCursor").value_or(std::nullopt), std::nullopt);
  // The held run notices the cancellation by itself; no release needed.
  core_->WaitForIndex();
  // The run ended with the context's error, which is not logged as an indexing error.
  EXPECT_EQ(Count(utils::kLevelError, "indexing error"), 0);
}

TEST_F(IndexTest, ResetFaceIndexRemovesFaces) {
  const int64_t m = Remote("4201");
  ASSERT_FALSE(repo().InsertFaceRecognition(Bg(), m, {{0.1, 0.1}, {0.5, 0.5}}, std::vector<float>(128, 0.1f), 1,
                                            "1920le"));
  // Makes sure there is a face to remove; otherwise the 0 below would hold without any reset.
  ASSERT_EQ(*repo().CountFaceEmbeddings(Bg()), 1);
  ASSERT_FALSE(core_->ResetFaceIndex(CoreContext()));
  EXPECT_EQ(*repo().CountFaceEmbeddings(Bg()), 0);
}

}  // namespace
}  // namespace vantorelm::core::testing
