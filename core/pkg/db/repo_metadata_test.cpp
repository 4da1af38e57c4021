/*
 * Runs the metadata edits of the repository against a real database and checks the rows they leave
 * behind. Media and label relations are inserted with raw SQL in a known state, then one edit is
 * called, and the blob, the dirty flags, the sort key and the relations are read back. Many cases
 * make an edit fail halfway, after some statements have already run, to prove that the transaction
 * restores everything. Others fix what a received share, a missing blob or an oversized value
 * leads to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/db/library_fixture_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Rows go in through `db_` and edits through `repo_`, so the setup doesn't depend on the code
// under test. A medium has to exist before Label can relate something to it.
class MetadataTest : public testing::LibraryTest {
 protected:
  // The capture time of every AddWithMeta medium; a test that expects no change compares with it.
  utils::Time T0() { return utils::Time::Date(2021, 3, 4, 5, 6, 7, 0, 0); }
  // A medium with a metadata record (labels 100, 200), clean.
  int64_t AddWithMeta(bool from_share = false) {
    api::MediaMetaData md;
    md.Name = "a.jpg";
    md.Timestamp = T0();
    md.SearchLabels = {100, 200};
    api::FaceEmbedding f;
    f.Id = 1;
    f.Embedding = {1, 2, 3};
    md.FaceEmbeddings = {f};
    auto blob = EncodeMetaData(md);
    EXPECT_TRUE(blob);
    // The row starts with dirty 0, so a 1 seen later proves that an edit wrote it. The sort key 77
    // is not calculated from the time, which lets a test see whether an edit replaced it.
    auto r = db_.ExecContext(Bg(),
                             "INSERT INTO media (type, state, ts, meta_data, from_share, sort_order, dirty) "
                             "VALUES (0, 1, ?, ?, ?, 77, 0)",
                             {T0(), *blob, int64_t{from_share ? 1 : 0}});
    EXPECT_TRUE(r) << r.error().message();
    return r->last_insert_id;
  }
  // Decodes the blob afresh from the database on each call, so assertions see what was committed.
  api::MediaMetaData Meta(int64_t id) {
    auto m = db_.FindMediaById(Bg(), id);
    EXPECT_TRUE(m);
    auto md = m->GetMetaData();
    EXPECT_TRUE(md && *md);
    return **md;
  }
  // A label with a remote id, related to the medium (dirty relation).
  int64_t Label(int64_t media, int64_t type, const std::string& text, const std::string& remote, int64_t rel_state) {
    auto r = db_.ExecContext(Bg(),
                             "INSERT INTO search_label (language, label_type, text, autocomplete_order, remote_id) "
                             "VALUES (0, ?, ?, 0, ?)",
                             {type, text, remote});
    EXPECT_TRUE(r) << r.error().message();
    // Dirty 1 makes the relation pending for SetSearchLabelsMetadata. `rel_state` 0 is a live
    // relation and 1 one marked deleted.
    Exec("INSERT INTO search_label_media (media_id, label_id, dirty, state) VALUES (?, ?, 1, ?)",
         {media, r->last_insert_id, rel_state});
    return r->last_insert_id;
  }
};

// Starting from {100, 200}, 300 is added, 100 is removed, 999 is not in the list and changes
// nothing, and the empty keyword 400 is left out, which gives {200, 300}.
TEST_F(MetadataTest, SearchLabelsAreWrittenIntoTheMetadata) {
  int64_t m = AddWithMeta();
  int64_t live = Label(m, 2, "beach", "300", 0);
  int64_t gone = Label(m, 2, "city", "100", 1);
  int64_t absent_gone = Label(m, 2, "x", "999", 1);
  int64_t empty_kw = Label(m, 6, "", "400", 0);
  ASSERT_FALSE(repo_->SetSearchLabelsMetadata(Bg(), m));
  EXPECT_THAT(Meta(m).SearchLabels, ElementsAre(200, 300));
  EXPECT_EQ(Int("SELECT dirty FROM media WHERE id = ?", {m}), 1);
  // Live relations survive and become clean, even the empty keyword that never reached the blob;
  // both deleted relations are gone, including the one whose id the blob didn't have.
  EXPECT_EQ(Int("SELECT dirty FROM search_label_media WHERE label_id = ?", {live}), 0);
  EXPECT_EQ(Int("SELECT dirty FROM search_label_media WHERE label_id = ?", {empty_kw}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id IN (?, ?)", {gone, absent_gone}), 0);
}

TEST_F(MetadataTest, SearchLabelsWithoutPendingRelationsWriteNothing) {
  int64_t m = AddWithMeta();
  ASSERT_FALSE(repo_->SetSearchLabelsMetadata(Bg(), m));
  // Still 0, so the call returned before its write and did not store an identical blob.
  EXPECT_EQ(Int("SELECT dirty FROM media WHERE id = ?", {m}), 0);
}

// In both cases the first relation is handled successfully before the failure. The invalid state
// fails inside the loop, the received share only at the final write, so rollback is tested from
// both points.
TEST_F(MetadataTest, FailedLabelEditsRollBackEveryRelation) {
  struct Case {
    const char* name;
    bool from_share;
    int64_t bad_state;
    const char* message;
  };
  for (const Case& c : {Case{"invalid state", false, 2, "invalid label state: 2"},
                        Case{"received share", true, 0, "expected 1 row got 0 when updating metadata"}}) {
    SCOPED_TRACE(c.name);
    int64_t m = AddWithMeta(c.from_share);
    // Case name and medium id go into the text and the remote id, so the labels of the two cases
    // differ.
    int64_t first = Label(m, 2, std::string("a") + c.name, std::string("5") + std::to_string(m), 0);
    Label(m, 2, std::string("b") + c.name, std::string("6") + std::to_string(m), c.bad_state);
    Error e = repo_->SetSearchLabelsMetadata(Bg(), m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.message);
    // The first relation had been set clean within the transaction; dirty 1 shows that this was
    // undone.
    EXPECT_EQ(Int("SELECT dirty FROM search_label_media WHERE label_id = ?", {first}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE media_id = ?", {m}), 2);
    EXPECT_THAT(Meta(m).SearchLabels, ElementsAre(100, 200));
  }
}

TEST_F(MetadataTest, BulkUpdateChecksAndRollsBackWholly) {
  // Medium 1 doesn't exist yet, but the call is refused before it looks up any id.
  EXPECT_EQ(repo_->BulkUpdateMetadata(Bg(), {1}, std::nullopt, std::nullopt).error().message(), "Nothing to update");
  int64_t a = AddWithMeta();
  int64_t c = AddWithMeta();
  utils::Time t1 = utils::Time::Date(2022, 1, 1, 0, 0, 0, 0, 0);
  // The unknown id stands in the middle on purpose: `a` has been fully edited by the time it
  // fails, so its old time and missing position below can only come from the rollback.
  auto r = repo_->BulkUpdateMetadata(Bg(), {a, 9999, c}, t1, api::GpsCoordinates{1, 2});
  ASSERT_FALSE(r);
  Error e = r.error();
  EXPECT_THAT(e.message(), ::testing::StartsWith("failed to get medium: "));
  // The added message prefix must not hide the cause; callers can still test for the no-rows
  // error.
  EXPECT_TRUE(utils::Is(e, utils::kErrNoRows));
  EXPECT_EQ(Meta(a).Timestamp, T0());
  EXPECT_EQ(Meta(a).GpsCoords, std::nullopt);
}

// The two relation types end differently: the date relation is deleted, the place relation stays
// with state 1.
TEST_F(MetadataTest, BulkUpdateSetsTimePlaceAndRelations) {
  int64_t m = AddWithMeta();
  int64_t date = Label(m, 0, "2021", "10", 0);
  int64_t place = Label(m, 1, "Rome", "11", 0);
  utils::Time t1 = utils::Time::Date(2022, 1, 1, 0, 0, 0, 0, 0);
  auto r = repo_->BulkUpdateMetadata(Bg(), {m}, t1, api::GpsCoordinates{48.5, 16.25});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  api::MediaMetaData md = Meta(m);
  EXPECT_EQ(md.Timestamp, t1);
  EXPECT_EQ(md.GpsCoords, (api::GpsCoordinates{48.5, 16.25}));
  EXPECT_EQ(Int("SELECT sort_order FROM media WHERE id = ?", {m}), utils::CalculateOrder(t1, m));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id = ?", {date}), 0);
  EXPECT_EQ(Int("SELECT state FROM search_label_media WHERE label_id = ?", {place}), 1);

  // Without a time the edit takes the other branch, which writes the blob through WriteMetaData.
  ASSERT_TRUE(repo_->BulkUpdateMetadata(Bg(), {m}, std::nullopt, api::GpsCoordinates{1, 1}));
  EXPECT_EQ(Meta(m).GpsCoords, (api::GpsCoordinates{1, 1}));
}

// One received-share item in a selection is left as it is and counted; the
// user's own items are edited.
TEST_F(MetadataTest, BulkUpdateSkipsReceivedShareItems) {
  // The shared item sits between two own ones, so the edit of `own_b` proves that the loop goes on
  // after skipping.
  int64_t own_a = AddWithMeta();
  int64_t shared = AddWithMeta(true);
  int64_t own_b = AddWithMeta();
  int64_t shared_date = Label(shared, 0, "2021", "10", 0);
  int64_t shared_place = Label(shared, 1, "Rome", "11", 0);
  int64_t own_place = Label(own_b, 1, "Oslo", "12", 0);
  const Medium before = *db_.FindMediaById(Bg(), shared);
  utils::Time t1 = utils::Time::Date(2022, 1, 1, 0, 0, 0, 0, 3600);
  const api::GpsCoordinates where{59.5, 10.75};  // exact in float32
  struct Case {
    const char* name;
    std::optional<utils::Time> ts;
    std::optional<api::GpsCoordinates> position;
  };
  // Both cases run on the same rows, one after the other. The place-only case still expects `t1`
  // on the own items, because the first case stored it and the second must leave it alone.
  for (const Case& c : {Case{"time and place", t1, where}, Case{"place only", std::nullopt, where}}) {
    SCOPED_TRACE(c.name);
    // Drops the messages of the setup and the previous case, so exactly one skip message is
    // expected per case.
    handler_->Clear();
    auto skipped = repo_->BulkUpdateMetadata(Bg(), {own_a, shared, own_b}, c.ts, c.position);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(*skipped, 1);
    for (int64_t own : {own_a, own_b}) {
      EXPECT_EQ(Meta(own).GpsCoords, where);
      EXPECT_EQ(Meta(own).Timestamp, t1);
      EXPECT_EQ(Int("SELECT dirty FROM media WHERE id = ?", {own}), 1);
    }
    EXPECT_EQ(Int("SELECT state FROM search_label_media WHERE label_id = ?", {own_place}), 1);
    // The shared row and its relations are exactly as they were.
    const Medium after = *db_.FindMediaById(Bg(), shared);
    // Blob, time, sort key and dirty flag are compared with the copy taken before the first case,
    // so a change made by either case would show.
    EXPECT_EQ(after.MetaData, before.MetaData);
    EXPECT_EQ(after.Ts, before.Ts);
    EXPECT_EQ(after.SortOrder, before.SortOrder);
    EXPECT_EQ(after.Dirty, before.Dirty);
    // Both relations must still be live and dirty, which shows the skip happens before any mark or
    // purge.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id IN (?, ?) AND state = 0 AND dirty = 1",
                  {shared_date, shared_place}),
              2);
    EXPECT_THAT(handler_->Messages(utils::kLevelInfo),
                ElementsAre("skipping a received-share item in a bulk metadata edit"));
  }
}

// Both setters mark relations first and refuse the share afterwards. State 0 on the two labels
// therefore shows that the marks were rolled back along with the error.
TEST_F(MetadataTest, ReceivedShareEditsReportThatNothingChanged) {
  int64_t m = AddWithMeta(true);
  int64_t date = Label(m, 0, "2021", "10", 0);
  int64_t place = Label(m, 1, "Rome", "11", 0);
  utils::Time t1 = utils::Time::Date(2022, 1, 1, 0, 0, 0, 0, 0);
  const std::string want = "expected 1 row got 0 when updating metadata";
  EXPECT_EQ(repo_->SetTimestamp(Bg(), m, t1).message(), want);
  EXPECT_EQ(repo_->SetGPS(Bg(), m, api::GpsCoordinates{1, 2}).message(), want);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id = ? AND state = 0", {date}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id = ? AND state = 0", {place}), 1);
  EXPECT_EQ(Meta(m).Timestamp, T0());
}

TEST_F(MetadataTest, FaceEntriesReplaceByIdOrVectorElseAppend) {
  int64_t m = AddWithMeta();
  // Adds the row in the face table whose dirty flag the edit has to clear; the record's own face
  // entry with id 1 comes from AddWithMeta.
  AddFace(1, m, Vec(0.1f));
  api::FaceEmbedding same_id;
  same_id.Id = 1;
  same_id.Embedding = {9, 9, 9};
  same_id.Model = 2;
  api::FaceEmbedding same_vector;
  same_vector.Id = 5;
  same_vector.Embedding = {9, 9, 9};  // equals the entry placed just before
  api::FaceEmbedding fresh;
  fresh.Id = 6;
  fresh.Embedding = {4, 5, 6};
  handler_->Clear();
  // `same_id` replaces the stored face 1 and brings the vector {9, 9, 9}. `same_vector` then
  // matches that new entry by its vector and replaces it with id 5. `fresh` matches nothing and is
  // appended, so ids 5 and 6 remain. The order of the list matters.
  ASSERT_FALSE(repo_->SetFaceEmbeddingMetadata(Bg(), m, {same_id, same_vector, fresh}));
  auto faces = Meta(m).FaceEmbeddings;
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].Id, 5);
  EXPECT_EQ(faces[1].Id, 6);
  EXPECT_EQ(Int("SELECT dirty FROM face_embeddings WHERE id = 1"), 0);
  EXPECT_EQ(Int("SELECT dirty FROM media WHERE id = ?", {m}), 1);
  int updates = 0;
  // Two of the three faces replaced an entry, so two messages are expected, and the embedding
  // attribute must be a byte count rather than the numbers themselves.
  for (const auto& r : handler_->Records()) {
    if (r.message != "face embedding already exists in media metadata, updating...") continue;
    ++updates;
    for (const auto& a : r.attrs) {
      if (a.key == "embedding") EXPECT_TRUE(std::holds_alternative<utils::Bytes>(a.value.storage()));
    }
  }
  EXPECT_EQ(updates, 2);
}

TEST_F(MetadataTest, ImportInfoKeepsLabelsAndFaces) {
  int64_t m = AddWithMeta();
  Repo::ImportInfo info;
  info.Name = "b.jpg";
  // One more than 2^32, so the record's 32-bit size field ends up as 1.
  info.FileSize = 4294967297LL;
  info.Ts = utils::Time::Date(2020, 2, 2, 2, 2, 2, 0, 0);
  // All bits set: as a signed 64-bit column value this reads back as -1.
  info.Xxh3 = 0xFFFFFFFFFFFFFFFFULL;
  info.Sha1 = Blob{1, 2, 3};
  info.Liked = true;
  auto got = repo_->SetImportInfo(Bg(), m, info);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Liked, 1);
  EXPECT_EQ(got->Xxh3, -1);
  EXPECT_EQ(got->SortOrder, utils::CalculateOrder(info.Ts, m));
  api::MediaMetaData md = Meta(m);
  EXPECT_EQ(md.Name, "b.jpg");
  EXPECT_EQ(md.FileSize, 1u);
  EXPECT_THAT(md.SearchLabels, ElementsAre(100, 200));
  EXPECT_EQ(md.FaceEmbeddings.size(), 1u);

  // Without earlier labels to keep, the import must succeed and leave the list empty.
  int64_t bare = AddMedium(-5);
  ASSERT_TRUE(repo_->SetImportInfo(Bg(), bare, info));
  EXPECT_TRUE(Meta(bare).SearchLabels.empty());
}

// The import data is stored with or without its checksums, by what the row
// holds already: every start ends with the import's checksums in the row and
// found by both look-ups, and the old values found no more.
TEST_F(MetadataTest, ImportInfoEndsWithItsChecksumsWhateverTheRowHeld) {
  const Blob sha1{9, 8, 7};
  // The top bit is set, so the column holds a negative number, and the look-up by hash must arrive
  // at the same signed value to find the row.
  const uint64_t xxh3 = 0x8000000000000001ULL;
  const Blob other_sha1{1, 1, 1};
  const uint64_t other_xxh3 = 42;
  struct Case {
    const char* name;
    std::optional<Blob> stored_sha1;
    std::optional<uint64_t> stored_xxh3;
  };
  // Only "both stored" takes the statement that keeps the checksums. A half match, with the other
  // value absent or different, must go through the full write, or the row would be left with a
  // stale or missing checksum.
  const Case cases[] = {
      {"none stored", std::nullopt, std::nullopt},
      {"both stored", sha1, xxh3},
      {"only sha1 stored", sha1, std::nullopt},
      {"only xxh3 stored", std::nullopt, xxh3},
      {"sha1 stored, another xxh3", sha1, other_xxh3},
      {"xxh3 stored, another sha1", other_sha1, xxh3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t m = AddMedium(-5);
    if (c.stored_sha1) Exec("UPDATE media SET sha1 = ? WHERE id = ?", {*c.stored_sha1, m});
    if (c.stored_xxh3) Exec("UPDATE media SET xxh3 = ? WHERE id = ?", {static_cast<int64_t>(*c.stored_xxh3), m});
    Repo::ImportInfo info;
    info.Name = "c.jpg";
    info.Ts = utils::Time::Date(2021, 3, 4, 5, 6, 7, 0, 0);
    info.Xxh3 = xxh3;
    info.Sha1 = sha1;
    auto got = repo_->SetImportInfo(Bg(), m, info);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Sha1, sha1);
    EXPECT_EQ(got->Xxh3, static_cast<int64_t>(xxh3));
    EXPECT_EQ(got->SortOrder, utils::CalculateOrder(info.Ts, m));
    EXPECT_EQ(Meta(m).Name, "c.jpg");
    auto ids = [](const std::vector<Medium>& rows) {
      std::vector<int64_t> out;
      for (const Medium& r : rows) out.push_back(r.ID);
      return out;
    };
    // The new checksums must find exactly this row, and the replaced ones must find nothing, so a
    // look-up still answering for old values fails here.
    EXPECT_THAT(ids(repo_->FindMediaBySha1(Bg(), sha1)), ElementsAre(m));
    EXPECT_THAT(ids(repo_->FindMediaByXXH3(Bg(), xxh3)), ElementsAre(m));
    EXPECT_THAT(ids(repo_->FindMediaBySha1(Bg(), other_sha1)), IsEmpty());
    EXPECT_THAT(ids(repo_->FindMediaByXXH3(Bg(), other_xxh3)), IsEmpty());
    // Every case uses the same checksums, so a row left behind would turn up in the next case's
    // look-ups.
    Exec("DELETE FROM media WHERE id = ?", {m});
  }
  // SQLite reports a single "ok" row when table and indexes agree; counting the other rows gives 0
  // only if the checksum updates left no mismatch.
  EXPECT_EQ(Int("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"), 0);
}

TEST_F(MetadataTest, SingleEditsOfTimeAndPlace) {
  int64_t m = AddWithMeta();
  int64_t date = Label(m, 0, "2021", "10", 0);
  ASSERT_FALSE(repo_->SetGPS(Bg(), m, api::GpsCoordinates{3, 4}));
  EXPECT_EQ(Meta(m).GpsCoords, (api::GpsCoordinates{3, 4}));
  // A null position is an edit too: it clears the coordinates that were just set.
  ASSERT_FALSE(repo_->SetGPS(Bg(), m, std::nullopt));
  EXPECT_EQ(Meta(m).GpsCoords, std::nullopt);
  EXPECT_EQ(Meta(m).Timestamp, T0());
  // The time is unchanged, yet the edit of the place recalculates the sort key, which replaces the
  // inserted 77.
  EXPECT_EQ(Int("SELECT sort_order FROM media WHERE id = ?", {m}), utils::CalculateOrder(T0(), m));

  utils::Time t1 = utils::Time::Date(2023, 1, 1, 0, 0, 0, 0, 0);
  ASSERT_FALSE(repo_->SetTimestamp(Bg(), m, t1));
  EXPECT_EQ(Meta(m).Timestamp, t1);
  EXPECT_EQ(Int("SELECT state FROM search_label_media WHERE label_id = ?", {date}), 1) << "kept, marked deleted";

  // This medium has no blob, so SetTimestamp fails after it has marked the date relation. State 0
  // afterwards shows that the mark was undone.
  int64_t bare = AddMedium();
  int64_t bare_date = Label(bare, 0, "2024", "12", 0);
  EXPECT_EQ(repo_->SetTimestamp(Bg(), bare, t1).message(), "media has no metadata");
  EXPECT_EQ(Int("SELECT state FROM search_label_media WHERE label_id = ?", {bare_date}), 0);
  // The purge needs no metadata and works where the edit above failed.
  ASSERT_FALSE(repo_->PurgeTimeTagsForMedium(Bg(), bare));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id = ?", {bare_date}), 0);
}

}  // namespace
}  // namespace vantorelm::db
