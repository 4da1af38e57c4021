/*
 * Runs single-item and list edits through the facade and compares the stored row, the observer
 * events and the number of sync requests before and after. A test writes its starting row straight
 * into the repository, takes the sync count as a baseline, calls the facade, then reads the row
 * back. An edit that changes something must mark the row dirty and request one sync; one that
 * changes nothing must leave both alone. Many refusals return no error, so the tests look for them
 * in the log or in the unchanged row.
 */
#include <gtest/gtest.h>

#include "core/pkg/core/library_fixture_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::core::testing {
namespace {

// Records each hub event with what the library holds for the item at that
// moment: an event must describe a change that is already stored.
class ReadBackGrid : public GridObserver {
 public:
  explicit ReadBackGrid(db::Repo& repo) : repo_(repo) {}
  std::string Identifier() override { return "read_back_grid"; }
  void MediaAdded(const MediaItem&) override {}
  // The row is read inside the callback, before the call returns to the sender. An event sent
  // ahead of its write would therefore record the old value, such as "hidden 7 true stored 0"
  // instead of "stored 1".
  void MediaHideChanged(int64_t id, bool hidden) override {
    Add(fmt::format("hidden {} {} stored {}", id, hidden, Stored(id).Hidden));
  }
  void MediaLikeChanged(int64_t id, bool liked) override {
    Add(fmt::format("liked {} {} stored {}", id, liked, Stored(id).Liked));
  }
  void MediaRemoved(int64_t id) override { Add(fmt::format("removed {} stored {}", id, Stored(id).State)); }
  void MediaStateUpdated(int64_t id, int state) override {
    Add(fmt::format("state {} {} stored {}", id, state, Stored(id).State));
  }
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}
  // Hands over the recorded events and leaves the list empty, so each call covers just the time
  // since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  // A lookup that yields no row gives a default Medium, so the event is still recorded and the
  // mismatch shows in the compared text.
  db::Medium Stored(int64_t id) { return repo_.FindMediaById(Bg(), id).value_or(db::Medium{}); }
  // The caller's text, including its database read, is built before the lock is taken, so mu_ is
  // not held during a query.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  db::Repo& repo_;
  // Guards events_, which the callbacks append to and the test drains through Take.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Adds the recording observer to the library fixture. Registration needs the core that the base
// SetUp creates, and removal comes before the base tears that core down.
class MediaActionsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    grid_ = std::make_unique<ReadBackGrid>(repo());
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(core_->RegisterGridObserver(grid_.get()));
  }
  void TearDown() override {
    // The core is given a raw pointer, so the observer is unregistered while grid_ still owns it.
    // The core may be null if the base set-up stopped early.
    if (core_) (void)core_->UnregisterGridObserver(grid_.get());
    LibraryTest::TearDown();
  }
  // Puts the row into a state, liked and hidden as a test case starts it.
  void Prepare(int64_t id, int64_t state, int64_t liked, int64_t hidden) {
    // Starts from the current row so that the fields not set here keep their values.
    db::Medium m = Row(id);
    m.State = state;
    m.Liked = liked;
    m.Hidden = hidden;
    // Cleared so that a 1 found afterwards comes from the operation under test.
    m.Dirty = 0;
    ASSERT_FALSE(repo().UpdateMediaItem(Bg(), m));
  }
  std::unique_ptr<ReadBackGrid> grid_;
};

// Each case sets up one of three shared items anew, runs one operation and expects either a full
// change (row, dirty mark, event, sync) or none of these.
TEST_F(MediaActionsTest, StateAndFlagChanges) {
  const int64_t uploaded = Remote("9001");
  const int64_t local = Local("/photos/a.jpg");
  // Created on the service by an upload that was never confirmed.
  const int64_t unconfirmed = Local("/photos/b.jpg");
  // The row keeps state -5 although a remote id is pending. Restoring it from the trash must lead
  // back to -5 and not to 1, because an unconfirmed id does not count as uploaded.
  Prepare(unconfirmed, -5, 0, 0);
  ASSERT_FALSE(repo().SetPendingUpload(Bg(), unconfirmed, "9002", db::Blob(32, 5)));
  using Op = utils::Error (VantorelmCore::*)(int64_t);
  struct Case {
    const char* name;
    Op op;
    int64_t item;
    int64_t state, liked, hidden;              // before
    int64_t want_state, want_liked, want_hidden;
    // A format template whose {} receives the item id, which is not known when the table is
    // written.
    std::string event;                        // "" when nothing may change
  };
  // Restoring picks the target by the confirmed remote id: the uploaded item goes from 2 to 1, the
  // other two from 2 to -5. Deleting leads to 3 from the trash and from the active state alike,
  // while trashing a row already at 3 must not bring it back to 2.
  const std::vector<Case> cases = {
      {"trash an uploaded item", &VantorelmCore::TrashItem, uploaded, 1, 0, 0, 2, 0, 0, "state {} 2 stored 2"},
      {"trash a local item", &VantorelmCore::TrashItem, local, -5, 0, 0, 2, 0, 0, "state {} 2 stored 2"},
      {"trash an item in the trash", &VantorelmCore::TrashItem, uploaded, 2, 0, 0, 2, 0, 0, ""},
      {"trash a deleted item", &VantorelmCore::TrashItem, uploaded, 3, 0, 0, 3, 0, 0, ""},
      {"restore with a remote id", &VantorelmCore::UnTrashItem, uploaded, 2, 0, 0, 1, 0, 0, "state {} 1 stored 1"},
      {"restore without a remote id", &VantorelmCore::UnTrashItem, local, 2, 0, 0, -5, 0, 0,
       "state {} -5 stored -5"},
      {"restore an unconfirmed upload", &VantorelmCore::UnTrashItem, unconfirmed, 2, 0, 0, -5, 0, 0,
       "state {} -5 stored -5"},
      {"restore an item not in the trash", &VantorelmCore::UnTrashItem, uploaded, 1, 0, 0, 1, 0, 0, ""},
      {"delete from the trash", &VantorelmCore::DeleteItem, uploaded, 2, 0, 0, 3, 0, 0, "removed {} stored 3"},
      {"delete an active item", &VantorelmCore::DeleteItem, uploaded, 1, 0, 0, 3, 0, 0, "removed {} stored 3"},
      {"delete a deleted item", &VantorelmCore::DeleteItem, uploaded, 3, 0, 0, 3, 0, 0, ""},
      {"like", &VantorelmCore::LikeItem, uploaded, 1, 0, 0, 1, 1, 0, "liked {} true stored 1"},
      {"like a liked item", &VantorelmCore::LikeItem, uploaded, 1, 1, 0, 1, 1, 0, ""},
      {"unlike", &VantorelmCore::UnLikeItem, uploaded, 1, 1, 0, 1, 0, 0, "liked {} false stored 0"},
      {"unlike an item not liked", &VantorelmCore::UnLikeItem, uploaded, 1, 0, 0, 1, 0, 0, ""},
      {"hide", &VantorelmCore::HideItem, uploaded, 1, 0, 0, 1, 0, 1, "hidden {} true stored 1"},
      {"hide a hidden item", &VantorelmCore::HideItem, uploaded, 1, 0, 1, 1, 0, 1, ""},
      {"unhide", &VantorelmCore::UnHideItem, uploaded, 1, 0, 1, 1, 0, 0, "hidden {} false stored 0"},
      {"unhide a visible item", &VantorelmCore::UnHideItem, uploaded, 1, 0, 0, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.item, c.state, c.liked, c.hidden);
    // Drops events left from earlier cases, so that what is compared below belongs to this
    // operation.
    grid_->Take();
    const int syncs = SyncRequests();
    // The member pointer is applied to the raw pointer because unique_ptr has no ->* operator.
    // Operations that change nothing must succeed as well.
    EXPECT_FALSE((core_.get()->*c.op)(c.item));
    const db::Medium after = Row(c.item);
    EXPECT_EQ(after.State, c.want_state);
    EXPECT_EQ(after.Liked, c.want_liked);
    EXPECT_EQ(after.Hidden, c.want_hidden);
    if (c.event.empty()) {
      EXPECT_EQ(after.Dirty, 0);
      EXPECT_TRUE(grid_->Take().empty());
      EXPECT_EQ(SyncRequests(), syncs);
    } else {
      EXPECT_EQ(after.Dirty, 1);
      // The template is chosen at run time, hence fmt::runtime. For item 7, "state {} 2 stored 2"
      // becomes "state 7 2 stored 2". Comparing the whole list also catches a second or unrelated
      // event, and the event must have arrived by the time the call returns.
      EXPECT_EQ(grid_->Take(), std::vector<std::string>{fmt::format(fmt::runtime(c.event), c.item)});
      EXPECT_EQ(SyncRequests(), syncs + 1);
    }
  }
}

// Both calls return success and leave a trace in the log alone: a warning for an id without a row,
// an error for an item shared by another account.
TEST_F(MediaActionsTest, UnknownAndForeignItemsArePassedOver) {
  const int64_t foreign = Shared("9100", 555);
  const int syncs = SyncRequests();
  EXPECT_FALSE(core_->LikeItem(424242));
  EXPECT_EQ(Count(utils::kLevelWarn, "medium not found"), 1);
  EXPECT_FALSE(core_->TrashItem(foreign));
  EXPECT_EQ(Count(utils::kLevelError, "cannot modify foreign medium"), 1);
  EXPECT_EQ(Row(foreign).State, 1);
  EXPECT_TRUE(grid_->Take().empty());
  EXPECT_EQ(SyncRequests(), syncs);
}

// List calls take ids joined by "|||" and handle them from left to right, with one sync for the
// whole list rather than one per item.
TEST_F(MediaActionsTest, TrashListsWalkInOrderAndSyncOnce) {
  const int64_t a = Remote("9201");
  const int64_t b = Remote("9202");
  struct Case {
    const char* name;
    std::string ids;
    std::string error;            // "" for success
    std::vector<int64_t> trashed;  // ids in the trash afterwards
    int syncs;
  };
  // Six bars are two separators around an empty part, which is skipped, so both items are trashed
  // with one sync. In the second list the first item is already trashed when "x" fails to parse.
  // That change stays, the last item is not reached, and no sync is requested.
  const std::vector<Case> cases = {
      {"empty parts are skipped", fmt::format("{}||||||{}", a, b), "", {a, b}, 1},
      {"a bad part ends the walk", fmt::format("{}|||x|||{}", a, b), "parsing \"x\": invalid syntax", {a}, 0},
      {"nothing to change", "", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(a, 1, 0, 0);
    Prepare(b, 1, 0, 0);
    const int syncs = SyncRequests();
    EXPECT_EQ(core_->TrashItems(c.ids).message(), c.error);
    for (int64_t id : {a, b}) {
      // An item listed in trashed must be at state 2; the other must still be at the prepared 1.
      const bool want = std::find(c.trashed.begin(), c.trashed.end(), id) != c.trashed.end();
      EXPECT_EQ(Row(id).State, want ? 2 : 1) << id;
    }
    EXPECT_EQ(SyncRequests(), syncs + c.syncs);
  }
  // And back out of the trash.
  Prepare(a, 2, 0, 0);
  Prepare(b, 2, 0, 0);
  EXPECT_FALSE(core_->UnTrashItems(fmt::format("{}|||{}", a, b)));
  EXPECT_EQ(Row(a).State, 1);
  EXPECT_EQ(Row(b).State, 1);
}

// One item is in the trash with a clear dirty mark, the other was trashed through the facade and
// is still dirty. Emptying moves the first to 3 and leaves the second at 2.
TEST_F(MediaActionsTest, EmptyTrashKeepsItemsNotYetSynced) {
  const int64_t synced = Remote("9301");
  const int64_t unsynced = Remote("9302");
  Prepare(synced, 2, 0, 0);
  ASSERT_FALSE(core_->TrashItem(unsynced));  // dirty until the next push
  // Read after TrashItem, since that call requests a sync of its own.
  const int syncs = SyncRequests();
  EXPECT_FALSE(core_->EmptyTrash());
  EXPECT_EQ(Row(synced).State, 3);
  EXPECT_EQ(Row(unsynced).State, 2);
  EXPECT_EQ(SyncRequests(), syncs + 1);
}

// The texts of the labels live-linked to the item.
std::vector<std::string> Links(db::Repo& repo, int64_t media_id) {
  // A failed query marks the test as failed and returns an empty list, so a caller expecting no
  // labels cannot pass because of it.
  std::vector<std::string> out;
  auto all = repo.GetSearchLabelsForMedia(Bg(), media_id, 1);
  EXPECT_TRUE(all) << all.error().message();
  if (all) {
    for (const auto& l : *all) out.push_back(l.Text);
  }
  return out;
}

// The cases run in order on one item: refused positions first, then an accepted one, then its
// removal, which needs the position stored just before.
TEST_F(MediaActionsTest, TimeAndPlaceEdits) {
  const int64_t id = Remote("9401");
  // One date label and one place label, so that each kind of edit can be seen to drop its own and
  // spare the other.
  ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), id, {{1, 0, "2020", 1, true}, {1, 1, "Lisbon", 1, true}}));
  struct Case {
    const char* name;
    std::function<utils::Error()> edit;
    bool applied;
    std::optional<api::GpsCoordinates> want_gps;
    const char* log;  // error line for a refused value, or nullptr
  };
  const utils::Time new_time = utils::Time::Unix(1700000000);
  // 90.5 and -90.01 lie just outside the latitude range, while 90 and -180 are exact bounds and
  // must be stored. NaN compares false with both bounds, so a check written merely as "below -90
  // or above 90" would let it through.
  const std::vector<Case> cases = {
      {"latitude above 90", [&] { return core_->UpdateMediaGPS(id, 90.5, 0); }, false, std::nullopt, "invalid latitude"},
      {"latitude below -90", [&] { return core_->UpdateMediaGPS(id, -90.01, 0); }, false, std::nullopt,
       "invalid latitude"},
      {"longitude above 180", [&] { return core_->UpdateMediaGPS(id, 0, 180.5); }, false, std::nullopt,
       "invalid longitude"},
      {"not a number", [&] { return core_->UpdateMediaGPS(id, std::nan(""), 0); }, false, std::nullopt,
       "invalid latitude"},
      {"the bounds are accepted", [&] { return core_->UpdateMediaGPS(id, 90, -180); }, true,
       api::GpsCoordinates{90, -180}, nullptr},
      {"the position is removed", [&] { return core_->RemoveMediaGPS(id); }, true, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The applied cases have no log text, and the condition keeps that null pointer away from
    // Count.
    const int before = c.log ? Count(utils::kLevelError, c.log) : 0;
    const int syncs = SyncRequests();
    const db::Medium was = Row(id);
    EXPECT_FALSE(c.edit());
    const db::Medium now = Row(id);
    auto md = now.GetMetaData();
    // Checks the result first and then the pointer inside it, since both are dereferenced below.
    ASSERT_TRUE(md && *md);
    if (c.applied) {
      EXPECT_EQ((*md)->GpsCoords, c.want_gps);
      EXPECT_EQ(now.Dirty, 1);
      EXPECT_EQ(SyncRequests(), syncs + 1);
    } else {
      EXPECT_EQ(now.MetaData, was.MetaData);
      EXPECT_EQ(SyncRequests(), syncs);
      EXPECT_EQ(Count(utils::kLevelError, c.log), before + 1);
    }
  }
  // The place edits left the date label alone; a new time drops it and
  // moves the sort key.
  EXPECT_EQ(Links(repo(), id), std::vector<std::string>{"2020"});
  EXPECT_FALSE(core_->UpdateMediaTimestamp(id, new_time.UnixSeconds()));
  const db::Medium timed = Row(id);
  // The time is held in the row's own column, in the metadata and in the sort key, which is
  // computed from time and id together. All three must move, or the item would sort by its old
  // time.
  EXPECT_EQ(timed.Ts->UnixSeconds(), new_time.UnixSeconds());
  EXPECT_EQ((*timed.GetMetaData())->Timestamp.UnixSeconds(), new_time.UnixSeconds());
  EXPECT_EQ(timed.SortOrder, utils::CalculateOrder(new_time, id));
  EXPECT_TRUE(Links(repo(), id).empty());
}

// The item is shared under the test's own account id, yet both edits are still passed over. The
// position 10, 10 is within range, so it is not the range check that stops it.
TEST_F(MediaActionsTest, TimeEditOfASharedItemTouchesNothing) {
  const int64_t shared = Shared("9501", kAccountId);
  ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), shared, {{1, 0, "2020", 1, true}}));
  const db::Medium was = Row(shared);
  const int syncs = SyncRequests();
  EXPECT_FALSE(core_->UpdateMediaTimestamp(shared, 1700000000));
  EXPECT_FALSE(core_->UpdateMediaGPS(shared, 10, 10));
  const db::Medium now = Row(shared);
  EXPECT_EQ(now.MetaData, was.MetaData);
  EXPECT_EQ(now.SortOrder, was.SortOrder);
  EXPECT_EQ(Links(repo(), shared), std::vector<std::string>{"2020"});
  EXPECT_EQ(SyncRequests(), syncs);
}

// Unlike a refused position, a missing metadata blob is returned to the caller as an error, and no
// sync is requested.
TEST_F(MediaActionsTest, TimeEditOfAnItemWithoutMetadataFails) {
  auto bare = repo().InsertNotImported(Bg(), "/photos/bare.jpg", utils::Time::Unix(1600000000), 0, -5, "b", {});
  ASSERT_TRUE(bare);
  const int syncs = SyncRequests();
  EXPECT_EQ(core_->UpdateMediaTimestamp(bare->ID, 1700000000).message(), "media has no metadata");
  EXPECT_EQ(SyncRequests(), syncs);
}

}  // namespace
}  // namespace vantorelm::core::testing
