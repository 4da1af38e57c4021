/*
 * Exercises the repository's collection and membership calls against a real library database,
 * mostly by writing through the repository and reading the result back. Where the repository hides
 * something, such as the sealed key or the number of rows, the tests go to the database with SQL.
 * The fixture replaces the repository's clock with a time that moves only on request, so time
 * stamps can be compared exactly. The tests fall in two groups: collections and their owners
 * first, then the links between collections and media.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "core/pkg/db/library_fixture_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Swapping the ids of a pair does not compile.
static_assert(std::is_invocable_v<decltype(&Repo::DeleteCollectionMediaFromDb), Repo*, const ContextPtr&, MediaId,
                                  CollectionId>);
// Each call accepts its two ids in one order only, and the order isn't the same for both: here the
// medium comes first.
static_assert(!std::is_invocable_v<decltype(&Repo::DeleteCollectionMediaFromDb), Repo*, const ContextPtr&,
                                   CollectionId, MediaId>);
// Adding takes the collection first, so the opposite order is refused.
static_assert(!std::is_invocable_v<decltype(&Repo::AddMediaToCollection), Repo*, const ContextPtr&, MediaId,
                                   CollectionId>);
// The checks above rely on this: if a plain integer turned into a MediaId by itself, ids of either
// kind could be passed unnoticed.
static_assert(!std::is_convertible_v<int64_t, MediaId>);

// Adds a controlled clock and two shortcuts for creating collections to the library fixture.
class CollectionsTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The lambda reads now_ at each call, so a later Tick also moves the time the repository sees.
    repo_->SetClock([this] { return now_; });
  }
  // Returns -1 after a failure. The check is an EXPECT because gtest's ASSERT macros can't be used
  // in a function that returns a value.
  CollectionId Local(const std::string& name) {
    auto c = repo_->InsertNewCollection(Bg(), name, Blob{1, 2, 3}, std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    return CollectionId(c ? c->ID : -1);
  }
  // The owner, user 5, is stored before the share that refers to it. Repeating this for a second
  // share is harmless, since inserting a known user only updates the names. The share id is
  // derived from the remote id: "70" gives "s70".
  CollectionId Share(const std::string& name, int64_t permission, const std::string& remote) {
    EXPECT_TRUE(repo_->InsertUser(Bg(), 5, "Ann", "Lee"));
    auto c = repo_->InsertReceivedShare(Bg(), name, remote, "s" + remote, std::nullopt, Blob{4}, now_, 3, false, 5,
                                        permission, std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    return CollectionId(c ? c->ID : -1);
  }
  void Tick() { now_ = now_.Add(std::chrono::seconds(1)); }
  // A fixed start keeps the tests independent of the machine's clock.
  utils::Time now_ = utils::Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
};

TEST_F(CollectionsTest, RenameKeepsTheFolderPart) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // The cases are a nested folder, a separator at the very start, which counts as no folder, and a
  // plain name.
  for (const Case& c : {Case{"Trips|||2019|||Rome", "Trips|||2019|||Paris"}, Case{"|||Rome", "Paris"},
                        Case{"Rome", "Paris"}}) {
    CollectionId id = Local(c.stored);
    // Moving the clock between creation and renaming makes the UpdatedAt check below prove that
    // the rename set the time.
    Tick();
    ASSERT_FALSE(repo_->SetCollectionName(Bg(), "Paris", id));
    auto got = repo_->GetCollectionById(Bg(), id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Collection.Name, c.want);
    EXPECT_EQ(got->Collection.Dirty, 1);
    EXPECT_EQ(got->Collection.UpdatedAt, now_);
  }
}

// Compares a share with permission 0 and one with permission 1 under the same calls.
TEST_F(CollectionsTest, ReceivedSharesKeepTheirNameAndReadOnlyCover) {
  CollectionId ro = Share("Theirs", 0, "70");
  CollectionId rw = Share("Writable", 1, "71");
  EXPECT_EQ(repo_->SetCollectionName(Bg(), "Mine", ro).message(), "cannot rename received share");
  // The full-name update is silent where the rename above is refused: it returns no error, and the
  // read below shows the old name.
  ASSERT_FALSE(repo_->UpdateCollectionFullName(Bg(), "Mine", ro));
  auto got = repo_->GetCollectionById(Bg(), ro);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Collection.Name, "Theirs");
  EXPECT_EQ(got->OwnerFirstName, "Ann");
  EXPECT_EQ(got->Collection.Key, (Blob{4})) << "handed out in plain form";

  int64_t m = AddMedium();
  // The same silence applies to covers: both calls succeed, but only the writable share takes the
  // new one.
  ASSERT_FALSE(repo_->UpdateCoverId(Bg(), MediaId(m), ro));
  ASSERT_FALSE(repo_->UpdateCoverId(Bg(), MediaId(m), rw));
  EXPECT_EQ(repo_->GetCollectionById(Bg(), ro)->Collection.CoverMediaID, std::nullopt);
  EXPECT_EQ(repo_->GetCollectionById(Bg(), rw)->Collection.CoverMediaID, m);
  EXPECT_EQ(repo_->GetCollectionById(Bg(), rw)->Collection.Dirty, 1);

  auto writable = repo_->GetWritableCollections(Bg());
  ASSERT_TRUE(writable);
  // The read-only share is missing from the list, so exactly one entry remains.
  ASSERT_EQ(writable->size(), 1u);
  EXPECT_EQ((*writable)[0].Collection.ID, rw.value);
}

TEST_F(CollectionsTest, KeysAreSealedAtRest) {
  CollectionId id = Local("Secret");
  // Reads the column past the repository, which would hand out the opened key.
  auto rows = db_.QueryContext(Bg(), "SELECT key FROM collection WHERE id = ?", {id.value});
  ASSERT_TRUE(rows && rows->Next());
  Blob stored;
  ASSERT_FALSE(rows->Scan(stored));
  EXPECT_NE(stored, (Blob{1, 2, 3}));
  EXPECT_EQ(repo_->GetCollectionById(Bg(), id)->Collection.Key, (Blob{1, 2, 3}));
}

TEST_F(CollectionsTest, FindOrCreateFoldsOnlyAsciiAndTakesTheFirstLiveRow) {
  CollectionId deleted = Local("summer");
  // The state is set by SQL because DeleteCollection would remove a collection without a remote id
  // altogether, leaving no deleted row to test with.
  Exec("UPDATE collection SET state = 1 WHERE id = ?", {deleted.value});
  CollectionId live = Local("SUMMER");
  // Both stored names match "Summer" when case is ignored. The deleted row was created first, so
  // getting the second one shows that the state is checked.
  auto found = repo_->FindOrCreateCollection(Bg(), "Summer", Blob{9}, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, live.value);

  Local("Ärger");
  // The two names differ only in the case of a letter outside ASCII, which isn't folded.
  EXPECT_TRUE(repo_->FindCollectionByName(Bg(), "ärger")->empty());
  EXPECT_EQ(repo_->FindFirstCollectionByName(Bg(), "ärger"), std::nullopt);

  // With both matching rows deleted there is nothing to reuse, so the same call now has to insert.
  Exec("UPDATE collection SET state = 1 WHERE id = ?", {live.value});
  auto created = repo_->FindOrCreateCollection(Bg(), "Summer", Blob{9}, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_NE(created->ID, live.value);
  EXPECT_EQ(created->Name, "Summer");
  EXPECT_EQ(created->Dirty, 1);
  EXPECT_EQ(created->RemoteID, std::nullopt);
}

// Unlike the single lookup, the bulk call respects case.
TEST_F(CollectionsTest, BulkCreationComparesExactNamesOfLiveAlbums) {
  Local("A");
  CollectionId gone = Local("Gone");
  Exec("UPDATE collection SET state = 1 WHERE id = ?", {gone.value});
  // "A" exists and is skipped; "a" is a different name; "B" is new and is added twice, because
  // entries aren't compared with each other; "Gone" exists only as a deleted row and is added
  // again.
  auto e = repo_->InsertNewCollectionsBulk(
      Bg(), {{"A", now_, Blob{1}}, {"a", now_, Blob{1}}, {"B", now_, Blob{1}}, {"B", now_, Blob{1}},
             {"Gone", now_, Blob{1}}});
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection WHERE name = 'A'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection WHERE name = 'a'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection WHERE name = 'B'"), 2);
  // One deleted row and one new live row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection WHERE name = 'Gone'"), 2);
}

TEST_F(CollectionsTest, LocalAndSyncedDeletion) {
  CollectionId local = Local("Local");
  int64_t m = AddMedium();
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), local, MediaId(m)));
  // This row comes straight from the database with its key still sealed, which doesn't matter
  // here: deletion looks only at the id and the remote id.
  auto local_row = db_.FindCollectionById(Bg(), local.value);
  ASSERT_FALSE(repo_->DeleteCollection(Bg(), *local_row));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection WHERE id = ?", {local.value}), 0);
  // The membership goes along with the collection.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection_media"), 0);

  auto synced = repo_->InsertRemoteCollection(Bg(), "Synced", "88", std::nullopt, Blob{2}, now_, 4, false);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->Dirty, 0);
  // With the remote id "88" the same call only marks the row, which the checks below find in state
  // 1 and dirty.
  ASSERT_FALSE(repo_->DeleteCollection(Bg(), *synced));
  auto after = repo_->GetCollectionById(Bg(), CollectionId(synced->ID));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Collection.State, 1);
  EXPECT_EQ(after->Collection.Dirty, 1);
  // Hidden from the normal list yet still offered as dirty, so the deletion can be pushed.
  EXPECT_TRUE(repo_->GetCollections(Bg())->empty());
  EXPECT_EQ(repo_->GetDirtyCollections(Bg())->size(), 1u);
  // The lookup by remote id also still finds the deleted row.
  EXPECT_EQ(repo_->FindCollectionByRemoteId(Bg(), "88")->ID, synced->ID);
  EXPECT_EQ(repo_->FindCollectionByRemoteId(Bg(), "99"), std::nullopt);
}

TEST_F(CollectionsTest, RemoteInfoNeedsExactlyOneRow) {
  // No collection has the id 999, so the update matches no row and the count check turns that into
  // an error.
  EXPECT_EQ(repo_->SetRemoteCollectionInfo(Bg(), "x", std::nullopt, now_, 1, "5", CollectionId(999)).message(),
            "expected 1 row got 0 when updating remote collection info");
  EXPECT_EQ(repo_->SetReceivedShareInfo(Bg(), "x", std::nullopt, now_, 1, "5", CollectionId(999), 1).message(),
            "expected 1 row got 0 when updating received share info");
  CollectionId id = Local("New");
  // Links a local collection to its remote id; the dirty mark from its creation is cleared at the
  // same time.
  ASSERT_FALSE(repo_->SetRemoteCollectionInfo(Bg(), "New", std::nullopt, now_, 2, "123", id));
  auto c = repo_->GetCollectionById(Bg(), id);
  EXPECT_EQ(c->Collection.RemoteID, "123");
  EXPECT_EQ(c->Collection.Dirty, 0);
}

TEST_F(CollectionsTest, ReceivedShareMediaNeedsItsOwnerAndGetsASortKey) {
  ReceivedShareMedium in;
  in.RemoteID = "500";
  in.FileName = "s.jpg";
  in.Ts = utils::Time::Date(2020, 5, 5, 5, 5, 5, 0, 0);
  // The top bit is set, so the value doesn't fit a signed column as a positive number. It tests
  // the casts in both directions.
  in.Xxh3 = 0x8000000000000001ULL;
  in.Key = Blob{7};
  in.Status = 1;
  in.UpdatedAt = now_;
  in.OwnerID = 6;  // no such user
  auto bad = repo_->InsertReceivedShareMedia(Bg(), in);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("error inserting received share media: "));
  // The failed insert leaves no medium behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media"), 0);

  ASSERT_TRUE(repo_->InsertUser(Bg(), 6, "Bo", "Ng"));
  // The second insert with the same id must update the name, not fail.
  ASSERT_TRUE(repo_->InsertUser(Bg(), 6, "Bob", "Ng"));
  EXPECT_EQ(repo_->FindUser(Bg(), 6)->FirstName, "Bob");
  EXPECT_TRUE(utils::Is(repo_->FindUser(Bg(), 7).error(), utils::kErrNoRows));
  auto m = repo_->InsertReceivedShareMedia(Bg(), in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->FromShare);
  // The sort order in the returned row must be the computed one, not the 0 used during the insert.
  EXPECT_EQ(m->SortOrder, utils::CalculateOrder(in.Ts, m->ID));
  EXPECT_EQ(m->Key, (Blob{7}));
  EXPECT_EQ(static_cast<uint64_t>(*m->Xxh3), *in.Xxh3);
}

// Reuses the clock and the creation shortcuts under a separate test name.
class MembershipTest : public CollectionsTest {};

// Follows one membership through adding, removing, pushing and reviving.
TEST_F(MembershipTest, AddRemoveReAddAndPush) {
  CollectionId c = Local("Album");
  // The medium starts with its upload pending, so the membership exists before it can be offered
  // for pushing.
  MediaId m(AddMedium(-5));
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), c, m));
  Error twice = repo_->AddMediaToCollection(Bg(), c, m);
  EXPECT_TRUE(IsConstraintError(twice));
  EXPECT_TRUE(repo_->IsMediaInCollection(Bg(), c, m));
  EXPECT_EQ(*repo_->GetCollectionMediaCountForId(Bg(), c), 1) << "pending uploads count";
  EXPECT_TRUE(repo_->GetDirtyCollectionMediaAdds(Bg())->empty()) << "not offered before the upload";
  // Marks the upload as done; from here on the dirty membership is offered.
  Exec("UPDATE media SET state = 1 WHERE id = ?", {m.value});
  auto adds = repo_->GetDirtyCollectionMediaAdds(Bg());
  ASSERT_EQ(adds->size(), 1u);
  EXPECT_EQ((*adds)[0].CollectionKey, (Blob{1, 2, 3})) << "plain key for sealing";

  Tick();
  // Removal keeps the row and sets its state to 1, which leaves something to push.
  ASSERT_FALSE(repo_->RemoveMediaFromCollection(Bg(), c, m));
  EXPECT_FALSE(repo_->IsMediaInCollection(Bg(), c, m));
  auto row = repo_->GetCollectionMedia(Bg(), c, m);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, 1);
  EXPECT_EQ(row->UpdatedAt, now_);
  EXPECT_EQ(repo_->GetDirtyCollectionMediaRemoves(Bg())->size(), 1u);
  // The removed row still occupies the pair, so adding again breaks the constraint. Reviving goes
  // through SetCollectionMediaState below.
  EXPECT_TRUE(IsConstraintError(repo_->AddMediaToCollection(Bg(), c, m)));
  // Clears the mark as after a successful push, so the removal is no longer offered.
  ASSERT_FALSE(repo_->ResetCollectionMediaDirty(Bg(), m, c));
  EXPECT_TRUE(repo_->GetDirtyCollectionMediaRemoves(Bg())->empty());

  // State 0 makes the medium a member again, and the change counts as dirty.
  ASSERT_FALSE(repo_->SetCollectionMediaState(Bg(), c, m, 0));
  EXPECT_TRUE(repo_->IsMediaInCollection(Bg(), c, m));
  EXPECT_EQ(repo_->GetCollectionMedia(Bg(), c, m)->Dirty, 1);
}

// Uses the crossed pairs medium 3 in collection 7 and medium 7 in collection 3. A query that mixed
// up the two ids would hit the other pair's row, so the mistake would show.
TEST_F(MembershipTest, MediaIdComesFirstWhereTheTableSaysSo) {
  CollectionId c3(0), c7(0);
  for (int i = 1; i <= 7; ++i) {
    // Creates seven collections and seven media, so that 3 and 7 are valid ids on both sides.
    CollectionId id = Local("C" + std::to_string(i));
    if (i == 3) c3 = id;
    if (i == 7) c7 = id;
    AddMedium();
  }
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), c7, MediaId(3)));  // medium 3 into collection 7
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), c3, MediaId(7)));  // medium 7 into collection 3
  ASSERT_FALSE(repo_->ResetCollectionMediaDirty(Bg(), MediaId(7), c3));
  EXPECT_EQ(repo_->GetCollectionMedia(Bg(), c3, MediaId(7))->Dirty, 0);
  EXPECT_EQ(repo_->GetCollectionMedia(Bg(), c7, MediaId(3))->Dirty, 1);
  // Only the named pair may disappear; the crossed one must stay.
  ASSERT_FALSE(repo_->DeleteCollectionMediaFromDb(Bg(), MediaId(7), c3));
  EXPECT_EQ(repo_->GetCollectionMedia(Bg(), c3, MediaId(7)), std::nullopt);
  EXPECT_TRUE(repo_->GetCollectionMedia(Bg(), c7, MediaId(3)));
}

TEST_F(MembershipTest, CoversCountsAndListings) {
  CollectionId album = Local("Album");
  CollectionId trash_only = Local("Trash");
  std::vector<int64_t> members;
  for (int i = 0; i < 6; ++i) {
    // The clock and the media's dates advance together, so the newest-first order has only one
    // possible result.
    Tick();
    int64_t m = AddMedium(1, 0, "2024-01-0" + std::to_string(i + 1) + " 00:00:00+00:00");
    ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), album, MediaId(m)));
    members.push_back(m);
  }
  Tick();
  int64_t hidden = AddMedium(1, 1);
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), album, MediaId(hidden)));
  Tick();
  int64_t trashed = AddMedium(2);
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), album, MediaId(trashed)));
  ASSERT_FALSE(repo_->AddMediaToCollection(Bg(), trash_only, MediaId(trashed)));

  auto covers = repo_->GetAllCoverMediaIds(Bg());
  ASSERT_TRUE(covers);
  // Of the six visible members the newest four are given, newest first. The hidden and the trashed
  // medium were added later still and don't appear.
  EXPECT_THAT((*covers)[album.value], ElementsAre(members[5], members[4], members[3], members[2]));
  // A collection without a usable cover has no entry at all, not an empty list.
  EXPECT_FALSE(covers->contains(trash_only.value));
  auto raw = repo_->GetCoverMediaIds(Bg(), album, 4);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], MediaId(trashed)) << "no filter on the medium";

  auto counts = repo_->GetCollectionMediaCount(Bg());
  ASSERT_TRUE(counts);
  // Six visible members and the hidden one make 7.
  EXPECT_EQ((*counts)[album.value], 7) << "hidden counted, trashed not";
  EXPECT_FALSE(counts->contains(trash_only.value));
  // The single count gives 0 where the map above has no entry.
  EXPECT_EQ(*repo_->GetCollectionMediaCountForId(Bg(), trash_only), 0);

  auto listed = repo_->GetMediaForCollection(Bg(), album);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 7u);
  // This direction doesn't filter by the medium's state: the trashed medium still names both
  // collections.
  EXPECT_THAT(*repo_->GetCollectionsForMedium(Bg(), MediaId(trashed)),
              UnorderedElementsAre(album, trash_only));

  // Deleting a medium also removes its memberships.
  Exec("DELETE FROM media WHERE id = ?", {members[0]});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM collection_media WHERE media_id = ?", {members[0]}), 0);
}

TEST_F(MembershipTest, PulledMembershipsAreClean) {
  CollectionId c = Local("Album");
  MediaId m(AddMedium());
  // The last three arguments are the time, the version 3 and the state 0. A row that comes with
  // remote information starts clean, so it isn't pushed back.
  auto row = repo_->InsertCollectionMediaRemoteInfo(Bg(), c, m, now_, 3, 0);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Dirty, 0);
  EXPECT_EQ(row->Version, 3);
  EXPECT_TRUE(IsConstraintError(repo_->InsertCollectionMediaRemoteInfo(Bg(), c, m, now_, 3, 0).error()));
  // Updating an existing row needs this call, since a second insert breaks the constraint. It
  // moves the row to version 4 and state 1 and keeps it clean.
  ASSERT_FALSE(repo_->SetCollectionMediaRemoteInfo(Bg(), c, m, now_, 4, 1));
  auto after = repo_->GetCollectionMedia(Bg(), c, m);
  EXPECT_EQ(after->State, 1);
  EXPECT_EQ(after->Version, 4);
  EXPECT_EQ(after->Dirty, 0);
}

}  // namespace
}  // namespace vantorelm::db
