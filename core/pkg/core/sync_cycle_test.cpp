/*
 * Checks the order of the sync steps, what still happens after a failure or a cancellation, the
 * login gate and the refusal of a second upload start. Most tests replace the core's steps with
 * recording ones and drive them through the core's public calls, then compare the recorded names,
 * the log lines and the stored error count. One test keeps the installed steps and lets them talk
 * to fake service endpoints. Start comes before Instrument, which writes into the steps of the
 * running core_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "core/pkg/core/intake_fixture_test.h"
#include "core/pkg/fakeservice/fake_collections.h"
#include "core/pkg/fakeservice/fake_labels.h"
#include "core/pkg/fakeservice/fake_shares.h"
#include "core/pkg/fakeservice/fake_sync.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using testing::IntakeTest;
using ::testing::ElementsAre;

class SyncCycleTest : public IntakeTest {
 protected:
  // Every step records its name; `fail` names the steps that fail, and
  // `on_step` runs inside each step.
  void Instrument(std::set<std::string> fail, std::function<void(const std::string&)> on_step = nullptr) {
    // A reference into the core, so the replacements take effect for every later cycle. It is
    // written without a lock and must therefore happen before a sync or upload is started.
    auto& s = IntakeTestAccess::SyncSteps(*core_);
    auto step = [this, fail, on_step](const std::string& name) -> utils::Error {
      {
        std::lock_guard lock(mu_);
        ran_.push_back(name);
      }
      // Called after mu_ is released, so a hook that blocks its step does not also block Ran().
      if (on_step) on_step(name);
      return fail.contains(name) ? utils::NewError(name + " refused") : utils::Error();
    };
    s.FetchCurrentAccountInfo = [step](const utils::ContextPtr&) { return step("account"); };
    s.SyncSettings = [step](const utils::ContextPtr&) { return step("settings"); };
    s.SyncLocalChanges = [step](const utils::ContextPtr&, viewmodels::OnboardingViewModel*, LabelsOnly) {
      return step("local");
    };
    s.RepairAnonymousUploads = [step](const utils::ContextPtr&, const std::function<void(int32_t)>&) {
      return step("repair");
    };
    s.SyncRemoteChanges = [step](const utils::ContextPtr&, viewmodels::OnboardingViewModel*) { return step("remote"); };
    s.IndexByDate = [step](const utils::ContextPtr&, viewmodels::OnboardingViewModel*) { return step("index"); };
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // Leaves one queued item with two counted failures, so that a count of 0 later shows that the
  // reset ran.
  void QueueFailedRow() {
    auto row = repo().InsertNotImported(Bg(), "/x/a.jpg", utils::Time::Now(), 0, -5, "", {});
    ASSERT_TRUE(row);
    ASSERT_FALSE(repo().IncrementUploadError(Bg(), row->ID, "boom"));
    ASSERT_FALSE(repo().IncrementUploadError(Bg(), row->ID, "boom"));
  }
  int64_t ErrorCount() { return repo().FindMediaByLocalReference(Bg(), "/x/a.jpg")->ErrorCount; }

  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(SyncCycleTest, EveryStepRunsInOrderWhateverFailsThenLogsArePrunedAndErrorsReset) {
  Seed();
  Start();
  QueueFailedRow();
  // Plain errors neither end the context nor mark the service unreachable, so none of the four
  // failures stops the sequence.
  Instrument({"account", "local", "remote", "index"});
  CoreContext ctx;
  core_->StartSyncBlocking(ctx);
  EXPECT_THAT(Ran(), ElementsAre("account", "settings", "local", "repair", "remote", "index"));
  for (const char* line : {"Failed to fetch current account info", "Failed to sync changes to remote storage",
                           "syncRemoteItems", "timeIndexing", "run log clean up", "resetting failed uploads"}) {
    EXPECT_EQ(Count(line), 1) << line;
  }
  EXPECT_EQ(ErrorCount(), 0);
  // The reset clears the failure count but not the queue, so the one item is still waiting.
  EXPECT_EQ(core_->GetSyncState().State, "waiting");
  EXPECT_EQ(core_->GetSyncState().Pending, 1);
}

// Without stand-ins the sync task runs the real remote sync: it pulls labels,
// pushes and pulls albums, asks the service for media pages and pulls received
// shares, and no step fails.
TEST_F(SyncCycleTest, TheSyncTaskRunsTheRemoteSyncAgainstTheService) {
  Seed();
  Start();
  fakeservice::FakeCollectionService collections(fake_, testing::kApiKey, 0);
  fakeservice::FakeSyncService media(fake_, testing::kApiKey);
  fakeservice::FakeLabelService labels(fake_, testing::kApiKey);
  fakeservice::FakeShareService shares(fake_);
  shares.AddUser(testing::kApiKey, api::User{77, "A", "B"});
  CoreContext ctx;
  core_->StartSyncBlocking(ctx);
  EXPECT_GE(media.PageRequests(), 1);
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/sync/search-label").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/sync/share/received").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/sync/share/media").size(), 1u);
  EXPECT_EQ(Count("syncRemoteItems"), 0);
  EXPECT_EQ(Count("Failed to sync changes to remote storage"), 0);
}

TEST_F(SyncCycleTest, CancellingDuringTheLocalPushEndsTheRemoteSyncButStillResetsErrors) {
  Seed();
  Start();
  QueueFailedRow();
  CoreContext ctx;
  // The local step itself succeeds; what ends the sequence is the context check that follows it,
  // so repair is the first step left out.
  Instrument({}, [&](const std::string& name) {
    if (name == "local") ctx.Cancel();
  });
  core_->StartSyncBlocking(ctx);
  EXPECT_THAT(Ran(), ElementsAre("account", "settings", "local"));
  EXPECT_EQ(Count("run log clean up"), 0);
  EXPECT_EQ(Count("resetting failed uploads"), 1);
  EXPECT_EQ(ErrorCount(), 0);
}

TEST_F(SyncCycleTest, WithoutALoginTheSyncTaskDoesNothing) {
  WithLibrary([](db::Repo&) {});
  Start();
  Instrument({});
  core_->StartSync();
  core_->WaitForSync();
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(Count("skipping remote sync, abort"), 1);
  EXPECT_EQ(Count("resetting failed uploads"), 0);
}

TEST_F(SyncCycleTest, ASecondUploadStartWhileOneRunsIsIgnoredAndKeepsTheMode) {
  Seed();
  Start();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // A promise can be set only once, so a second account step must pass straight through instead of
  // setting entered again.
  bool first = true;
  // The upload run ends with a remote sync; its first step holds the run.
  Instrument({}, [&](const std::string& name) {
    if (name != "account" || !first) return;
    first = false;
    entered.set_value();
    released.wait();
  });
  core_->StarUploads();
  // Proves the first run is held inside its step, so the fast start below surely meets a running
  // upload.
  entered.get_future().wait();
  core_->StartFastUploads();
  EXPECT_EQ(IntakeTestAccess::UploadMode(*core_), "default");
  EXPECT_EQ(Count("ignoring StartFastUploads because uploads are already running"), 1);
  // Must come before WaitForUploads, or the test would wait for a run that waits for the test.
  release.set_value();
  core_->WaitForUploads();
  EXPECT_EQ(IntakeTestAccess::UploadMode(*core_), "default");
  const std::vector<std::string> ran = Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "account"), 1);
}

}  // namespace
}  // namespace vantorelm::core
