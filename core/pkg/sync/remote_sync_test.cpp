// The order of the remote sync's steps, what a failing step ends, the
// onboarding progress, and the pending share links.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/pkg/sync/remote_sync_fixture_test.h"
#include "core/pkg/viewmodels/onboarding.h"

namespace vantorelm::sync::testing {
namespace {

// Runs a device's sync with steps that only note their names, while media records still travel to
// and from the fake. The same keys_ seal the records and set up the device, so the device can open
// what the server hands out. server_ is built on fake_ and declared after it, so it is destroyed
// first.
class RemoteSyncDriverTest : public TempDirTest {
 protected:
  // The base set-up has to come first: it makes dir_, and the device creates its library below
  // that folder.
  void SetUp() override {
    TempDirTest::SetUp();
    server_ = std::make_unique<fakeservice::FakeSyncService>(fake_, kAccountApiKey);
    device_ = std::make_unique<Device>(dir_ + "/d", fake_.BaseUrl(), keys_, quiet_);
  }
  // The device goes before the folder, because its destructor closes the repository whose database
  // file lies there.
  void TearDown() override {
    device_.reset();
    TempDirTest::TearDown();
  }

  // Steps that record their names (and fail when named in `failing`).
  RemoteSyncSteps Recording(std::set<std::string> failing = {}) {
    // Captures `failing` by copy, since the service keeps the steps after Recording has returned.
    // The name is noted before the outcome is chosen, so a failing step still shows up in calls_:
    // with "push labels" failing, calls_ ends in "push labels" and the error reads "push labels
    // failed".
    auto step = [this, failing](const std::string& name) -> utils::Error {
      calls_.push_back(name);
      return failing.contains(name) ? utils::NewError(name + " failed") : utils::Error();
    };
    RemoteSyncSteps s;
    // Calls p without a check, so the driver must hand over a callable even when it was given no
    // onboarding view model. The 7 is reported before the outcome, hence also by a pull that then
    // fails.
    s.SyncRemoteSearchLabels = [step](const utils::ContextPtr&, const CountProgress& p) {
      p(7);
      return step("pull labels");
    };
    s.SyncLocalSearchLabels = [step](const utils::ContextPtr&) { return step("push labels"); };
    s.addLocallyChangedSearchLabelsToMedia = [step](const utils::ContextPtr&) { return step("labels to media"); };
    s.addFaceEmbeddingsToMedia = [step](const utils::ContextPtr&) { return step("faces to media"); };
    s.syncLocalCollectionChanges = [step](const utils::ContextPtr&) { return step("push collections"); };
    s.SyncRemoteCollections = [step](const utils::ContextPtr&, CollectionObserver*, const CountProgress& p) {
      p(3);
      return step("pull collections");
    };
    s.SyncRemoteCollectionMedia = [step](const utils::ContextPtr&, CollectionObserver*,
                                         const CountProgress&) -> utils::Result<int32_t> {
      if (utils::Error e = step("pull memberships")) return utils::Unexpected(e);
      return 40;
    };
    // Reports collection 5 as still waiting for its cover, the remote medium 99.
    s.syncRemoteReceivedShares = [step](const utils::ContextPtr&, CollectionObserver*,
                                        const CountProgress&) -> utils::Result<ReceivedSharesResult> {
      if (utils::Error e = step("pull shares")) return utils::Unexpected(e);
      return ReceivedSharesResult{{{5, 99}}, 2};
    };
    // Keeps the covers it receives, so a test can compare them with what the share pull returned.
    s.syncRemoteShareMedia = [this, step](const utils::ContextPtr&, CollectionObserver*, const ShareCovers& covers,
                                          const CountProgress& p) {
      covers_ = covers;
      p(2);
      return step("pull share media");
    };
    return s;
  }
  // The pushes of media reach the fake; they count as a step here.
  size_t MediaPushes() { return fake_.RequestsTo("PUT", "/api/v1/media/push").size(); }
  // The record is pulled first so that the library holds a row the service knows; the statement
  // then marks that row as changed on this device, which gives the media push something to send.
  void DirtyMedium() {
    server_->Add(SealedRecord(keys_, Metadata("x.jpg", 1700000000)));
    ASSERT_TRUE(device_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
    ASSERT_FALSE(device_->Exec("UPDATE media SET liked = 1, dirty = 1"));
  }
  // Joins the stage's status number and count label into one text, so two view models can be
  // compared with a single string; an unknown id gives "none".
  std::string Stage(viewmodels::OnboardingViewModel& ovm, const std::string& id) {
    auto snap = ovm.Render();
    for (const auto& s : snap.stages()) {
      if (s.id() == id) return fmt::format("{} {}", static_cast<int>(s.status()), s.count_label());
    }
    return "none";
  }

  AccountKeys keys_;
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeSyncService> server_;
  std::unique_ptr<Device> device_;
  std::vector<std::string> calls_;
  ShareCovers covers_;
};

TEST_F(RemoteSyncDriverTest, LocalChangesRunInOrderAndTheFirstFailureEndsThePhase) {
  DirtyMedium();
  struct Case {
    std::string name;
    std::set<std::string> failing;
    bool face_sync;
    LocalChanges mode;
    std::vector<std::string> calls;
    size_t media_pushes;
  };
  // Between them the cases show that the face step depends on the feature switch, that kPullOnly
  // stops after the label pull, and that a failure in either label step keeps the media push from
  // happening as well.
  const std::vector<Case> cases = {
      {"all", {}, true, LocalChanges::kPushToo,
       {"pull labels", "push labels", "labels to media", "faces to media", "push collections"}, 1},
      {"without face sync", {}, false, LocalChanges::kPushToo,
       {"pull labels", "push labels", "labels to media", "push collections"}, 1},
      {"pull only", {}, true, LocalChanges::kPullOnly, {"pull labels"}, 0},
      {"label pull fails", {"pull labels"}, true, LocalChanges::kPushToo, {"pull labels"}, 0},
      {"label push fails", {"push labels"}, true, LocalChanges::kPushToo, {"pull labels", "push labels"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the medium dirty again for each case, whatever the case before did to the flag;
    // otherwise an expected push could find nothing to send.
    ASSERT_FALSE(device_->Exec("UPDATE media SET dirty = 1"));
    ASSERT_FALSE(device_->repo().SetFeatureEnabled(Background(), "face_sync", c.face_sync));
    calls_.clear();
    fake_.ClearJournal();
    device_->sync().SetSteps(Recording(c.failing));
    utils::Error err = device_->sync().SyncLocalChanges(Background(), nullptr, c.mode);
    EXPECT_EQ(static_cast<bool>(err), !c.failing.empty());
    // Each failing set holds one name at most, so its first element is the step that failed.
    // Comparing the whole message also shows that the driver passes the step's error on without
    // wrapping it.
    if (err) EXPECT_EQ(err.message(), *c.failing.begin() + " failed");
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(MediaPushes(), c.media_pushes);
  }
}

TEST_F(RemoteSyncDriverTest, OnboardingStagesFollowTheLocalPhase) {
  viewmodels::OnboardingViewModel ovm([](std::string_view k) { return std::string(k); }, false);
  device_->sync().SetSteps(Recording());
  ASSERT_FALSE(device_->sync().SyncLocalChanges(Background(), &ovm, LocalChanges::kPullOnly));
  // Takes the finished stage's text as the reference instead of spelling it out. Both runs report
  // 7 labels before the step ends, so the texts can differ only through the step's outcome.
  const std::string done = Stage(ovm, "search");

  // A failing label pull leaves the stage in progress.
  viewmodels::OnboardingViewModel failing([](std::string_view k) { return std::string(k); }, false);
  device_->sync().SetSteps(Recording({"pull labels"}));
  ASSERT_TRUE(device_->sync().SyncLocalChanges(Background(), &failing, LocalChanges::kPullOnly));
  EXPECT_NE(Stage(failing, "search"), done);
}

TEST_F(RemoteSyncDriverTest, RemoteChangesRunInOrderPassingCoversAndCounts) {
  server_->Add(SealedRecord(keys_, Metadata("r.jpg", 1700000000)));
  device_->sync().SetSteps(Recording());
  viewmodels::OnboardingViewModel ovm([](std::string_view k) { return std::string(k); }, false);
  auto stats = device_->sync().SyncRemoteChanges(Background(), nullptr, nullptr, &ovm);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Added, 1);
  // The media pull is missing from this list because it is not one of the recorded steps; the
  // Added count of 1 shows that it ran.
  EXPECT_EQ(calls_, (std::vector<std::string>{"pull collections", "pull memberships", "pull shares",
                                              "pull share media"}));
  EXPECT_EQ(covers_, (ShareCovers{{5, 99}}));
}

TEST_F(RemoteSyncDriverTest, FailingStepEndsTheRemotePhase) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  };
  for (const Case& c : std::vector<Case>{
           {"pull collections", {"pull collections"}},
           {"pull memberships", {"pull collections", "pull memberships"}},
           {"pull shares", {"pull collections", "pull memberships", "pull shares"}},
       }) {
    SCOPED_TRACE(c.failing);
    calls_.clear();
    device_->sync().SetSteps(Recording({c.failing}));
    auto stats = device_->sync().SyncRemoteChanges(Background(), nullptr, nullptr, nullptr);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), c.failing + " failed");
    EXPECT_EQ(calls_, c.calls);
  }
  // A failing media pull: no statistics, nothing else pulled.
  calls_.clear();
  device_->sync().SetSteps(Recording());
  // Answers the next page request with a 503. That calls_ stays empty afterwards shows that the
  // media pull comes before the collection steps.
  server_->FailNextPages({fakeservice::Answer{503, "down", "text/plain"}});
  EXPECT_FALSE(device_->sync().SyncRemoteChanges(Background(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RemoteSyncDriverTest, PendingShareLinksKeepTheLastLinkPerShare) {
  RemoteSyncService& s = device_->sync();
  s.SetPendingShareLink("12", "https://share/a#one");
  // Replaces the link set just before for the same share. Taking a link also removes it, so the
  // second take for "12" finds nothing.
  s.SetPendingShareLink("12", "https://share/a#two");
  s.SetPendingShareLink("13", "https://share/b#x");
  EXPECT_EQ(s.TakePendingShareLink("12"), "https://share/a#two");
  EXPECT_EQ(s.TakePendingShareLink("12"), std::nullopt);
  // Set from other threads while the share pull takes links.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The keys of different threads never meet: thread 0 sets t0 to t99, thread 1 sets t1000 to
    // t1099, and so on up to t7099, which makes 8 * 100 = 800 links. i is copied because the loop
    // goes on changing it.
    threads.emplace_back([&s, i] {
      for (int j = 0; j < 100; ++j) s.SetPendingShareLink(fmt::format("t{}", i * 1000 + j), "l");
    });
  }
  int taken = 0;
  // Joining before the first take makes the count exact: by then every link has been set.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 100; ++j) taken += s.TakePendingShareLink(fmt::format("t{}", i * 1000 + j)) ? 1 : 0;
  }
  EXPECT_EQ(taken, 800);
  EXPECT_EQ(s.TakePendingShareLink("13"), "https://share/b#x");
}

TEST(RemoteSyncStatsTest, StringAndHasChanges) {
  RemoteSyncStats s;
  EXPECT_EQ(s.String(), "Added: 0, Deleted: 0, Updated: 0, Recieved: 0, Failed: 0, Faces: 0, Labels: 0");
  s.Failed = 1;
  s.ItemsReceived = 2;
  s.FacesAdded = 3;
  s.LabelsAdded = 4;
  // Failures, received items, faces and labels don't count as changes; only the three fields tried
  // below do.
  EXPECT_FALSE(s.HasChanges());
  // Goes through the fields by member pointer with fresh statistics each time, so each one has to
  // be enough on its own.
  for (int64_t RemoteSyncStats::*field : {&RemoteSyncStats::Added, &RemoteSyncStats::Deleted,
                                          &RemoteSyncStats::Updated}) {
    RemoteSyncStats t;
    t.*field = 1;
    EXPECT_TRUE(t.HasChanges());
  }
}

}  // namespace
}  // namespace vantorelm::sync::testing
