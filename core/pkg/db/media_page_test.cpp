// The media pull's page writer and the batched label store: what one
// transaction holds, and what a failure inside it leaves.
#include <gtest/gtest.h>

#include "core/pkg/db/media_page.h"
#include "core/pkg/db/test_util_test.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;

class MediaPageTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // Read on the pool, beside any open page.
  int64_t Count(const std::string& table, const std::string& where = "1") {
    return QueryInt(db_, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  static RemoteMediaInfo Info(const std::string& remote_id) {
    RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = remote_id + ".jpg";
    info.Ts = utils::Time::Unix(1700000000);
    info.Key = Blob(32, 7);
    info.State = 1;
    return info;
  }
  Db db_;
  std::unique_ptr<Repo> repo_;
};

TEST_F(MediaPageTest, APageIsStoredWhenItCommitsAndNotAtAllOtherwise) {
  const std::vector<InsertSearchLabelParams> date = {{1, 0, "2023", 0, true}};
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      MediaPage page(*repo_);
      auto a = page.InsertRemoteMedia(Bg(), Info("1"));
      ASSERT_TRUE(a) << a.error().message();
      // The same server id again fails alone; the page goes on.
      EXPECT_TRUE(IsConstraintError(page.InsertRemoteMedia(Bg(), Info("1")).error()));
      auto b = page.InsertRemoteMedia(Bg(), Info("2"));
      ASSERT_TRUE(b);
      ASSERT_FALSE(page.InsertSearchLabelsForMedia(Bg(), b->ID, date));
      ASSERT_FALSE(page.StoreLinksAndCursor(Bg(), logger_, {}, {}, "after-page"));
      EXPECT_TRUE(page.FindMediaByRemoteId(Bg(), 2));
      EXPECT_EQ(Count("media"), 0) << "nothing shows before the commit";
      EXPECT_FALSE(page.Broken());
      if (commit) ASSERT_FALSE(page.Commit());
    }
    EXPECT_EQ(Count("media"), commit ? 2 : 0);
    EXPECT_EQ(Count("search_label_media"), commit ? 1 : 0);
    EXPECT_EQ(repo_->GetUpdateMediaCursor(Bg()), commit ? "after-page" : "");
  }
}

// A pulled row chooses its id before the insert: never one that a deleted row
// had (face and album rows refer to media by id), and its sort key from it.
TEST_F(MediaPageTest, APulledRowTakesAnIdNoRowEverHadAndTheSortKeyOfIt) {
  for (const char* r : {"1", "2", "3"}) ASSERT_TRUE(repo_->InsertRemoteMedia(Bg(), Info(r)));
  ASSERT_TRUE(db_.ExecContext(Bg(), "DELETE FROM media WHERE remote_id IN ('2', '3')"));
  const int64_t highest = QueryInt(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'media'");
  MediaPage page(*repo_);
  auto row = page.InsertRemoteMedia(Bg(), Info("4"));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->ID, highest + 1);
  EXPECT_EQ(row->SortOrder, utils::CalculateOrder(utils::Time::Unix(1700000000), row->ID));
  EXPECT_EQ(row->RemoteID, "4");
  // A record already stored fails alone and takes no id; the page's next
  // row takes the one after the last row that went in.
  auto again = page.InsertRemoteMedia(Bg(), Info("1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsConstraintError(again.error())) << again.error().message();
  auto after = page.InsertRemoteMedia(Bg(), Info("6"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->ID, highest + 2);
  ASSERT_FALSE(page.Commit());
  EXPECT_EQ(QueryInt(db_, "SELECT sort_order FROM media WHERE remote_id = '4'"), row->SortOrder);
  // The next insert outside a pull goes on from there, and so does the
  // page's next transaction after it.
  auto next = repo_->InsertRemoteMedia(Bg(), Info("5"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, highest + 3);
  auto later = page.InsertRemoteMedia(Bg(), Info("7"));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->ID, highest + 4);
  ASSERT_FALSE(page.Commit());
}

// Each medium's labels go in whole or not at all; a failure that ends the
// transaction is every medium's.
TEST_F(MediaPageTest, LabelsOfManyMediaAreStoredPerMediumInOneTransaction) {
  struct Case {
    const char* fail;  // the trigger's body for the label "boom"
    std::vector<bool> stored;
  };
  const std::vector<Case> cases = {{"SELECT json('{')", {true, false, true}}, {"SELECT RAISE(ROLLBACK, 'gone')", {false, false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    ASSERT_FALSE(repo_->Clear(Bg()));
    std::vector<Repo::MediumLabels> media;
    for (const char* text : {"a", "boom", "c"}) {
      auto row = repo_->InsertRemoteMedia(Bg(), Info(text));
      ASSERT_TRUE(row);
      media.push_back({row->ID, {{1, 6, std::string(text) + "-label", 0, true}, {1, 6, text, 0, true}}});
    }
    ASSERT_TRUE(db_.ExecContext(Bg(), std::string("CREATE TRIGGER boom BEFORE INSERT ON search_label_media WHEN "
                                                   "NEW.label_id = (SELECT id FROM search_label WHERE text = 'boom') "
                                                   "BEGIN ") + c.fail + "; END"));
    const std::vector<Error> failures = repo_->InsertSearchLabelsForMediaEach(Bg(), media);
    ASSERT_EQ(failures.size(), media.size());
    for (size_t i = 0; i < media.size(); ++i) {
      EXPECT_EQ(!failures[i], c.stored[i]) << i;
      EXPECT_EQ(Count("search_label_media", "media_id = " + std::to_string(media[i].MediaId)), c.stored[i] ? 2 : 0);
    }
    ASSERT_TRUE(db_.ExecContext(Bg(), "DROP TRIGGER boom"));
  }
}

}  // namespace
}  // namespace vantorelm::db
