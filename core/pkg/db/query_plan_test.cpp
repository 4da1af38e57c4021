// The queries behind list views, the upload queue and the counts must stay
// index-driven on a large library: a plain table scan there costs every page.
#include "core/pkg/db/query_fixture_test.h"
#include "core/pkg/db/secrets.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::Exec;
using testing::QueryInt;

constexpr int kMedia = 100000;

class QueryPlanTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    // One statement in one transaction: states, types and flags spread over
    // the rows like a real library (mostly uploaded photos).
    Exec(db_, fmt::format(R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO media (ts, remote_id, local_reference, type, state, sort_order, error_count, hidden, liked, dirty,
                   from_share, xxh3)
SELECT '2020-01-01 00:00:00+00:00', CASE WHEN i % 10 < 8 THEN 'r' || i END, '/p/' || i, i % 3,
       CASE WHEN i % 10 < 8 THEN 1 WHEN i % 10 = 8 THEN -5 ELSE 2 END, (i << 30) | i, i % 4, i % 50 = 0,
       i % 7 = 0, i % 97 = 0, i % 200 = 0, i
FROM n)",
                          kMedia));
    Exec(db_, "INSERT INTO collection (id, name, updated_at) VALUES (1, 'A', '2024-01-01')");
    Exec(db_, "INSERT INTO collection_media (media_id, collection_id, updated_at) "
              "SELECT id, 1, '2024-01-01' FROM media WHERE id % 5 = 0");
  }
  // The plan's detail lines.
  std::vector<std::string> Plan(std::string_view text) {
    auto rows = db_.QueryContext(Bg(), "EXPLAIN QUERY PLAN " + std::string(text));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (!rows) return out;
    while (rows->Next()) {
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      EXPECT_FALSE(rows->Scan(id, parent, unused, detail));
      out.push_back(detail);
    }
    return out;
  }
  // Fails on a step that reads a whole table: "SCAN media" alone reads every
  // row; "SCAN ... USING INDEX" walks an index in order, "SEARCH" seeks in one.
  // Album lookups scan the album table, which holds a handful of rows; the
  // next-id look-up reads SQLite's table of counters, a row per table.
  void ExpectNoBareScan(std::string_view name, std::string_view text) {
    auto plan = Plan(text);
    std::string all;
    for (const auto& step : plan) all += step + "; ";
    for (const auto& step : plan) {
      bool bare_scan = step.starts_with("SCAN ") && step.find(" USING ") == std::string::npos &&
                       step != "SCAN collection" && step != "SCAN sqlite_sequence" && step != "SCAN CONSTANT ROW";
      EXPECT_FALSE(bare_scan) << name << ": " << all;
    }
  }
  Db db_;
};

TEST_F(QueryPlanTest, HotQueriesUseAnIndex) {
  ASSERT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media"), kMedia);
  std::map<std::string_view, std::string_view> texts;
  for (const QueryInfo& q : AllNamedQueries()) texts[q.name] = q.text;
  const char* hot[] = {
      // grid pages
      "GetMediaGridMedia", "GetMediaGridMediaWhereState", "GetMediaGridMediaWhereType",
      "GetMediaGridMediaWhereStateNotUploaded", "GetLikedMedia", "GetHiddenMedia", "GetTrashedMedia",
      "GetMediaForCollection", "GetFailedMedia",
      // upload queue
      "GetUnfinishedItems", "GetUploads", "GetLocalOnlyItems",
      // counts
      "CountUnfinishedItems", "CountUnfinishedItemsByType", "GetUploadCount", "GetMediaCount",
      "GetCollectionMediaCountForId",
      // sync and lookups
      "GetLocallyModifiedMedia", "FindMediaById", "FindMediaByRemoteId", "FindMediaByLocalReference",
      "DeleteMediaByRemoteId", "DeleteNotImportedItem", "GetDownloadableMedia", "GetCacheableMedia"};
  for (const char* name : hot) {
    ASSERT_TRUE(texts.contains(name)) << name;
    ASSERT_FALSE(Plan(texts[name]).empty()) << name;
    ExpectNoBareScan(name, texts[name]);
  }
}

// A pull writes and reads back a row per record and links its labels: each of
// those statements seeks.
TEST_F(QueryPlanTest, PullWritesPerRecordSeek) {
  Exec(db_, "ANALYZE");
  std::map<std::string_view, std::string_view> texts;
  for (const QueryInfo& q : AllNamedQueries()) texts[q.name] = q.text;
  for (const char* name : {"NextMediaId", "InsertRemoteMediaRow", "FindMediaByRemoteId", "FindPendingUploadMediaId",
                           "InsertSearchLabel", "InsertMediaSearchTag"}) {
    ASSERT_TRUE(texts.contains(name)) << name;
    ExpectNoBareScan(name, texts[name]);
  }
}

// What one new file costs must not depend on how many the library holds: the
// intake of a found file, the duplicate checks by both checksums and the
// upload's bookkeeping all seek.
TEST_F(QueryPlanTest, ImportLookupsUseAnIndex) {
  Exec(db_, "UPDATE media SET sha1 = randomblob(20), file_name = 'IMG_' || id || '.jpg'");
  Exec(db_, "ANALYZE");
  std::map<std::string_view, std::string_view> texts;
  for (const QueryInfo& q : AllNamedQueries()) texts[q.name] = q.text;
  const char* import[] = {
      // intake of a found file
      "InsertNotImportedItem", "SetSortOrder", "FindMediaByLocalReference", "FindMediaById",
      "FindRemoteOnlyByFileName", "SetMediaLocalReference", "FindCollectionByName", "InsertLocalCollection",
      "AddMediaToCollection", "UpdateCollectionCover",
      // duplicate checks
      "FindMediaByXXH3", "FindMediaBySha1", "FindNonLocalBySha1", "SetMediaXxh3", "SetMediaSha1",
      // upload bookkeeping
      "SetMediaState", "MarkForUpload", "SetImportData", "UpdateMediaItem", "GetCollectionForMedia",
      "MarkCollectionsDirtyByCoverMedia", "UploadIncrementError", "SetMediaErrorMessage",
      "UpdateCollectionCoverRemote",
      // a create waiting for its confirmation
      "CountQueuedMedia", "InsertPendingUpload", "SetPendingUploadChecksums", "GetPendingUpload",
      "ClearPendingUpload"};
  for (const char* name : import) {
    ASSERT_TRUE(texts.contains(name)) << name;
    ExpectNoBareScan(name, texts[name]);
  }
  // A checksum lookup seeks in an index of its own column.
  for (const char* name : {"FindMediaByXXH3", "FindMediaBySha1"}) {
    auto plan = Plan(texts[name]);
    ASSERT_EQ(plan.size(), 1u) << name;
    EXPECT_TRUE(plan[0].starts_with("SEARCH media USING INDEX idx_media_")) << name << ": " << plan[0];
  }
}

// Every start asks for one sealed media key. In a library whose keys are absent
// or plain (not logged in, rows of an earlier version) the look-up seeks in the
// partial index of sealed keys, which the many rows without one never enter,
// and finds the one sealed key among them.
TEST_F(QueryPlanTest, SealedKeyProbeReadsItsIndex) {
  auto plan = Plan(kFindSealedMediaKeySql);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0], "SCAN media USING INDEX idx_media_sealed_key");
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media INDEXED BY idx_media_sealed_key WHERE " VDB_KEY_IS_SEALED), 0);

  Blob sealed(kSealedBlobMagic.begin(), kSealedBlobMagic.end());
  sealed.resize(60, 0x5a);
  Blob plain(32, 0x5a);
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET key = ? WHERE id % 2 = 0", {plain}));
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET key = ? WHERE id = ?", {sealed, int64_t{kMedia - 7}}));
  auto rows = db_.QueryContext(Bg(), kFindSealedMediaKeySql);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  Blob found;
  ASSERT_FALSE(rows->Scan(found));
  EXPECT_EQ(found, sealed);
  EXPECT_FALSE(rows->Next());
  // A shorter key that starts like the magic, and a key that holds it later
  // on, are not sealed.
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET key = ? WHERE id = ?", {plain, int64_t{kMedia - 7}}));
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET key = ? WHERE id = 3",
                              {Blob(kSealedBlobMagic.begin(), kSealedBlobMagic.end() - 1)}));
  Blob later(4, 0);
  later.insert(later.end(), kSealedBlobMagic.begin(), kSealedBlobMagic.end());
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET key = ? WHERE id = 5", {later}));
  auto none = db_.QueryContext(Bg(), kFindSealedMediaKeySql);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Next());
  EXPECT_FALSE(none->Err());
}

// The waiting count reads the partial index of the queue alone, and counts
// what a plain scan of the table counts.
TEST_F(QueryPlanTest, UploadCountReadsThePendingIndex) {
  std::string_view text;
  for (const QueryInfo& q : AllNamedQueries()) {
    if (q.name == "GetUploadCount") text = q.text;
  }
  auto plan = Plan(text);
  ASSERT_EQ(plan.size(), 1u);
  // The index holds no remote_id, so SQLite 3.40 does not call it covering; the
  // term its WHERE implies is skipped and no table row is read for the count.
  EXPECT_EQ(plan[0], "SEARCH media USING INDEX idx_media_upload_pending (state=? AND error_count<?)");

  // Queued rows with a remote id count in neither.
  Exec(db_, "UPDATE media SET remote_id = 'q' || id WHERE state = -5 AND id % 3 = 0");
  for (int64_t bound : {0, 1, 3, 4, 100}) {
    int64_t scanned = QueryInt(db_, fmt::format("SELECT COUNT(*) FROM media NOT INDEXED WHERE remote_id IS NULL "
                                                "AND state = -5 AND error_count < {}",
                                                bound));
    EXPECT_EQ(*db_.GetUploadCount(Bg(), bound), scanned) << bound;
  }
  EXPECT_EQ(*db_.GetUploadCount(Bg(), 0), 0);
  EXPECT_GT(*db_.GetUploadCount(Bg(), 4), 0);
}

}  // namespace
}  // namespace vantorelm::db
