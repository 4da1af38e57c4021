/*
 * Exercises the handling of items found by a scan: storing them, paging through the upload queue,
 * deleting and requeueing them, and the maintenance calls. Most tests add rows with one helper
 * that uses a fixed capture time, move some to another state by raw SQL, and then compare what the
 * repository returns with what the tables hold. State -5 is the queue, -6 waits outside it, -4 to
 * -2 belong to a running upload and 1 is finished.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/db/library_fixture_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The fixed time makes the sort key depend on the row id alone, so a test can compute the expected
// key.
class ScannedTest : public testing::LibraryTest {
 protected:
  utils::Time T0() { return utils::Time::Date(2021, 3, 4, 5, 6, 7, 0, 0); }
  Result<Medium> Found(const std::string& ref, int64_t type = 0, int64_t state = -5, const std::string& bucket = "") {
    return repo_->InsertNotImported(Bg(), ref, T0(), type, state, bucket, Blob{});
  }
};

// The key is checked both in the returned item and in the table, since the two are set by separate
// steps.
TEST_F(ScannedTest, InsertNotImportedSetsTheSortKeyAndRefusesKnownReferences) {
  auto m = Found("/a.jpg", 0, -5, "Camera");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SortOrder, utils::CalculateOrder(T0(), m->ID));
  EXPECT_EQ(Int("SELECT sort_order FROM media WHERE id = ?", {m->ID}), m->SortOrder);
  EXPECT_EQ(m->LocalBucket, "Camera");
  EXPECT_EQ(m->LocalSize, std::nullopt);

  // Type and state differ from the first call, so an insert that overwrote the old row would show
  // up in the type read below.
  auto again = Found("/a.jpg", 1, -6);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsConstraintError(again.error()));
  // Wrapping adds a level to the chain of causes, and the code must still be found.
  EXPECT_TRUE(IsConstraintError(utils::Errorf("wrapped: {}", again.error())));
  EXPECT_EQ(Int("SELECT type FROM media WHERE local_reference = '/a.jpg'"), 0);
  EXPECT_FALSE(IsConstraintError(Error()));
  EXPECT_FALSE(IsConstraintError(utils::NewError("UNIQUE constraint failed")));
}

TEST_F(ScannedTest, AFailedSortKeyLeavesNoRow) {
  // A trigger stands in for a failing second statement.
  Exec("CREATE TRIGGER no_sort BEFORE UPDATE OF sort_order ON media BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_FALSE(Found("/b.jpg"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media"), 0);
}

// The queue for type 0 holds the 250 items plus the one with two errors, 251 in all, hence pages
// of 100, 100, 51 and 0. The item in state -6 and the one with three errors are left out. Counting
// over all types adds the video and gives 252.
TEST_F(ScannedTest, QueuePagesCountsAndErrorLimit) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(Found("/p" + std::to_string(i)));
  ASSERT_TRUE(Found("/manual", 0, -6));
  ASSERT_TRUE(Found("/video", 1));
  auto limited = Found("/errors3");
  auto below = Found("/errors2");
  Exec("UPDATE media SET error_count = 3 WHERE id = ?", {limited->ID});
  Exec("UPDATE media SET error_count = 2 WHERE id = ?", {below->ID});

  std::vector<size_t> pages;
  int64_t after = 0;
  int64_t last = 0;
  for (;;) {
    auto page = repo_->GetUnfinishedItems(Bg(), 0, after, 100, 3);
    ASSERT_TRUE(page);
    pages.push_back(page->size());
    if (page->empty()) break;
    for (auto& m : *page) {
      // Ids must rise across page borders too, so no item is returned twice.
      EXPECT_GT(m.ID, last);
      last = m.ID;
    }
    after = page->back().ID;
  }
  EXPECT_THAT(pages, ElementsAre(100, 100, 51, 0));
  EXPECT_EQ(*repo_->CountUnfinishedItems(Bg(), 3), 252);
  EXPECT_EQ(*repo_->CountUnfinishedItemsByType(Bg(), 1, 3), 1);
}

// "/up" is finished and "/none" was never stored; both are in the list to show that they neither
// fail the call nor stop it.
TEST_F(ScannedTest, DeletesTouchOnlyNotImportedRows) {
  ASSERT_TRUE(Found("/a"));
  ASSERT_TRUE(Found("/b"));
  auto up = Found("/up");
  Exec("UPDATE media SET state = 1 WHERE id = ?", {up->ID});
  ASSERT_FALSE(repo_->DeleteNotImported(Bg(), {"/a", "/up", "/none"}));
  EXPECT_THAT(*repo_->GetAllKnownLocalIdentifiers(Bg()), UnorderedElementsAre("/b", "/up"));

  ASSERT_TRUE(Found("/v", 1));
  EXPECT_EQ(*repo_->DeleteNotImportedByType(Bg(), 1), 1);
  ASSERT_TRUE(Found("/c", 0, -5, "Cam"));
  EXPECT_EQ(*repo_->DeleteNotImportedByCollection(Bg(), ""), 1) << "/b has the empty bucket";
  EXPECT_EQ(*repo_->DeleteNotImportedByCollection(Bg(), "Cam"), 1);
  EXPECT_THAT(*repo_->GetAllKnownLocalIdentifiers(Bg()), ElementsAre("/up"));
}

// Rows an upload has begun survive settings-triggered deletions, and a start
// after a killed process puts them back in the queue.
TEST_F(ScannedTest, RowsBeingUploadedSurviveDeletionsAndReturnToTheQueue) {
  // One row per state. Each is stored twice: as a video under "/v" with no bucket, and as a photo
  // under "/c" in the bucket "Cam".
  struct Row {
    const char* ref;
    int64_t state;
    bool being_uploaded;
  };
  const std::vector<Row> rows = {{"/found", -6, false},      {"/queued", -5, false},  {"/processing", -4, true},
                                 {"/uploading", -3, true},   {"/confirming", -2, true}, {"/left", -7, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(IsBeingUploaded(r.state), r.being_uploaded) << r.ref;
    ASSERT_TRUE(Found(std::string("/v") + r.ref, 1, r.state));
    ASSERT_TRUE(Found(std::string("/c") + r.ref, 0, r.state, "Cam"));
  }
  EXPECT_FALSE(IsBeingUploaded(-1));
  EXPECT_FALSE(IsBeingUploaded(1));
  // Three of the six states may be deleted, so each call removes three rows and leaves the three
  // being uploaded.
  EXPECT_EQ(*repo_->DeleteNotImportedByType(Bg(), 1), 3);
  EXPECT_EQ(*repo_->DeleteNotImportedByCollection(Bg(), "Cam"), 3);
  EXPECT_THAT(*repo_->GetAllKnownLocalIdentifiers(Bg()),
              UnorderedElementsAre("/v/processing", "/v/uploading", "/v/confirming", "/c/processing",
                                   "/c/uploading", "/c/confirming"));

  EXPECT_EQ(*repo_->RequeueInterruptedUploads(Bg()), 6);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media WHERE state = -5"), 6);
  // A second run finds nothing to move, so repeating the call does no harm.
  EXPECT_EQ(*repo_->RequeueInterruptedUploads(Bg()), 0);
}

TEST_F(ScannedTest, MaintenanceLogsIndexAndAutocomplete) {
  // The two log rows are four and two days old, one on each side of the 72-hour limit.
  int64_t now = utils::Time::Now().UnixMicro();
  int64_t day = 24LL * 3600 * 1000000;
  Exec("INSERT INTO log (ts, level, message, attributes) VALUES (?, 0, 'old', ''), (?, 0, 'new', '')",
       {now - 4 * day, now - 2 * day});
  ASSERT_FALSE(repo_->CleanupLogs(Bg()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log WHERE message = 'old'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM log WHERE message = 'new'"), 1);

  ASSERT_FALSE(repo_->SetSetting(Bg(), "remoteSearchLabelCursor", "123"));
  // Reads the cursor through the repository first, so the check after the reset also covers a
  // cached value and not just the row.
  ASSERT_EQ(*repo_->GetSetting(Bg(), "remoteSearchLabelCursor"), "123");
  // For language 2 and type 3, "en" fails on language and "other" on type. "any" comes before "de"
  // because its order value 1 is lower than 2.
  Exec("INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES "
       "(2, 3, 'de', 2), (0, 3, 'any', 1), (1, 3, 'en', 0), (2, 4, 'other', 0)");
  auto labels = repo_->GetAutocompletesForCategory(Bg(), 2, 3, 5);
  ASSERT_TRUE(labels);
  std::vector<std::string> texts;
  for (auto& l : *labels) texts.push_back(l.Text);
  EXPECT_THAT(texts, ElementsAre("any", "de"));

  ASSERT_FALSE(repo_->ResetIndex(Bg()));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "remoteSearchLabelCursor"), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label"), 0);
}

// The complete item comes first in the list, so the test shows both that it is stored and that the
// refusal of the second doesn't undo it. The message names medium 0 because the ids were never
// set.
TEST_F(ScannedTest, InsertMediasCopiesCompleteRowsAndRefusesIncompleteOnes) {
  api::MediaMetaData md;
  md.Name = "copy.jpg";
  md.XXH3Hash = 5;
  md.SHA1Hash = std::vector<uint8_t>{1, 2};
  Medium m;
  m.RemoteID = "900";
  m.Ts = T0();
  m.UpdatedAt = T0();
  m.MetaData = *EncodeMetaData(md);
  m.Key = Blob{7, 7};
  m.State = 1;
  m.Liked = 1;
  Medium incomplete = m;
  incomplete.RemoteID.reset();
  Error e = repo_->InsertMedias(Bg(), {m, incomplete});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot copy medium 0: no remote id");
  auto copied = db_.FindMediaByRemoteId(Bg(), std::string("900"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->FileName, "copy.jpg");
  EXPECT_EQ(copied->Liked, 1);
  EXPECT_EQ(copied->Xxh3, 5);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media"), 1);
}

}  // namespace
}  // namespace vantorelm::db
