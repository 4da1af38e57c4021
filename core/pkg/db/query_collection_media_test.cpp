/*
 * These tests run the collection membership queries against a migrated temporary database with
 * three seeded collections. The fixture adds items under short names, and the tests compare query
 * results with those names, so expected lists stay readable. One test follows a single membership
 * through its changes, while the others build a mix of item and membership states and check which
 * rows each list keeps and in what order. Expectations depend on the steps before them, since rows
 * build up within a test.
 */
#include "core/pkg/db/query_fixture_test.h"

namespace vantorelm::db {
namespace {

using testing::AddMedia;
using testing::Bg;
using testing::Bytes;
using testing::Exec;
using testing::Ids;
using testing::Sorted;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests give each change its own minute, so the expected newest-first order can be read off the
// numbers.
utils::Time At(int minute) { return utils::Time::Date(2024, 3, 1, 10, minute, 0, 0, 0); }

// Collection ids start at 100 and media ids at 1, so a swapped pair of
// parameters never finds a row by accident.
class CollectionMediaTest : public testing::TempLibrary {
 protected:
  // The base setup must run before the database is opened. The three collections differ in what
  // the queries test: 100 is live with a remote id, 101 is live without one, and 102 has a remote
  // id but state 1.
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    Exec(db_, "INSERT INTO collection (id, name, remote_id, updated_at, key, state) VALUES "
              "(100, 'Own', 'c100', '2024-01-01', x'0a', 0), (101, 'Local', NULL, '2024-01-01', x'0b', 0), "
              "(102, 'Gone', 'c102', '2024-01-01', x'0c', 1)");
  }
  // The id is stored under the name, so later checks can translate ids back into names and look an
  // id up by name.
  int64_t Add(const std::string& name, testing::MediaSeed s) {
    int64_t id = AddMedia(db_, s);
    n_.Set(name, id);
    return id;
  }
  // A failed lookup is recorded without stopping the test, and the empty row returned then makes
  // the caller's comparisons fail instead of reading a missing value.
  CollectionMedium Get(int64_t c, int64_t m) {
    auto r = db_.FindCollectionMediaByCollectionIdMediaId(Bg(), {c, m});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CollectionMedium{};
  }
  Db db_;
  testing::Names n_;
};

TEST_F(CollectionMediaTest, MembershipLifecycle) {
  int64_t m = Add("m", {.state = 1, .remote = "r1"});
  // An Error is true when something went wrong, so ASSERT_FALSE means the call succeeded. A Result
  // works the other way round and is true on success.
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, m, At(1)}));
  CollectionMedium row = Get(100, m);
  EXPECT_EQ(row.MediaID, m);
  EXPECT_EQ(row.CollectionID, 100);
  EXPECT_EQ(row.RemoteID, std::nullopt);
  EXPECT_EQ(row.Dirty, 1);
  EXPECT_EQ(row.State, 0);
  EXPECT_EQ(row.Version, 0);
  EXPECT_EQ(row.UpdatedAt, At(1));
  EXPECT_EQ(db_.GetCollectionMedia(Bg(), {100, m})->UpdatedAt, At(1));
  EXPECT_THAT(*db_.GetCollectionForMedia(Bg(), m), ElementsAre(100));

  ASSERT_FALSE(db_.ResetCollectionMediaDirty(Bg(), {m, 100}));
  EXPECT_EQ(Get(100, m).Dirty, 0);
  // The state is already 0, so this shows that setting the same state still marks the row dirty
  // and moves its time.
  ASSERT_FALSE(db_.SetCollectionMediaState(Bg(), {At(2), 0, m, 100}));
  EXPECT_EQ(Get(100, m).Dirty, 1);
  EXPECT_EQ(Get(100, m).UpdatedAt, At(2));
  // The pair is bound as collection, then media here, while the two calls before take media first.
  ASSERT_FALSE(db_.SetCollectionMediaRemoteInfo(Bg(), {0, 7, At(3), 100, m}));
  row = Get(100, m);
  EXPECT_EQ(row.Version, 7);
  EXPECT_EQ(row.Dirty, 0);
  EXPECT_EQ(row.UpdatedAt, At(3));

  // A removed membership stays findable but no longer counts anywhere.
  ASSERT_FALSE(db_.RemoveMediaFromCollection(Bg(), {At(4), 100, m}));
  row = Get(100, m);
  EXPECT_EQ(row.State, 1);
  EXPECT_EQ(row.Dirty, 1);
  EXPECT_EQ(row.UpdatedAt, At(4));
  EXPECT_THAT(*db_.GetCollectionForMedia(Bg(), m), IsEmpty());
  EXPECT_THAT(Ids(db_.GetMediaForCollection(Bg(), 100)), IsEmpty());
  EXPECT_EQ(*db_.GetCollectionMediaCountForId(Bg(), 100), 0);
  EXPECT_THAT(*db_.GetCoverMediaIds(Bg(), {100, 10}), IsEmpty());
  EXPECT_THAT(*db_.GetAllCoverMediaIds(Bg()), IsEmpty());
  // ... and the pair cannot be added again.
  Error again = db_.AddMediaToCollection(Bg(), {100, m, At(5)});
  EXPECT_EQ(SqliteCode(again), SQLITE_CONSTRAINT);
  // The remote insert has no conflict handling either, so it must fail on the removed row too.
  EXPECT_FALSE(db_.InsertCollectionMediaRemoteInfo(Bg(), {100, m, 0, 1, At(5)}));

  // Only this hard delete frees the pair. Both lookups must then report no rows, where after the
  // removal they still found the row.
  ASSERT_FALSE(db_.DeleteCollectionMedia(Bg(), {m, 100}));
  EXPECT_TRUE(utils::Is(db_.GetCollectionMedia(Bg(), {100, m}).error(), utils::kErrNoRows));
  EXPECT_TRUE(utils::Is(db_.FindCollectionMediaByCollectionIdMediaId(Bg(), {100, m}).error(), utils::kErrNoRows));

  // The membership is stored as already removed, with state 1 and version 3, and must come back
  // clean with exactly those values.
  auto pulled = db_.InsertCollectionMediaRemoteInfo(Bg(), {101, m, 1, 3, At(6)});
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->CollectionID, 101);
  EXPECT_EQ(pulled->MediaID, m);
  EXPECT_EQ(pulled->State, 1);
  EXPECT_EQ(pulled->Version, 3);
  EXPECT_EQ(pulled->Dirty, 0);
  EXPECT_EQ(pulled->RemoteID, std::nullopt);
  EXPECT_EQ(pulled->UpdatedAt, At(6));

  // Updates and deletes of pairs that do not exist change nothing.
  ASSERT_FALSE(db_.SetCollectionMediaState(Bg(), {At(7), 0, 101, m}));  // swapped pair
  ASSERT_FALSE(db_.RemoveMediaFromCollection(Bg(), {At(7), m, 101}));
  ASSERT_FALSE(db_.DeleteCollectionMedia(Bg(), {101, m}));
  // The three calls before used swapped ids. Had one of them matched, the time would be minute 7
  // or the row would be gone.
  EXPECT_EQ(Get(101, m).UpdatedAt, At(6));

  // Foreign keys: the item and the collection must exist.
  EXPECT_TRUE(db_.AddMediaToCollection(Bg(), {100, 999, At(1)}));
  EXPECT_TRUE(db_.AddMediaToCollection(Bg(), {999, m, At(1)}));

  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, m, At(8)}));
  // The two rows are the live one just added and the removed one in collection 101, since the dump
  // does not filter by state.
  EXPECT_EQ(db_.DumpCollectionMedia(Bg())->size(), 2u);
  ASSERT_FALSE(db_.ClearCollectionMedia(Bg()));
  EXPECT_THAT(*db_.DumpCollectionMedia(Bg()), IsEmpty());
}

TEST_F(CollectionMediaTest, MediaCountsAndCovers) {
  // Collection 100: six live members, one of them hidden, plus items in states
  // the lists tell apart.
  for (int i = 0; i < 6; ++i) {
    // Sort order and membership time both rise with i, so m5 leads wherever hidden items are
    // allowed. As the only hidden item it shows which queries test that flag.
    int64_t id = Add("m" + std::to_string(i), {.state = 1, .sort = 10 * i, .hidden = i == 5 ? 1 : 0});
    ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, id, At(i)}));
  }
  int64_t waiting = Add("waiting", {.state = -5, .sort = 1000});
  int64_t trash = Add("trash", {.state = 2, .sort = 2000});
  int64_t deleted = Add("deleted", {.state = 3, .sort = 3000});
  int64_t removed = Add("removed", {.state = 1, .sort = 4000});
  for (auto [id, minute] : {std::pair{waiting, 20}, {trash, 21}, {deleted, 22}, {removed, 23}}) {
    ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, id, At(minute)}));
  }
  // Minute 30 makes this the latest change in collection 100, and its item has the highest sort
  // order, so it would lead the lists if removed memberships were not filtered out.
  ASSERT_FALSE(db_.RemoveMediaFromCollection(Bg(), {At(30), 100, removed}));
  // Collection 101 holds only a trashed item.
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {101, trash, At(1)}));

  // The sort orders are 1000 for waiting, then 50 down to 0. Trash and deleted would sort above
  // them but are dropped for their item state.
  EXPECT_EQ(n_.Of(Ids(db_.GetMediaForCollection(Bg(), 100))), "waiting m5 m4 m3 m2 m1 m0");
  auto counts = db_.GetCollectionMediaCount(Bg());
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 1u);  // 101 has no counted member
  EXPECT_EQ((*counts)[0].CollectionID, 100);
  // Six numbered items plus the waiting one make seven. Trash and deleted fail on item state, and
  // removed fails on membership state.
  EXPECT_EQ((*counts)[0].MediaCount, 7);  // hidden and waiting items count
  EXPECT_EQ(*db_.GetCollectionMediaCountForId(Bg(), 100), 7);
  EXPECT_EQ(*db_.GetCollectionMediaCountForId(Bg(), 101), 0);
  EXPECT_EQ(*db_.GetCollectionMediaCountForId(Bg(), 555), 0);

  // Covers: newest membership first; GetCoverMediaIds tests neither state
  // nor hidden.
  auto covers = db_.GetCoverMediaIds(Bg(), {100, 6});
  ASSERT_TRUE(covers);
  // Membership minutes run 22, 21, 20, 5, 4, 3, and the limit of 6 cuts off m2 to m0.
  EXPECT_EQ(n_.Of(*covers), "deleted trash waiting m5 m4 m3");
  // A negative limit means no limit in SQLite, so all nine live memberships appear.
  EXPECT_EQ(n_.Of(*db_.GetCoverMediaIds(Bg(), {100, -1})), "deleted trash waiting m5 m4 m3 m2 m1 m0");
  EXPECT_THAT(*db_.GetCoverMediaIds(Bg(), {100, 0}), IsEmpty());

  // Every collection: at most four visible items below state 2.
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {101, n_["m0"], At(40)}));
  auto all = db_.GetAllCoverMediaIds(Bg());
  ASSERT_TRUE(all);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : *all) got.emplace_back(r.CollectionID, n_.Of({r.MediaID}));
  // In collection 100, trash and deleted drop out for their state and m5 for being hidden. The
  // four newest that remain have minutes 20, 4, 3 and 2. Ranking restarts for each collection, so
  // 101 still gets its own row.
  EXPECT_THAT(got, ElementsAre(std::pair<int64_t, std::string>{100, "waiting"}, std::pair<int64_t, std::string>{100, "m4"},
                               std::pair<int64_t, std::string>{100, "m3"}, std::pair<int64_t, std::string>{100, "m2"},
                               std::pair<int64_t, std::string>{101, "m0"}));
}

// Membership times arrive with the offsets of the devices that made them (and
// the database's own CURRENT_TIMESTAMP has none); "newest" means the latest
// instant.
TEST_F(CollectionMediaTest, NewestMembershipsFirstAcrossOffsets) {
  struct Member {
    const char* name;
    utils::Time at;
  };
  // Sorted by local clock text, kiritimati at 12:30 would come first and new_york at 08:00 last;
  // as instants it is the other way round.
  const Member members[] = {
      {"tokyo", utils::Time::Date(2024, 5, 1, 10, 0, 0, 0, 9 * 3600)},         // 01:00Z
      {"new_york", utils::Time::Date(2024, 5, 1, 8, 0, 0, 0, -5 * 3600)},      // 13:00Z
      {"london", utils::Time::Date(2024, 5, 1, 9, 0, 0, 0, 0)},                // 09:00Z
      {"kiritimati", utils::Time::Date(2024, 5, 1, 12, 30, 0, 0, 14 * 3600)},  // 22:30Z the day before
      {"plain", utils::Time::Date(2024, 5, 1, 0, 0, 0, 0, 0)},                 // rewritten below
  };
  for (const Member& m : members) {
    // State 1 lets the items pass the cover query and also the dirty list, which skips items whose
    // state is not above 0.
    int64_t id = Add(m.name, {.state = 1, .remote = std::string("r-") + m.name, .key = Bytes({1})});
    ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, id, m.at}));
  }
  // This writes the CURRENT_TIMESTAMP layout, with a space and no offset. Read as UTC, 11:00 falls
  // between new_york at 13:00Z and london at 09:00Z.
  Exec(db_, "UPDATE collection_media SET updated_at = '2024-05-01 11:00:00' WHERE media_id = ?", {n_["plain"]});

  EXPECT_EQ(n_.Of(*db_.GetCoverMediaIds(Bg(), {100, -1})), "new_york plain london tokyo kiritimati");
  auto all = db_.GetAllCoverMediaIds(Bg());
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> covers;
  for (const auto& r : *all) covers.push_back(n_.Of({r.MediaID}));
  // The limit of four per collection leaves out kiritimati, the earliest instant. Ranking by text
  // would have kept it.
  EXPECT_THAT(covers, ElementsAre("new_york", "plain", "london", "tokyo"));
  std::vector<std::string> dirty;
  auto adds = db_.GetDirtyCollectionMedia(Bg(), 0);
  ASSERT_TRUE(adds) << adds.error().message();
  for (const auto& r : *adds) dirty.push_back(n_.Of({r.MediaID}));
  EXPECT_THAT(dirty, ElementsAre("new_york", "plain", "london", "tokyo", "kiritimati"));
}

// The items cover the cases the queries separate: with and without a remote id, waiting, trashed,
// deleted, and with live, removed or no memberships.
TEST_F(CollectionMediaTest, PushListsAndAssociations) {
  int64_t up = Add("up", {.state = 1, .remote = "r1", .key = Bytes({1})});
  int64_t queued = Add("queued", {.state = -5, .key = Bytes({2})});
  int64_t trash = Add("trash", {.state = 2, .remote = "r3"});
  int64_t lonely = Add("lonely", {.state = 1, .remote = "r4"});
  int64_t only_removed = Add("only_removed", {.state = 2, .remote = "r5"});
  Add("deleted_alone", {.state = 3, .remote = "r6"});
  int64_t local_only = Add("local_only", {.state = 1});
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, up, At(1)}));
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, queued, At(2)}));
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {101, trash, At(3)}));
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {100, only_removed, At(4)}));
  ASSERT_FALSE(db_.RemoveMediaFromCollection(Bg(), {At(5), 100, only_removed}));
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {102, local_only, At(6)}));
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {102, lonely, At(7)}));
  ASSERT_FALSE(db_.RemoveMediaFromCollection(Bg(), {At(8), 102, lonely}));
  // The trashed item is now live in two collections, so it has two memberships, from minutes 3 and
  // 9.
  ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {102, trash, At(9)}));

  auto adds = db_.GetDirtyCollectionMedia(Bg(), 0);
  ASSERT_TRUE(adds) << adds.error().message();
  std::vector<std::string> names;
  for (const auto& r : *adds) names.push_back(n_.Of({r.MediaID}));
  // Newest change first; the queued item waits until it is on the service.
  EXPECT_THAT(names, ElementsAre("trash", "local_only", "trash", "up"));
  const GetDirtyCollectionMediaRow& last = adds->back();
  EXPECT_EQ(last.CollectionID, 100);
  EXPECT_EQ(last.CollectionKey, Bytes({0x0a}));
  EXPECT_EQ(last.CollectionRemoteID, "c100");
  EXPECT_EQ(last.MediaKey, Bytes({1}));
  EXPECT_EQ(last.MediaRemoteID, "r1");
  EXPECT_EQ(last.RemoteID, std::nullopt);
  // Once the item's state is above 0, its waiting membership joins the list without being changed
  // itself, which makes five.
  ASSERT_FALSE(db_.SetMediaState(Bg(), {1, queued}));
  EXPECT_EQ(db_.GetDirtyCollectionMedia(Bg(), 0)->size(), 5u);
  auto removals = db_.GetDirtyCollectionMedia(Bg(), 1);
  ASSERT_TRUE(removals);
  names.clear();
  for (const auto& r : *removals) names.push_back(n_.Of({r.MediaID}));
  // The removals happened at minutes 8 and 5. A removal counts from the time it was made, not from
  // when the item was added.
  EXPECT_THAT(names, ElementsAre("lonely", "only_removed"));

  // Items in state 1 or 2 without a live membership.
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.GetMediaWithoutCollection(Bg())))), "lonely only_removed");
  auto without = db_.GetMediaWithoutCollection(Bg());
  ASSERT_TRUE(without);
  for (const auto& r : *without) {
    EXPECT_EQ(r.RemoteID, r.ID == lonely ? "r4" : "r5");
    EXPECT_EQ(r.State, r.ID == lonely ? 1 : 2);
    EXPECT_EQ(r.FileName, "f.jpg");
  }

  // Live memberships of known items in live known collections.
  auto assoc = db_.GetCollectionMediaAssociations(Bg());
  ASSERT_TRUE(assoc);
  std::vector<std::string> pairs;
  for (const auto& r : *assoc) pairs.push_back(n_.Of({r.ID}) + "@" + r.CollectionName);
  // The queued item (now state 1) has no remote id; collection 101 has none
  // and 102 is deleted.
  EXPECT_THAT(pairs, ElementsAre("up@Own"));
  ASSERT_EQ(assoc->size(), 1u);
  EXPECT_EQ((*assoc)[0].CollectionID, 100);
  EXPECT_EQ((*assoc)[0].RemoteID, "r1");
  EXPECT_EQ((*assoc)[0].State, 1);
}

}  // namespace
}  // namespace vantorelm::db
