// The media pull's page writer and the batched label store: what one
// transaction holds, and what a failure inside it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>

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

void ExpectSameColumn(bool same, std::string_view column) { EXPECT_TRUE(same) << column; }

template <class Row, size_t... I>
void ExpectSameColumns(const Row& a, const Row& b, std::index_sequence<I...>) {
  (ExpectSameColumn(std::get<I>(a) == std::get<I>(b), Medium::kColumns[I]), ...);
}

// What a pulled row's insert answers is the row as the library holds it, read
// back later, in every member: whatever the record carried or left out.
TEST_F(MediaPageTest, AnInsertedRowIsAnsweredAsTheLibraryHoldsIt) {
  struct Case {
    const char* name;
    std::function<void(RemoteMediaInfo&)> edit;
  };
  const std::vector<Case> cases = {
      {"plain", [](RemoteMediaInfo&) {}},
      {"every member",
       [](RemoteMediaInfo& i) {
         i.Sha1 = Blob(20, 0xab);
         i.Xxh3 = uint64_t{0xfedcba9876543210};
         i.MetaData = Blob{1, 2, 3, 0, 4};
         i.Type = 2;
         i.State = 2;
         i.UpdatedAt = utils::Time::Date(2024, 2, 29, 23, 59, 58, 120000000, -(9 * 3600 + 30 * 60));
         i.Ts = utils::Time::Date(1999, 12, 31, 1, 2, 3, 999999999, 5 * 3600 + 45 * 60);
         i.Version = 7;
         i.Format = 3;
         i.Liked = true;
         i.Hidden = true;
       }},
      {"nothing optional",
       [](RemoteMediaInfo& i) {
         i.Ts.reset();
         i.Key.clear();
         i.FileName.clear();
       }},
      {"a time before the epoch", [](RemoteMediaInfo& i) { i.Ts = utils::Time::Date(1969, 7, 20, 20, 17, 40, 0, 0); }},
  };
  MediaPage page(*repo_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteMediaInfo info = Info(std::to_string(++n));
    c.edit(info);
    auto row = page.InsertRemoteMedia(Bg(), info);
    ASSERT_TRUE(row) << row.error().message();
    auto stored = page.FindMediaByRemoteId(Bg(), n);
    ASSERT_TRUE(stored);
    Medium answered = *row;
    Medium held = *stored;
    auto a = answered.Fields();
    auto h = held.Fields();
    ExpectSameColumns(a, h, std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
    if (answered.Ts && held.Ts) EXPECT_EQ(answered.Ts->OffsetSeconds(), held.Ts->OffsetSeconds());
    EXPECT_EQ(answered.Key, info.Key.empty() ? held.Key : OptBlob(info.Key));
  }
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
