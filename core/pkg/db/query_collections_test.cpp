/*
 * Runs the collection, share and user queries against a real migrated database and checks what
 * they store and return. The fixture's helpers insert rows through the queries themselves and
 * record each id under its name, so that lists can be compared as strings of names. Media rows
 * come from the seeding helper instead. Results and errors read in opposite ways: a Result is true
 * on success, while an Error is true on failure, hence ASSERT_FALSE around the calls that only
 * write.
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

// Noon UTC on a day of April 2024. The time and offset are the same throughout, so a smaller day
// is an earlier change.
utils::Time At(int day) { return utils::Time::Date(2024, 4, day, 12, 0, 0, 0, 0); }

// gtest builds a new fixture object for each test, so the name map starts empty. The tests also
// count whole tables and so rely on a database without collections.
class CollectionQueryTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
  }
  // On failure the test is marked failed but runs on: the name is recorded with id -1 and an empty
  // Collection is returned, so the value is never read from a failed Result.
  Collection Local(const std::string& name, int day) {
    auto c = db_.InsertLocalCollection(Bg(), {name, At(day), Bytes({1})});
    EXPECT_TRUE(c) << c.error().message();
    n_.Set(name, c ? c->ID : -1);
    return c ? *c : Collection{};
  }
  // Stands for a collection pulled from the service: it has a remote id and starts clean, so it
  // does not show up in the dirty list.
  Collection Remote(const std::string& name, const std::string& remote, bool adhoc = false) {
    auto c = db_.InsertRemoteCollection(Bg(), {name, remote, std::nullopt, Bytes({2}), At(1), 3, adhoc});
    EXPECT_TRUE(c) << c.error().message();
    n_.Set(name, c ? c->ID : -1);
    return c ? *c : Collection{};
  }
  // The owner, 5 by default, must have been added with InsertUser before, or the insert fails. The
  // share id is derived from the remote id: "r2" gives "s-r2".
  Collection Share(const std::string& name, const std::string& remote, OptInt permission, int64_t owner = 5) {
    auto c = db_.InsertReceivedShare(
        Bg(), {name, remote, std::nullopt, Bytes({3}), At(2), 4, false, owner, permission, "s-" + remote, std::nullopt});
    EXPECT_TRUE(c) << c.error().message();
    n_.Set(name, c ? c->ID : -1);
    return c ? *c : Collection{};
  }
  Collection Find(int64_t id) {
    auto c = db_.FindCollectionById(Bg(), id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Collection{};
  }
  // Joined rows hold the collection as a member named Collection, plain rows are the collection
  // itself; the requires test picks the right path at compile time. The order of the rows is kept,
  // so the string checks the sorting as well.
  template <typename T>
  std::string Names(const Result<std::vector<T>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> ids;
    if (rows) {
      for (const auto& r : *rows) {
        if constexpr (requires { r.Collection; }) {
          ids.push_back(r.Collection.ID);
        } else {
          ids.push_back(r.ID);
        }
      }
    }
    return n_.Of(ids);
  }
  Db db_;
  testing::Names n_;
};

TEST_F(CollectionQueryTest, InsertsSetTheirDefaults) {
  Collection local = Local("Trip", 1);
  EXPECT_EQ(local.Name, "Trip");
  EXPECT_EQ(local.RemoteID, std::nullopt);
  EXPECT_EQ(local.CoverMediaID, std::nullopt);
  EXPECT_EQ(local.Dirty, 1);
  EXPECT_EQ(local.UpdatedAt, At(1));
  EXPECT_EQ(local.Version, 0);
  EXPECT_EQ(local.State, 0);
  EXPECT_EQ(local.Key, Bytes({1}));
  EXPECT_FALSE(local.IsAdhoc);
  EXPECT_FALSE(local.ReceivedShare);
  EXPECT_EQ(local.OwnerID, std::nullopt);

  // The cover must be a real media row; the insert with the unknown cover 999 below is refused.
  int64_t cover = AddMedia(db_, {.state = 1});
  auto remote = db_.InsertRemoteCollection(Bg(), {"Pulled", "42", cover, Bytes({2}), At(3), 9, true});
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->RemoteID, "42");
  EXPECT_EQ(remote->CoverMediaID, cover);
  EXPECT_EQ(remote->Dirty, 0);
  EXPECT_EQ(remote->Version, 9);
  EXPECT_TRUE(remote->IsAdhoc);
  // Remote id "42" is already taken by "Pulled".
  EXPECT_FALSE(db_.InsertRemoteCollection(Bg(), {"Twin", "42", std::nullopt, {}, At(3), 1, false}));
  EXPECT_FALSE(db_.InsertRemoteCollection(Bg(), {"Bad cover", "43", 999, {}, At(3), 1, false}));

  // The owner must exist before the share.
  EXPECT_FALSE(db_.InsertReceivedShare(Bg(), {"Share", "50", {}, {}, At(2), 1, false, 5, 1, "s", "l"}));
  auto user = db_.InsertUser(Bg(), {5, "Ada", "Lovelace"});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->FirstName, "Ada");
  auto share = db_.InsertReceivedShare(Bg(), {"Share", "50", {}, Bytes({3}), At(2), 1, false, 5, 1, "s", "l"});
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_TRUE(share->ReceivedShare);
  EXPECT_EQ(share->Dirty, 0);
  EXPECT_EQ(share->OwnerID, 5);
  EXPECT_EQ(share->Permission, 1);
  EXPECT_EQ(share->ShareID, "s");
  EXPECT_EQ(share->ShareLink, "l");

  ASSERT_FALSE(db_.SetCollectionShareLink(Bg(), {"https://x/y", share->ID}));
  EXPECT_EQ(Find(share->ID).ShareLink, "https://x/y");
  // An empty link has to overwrite the stored one with NULL, not leave it in place.
  ASSERT_FALSE(db_.SetCollectionShareLink(Bg(), {std::nullopt, share->ID}));
  EXPECT_EQ(Find(share->ID).ShareLink, std::nullopt);

  EXPECT_TRUE(utils::Is(db_.FindCollectionById(Bg(), 999).error(), utils::kErrNoRows));
  // "Trip" has no remote id, yet a lookup without one must not find it.
  EXPECT_TRUE(utils::Is(db_.FindCollectionByRemoteId(Bg(), std::nullopt).error(), utils::kErrNoRows));
  EXPECT_EQ(db_.FindCollectionByRemoteId(Bg(), "42")->Name, "Pulled");
  // Trip, Pulled and Share: the three refused inserts left no rows behind.
  EXPECT_EQ(db_.DumpCollections(Bg())->size(), 3u);
}

TEST_F(CollectionQueryTest, ListsAndOwners) {
  ASSERT_TRUE(db_.InsertUser(Bg(), {5, "Ada", "L"}));
  Local("own", 3);
  Remote("adhoc", "r1", true);
  Share("writable", "r2", 1);
  Share("readonly", "r3", 0);
  Share("no_permission", "r4", std::nullopt);
  Collection gone = Local("gone", 1);
  // The collection was never pushed, but this call only marks it, so it can still be checked as
  // deleted and dirty below.
  ASSERT_FALSE(db_.DeleteRemoteCollection(Bg(), gone.ID));
  Remote("pulled", "r5");

  // Highest id first, so the reverse of the order of insertion. "adhoc" and "gone" are filtered
  // out.
  EXPECT_EQ(Names(db_.GetCollections(Bg())), "pulled no_permission readonly writable own");
  // "no_permission" has a NULL permission and must be left out just like "readonly" with 0.
  EXPECT_EQ(Names(db_.GetWritableCollections(Bg())), "pulled writable own");
  auto with_owner = db_.GetCollectionById(Bg(), n_["writable"]);
  ASSERT_TRUE(with_owner) << with_owner.error().message();
  EXPECT_EQ(with_owner->Collection.Name, "writable");
  EXPECT_EQ(with_owner->FirstName, "Ada");
  auto own = db_.GetCollectionById(Bg(), n_["own"]);
  ASSERT_TRUE(own);
  // An own collection has no owner_id, so the join finds no user but must still return the row.
  EXPECT_EQ(own->FirstName, std::nullopt);
  EXPECT_EQ(own->LastName, std::nullopt);
  EXPECT_TRUE(utils::Is(db_.GetCollectionById(Bg(), 999).error(), utils::kErrNoRows));

  // The upsert renames the owner everywhere.
  auto renamed = db_.InsertUser(Bg(), {5, "Grace", "Hopper"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->FirstName, "Grace");
  EXPECT_EQ(renamed->LastName, "Hopper");
  // Names are joined at read time, not copied into the collection, so one changed user row shows
  // up in its shares.
  EXPECT_EQ(db_.GetCollectionById(Bg(), n_["readonly"])->LastName, "Hopper");
  EXPECT_EQ(db_.FindUserById(Bg(), 5)->FirstName, "Grace");
  EXPECT_TRUE(utils::Is(db_.FindUserById(Bg(), 6).error(), utils::kErrNoRows));

  // A deleted collection stays findable and waits to be pushed.
  EXPECT_EQ(Find(gone.ID).State, 1);
  // "gone" dates from day 1 and "own" from day 3; the deletion did not move its date. Pulled
  // collections and shares are clean and so missing.
  EXPECT_EQ(Names(db_.GetDirtyCollections(Bg())), "gone own");  // oldest change first
  EXPECT_EQ(Names(db_.GetNewLocalCollections(Bg())), "gone own");
}

// Local changes go out oldest first by the instant they were made, also when
// the device's offset changed in between (travel, summer time).
TEST_F(CollectionQueryTest, OldestChangeFirstAcrossOffsets) {
  // By clock reading alone the order would be new_york (8:00), london (9:00), tokyo (10:00), the
  // exact reverse of the true one. A query that sorts the stored text therefore fails here.
  const std::pair<const char*, utils::Time> changes[] = {
      {"tokyo", utils::Time::Date(2024, 5, 1, 10, 0, 0, 0, 9 * 3600)},     // 01:00Z
      {"new_york", utils::Time::Date(2024, 5, 1, 8, 0, 0, 0, -5 * 3600)},  // 13:00Z
      {"london", utils::Time::Date(2024, 5, 1, 9, 0, 0, 0, 0)},            // 09:00Z
  };
  for (const auto& [name, at] : changes) {
    auto c = db_.InsertLocalCollection(Bg(), {name, at, Bytes({1})});
    ASSERT_TRUE(c) << c.error().message();
    n_.Set(name, c->ID);
  }
  EXPECT_EQ(Names(db_.GetDirtyCollections(Bg())), "tokyo london new_york");
  EXPECT_EQ(Names(db_.GetNewLocalCollections(Bg())), "tokyo london new_york");
}

TEST_F(CollectionQueryTest, NamesFoldOnlyAscii) {
  // "holiday " ends in a space, which the comparison does not trim, so it must not match.
  for (const char* name : {"Holiday", "HOLIDAY", "holiday ", "Ärger", "ärger"}) Local(name, 1);
  Collection adhoc = Remote("hOLIDAY", "r1", true);
  ASSERT_FALSE(db_.DeleteRemoteCollection(Bg(), n_["Holiday"]));
  // The query promises no order, so the ids are sorted first. "Holiday" is in the result although
  // it was just marked deleted.
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.FindCollectionByName(Bg(), "holiday")))), "Holiday HOLIDAY hOLIDAY");
  // LOWER leaves "Ä" as it is and folds only "RGER", so the two umlaut spellings stay apart.
  EXPECT_EQ(n_.Of(Ids(db_.FindCollectionByName(Bg(), "ÄRGER"))), "Ärger");
  EXPECT_EQ(n_.Of(Ids(db_.FindCollectionByName(Bg(), "äRGER"))), "ärger");
  // The whole name must match; a prefix is not enough.
  EXPECT_THAT(Ids(db_.FindCollectionByName(Bg(), "holi")), IsEmpty());
  (void)adhoc;
}

TEST_F(CollectionQueryTest, ChangesRespectShares) {
  ASSERT_TRUE(db_.InsertUser(Bg(), {5, "A", "B"}));
  int64_t m1 = AddMedia(db_, {.state = 1});
  int64_t m2 = AddMedia(db_, {.state = 1});
  int64_t own = Remote("own", "r1").ID;
  int64_t writable = Share("writable", "r2", 1).ID;
  int64_t readonly = Share("readonly", "r3", 0).ID;

  // What each kind of collection allows: an own one both changes, a writable share only the cover,
  // a read-only share neither.
  struct Case {
    int64_t id;
    bool renamed;
    bool cover_set;
  } cases[] = {{own, true, true}, {writable, false, true}, {readonly, false, false}};
  for (const auto& c : cases) {
    Collection before = Find(c.id);
    // The call must succeed even where the rename is refused; only the row read afterwards shows
    // the difference.
    ASSERT_FALSE(db_.UpdateCollectionName(Bg(), {"New", At(20), c.id}));
    Collection after = Find(c.id);
    EXPECT_EQ(after.Name == "New", c.renamed) << before.Name;
    EXPECT_EQ(after.Dirty, c.renamed ? 1 : 0) << before.Name;
    // Writes the row's own values back merely to clear dirty. Otherwise the flag left by the
    // rename of "own" would hide whether the cover change sets it.
    auto clean = db_.SetRemoteCollectionInfo(
        Bg(), {after.Name, after.CoverMediaID, after.UpdatedAt, after.Version, after.RemoteID, c.id});
    // An error turns into -1, so it fails the comparison instead of being read as a count.
    ASSERT_EQ(clean.value_or(-1), 1);
    ASSERT_FALSE(db_.UpdateCollectionCover(Bg(), {m1, At(21), c.id}));
    after = Find(c.id);
    EXPECT_EQ(after.CoverMediaID == m1, c.cover_set) << before.Name;
    EXPECT_EQ(after.UpdatedAt == At(21), c.cover_set) << before.Name;
    EXPECT_EQ(after.Dirty, c.cover_set ? 1 : 0) << before.Name;
  }

  // The service's values leave the collection clean and count the rows.
  EXPECT_EQ(*db_.SetRemoteCollectionInfo(Bg(), {"Srv", m2, At(22), 8, "r1", own}), 1);
  Collection c = Find(own);
  EXPECT_EQ(c.Name, "Srv");
  EXPECT_EQ(c.CoverMediaID, m2);
  EXPECT_EQ(c.Version, 8);
  EXPECT_EQ(c.Dirty, 0);
  EXPECT_EQ(*db_.SetRemoteCollectionInfo(Bg(), {"Srv", m2, At(22), 8, "r9", 999}), 0);
  // "r2" belongs to "writable", so this is an error, whereas the unknown id one line above is a
  // success with 0 rows.
  EXPECT_FALSE(db_.SetRemoteCollectionInfo(Bg(), {"Srv", m2, At(22), 8, "r2", own}));  // taken remote id
  EXPECT_EQ(*db_.SetReceivedShareInfo(Bg(), {"Shared", m2, At(23), 2, "r3", 1, readonly}), 1);
  c = Find(readonly);
  EXPECT_EQ(c.Permission, 1);
  EXPECT_EQ(c.Name, "Shared");
  EXPECT_EQ(c.Dirty, 0);

  // The cover goes from m2 back to m1, while the collection stays clean and keeps the date of day
  // 22.
  ASSERT_FALSE(db_.UpdateCollectionCoverRemote(Bg(), {m1, own}));
  c = Find(own);
  EXPECT_EQ(c.CoverMediaID, m1);
  EXPECT_EQ(c.Dirty, 0);
  EXPECT_EQ(c.UpdatedAt, At(22));

  // An uploaded cover item marks the known, clean collections showing it.
  int64_t local = Local("local", 1).ID;
  ASSERT_FALSE(db_.UpdateCollectionCover(Bg(), {m1, At(24), local}));
  ASSERT_FALSE(db_.UpdateCollectionCover(Bg(), {m1, At(24), writable}));  // dirty already
  // At this point "own" is the clean collection showing m1. The call without a media id must not
  // touch it; the next one, with m1, must mark it.
  ASSERT_FALSE(db_.MarkCollectionsDirtyByCoverMedia(Bg(), std::nullopt));
  EXPECT_EQ(Find(own).Dirty, 0);
  ASSERT_FALSE(db_.MarkCollectionsDirtyByCoverMedia(Bg(), m1));
  EXPECT_EQ(Find(own).Dirty, 1);
  EXPECT_EQ(Find(readonly).Dirty, 0);  // its cover is m2
  EXPECT_EQ(Find(local).RemoteID, std::nullopt);

  // Deleting the cover item clears the cover.
  ASSERT_FALSE(db_.DeleteMediaById(Bg(), m1));
  // The collection itself survives; just the reference to the deleted item is emptied.
  EXPECT_EQ(Find(own).CoverMediaID, std::nullopt);
}

TEST_F(CollectionQueryTest, DeletesTakeMemberships) {
  ASSERT_TRUE(db_.InsertUser(Bg(), {5, "A", "B"}));
  int64_t m = AddMedia(db_, {.state = 1});
  int64_t a = Local("a", 1).ID;
  int64_t b = Local("b", 1).ID;
  int64_t s = Share("s", "r1", 1).ID;
  for (int64_t c : {a, b, s}) ASSERT_FALSE(db_.AddMediaToCollection(Bg(), {c, m, At(1)}));
  ASSERT_FALSE(db_.DeleteLocalCollection(Bg(), a));
  EXPECT_TRUE(utils::Is(db_.FindCollectionById(Bg(), a).error(), utils::kErrNoRows));
  // Three memberships were added, one for each collection; the one of "a" went with it.
  EXPECT_EQ(db_.DumpCollectionMedia(Bg())->size(), 2u);
  ASSERT_FALSE(db_.ClearLocalCollections(Bg()));
  EXPECT_THAT(*db_.DumpCollections(Bg()), IsEmpty());
  EXPECT_THAT(*db_.DumpCollectionMedia(Bg()), IsEmpty());
  EXPECT_TRUE(db_.FindUserById(Bg(), 5));  // users stay
  (void)b;
}

TEST_F(CollectionQueryTest, ReceivedShareMedia) {
  // User 5 does not exist yet, so the owner is refused. Once it has been added, an insert with the
  // same owner works.
  EXPECT_FALSE(db_.InsertReceivedShareMedia(Bg(), {{}, {}, "a.jpg", {}, "m1", {}, {}, 0, 1, {}, 0, 0, 0, 0, 5, 5}));
  ASSERT_TRUE(db_.InsertUser(Bg(), {5, "A", "B"}));
  utils::Time ts = At(9);
  auto m = db_.InsertReceivedShareMedia(
      Bg(), {Bytes({1}), 77, "a.jpg", ts, "m1", Bytes({2}), Bytes({3}), 2, 1, ts, 4, 5, 1, 0, 1234, 5});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->FromShare);
  EXPECT_EQ(m->Dirty, 0);
  // The insert does not name these columns; they show the table's defaults for an item with no
  // local file.
  EXPECT_EQ(m->LocalBucket, "");
  EXPECT_EQ(m->LocalReference, std::nullopt);
  EXPECT_EQ(m->LocalSize, std::nullopt);
  EXPECT_EQ(m->ErrorCount, 0);
  EXPECT_EQ(m->SortOrder, 1234);
  EXPECT_EQ(m->OwnerID, 5);
  EXPECT_EQ(m->Type, 2);
  EXPECT_EQ(m->Format, 5);
  EXPECT_EQ(m->Xxh3, 77);
  // The owner is known by now, so what fails here is the remote id "m1", already used by the first
  // item.
  EXPECT_FALSE(db_.InsertReceivedShareMedia(Bg(), {{}, {}, "b.jpg", {}, "m1", {}, {}, 0, 1, {}, 0, 0, 0, 0, 0, 5}));
  // Items from shares stay out of the own lists.
  EXPECT_THAT(Ids(db_.GetMediaGridMedia(Bg())), IsEmpty());
  // Zero rows and no error: the update does not apply to an item that came from a share.
  EXPECT_EQ(*db_.UpdateMetaData(Bg(), {Bytes({9}), m->ID}), 0);
}

}  // namespace
}  // namespace vantorelm::db
