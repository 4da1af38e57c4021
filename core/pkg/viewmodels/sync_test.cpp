/*
 * Checks the two progress view models through their public setters and rendered snapshots. The
 * sync tests drive phase, pending count and connection type and compare the resulting text and
 * icon. The upload tests share a fixture that ties the view model to a fake clock, so throttling
 * and display times are stepped to the exact millisecond, and to a recorder that counts
 * notifications. A test that counts them takes a baseline after its setup and compares against
 * that.
 */
#include "core/pkg/viewmodels/sync.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Recorder;

TEST(SyncViewModelTest, MessageAndIconFollowPhasePendingAndConnection) {
  struct Case {
    std::string phase;
    int64_t pending;
    std::string connection;
    std::string message;
    dto::SyncIcon icon;
  };
  // The connection matters only while the phase is "finished" and items wait: with 0 or -2 pending
  // the text is "Backup completed" even when offline. Phases match case-sensitively, so "Finished"
  // yields an empty message and the unspecified icon.
  const std::vector<Case> cases = {
      {"remote", 4, "wifi", "Synchronizing with server", dto::SYNC_ICON_WAITING},
      {"upload", 4, "wifi", "4 uploading", dto::SYNC_ICON_IN_PROGRESS},
      {"scanning", 0, "", "Searching for new media", dto::SYNC_ICON_IN_PROGRESS},
      {"finished", 0, "offline", "Backup completed", dto::SYNC_ICON_FINISHED},
      {"finished", -2, "cellular", "Backup completed", dto::SYNC_ICON_FINISHED},
      {"finished", 3, "offline", "3 items waiting – no internet connection", dto::SYNC_ICON_WAITING},
      {"finished", 3, "cellular", "3 items waiting – enable cellular backup to upload", dto::SYNC_ICON_WAITING},
      {"finished", 3, "wifi", "3 items waiting for backup", dto::SYNC_ICON_WAITING},
      {"finished", 3, "", "3 items waiting for backup", dto::SYNC_ICON_WAITING},
      {"Finished", 3, "wifi", "", dto::SYNC_ICON_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    SyncViewModel vm(testing::English());
    vm.SetConnectionType(c.connection);
    vm.SetPhaseAndProgress(c.phase, c.pending);
    auto s = vm.Render();
    EXPECT_EQ(s.message(), c.message) << c.phase << " " << c.pending << " " << c.connection;
    EXPECT_EQ(s.icon(), c.icon) << c.phase << " " << c.pending << " " << c.connection;
    EXPECT_EQ(s.remotesyncinprogress(), c.phase == "remote");
  }
}

TEST(SyncViewModelTest, UploadProgressLeavesOnlyTheFinishedPhaseAlone) {
  SyncViewModel vm(testing::English());
  // A new view model starts in the phase "finished", which this setter keeps, so 7 items read as
  // waiting rather than uploading.
  vm.SetUploadProgress(7);
  EXPECT_EQ(vm.Render().message(), "7 items waiting for backup");
  vm.SetSyncPhase("remote");
  Recorder<dto::SyncStateSnapshot> rec(vm);
  // The count is still 7; the message changes because the setter moves "remote" to "upload", which
  // also clears the remote-sync flag.
  vm.SetUploadProgress(7);
  EXPECT_EQ(rec.Last().message(), "7 uploading");
  EXPECT_FALSE(rec.Last().remotesyncinprogress());
}

// Declaration order matters: `vm_` takes the address of `clock_` and `rec_` attaches to `vm_`, so
// each must be built after, and destroyed before, the one it uses.
class UploadTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  UploadViewModel vm_{&clock_};
  Recorder<dto::UploadViewModelSnapshot> rec_{vm_};

  void Add(int64_t id, int64_t state = kUploadItemPending) { vm_.AddItem(id, 0, state, "f.jpg", "ref", 10); }
  // Returns a copy, so the result stays valid when `s` is a temporary, as in `Find(vm_.Render(),
  // 1)`.
  static std::optional<dto::UploadItem> Find(const dto::UploadViewModelSnapshot& s, int64_t id) {
    for (const auto& it : s.items()) {
      if (it.id() == id) return it;
    }
    return std::nullopt;
  }
};

TEST_F(UploadTest, ProgressIsThrottledUnlessTheChangeMatters) {
  vm_.SetTotalItems(1);
  Add(1, kUploadItemUploading);
  // Taken after the setup calls so that their notifications are not counted; the loop then moves
  // it on after each step.
  size_t n = rec_.Count();
  struct Step {
    utils::Duration after;
    int64_t uploaded, total;
    bool notifies;
    const char* why;
  };
  // Only a step that notifies restarts the 250 ms. The second step notifies at 10 ms, those at 110
  // and 210 ms stay silent, and the one at 260 ms is exactly 250 ms after the last notification.
  // Completion at 262 ms and the step back at 263 ms pass despite the throttle.
  const std::vector<Step> steps = {
      {0ms, 0, 1'000'000, true, "total changed"},
      {10ms, 10'000, 1'000'000, true, "first bytes"},
      {100ms, 20'000, 1'000'000, false, "under 250 ms since the last"},
      {100ms, 20'000, 1'000'000, false, "display unchanged"},
      {50ms, 30'000, 1'000'000, true, "250 ms since the last (inclusive)"},
      {1ms, 40'000, 1'000'000, false, "throttled"},
      {1ms, 1'000'000, 1'000'000, true, "complete"},
      {1ms, 500'000, 1'000'000, true, "went backwards"},
  };
  for (const auto& st : steps) {
    clock_.Advance(st.after);
    vm_.SetItemProgress(1, st.uploaded, st.total);
    EXPECT_EQ(rec_.Count() - n, st.notifies ? 1u : 0u) << st.why;
    n = rec_.Count();
  }
  // A suppressed step still stored its bytes.
  clock_.Advance(1ms);
  vm_.SetItemProgress(1, 510'000, 1'000'000);
  EXPECT_EQ(Find(vm_.Render(), 1)->uploaded_bytes(), 510'000);
  // Unknown ids tell nobody.
  vm_.SetItemProgress(99, 1, 2);
  EXPECT_EQ(rec_.Count(), n);
}

TEST_F(UploadTest, ProgressClampsTheByteCounts) {
  Add(1, kUploadItemUploading);
  vm_.SetItemProgress(1, 5'000, 4'000);
  auto it = *Find(vm_.Render(), 1);
  EXPECT_EQ(it.uploaded_bytes(), 4'000);
  EXPECT_EQ(it.total_bytes(), 4'000);
  EXPECT_EQ(it.progress(), 100);
  // A negative total is stored as 0. With no total there is nothing to clamp against, so the 5,000
  // uploaded bytes stay and show as 5000 / 1024, about 4.9 kB, while progress is 0.
  vm_.SetItemProgress(1, 5'000, -1);
  it = *Find(vm_.Render(), 1);
  EXPECT_EQ(it.total_bytes(), 0);
  EXPECT_EQ(it.progress(), 0);
  EXPECT_EQ(it.total_bytes_human(), "");
  EXPECT_EQ(it.uploaded_bytes_human(), "4.9 kB");
  // Multiplying these counts by 100 would overflow 64 bits. With one byte missing the percentage
  // must also round down to 99, not up to 100.
  vm_.SetItemProgress(1, INT64_MAX - 1, INT64_MAX);
  EXPECT_EQ(Find(vm_.Render(), 1)->progress(), 99);
}

TEST_F(UploadTest, DoneItemsStayTwoSecondsAndCountOnce) {
  vm_.SetTotalItems(3);
  Add(1);
  Add(2);
  vm_.SetItemState(1, kUploadItemDone);
  auto first = Find(vm_.Render(), 1)->finished_at();
  EXPECT_EQ(first, clock_.Now().UnixMilli());
  clock_.Advance(500ms);
  // Repeating the done state 500 ms later must neither restart the display time nor count the item
  // twice.
  vm_.SetItemState(1, kUploadItemDone);
  auto s = vm_.Render();
  EXPECT_EQ(Find(s, 1)->finished_at(), first);
  EXPECT_EQ(Find(s, 1)->progress(), 100);  // byte counts are 0
  EXPECT_EQ(s.finished_items(), 1);

  // Failed after done: not counted again, and it still leaves with its finish time.
  vm_.SetItemError(1, "boom");
  s = vm_.Render();
  EXPECT_EQ(Find(s, 1)->state(), dto::UPLOAD_ITEM_STATE_FAILED);
  EXPECT_EQ(Find(s, 1)->error_message(), "boom");
  EXPECT_EQ(s.finished_items(), 1);
  // Together with the earlier 500 ms this makes 2,000 ms since the item was done; the error in
  // between did not extend its stay.
  clock_.Advance(1500ms);
  EXPECT_TRUE(Find(vm_.Render(), 1));  // exactly 2 s: still shown
  clock_.Advance(1ms);
  EXPECT_FALSE(Find(vm_.Render(), 1));
  EXPECT_TRUE(Find(vm_.Render(), 2));

  // Back to pending: counted and gone at once.
  vm_.SetItemState(2, kUploadItemPending);
  s = vm_.Render();
  EXPECT_FALSE(Find(s, 2));
  EXPECT_EQ(s.finished_items(), 2);
  EXPECT_EQ(s.pending_items(), 1);
  // Two of three items ended: 200 / 3 rounds down to 66. Item 1 still counts although it has left
  // the list.
  EXPECT_EQ(s.progress(), 66);
}

TEST_F(UploadTest, ItemsSortByStateRankThenId) {
  vm_.SetTotalItems(7);
  const std::vector<std::pair<int64_t, int64_t>> items = {
      {7, kUploadItemFailed}, {6, kUploadItemDone}, {5, 42},  // a state without a name ranks with pending
      {4, kUploadItemPending}, {3, kUploadItemIndexing}, {2, kUploadItemUploading}, {1, kUploadItemProcessing},
      {0, kUploadItemProcessing}};
  for (auto [id, state] : items) Add(id, state);
  std::vector<std::pair<int64_t, int>> got;
  // Kept in a variable because a range-for directly over `vm_.Render().items()` would iterate a
  // snapshot already destroyed, before C++23.
  auto snapshot = vm_.Render();
  for (const auto& it : snapshot.items()) got.emplace_back(it.id(), it.state());
  // The rank is processing, uploading, indexing, pending, done, failed, which is not the numeric
  // order of the states. The id breaks ties, so 0 precedes 1, and item 5, whose state 42 is
  // reported as 0, follows pending item 4.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int>>{{0, -4}, {1, -4}, {2, -3}, {3, -2}, {4, -5}, {5, 0},
                                                      {6, 1}, {7, -10}}));
}

TEST_F(UploadTest, RunTotalsAreClamped) {
  struct Case {
    int64_t total, processed;
    int32_t progress, finished, pending;
  };
  // More ended items than the total are cut to it: 5 of 3 gives 3 finished and 100 percent. A
  // total of 0 gives zeros throughout, while with -1 the finished count stays 2 and progress and
  // pending are 0.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0},
      {0, 3, 0, 0, 0},
      {3, 5, 100, 3, 0},
      {3, 3, 100, 3, 0},
      {3, 2, 66, 2, 1},
      {-1, 2, 0, 2, 0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    UploadViewModel vm(&clock);
    vm.SetTotalItems(c.total);
    // Each item ends by failing, which counts towards the run just as a done item does.
    for (int64_t i = 0; i < c.processed; ++i) {
      vm.AddItem(i, 0, kUploadItemUploading, "", "", 0);
      vm.SetItemError(i, "x");
    }
    auto s = vm.Render();
    EXPECT_EQ(s.progress(), c.progress) << c.total << "/" << c.processed;
    EXPECT_EQ(s.finished_items(), c.finished) << c.total << "/" << c.processed;
    EXPECT_EQ(s.pending_items(), c.pending) << c.total << "/" << c.processed;
  }
}

TEST_F(UploadTest, FinishKeepsOnlyFailedItemsUntilTheNextRun) {
  vm_.SetTotalItems(3);
  Add(1);
  Add(2, kUploadItemUploading);
  Add(3);
  vm_.SetItemError(3, "quota");
  // Only item 3 had ended before this call; finishing raises the count to the full total of 3 and
  // drops items 1 and 2.
  vm_.SetFinished();
  auto s = vm_.Render();
  ASSERT_EQ(s.items_size(), 1);
  EXPECT_EQ(s.items(0).id(), 3);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.finished_items(), 3);
  // A new run also removes the failed item that the finish had kept, and clears the finished flag.
  vm_.SetTotalItems(1);
  s = vm_.Render();
  EXPECT_EQ(s.items_size(), 0);
  EXPECT_FALSE(s.finished());

  auto bytes = vm_.GetSnapshotBytes();
  ASSERT_TRUE(bytes);
  dto::UploadViewModelSnapshot back;
  ASSERT_TRUE(back.ParseFromString(*bytes));
  EXPECT_EQ(back.total_items(), 1);
}

TEST_F(UploadTest, StateAndErrorOfUnknownIdsStillNotify) {
  size_t n = rec_.Count();
  // Unlike `SetItemProgress`, which is silent for an unknown id, these two setters notify once per
  // call.
  vm_.SetItemState(5, kUploadItemDone);
  vm_.SetItemError(5, "x");
  EXPECT_EQ(rec_.Count(), n + 2);
  EXPECT_EQ(vm_.Render().finished_items(), 0);
}

}  // namespace
}  // namespace vantorelm::viewmodels
