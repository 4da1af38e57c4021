/*
 * Runs the repository's media operations against a migrated SQLite database that the fixture opens
 * anew for each test. Tests arrange rows with raw SQL through db_, act through repo_, and then
 * check either what the Repo returns or what the tables hold, so both the API and the stored form
 * are covered. An Error is true on failure while a Result is true on success, which is why
 * ASSERT_FALSE around an Error call means that it worked. States appear as bare numbers: 1 is on
 * the service, 2 in the trash, 3 a deletion still to be pushed, -5 queued for upload and -6
 * ignored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>
#include <thread>

#include "core/pkg/db/test_util_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;
using ::testing::ElementsAre;

// Shared setup and row builders. The helpers write through db_ and not through the Repo, so they
// can create states the Repo's own methods would not produce, and the Repo learns of such rows
// only when it reads the tables.
class MediaRepoTest : public testing::TempLibrary {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base version has to be called here by
  // hand, and before the database is opened.
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // A row with the given columns; everything else takes its default.
  int64_t Insert(const std::string& columns, const std::string& values, std::vector<Value> args = {}) {
    // The columns and values are pasted into the SQL, with optional bound arguments for blobs and
    // ids. A failed insert is reported with EXPECT, since ASSERT can't be used in a function that
    // returns a value; the caller then gets -1.
    auto res = db_.ExecContext(Bg(), "INSERT INTO media (" + columns + ") VALUES (" + values + ")", std::move(args));
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->last_insert_id : -1;
  }
  // The usual row: type 0, a photo, with no remote id, local reference, hash or metadata. Tests
  // rely on those columns being unset.
  int64_t Plain(const std::string& name, int64_t state = 1) {
    return Insert("file_name, type, state", "?, 0, ?", {name, state});
  }
  // Stores a face in cluster 5 with dirty 0, so that a reset to cluster 0 and dirty 1 shows up as
  // a change. ASSERT leaves only this helper on failure, not the calling test.
  void AddFace(int64_t id, int64_t media_id) {
    auto vec = SerializeFloat32(std::vector<float>(128, 0.25f));
    ASSERT_TRUE(vec);
    auto res = db_.ExecContext(Bg(),
                               "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, "
                               "topleft_x, topleft_y, width, height, cluster_id, dirty, state, core) "
                               "VALUES (?, ?, ?, 1, 'o', 0.0, 0.0, 1.0, 1.0, 5, 0, 0, 0)",
                               {*vec, id, media_id});
    ASSERT_TRUE(res) << res.error().message();
  }
  // The default condition "1" is true for each row, so without a filter this counts the whole
  // table.
  int64_t Count(const std::string& table, const std::string& where = "1") {
    return QueryInt(db_, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // Builds an encoded metadata blob with the given label and face ids. The order of the ids is
  // kept, which the merge test depends on.
  static Blob Meta(std::vector<api::ID> labels, std::vector<int64_t> face_ids) {
    api::MediaMetaData md;
    md.SearchLabels = std::move(labels);
    for (int64_t id : face_ids) {
      api::FaceEmbedding f;
      f.Id = id;
      f.Model = 1;
      f.Embedding.assign(128, 0.5f);
      md.FaceEmbeddings.push_back(f);
    }
    auto blob = EncodeMetaData(md);
    EXPECT_TRUE(blob);
    return *blob;
  }
  // A complete record as the service would send it, with the remote id also used in the file name:
  // "500" gives "r500.jpg". Tests compare against these fixed values, so changing one here changes
  // their expectations.
  static RemoteMediaInfo Remote(const std::string& remote_id, Blob meta = {}) {
    RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = "r" + remote_id + ".jpg";
    info.Ts = utils::Time::Unix(1700000000, 0);
    info.Sha1 = Blob(20, 0x11);
    // The top bit is set, so as a signed 64-bit integer this is negative: -9223372036854775807. It
    // takes the insert through the same conversion that real hashes in the upper half of the range
    // need.
    info.Xxh3 = 0x8000000000000001ULL;
    info.Key = Blob(32, 0x42);
    info.MetaData = std::move(meta);
    info.Type = 0;
    info.State = 1;
    info.UpdatedAt = utils::Time::Unix(1700000100, 0);
    info.Version = 3;
    info.Liked = true;
    return info;
  }
  // Declared before repo_, so it is destroyed after it and outlives the Repo that was built on it.
  Db db_;
  std::unique_ptr<Repo> repo_;
};

// ---- identity and duplicates ---------------------------------------------------------------

TEST_F(MediaRepoTest, Sha1DuplicatesAreFoundNotStored) {
  int64_t a = Plain("a.jpg"), b = Plain("b.jpg");
  Blob hash(20, 7);
  auto first = repo_->SetSha1OrFindDuplicates(Bg(), a, hash);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->unique);
  EXPECT_TRUE(first->duplicates.empty());
  // Setting the same hash on the same row again still counts as unique: a row is not a duplicate
  // of itself as long as no other row has the hash.
  auto again = repo_->SetSha1OrFindDuplicates(Bg(), a, hash);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unique);
  auto second = repo_->SetSha1OrFindDuplicates(Bg(), b, hash);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->unique);
  ASSERT_EQ(second->duplicates.size(), 1u);
  EXPECT_EQ(second->duplicates[0].ID, a);
  // The refused hash was not written to b, so one row carries it.
  EXPECT_EQ(Count("media", "sha1 IS NOT NULL"), 1);

  // Two rows share a hash: both come back, the item itself among them.
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET sha1 = ? WHERE id = ?", {hash, b}));
  // Row a already holds this hash, but now b does too, so the answer is no longer unique. The list
  // then has two entries, unlike the single one above, and a caller can't assume that it leaves
  // out the row it asked about.
  auto both = repo_->SetSha1OrFindDuplicates(Bg(), a, hash);
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->unique);
  EXPECT_EQ(both->duplicates.size(), 2u);
  // Both rows carry the hash but have neither a remote id nor a local reference, and this lookup
  // returns neither of them.
  EXPECT_EQ(repo_->FindNonLocalBySha1(Bg(), hash).size(), 0u);
}

// Two threads offer the same hash for different rows. The check and the write must be one step: if
// both threads could look before either wrote, both would be told that they are unique.
TEST_F(MediaRepoTest, ConcurrentImportsOfTheSameContent) {
  for (int round = 0; round < 20; ++round) {
    int64_t a = Plain("a" + std::to_string(round)), b = Plain("b" + std::to_string(round));
    // A new hash for each round keeps earlier winners out of the result. The high bits are set, so
    // the stored value is negative.
    uint64_t hash = 0xF000000000000000ULL + round;
    Result<DuplicateCheck> ra, rb;
    std::thread ta([&] { ra = repo_->SetXxh3OrFindDuplicates(Bg(), a, hash); });
    std::thread tb([&] { rb = repo_->SetXxh3OrFindDuplicates(Bg(), b, hash); });
    // Both joins must come before ra and rb are read, since the threads write them through
    // references.
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb);
    ASSERT_NE(ra->unique, rb->unique) << "exactly one import stores the hash";
    // Which thread wins is up to the scheduler, so the roles are worked out from the results. The
    // loser must name the winner's row as its one duplicate.
    const auto& loser = ra->unique ? *rb : *ra;
    int64_t winner = ra->unique ? a : b;
    ASSERT_EQ(loser.duplicates.size(), 1u);
    EXPECT_EQ(loser.duplicates[0].ID, winner);
    // Stored as the signed integer with the same bits, found by the unsigned hash.
    EXPECT_LT(QueryInt(db_, "SELECT xxh3 FROM media WHERE id = " + std::to_string(winner)), 0);
    auto found = repo_->FindMediaByXXH3(Bg(), hash);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ID, winner);
  }
}

// These lookups return an empty optional or list both for a miss and for a failed query, so a
// caller can't tell the two apart from the result.
TEST_F(MediaRepoTest, LookupsAbsentOrEmptyOnMissesAndFailures) {
  EXPECT_EQ(repo_->FindMediaById(Bg(), 42), std::nullopt);
  // A cancelled context makes the query fail although the row exists. The same hash lookup with a
  // live context finds one row, which shows that the empty answer came from the cancellation.
  auto [ctx, cancel] = utils::WithCancel(Bg());
  cancel();
  int64_t a = Insert("file_name, type, state, sha1", "'a', 0, 1, ?", {Blob(20, 1)});
  EXPECT_EQ(repo_->FindMediaById(ctx, a), std::nullopt);
  EXPECT_TRUE(repo_->FindMediaBySha1(ctx, Blob(20, 1)).empty());
  EXPECT_EQ(repo_->FindMediaBySha1(Bg(), Blob(20, 1)).size(), 1u);

  // Three rows share a name and differ in one respect each: '5' qualifies, '6' has a local
  // reference and '7' is in state 0. Only '5' may come back.
  Insert("file_name, type, state, remote_id", "'same.jpg', 0, 1, '5'");
  Insert("file_name, type, state, remote_id, local_reference", "'same.jpg', 0, 1, '6', '/x'");
  Insert("file_name, type, state, remote_id", "'same.jpg', 0, 0, '7'");
  auto remote_only = repo_->FindRemoteOnlyByFileName(Bg(), "same.jpg");
  ASSERT_EQ(remote_only.size(), 1u);
  EXPECT_EQ(remote_only[0].RemoteID, "5");
  // Server ids with the top bit set are stored as their unsigned text.
  Insert("file_name, type, state, remote_id", "'big', 0, 1, '18446744073709551615'");
  // ID{-1} has the same 64 bits as 18446744073709551615, so the lookup must turn the id into its
  // unsigned text before comparing; searching for "-1" would miss the row.
  ASSERT_TRUE(repo_->FindMediaByRemoteId(Bg(), api::ID{-1}));
  ASSERT_FALSE(repo_->SetMediaLocalReferenceById(Bg(), a, "/local/a"));
  ASSERT_TRUE(repo_->FindMediaByLocalReference(Bg(), "/local/a"));
  // Passing nullopt removes the reference, after which the old path no longer finds the row.
  ASSERT_FALSE(repo_->SetMediaLocalReferenceById(Bg(), a, std::nullopt));
  EXPECT_EQ(repo_->FindMediaByLocalReference(Bg(), "/local/a"), std::nullopt);
}

// Deleting a medium by either id must also remove its face rows. The third medium and its face
// show that the delete goes no further.
TEST_F(MediaRepoTest, DeletesTakeTheFacesAlong) {
  int64_t a = Insert("file_name, type, state, remote_id", "'a', 0, 1, '100'");
  int64_t b = Plain("b");
  int64_t keep = Plain("keep");
  AddFace(1, a);
  AddFace(2, b);
  AddFace(3, keep);
  ASSERT_FALSE(repo_->DeleteMediaByRemoteId(Bg(), "100"));
  // Deleting an unknown remote id is not an error; it simply removes nothing.
  ASSERT_FALSE(repo_->DeleteMediaByRemoteId(Bg(), "no-such"));
  ASSERT_FALSE(repo_->DeleteMedia(Bg(), b));
  EXPECT_EQ(Count("media"), 1);
  EXPECT_EQ(QueryInt(db_, "SELECT id FROM face_embeddings"), 3);
  EXPECT_EQ(Count("face_embeddings"), 1);
}

// ---- resets --------------------------------------------------------------------------------

TEST_F(MediaRepoTest, ClearLeavesAFreshLibrary) {
  // Fills the settings, the account and each table checked at the end, so that an empty table
  // after Clear means it was emptied and not that it never had rows.
  ASSERT_FALSE(repo_->SetAccount(Bg(), "9", "a@b", "A", "B", "t", "api", "en", Blob(32, 1), Blob(32, 2),
                                 Blob(32, 3), Blob(32, 4), "55", 1, 2, 3, {{"faceSync", true}}));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "backupCamera", "false"));
  ASSERT_FALSE(repo_->SetInitialMediaCursor(Bg(), "c1"));
  ASSERT_TRUE(repo_->IsLoggedIn(Bg()));
  EXPECT_EQ(repo_->GetAccountId(), 9);
  int64_t m = Plain("a");
  AddFace(1, m);
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO clusters (name, remote_id) VALUES ('p', '77')"));
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (1, 3, 'dog', 0)"));
  // Label 1 is the id that the insert just above gets as the first row of its table.
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO search_label_media (media_id, label_id) VALUES (?, 1)", {m}));
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO collection (name, updated_at) VALUES ('c', '2024-01-01')"));
  ASSERT_FALSE(repo_->InsertLog(Bg(), utils::Time::Now(), 8, "x", ""));
  ASSERT_FALSE(repo_->CachePut(Bg(), 20, 1, 0, 10, "jpg"));
  ASSERT_TRUE(repo_->AddSyncDirectory(Bg(), "/p", true));
  EXPECT_THAT(*repo_->GetRemoteClusters(Bg()), ElementsAre(77));

  ASSERT_FALSE(repo_->Clear(Bg()));
  // Drops what was recorded up to now, so the count of zero below speaks only for the GetSetting
  // call that follows.
  handler_->Clear();
  EXPECT_EQ(*repo_->GetSetting(Bg(), "backupCamera"), "true");
  EXPECT_EQ(handler_->Records().size(), 0u) << "answered from the cache";
  // GetSetting has three outcomes: an error, a success with no value, and a success with a value.
  // Dereferencing the Result and comparing with nullopt checks for the second.
  EXPECT_EQ(*repo_->GetSetting(Bg(), "installDate"), std::nullopt);
  EXPECT_EQ(*repo_->GetSetting(Bg(), "feature_face_sync"), std::nullopt);
  EXPECT_EQ(repo_->GetInitialMediaCursor(Bg()), "");
  EXPECT_FALSE(repo_->IsLoggedIn(Bg()));
  EXPECT_EQ(repo_->GetAccountId(), 0);
  EXPECT_EQ(*repo_->GetSetting(Bg(), "remoteStorageUsed"), "0");
  // Clear doesn't leave the settings table empty: five rows remain. If the set of rows that remain
  // after Clear changes, this number has to change too.
  EXPECT_EQ(Count("settings"), 5);
  for (const char* table : {"media", "collection", "search_label", "search_label_media", "log", "sync_folder",
                            "clusters", "face_embeddings", "cache_access_stat"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // The face table is back and usable.
  AddFace(2, Plain("b"));
}

// ResetAccount removes media, faces and the update cursor but keeps ordinary settings such as the
// e-mail, unlike Clear. The cursor is read once before the reset, so a value still held in memory
// would be noticed afterwards.
TEST_F(MediaRepoTest, ResetAccountAloneDropsCachedCursors) {
  ASSERT_FALSE(repo_->SetUpdateMediaCursor(Bg(), "page-3"));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "email", "x@y"));
  EXPECT_EQ(repo_->GetUpdateMediaCursor(Bg()), "page-3");
  AddFace(1, Plain("a"));
  ASSERT_FALSE(repo_->ResetAccount(Bg()));
  EXPECT_EQ(repo_->GetUpdateMediaCursor(Bg()), "");
  EXPECT_EQ(*repo_->GetSetting(Bg(), "email"), "x@y");
  EXPECT_EQ(Count("media"), 0);
  EXPECT_EQ(Count("face_embeddings"), 0);
  AddFace(2, Plain("b"));
}

// ResetAccount must take the Repo's lock exclusively. A shared lock held here stands for an
// operation in progress, and the reset may not delete under it.
TEST_F(MediaRepoTest, ResetAccountAloneWaitsForRunningOperations) {
  Plain("a");
  std::shared_lock reader(repo_->mutex());
  // The async policy is needed: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto reset = std::async(std::launch::async, [&] { return repo_->ResetAccount(Bg()); });
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(Count("media"), 1) << "nothing deleted while a reader holds the lock";
  // Must come before get(), which would otherwise wait for a reset that is itself waiting for this
  // lock.
  reader.unlock();
  EXPECT_FALSE(reset.get());
  EXPECT_EQ(Count("media"), 0);
}

// Covers two resets of different reach, the second run on what the first left behind. The three
// media have faces in their metadata, faces in metadata shared by someone else, and no metadata at
// all.
TEST_F(MediaRepoTest, FaceResets) {
  int64_t own = Insert("file_name, type, state, meta_data", "'own', 0, 1, ?", {Meta({1}, {10, 11})});
  int64_t shared = Insert("file_name, type, state, meta_data, from_share", "'shared', 0, 1, ?, 1", {Meta({}, {12})});
  int64_t bare = Plain("bare");
  AddFace(10, own);
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO clusters (name) VALUES ('p')"));
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (10, 1)"));
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, 4, 'Ann', 0)"));
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO search_label_media (media_id, label_id) VALUES (?, 1)", {own}));

  // Resetting the clusters keeps the face row but moves it from cluster 5 to 0 and marks it dirty.
  // The cluster row also stays and becomes dirty, while the exclusions are removed.
  ASSERT_FALSE(repo_->ResetFaceClusters(Bg()));
  EXPECT_EQ(QueryInt(db_, "SELECT cluster_id FROM face_embeddings WHERE id = 10"), 0);
  EXPECT_EQ(QueryInt(db_, "SELECT dirty FROM face_embeddings WHERE id = 10"), 1);
  EXPECT_EQ(Count("clusters", "state = 1 AND dirty = 1"), 1);
  EXPECT_EQ(Count("face_cluster_exclusions"), 0);

  // This one deletes the face rows themselves, the labels of type 4 with their links, and the
  // faces inside the metadata of own media. The cluster row stays as it was.
  ASSERT_FALSE(repo_->ClearFaceEmbeddings(Bg()));
  EXPECT_EQ(Count("face_embeddings"), 0);
  EXPECT_EQ(Count("clusters", "state = 1 AND dirty = 1"), 1);
  EXPECT_EQ(Count("search_label", "label_type = 4"), 0);
  EXPECT_EQ(Count("search_label_media"), 0);
  auto own_row = repo_->FindMediaById(Bg(), own);
  ASSERT_TRUE(own_row);
  // The metadata was rewritten, so the row is marked dirty. Only the faces are gone from it; label
  // 1 is still there.
  EXPECT_EQ(own_row->Dirty, 1);
  auto md = own_row->GetMetaData();
  ASSERT_TRUE(md && *md);
  EXPECT_TRUE((*md)->FaceEmbeddings.empty());
  EXPECT_THAT((*md)->SearchLabels, ElementsAre(1));
  auto shared_md = repo_->FindMediaById(Bg(), shared)->GetMetaData();
  // Metadata of a shared item is left alone, so its one face survives. The row without metadata
  // had nothing to remove and must not become dirty.
  EXPECT_EQ((*shared_md)->FaceEmbeddings.size(), 1u);
  EXPECT_EQ(repo_->FindMediaById(Bg(), bare)->Dirty, 0);
}

// ---- remote rows -------------------------------------------------------------------------------

TEST_F(MediaRepoTest, InsertRemoteMediaSetsTheSortKeyAndSealsTheKey) {
  auto row = repo_->InsertRemoteMedia(Bg(), Remote("500"));
  ASSERT_TRUE(row) << row.error().message();
  // The sort key is computed from the timestamp and the row id, so it depends on an id that exists
  // only once the row is inserted. The next check makes sure that the stored column agrees with
  // the returned row.
  EXPECT_EQ(row->SortOrder, utils::CalculateOrder(utils::Time::Unix(1700000000, 0), row->ID));
  EXPECT_EQ(QueryInt(db_, "SELECT sort_order FROM media WHERE id = " + std::to_string(row->ID)), row->SortOrder);
  // Callers get the plain 32-byte key, while the column holds a sealed blob with a fixed prefix.
  // Looking for a stored length of 32 therefore detects a key that was written unsealed.
  EXPECT_EQ(row->Key, Blob(32, 0x42));
  EXPECT_EQ(row->Liked, 1);
  EXPECT_EQ(row->LocalReference, std::nullopt);
  EXPECT_EQ(Count("media", "length(key) = 32"), 0) << "no key stored in plain";
  EXPECT_EQ(Count("media", "substr(key, 1, 6) = x'00564c534b31'"), 1);
  EXPECT_EQ(repo_->FindMediaByRemoteId(Bg(), 500)->Key, Blob(32, 0x42));

  // A second record with the same remote id fails on the table's constraint and leaves no extra
  // row behind.
  auto dup = repo_->InsertRemoteMedia(Bg(), Remote("500"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(Count("media"), 1);
}

// Storing a service record over a local row takes the name, state, remote id and key from the
// service, keeps the local reference, error count, dirty flag and bucket, and merges the metadata
// of both sides.
TEST_F(MediaRepoTest, SetRemoteMediaInfoMergesLocalLabelsAndFaces) {
  int64_t id = Insert("file_name, type, state, meta_data, local_reference, error_count, dirty, local_bucket",
                      "'old.jpg', 0, -2, ?, '/local/old.jpg', 2, 1, 'Camera'", {Meta({5, 7}, {1, 2})});
  ASSERT_FALSE(repo_->SetRemoteMediaInfo(Bg(), Remote("600", Meta({7, 9}, {2, 3})), id));
  auto row = repo_->FindMediaById(Bg(), id);
  ASSERT_TRUE(row);
  auto md = row->GetMetaData();
  ASSERT_TRUE(md && *md);
  // The service's entries come first in their own order, then the ones that only the local side
  // has. Labels {7, 9} and local {5, 7} give 7, 9, 5; faces {2, 3} and local {1, 2} give 2, 3, 1.
  EXPECT_THAT((*md)->SearchLabels, ElementsAre(7, 9, 5));
  std::vector<int64_t> faces;
  for (auto& f : (*md)->FaceEmbeddings) faces.push_back(f.Id);
  EXPECT_THAT(faces, ElementsAre(2, 3, 1));
  EXPECT_EQ(row->RemoteID, "600");
  EXPECT_EQ(row->State, 1);
  EXPECT_EQ(row->FileName, "r600.jpg");
  EXPECT_EQ(row->LocalReference, "/local/old.jpg");
  EXPECT_EQ(row->ErrorCount, 2);
  EXPECT_EQ(row->Dirty, 1);
  EXPECT_EQ(row->LocalBucket, "Camera");
  // The sort key is worked out again from the service's timestamp, with the id of the existing
  // row.
  EXPECT_EQ(row->SortOrder, utils::CalculateOrder(utils::Time::Unix(1700000000, 0), id));
  EXPECT_EQ(row->Key, Blob(32, 0x42));
}

TEST_F(MediaRepoTest, SetRemoteMediaInfoEdgeCases) {
  // No stored metadata: the server's bytes go in unchanged, decodable or not.
  int64_t id = Plain("x", -5);
  Blob junk = {0xff, 0xfe, 0x00, 0x01};
  ASSERT_FALSE(repo_->SetRemoteMediaInfo(Bg(), Remote("700", junk), id));
  EXPECT_EQ(repo_->FindMediaById(Bg(), id)->MetaData, junk);

  // The error for an unknown row gets a text prefix but still matches kErrNoRows through Is, so
  // callers can test for the cause without reading the message.
  Error missing = repo_->SetRemoteMediaInfo(Bg(), Remote("701"), 9999);
  EXPECT_THAT(missing.message(), ::testing::StartsWith("error getting local metadata: "));
  EXPECT_TRUE(utils::Is(missing, utils::kErrNoRows));

  // Undecodable local metadata rolls back and leaves the row alone.
  int64_t bad = Insert("file_name, type, state, meta_data", "'bad', 0, -5, ?", {junk});
  // The incoming metadata is valid here, so the failure can only come from the local bytes. That
  // the row still has no remote id shows that nothing of the record was written.
  Error e = repo_->SetRemoteMediaInfo(Bg(), Remote("702", Meta({1}, {})), bad);
  EXPECT_THAT(e.message(), ::testing::StartsWith("error decoding local metadata: "));
  EXPECT_EQ(repo_->FindMediaById(Bg(), bad)->RemoteID, std::nullopt);
}

TEST_F(MediaRepoTest, LoginNeedsAllFourValues) {
  const char* keys[] = {"email", "accountId", "defaultCollectionId", "defaultCollectionKey"};
  for (int missing = 0; missing < 4; ++missing) {
    // Each round needs a new Repo, because the DELETE below goes straight to the database and
    // values cached by an earlier Repo would still be seen.
    auto repo = NewRepo(db_, logger_);
    ASSERT_TRUE(db_.ExecContext(Bg(), "DELETE FROM settings WHERE key IN ('email', 'accountId', "
                                      "'defaultCollectionId', 'defaultCollectionKey')"));
    for (int i = 0; i < 4; ++i) {
      // Stores three of the four values and leaves one out. The e-mail is stored as an empty
      // string: what counts is that the setting exists, not that it has content.
      if (i != missing) ASSERT_FALSE(repo->SetSetting(Bg(), keys[i], i == 0 ? "" : "1"));
    }
    EXPECT_FALSE(repo->IsLoggedIn(Bg())) << keys[missing];
    ASSERT_FALSE(repo->SetSetting(Bg(), keys[missing], "v"));
    EXPECT_TRUE(repo->IsLoggedIn(Bg())) << "an empty e-mail still counts";
  }
}

TEST_F(MediaRepoTest, UploadRows) {
  UploadItem item;
  item.LocalReference = "/p/a.jpg";
  item.LocalSize = 123;
  item.FileName = "a.jpg";
  item.LocalBucket = "Camera";
  item.Sha1 = Blob(20, 3);
  item.Ts = utils::Time::Unix(1600000000, 0);
  item.Liked = true;
  auto up = repo_->AddUpload(Bg(), item);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->State, -5);
  EXPECT_EQ(up->Liked, 1);
  EXPECT_EQ(up->SortOrder, utils::CalculateOrder(*item.Ts, up->ID));
  // Only the local reference changes; the hash stays the same. The second row is accepted, so
  // equal hashes alone don't block an upload row.
  item.LocalReference = "/p/b.jpg";
  auto ignored = repo_->AddIgnoredUpload(Bg(), item);
  ASSERT_TRUE(ignored);
  // An ignored upload gets state -6 instead of -5, and its liked flag is stored as 0 although the
  // item has it set.
  EXPECT_EQ(ignored->State, -6);
  EXPECT_EQ(ignored->Liked, 0);
  EXPECT_NE(ignored->SortOrder, 0);
  // The item still has the path of the ignored row, so adding it again violates the constraint,
  // even though the first row was only ignored.
  auto dup = repo_->AddUpload(Bg(), item);
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
}

// ---- lists, states, errors -----------------------------------------------------------------------

TEST_F(MediaRepoTest, UploadErrorLimitTakesAnItemOffTheQueueUntilReset) {
  int64_t id = Plain("q.jpg", -5);
  auto ids = [](const Result<std::vector<Medium>>& list) {
    std::vector<int64_t> out;
    for (auto& m : *list) out.push_back(m.ID);
    return out;
  };
  // The item stays in the queue after zero, one and two errors. The third error takes it out.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(ids(repo_->GetUploads(Bg())), ElementsAre(id)) << "after " << i - 1 << " errors";
    EXPECT_EQ(repo_->GetSyncStats(Bg())->NotUploaded, 1);
    ASSERT_FALSE(repo_->IncrementUploadError(Bg(), id, "boom " + std::to_string(i)));
  }
  // After the limit the item leaves the queue and the NotUploaded count, yet both GetFailedUploads
  // and GetNotUploaded still list it. The count and the list of the same name therefore answer
  // different questions.
  EXPECT_TRUE(repo_->GetUploads(Bg())->empty());
  EXPECT_EQ(repo_->GetSyncStats(Bg())->NotUploaded, 0);
  EXPECT_THAT(ids(repo_->GetFailedUploads(Bg())), ElementsAre(id));
  EXPECT_THAT(ids(repo_->GetNotUploaded(Bg())), ElementsAre(id));
  EXPECT_EQ(repo_->FindMediaById(Bg(), id)->ErrorMessage, "boom 3");
  ASSERT_FALSE(repo_->ResetUploadErrors(Bg()));
  EXPECT_THAT(ids(repo_->GetUploads(Bg())), ElementsAre(id));
  EXPECT_EQ(repo_->FindMediaById(Bg(), id)->ErrorMessage, std::nullopt);
}

TEST_F(MediaRepoTest, StateMoves) {
  int64_t found = Plain("f", -6), queued = Plain("q", -5), done = Plain("d", 1);
  ASSERT_FALSE(repo_->IncrementUploadError(Bg(), queued, "e"));
  ASSERT_FALSE(repo_->IncrementUploadError(Bg(), found, "e"));
  // MarkForUpload succeeds for all three rows but changes only the ignored one: -6 becomes -5 and
  // its error count goes back to 0. The row already queued keeps its one error, and the uploaded
  // row stays in state 1.
  for (int64_t id : {found, queued, done}) ASSERT_FALSE(repo_->MarkForUpload(Bg(), id));
  EXPECT_EQ(repo_->FindMediaById(Bg(), found)->State, -5);
  EXPECT_EQ(repo_->FindMediaById(Bg(), found)->ErrorCount, 0);
  EXPECT_EQ(repo_->FindMediaById(Bg(), queued)->ErrorCount, 1);
  EXPECT_EQ(repo_->FindMediaById(Bg(), done)->State, 1);

  int64_t trash = Plain("t", 2);
  int64_t shared_trash = Insert("file_name, type, state, from_share", "'st', 0, 2, 1");
  // A fixed clock lets the test compare UpdatedAt with an exact value.
  repo_->SetClock([] { return utils::Time::Unix(1800000000, 0); });
  ASSERT_FALSE(repo_->EmptyTrash(Bg()));
  auto t = repo_->FindMediaById(Bg(), trash);
  EXPECT_EQ(t->State, 3);
  EXPECT_EQ(t->Dirty, 1);
  EXPECT_EQ(t->UpdatedAt->UnixSeconds(), 1800000000);
  // Emptying the trash moves own items from 2 to 3 but leaves an item from a share in the trash.
  EXPECT_EQ(repo_->FindMediaById(Bg(), shared_trash)->State, 2);

  ASSERT_FALSE(repo_->TombstoneMedia(Bg(), done));
  ASSERT_FALSE(repo_->ClearTombstoneMedia(Bg()));
  EXPECT_EQ(repo_->FindMediaById(Bg(), done), std::nullopt);
  EXPECT_TRUE(repo_->FindMediaById(Bg(), trash)) << "a deletion waiting to be pushed stays";

  // UpdateMediaItem takes a whole Medium but writes only part of it. Version and Hidden reach the
  // row, while the changed Sha1 and RemoteID are dropped without an error.
  Medium m = *repo_->FindMediaById(Bg(), queued);
  m.Sha1 = Blob(20, 9);
  m.RemoteID = "123";
  m.Version = 4;
  m.Hidden = 1;
  m.State = 1;
  ASSERT_FALSE(repo_->UpdateMediaItem(Bg(), m));
  auto u = repo_->FindMediaById(Bg(), queued);
  EXPECT_EQ(u->Version, 4);
  EXPECT_EQ(u->Hidden, 1);
  EXPECT_EQ(u->Sha1, std::nullopt);
  EXPECT_EQ(u->RemoteID, std::nullopt);
  ASSERT_FALSE(repo_->SetMediaState(Bg(), queued, -3));
  EXPECT_EQ(repo_->FindMediaById(Bg(), queued)->State, -3);
}

// The photo count is the whole table less the other rows: every state and
// type that is not a photo on the service must come off it.
TEST_F(MediaRepoTest, SyncStatsCountsByType) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> rows;  // (type, state)
  };
  // In "other states" one of six rows counts, giving one photo. In "unknown types" the rows of
  // types 3 and -1 are in state 1 but belong to no count, so the result is one photo and one
  // video; a subtraction that forgot them would report three photos.
  const Case cases[] = {
      {"empty", {}},
      {"photos only", {{0, 1}, {0, 1}}},
      {"every type", {{0, 1}, {0, 1}, {1, 1}, {2, 1}}},
      {"other states", {{0, 2}, {0, -5}, {1, -5}, {0, 0}, {2, 3}, {0, 1}}},
      {"unknown types", {{3, 1}, {-1, 1}, {7, 2}, {1, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.ExecContext(Bg(), "DELETE FROM media"));
    int n = 0;
    for (const auto& [type, state] : c.rows) {
      Insert("file_name, type, state", fmt::format("'f{}', {}, {}", n++, type, state));
    }
    auto s = repo_->GetSyncStats(Bg());
    ASSERT_TRUE(s);
    auto count = [&](int type) {
      // NOT INDEXED makes SQLite scan the table itself, so the expected numbers don't depend on an
      // index that the statistics query might use.
      return QueryInt(db_, fmt::format("SELECT COUNT(*) FROM media NOT INDEXED WHERE state = 1 AND type = {}", type));
    };
    EXPECT_EQ(s->MediaCount.Photos, count(0));
    EXPECT_EQ(s->MediaCount.Videos, count(1));
    EXPECT_EQ(s->MediaCount.LivePhotos, count(2));
  }
}

// ---- cache statistics and logs -----------------------------------------------------------------

TEST_F(MediaRepoTest, CacheStatisticsOnTheirEpoch) {
  // Access times are stored as whole microseconds since this epoch. The start is 1,500,000
  // microseconds, and the extra 999 nanoseconds must be cut off, not rounded up.
  utils::Time now = CacheStatisticsEpoch().Add(std::chrono::microseconds(1'500'000) + std::chrono::nanoseconds(999));
  // The clock captures now by reference, so each later assignment to now moves the Repo's time.
  repo_->SetClock([&] { return now; });
  ASSERT_FALSE(repo_->CachePut(Bg(), 20, 7, 1, 100, "jpg"));
  now = now.Add(std::chrono::seconds(1));
  // A second put for the same type and reference adds to the existing record: the size becomes 100
  // + 50 = 150 and the access time 2,500,000, while part 1 and "jpg" stay from the first put.
  ASSERT_FALSE(repo_->CachePut(Bg(), 20, 7, 2, 50, "mp4"));
  auto rec = repo_->CacheGetAllByReference(Bg(), 7);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 1u);
  EXPECT_EQ((*rec)[0].Size, 150);
  EXPECT_EQ((*rec)[0].Part, 1);
  EXPECT_EQ((*rec)[0].Extension, "jpg");
  EXPECT_EQ((*rec)[0].AccessedAt, 2'500'000);

  // Touching an entry that doesn't exist is not an error and creates no record.
  ASSERT_FALSE(repo_->CacheTouch(Bg(), 30, 99));
  EXPECT_EQ(repo_->CacheGetAllByReference(Bg(), 99)->size(), 0u);

  // Eviction candidates: above type 10 only, least recently used first.
  now = now.Add(std::chrono::seconds(10));
  ASSERT_FALSE(repo_->CachePut(Bg(), 10, 1, 0, 5, "jpg"));
  ASSERT_FALSE(repo_->CachePut(Bg(), 70, 2, 0, 5, "jpg"));
  now = now.Add(std::chrono::seconds(10));
  ASSERT_FALSE(repo_->CachePut(Bg(), 20, 3, 0, 5, "jpg"));
  now = now.Add(std::chrono::seconds(10));
  // The touch moves entry 70/2 from 12.5 to 32.5 seconds, behind 20/3 at 22.5. Without it, 70/2
  // would come before 20/3 in the list below.
  ASSERT_FALSE(repo_->CacheTouch(Bg(), 70, 2));
  auto keys = repo_->CacheGetEvictableKeys(Bg(), 1000);
  ASSERT_TRUE(keys);
  std::vector<std::pair<int64_t, int64_t>> order;
  for (auto& k : *keys) order.emplace_back(k.Type, k.Reference);
  EXPECT_THAT(order, ElementsAre(std::pair<int64_t, int64_t>{20, 7}, std::pair<int64_t, int64_t>{20, 3},
                                 std::pair<int64_t, int64_t>{70, 2}));
  EXPECT_EQ(repo_->CacheGetEvictableKeys(Bg(), 1)->size(), 1u);
  // The total includes type 10, which is never offered for eviction: 150 + 5 + 5 + 5 = 165.
  // Deleting the entry of 150 leaves 15.
  EXPECT_EQ(*repo_->CacheGetTotalSize(Bg()), 165);
  ASSERT_FALSE(repo_->CacheDelete(Bg(), 20, 7));
  EXPECT_EQ(*repo_->CacheGetTotalSize(Bg()), 15);
  ASSERT_FALSE(repo_->CacheDeleteAll(Bg()));
  EXPECT_FALSE(repo_->CacheGetTotalSize(Bg())) << "no sum on an empty table";
}

TEST_F(MediaRepoTest, LogRowsThroughTheLogRepoInterface) {
  logging::LogRepo& logs = *repo_;
  ASSERT_FALSE(logs.InsertLog(Bg(), utils::Time::Unix(1, 0), 8, "error one", "a=1"));
  ASSERT_FALSE(logs.InsertLog(Bg(), utils::Time::Unix(2, 999), 4, "warning", ""));
  // In() changes the zone but not the instant, so the stored time must still be 3 seconds and 5
  // microseconds, that is 3,000,005.
  ASSERT_FALSE(logs.InsertLog(Bg(), utils::Time::Unix(3, 5000).In(3600), 16, "crash", ""));
  // The level is a lower bound: 8 returns levels 8 and 16 but not 4, and 0 returns all three rows.
  // The newest row comes first.
  auto rows = repo_->GetLogs(Bg(), 8);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Message, "crash");
  EXPECT_EQ((*rows)[0].Ts, 3'000'005);
  EXPECT_EQ((*rows)[1].Ts, 1'000'000);
  EXPECT_EQ((*rows)[1].Attributes, "a=1");
  EXPECT_EQ(repo_->GetLogs(Bg(), 0)->size(), 3u);
  ASSERT_FALSE(repo_->ClearLogs(Bg()));
  EXPECT_TRUE(repo_->GetLogs(Bg(), 0)->empty());
}

// A queued row whose create the service answered: the pending create waits
// beside the row, so the row still counts as not uploaded everywhere, until
// its confirmed record is stored.
TEST_F(MediaRepoTest, APendingCreateLeavesTheRowNotUploadedUntilItsRecordIsStored) {
  const int64_t queued = Plain("queued.jpg", -5);
  const int64_t found = Plain("found.jpg", -6);
  EXPECT_TRUE(repo_->SetPendingUpload(Bg(), found, "801", Blob(32, 1)));  // not queued
  ASSERT_FALSE(repo_->SetPendingUpload(Bg(), queued, "800", Blob(32, 7)));
  // Makes the row look like one with local changes. It must still not be listed as modified,
  // because the service has no confirmed record for it yet.
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET liked = 1, dirty = 1 WHERE id = ?", {queued}));

  auto stats = repo_->GetSyncStats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->NotUploaded, 1);
  auto modified = repo_->GetLocallyModifiedMedia(Bg());
  ASSERT_TRUE(modified);
  EXPECT_TRUE(modified->empty());
  EXPECT_FALSE(repo_->FindMediaByRemoteId(Bg(), 800));
  // A failed count turns into -1, so it can't be mistaken for a real number.
  EXPECT_EQ(repo_->CountPendingUploads(Bg()).value_or(-1), 1);

  auto pending = repo_->GetPendingUpload(Bg(), queued);
  // Two checks are needed: the Result says whether the query worked, the optional inside it
  // whether a pending create exists.
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->RemoteID, "800");
  EXPECT_EQ((*pending)->Key, Blob(32, 7));
  EXPECT_FALSE((*pending)->Checksums);
  // The key is kept sealed like every media key.
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM pending_upload WHERE key = zeroblob(0) OR length(key) = 32"), 0);

  // Checksums use all 64 bits; only the pending create they belong to takes them.
  const PendingChecksums sums{{"800/orig", UINT64_MAX}, {"800/150sq", 1}};
  // The remote id must match the stored pending create. "799" belongs to no create of this row, so
  // the call fails; with "800" the same checksums are accepted.
  EXPECT_TRUE(repo_->SetPendingUploadChecksums(Bg(), queued, "799", sums));
  ASSERT_FALSE(repo_->SetPendingUploadChecksums(Bg(), queued, "800", sums));
  pending = repo_->GetPendingUpload(Bg(), queued);
  ASSERT_TRUE(pending && *pending && (*pending)->Checksums);
  EXPECT_EQ(*(*pending)->Checksums, sums);

  RemoteMediaInfo info;
  info.RemoteID = "800";
  info.FileName = "queued.jpg";
  info.Key = Blob(32, 7);
  info.State = 1;
  info.UpdatedAt = utils::Time::Now();
  // Storing the confirmed record also removes the pending create. From here on the row is found by
  // its remote id and no longer counts as not uploaded.
  ASSERT_FALSE(repo_->SetRemoteMediaInfo(Bg(), info, queued));
  pending = repo_->GetPendingUpload(Bg(), queued);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  stats = repo_->GetSyncStats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->NotUploaded, 0);
  EXPECT_TRUE(repo_->FindMediaByRemoteId(Bg(), 800));
}

}  // namespace
}  // namespace vantorelm::db
