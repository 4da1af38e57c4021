/*
 * Checks how sample pictures are chosen for search labels, first on hand-made candidate rows and
 * then through the repository on a migrated temporary database. The plain tests feed the selection
 * function and the builder of the temporary table query directly. The fixture tests store media,
 * labels and relations through small helpers and then call the public sample methods. Those calls
 * rebuild the ranking themselves, so rows added between two calls in a test are seen by the later
 * one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Text and count are filler: C(2, 20, 1, 2) is label 2 with text "l2", count 5, and media 20 of
// type 1 at rank 2.
getSearchLabelSampleCandidateRow C(int64_t label, int64_t media, int64_t type, int64_t rank) {
  return {label, "l" + std::to_string(label), 5, media, type, rank};
}

// An unused photo comes first, then an unused video, then a used photo, and a used video last.
TEST(LabelSamplesTest, DiversifiedChoice) {
  struct Case {
    const char* name;
    std::vector<getSearchLabelSampleCandidateRow> candidates;
    std::vector<OptInt> want;  // per label, in order
  };
  // In the second case label 1 takes 10, so label 2 passes over it and gets 12 from rank 2. In the
  // fifth, 10 and 20 are both taken when label 3 is reached, and 10 wins although 20 has the
  // better rank.
  const Case cases[] = {
      {"empty", {}, {}},
      {"shared best photo goes to the first label", {C(1, 10, 0, 1), C(1, 11, 0, 2), C(2, 10, 0, 1), C(2, 12, 2, 2)},
       {10, 12}},
      {"no other candidate: the used photo again", {C(1, 10, 0, 1), C(2, 10, 0, 1)}, {10, 10}},
      {"a fresh video beats a used photo", {C(1, 10, 0, 1), C(2, 10, 0, 1), C(2, 20, 1, 2)}, {10, 20}},
      {"all used: the photo beats the video",
       {C(1, 10, 0, 1), C(2, 20, 1, 1), C(3, 20, 1, 1), C(3, 10, 0, 2)},
       {10, 20, 10}},
      {"only videos", {C(1, 20, 1, 1), C(1, 21, 1, 2), C(2, 20, 1, 1)}, {20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = selectDiversifiedSearchLabelSamples(c.candidates);
    std::vector<OptInt> picks;
    for (const auto& r : got) picks.push_back(r.SampleMediaID);
    EXPECT_EQ(picks, c.want);
  }
}

// The number of placeholders must equal the number of bound types, or the statement can't be run.
TEST(LabelSamplesTest, TempTableQueryHasOnePlaceholderPerType) {
  auto [sql, args] = createLabelSampleMediaTempTableQuery({1, 2, 3});
  EXPECT_TRUE(sql.starts_with("CREATE TEMP TABLE label_sample_media AS"));
  EXPECT_THAT(sql, HasSubstr("IN (?, ?, ?)"));
  EXPECT_THAT(sql, HasSubstr("rn <= 8"));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(args[2]), 3);
}

// The repository and the tests share one database handle, so raw SQL in a test works on the same
// rows the repository reads.
class SamplesRepoTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // The defaults give an eligible photo: type 0, state 1, not hidden.
  int64_t Media(int64_t type = 0, int64_t state = 1, int64_t hidden = 0, int64_t sort = 0) {
    auto res = db_.ExecContext(Bg(), "INSERT INTO media (file_name, type, state, hidden, sort_order) VALUES ('m', ?, ?, ?, ?)",
                               {type, state, hidden, sort});
    EXPECT_TRUE(res);
    return res->last_insert_id;
  }
  int64_t Label(int64_t type, const std::string& text, int64_t language = 1, bool visible = true) {
    auto l = repo_->InsertSearchLabel(Bg(), language, type, text, 0, visible);
    EXPECT_TRUE(l);
    return l->ID;
  }
  // A returned Error is true when it holds a failure, hence ASSERT_FALSE for success.
  void Relate(int64_t label, int64_t media) { ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), label, media)); }
  static std::vector<std::string> Texts(const std::vector<GetSearchLabelSamplesRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.Text);
    return out;
  }
  Db db_;
  std::unique_ptr<Repo> repo_;
};

// Each label but "a" breaks exactly one condition, so a label that wrongly turns up points to the
// check that let it through. The count of 2 shows that the queued item in state -5 counts like the
// finished photo, and the photo is the sample because its sort key 10 beats 5.
TEST_F(SamplesRepoTest, OnlyEligibleRelationsCount) {
  int64_t photo = Media(0, 1, 0, 10);
  int64_t hidden = Media(0, 1, 1), trashed = Media(0, 2), queued = Media(0, -5, 0, 5);
  int64_t a = Label(3, "a"), only_hidden = Label(3, "hidden"), only_trash = Label(3, "trash");
  int64_t deleted_rel = Label(3, "deleted relation"), invisible = Label(3, "invisible", 1, false);
  int64_t gone = Label(3, "gone");
  Relate(a, photo);
  Relate(a, queued);
  Relate(only_hidden, hidden);
  Relate(only_trash, trashed);
  Relate(deleted_rel, photo);
  // The photo itself is eligible, so only the state of the relation can keep this label out.
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE search_label_media SET state = 1 WHERE label_id = ?", {deleted_rel}));
  Relate(invisible, photo);
  Relate(gone, photo);
  ASSERT_FALSE(repo_->MarkSearchLabelForDeletion(Bg(), gone));

  auto rows = repo_->GetSearchLabelSamples(Bg(), 1, 3, 200);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (GetSearchLabelSamplesRow{a, "a", 2, photo}));
}

TEST_F(SamplesRepoTest, CountsRankingAndOrder) {
  int64_t big = Label(3, "big"), x = Label(3, "x"), y = Label(3, "y");
  // Its sort key 1000 is above those of all the photos, 100 to 118, so it would be the sample if
  // type didn't rank before age.
  int64_t newest_video = Media(1, 1, 0, 1000);
  Relate(big, newest_video);
  int64_t newest_photo = 0;
  for (int i = 0; i < 19; ++i) {
    newest_photo = Media(0, 1, 0, 100 + i);
    Relate(big, newest_photo);
  }
  // With one relation each, x and y tie on count and fall back to their ids.
  int64_t m = Media();
  Relate(x, m);
  Relate(y, m);
  auto rows = repo_->GetSearchLabelSamplesAllLanguages(Bg(), 3, 200);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Texts(*rows), ElementsAre("big", "x", "y")) << "count, then ascending id";
  EXPECT_EQ((*rows)[0].Count, 20);
  EXPECT_EQ((*rows)[0].SampleMediaID, newest_photo) << "photos before videos, newest first";
  EXPECT_EQ((*rows)[2].SampleMediaID, m) << "no other candidate";
  // The label "big" has several ranked rows, so getting it back alone shows that the limit counts
  // labels.
  auto one = repo_->GetSearchLabelSamplesAllLanguages(Bg(), 3, 1);
  ASSERT_TRUE(one);
  EXPECT_THAT(Texts(*one), ElementsAre("big"));
  // The temporary table keeps at most 8 ranks per label.
  auto kept = TxR<int64_t>(db_, [&](Db& tx) -> Result<int64_t> {
    // The table has to be built again on this transaction's connection before it can be counted.
    if (Error e = rebuildLabelSampleMediaTempTable(Bg(), tx, {3})) return utils::Unexpected(e);
    auto r = tx.QueryContext(Bg(), "SELECT COUNT(*) FROM label_sample_media WHERE label_id = ?", {big});
    if (!r || !r->Next()) return utils::Unexpected(utils::NewError("no count"));
    int64_t n = 0;
    Error e = r->Scan(n);
    r->Close();
    if (e) return utils::Unexpected(e);
    return n;
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 8);
}

// The label "1999" ends up with four media and still comes last, which shows that the year decides
// and not the count.
TEST_F(SamplesRepoTest, YearsNewestFirst) {
  int64_t m = Media();
  for (const char* text : {"2019", "2023", "1999", "2023-05", "20x3"}) Relate(Label(0, text), m);
  for (int i = 0; i < 3; ++i) Relate(Label(0, "1999") /* same label */, Media());
  auto rows = repo_->GetYearSearchLabelSamples(Bg(), 0, 200);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Texts(*rows), ElementsAre("2023", "2019", "1999"));
}

// The request reads as language 2, limit 25, then the types for location, text, things and years:
// 1, 2, 3 and 0. An empty library must give four empty lists and no error.
TEST_F(SamplesRepoTest, AllCategories) {
  auto empty = repo_->GetAllSearchCategorySamples(Bg(), {2, 25, 1, 2, 3, 0});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Location.empty() && empty->Text.empty() && empty->Things.empty() && empty->Years.empty());

  int64_t m = Media();
  // "Vienna" has language 1 and is dropped for a request in language 2, while "STOP", also
  // language 1, stays because text labels aren't filtered by language. "any" passes with language
  // 0 and follows "Hund" on its higher id.
  Relate(Label(1, "Wien", 2), m);
  Relate(Label(1, "Vienna", 1), m);
  Relate(Label(2, "STOP", 1), m);
  Relate(Label(3, "Hund", 2), m);
  Relate(Label(3, "any", 0), m);
  Relate(Label(0, "2024", 0), m);
  auto all = repo_->GetAllSearchCategorySamples(Bg(), {2, 25, 1, 2, 3, 0});
  ASSERT_TRUE(all);
  EXPECT_THAT(Texts(all->Location), ElementsAre("Wien"));
  EXPECT_THAT(Texts(all->Text), ElementsAre("STOP")) << "text ignores the language";
  EXPECT_THAT(Texts(all->Things), ElementsAre("Hund", "any"));
  EXPECT_THAT(Texts(all->Years), ElementsAre("2024"));
  EXPECT_EQ(all->Location[0].SampleMediaID, m);
  EXPECT_EQ(all->Things[0].SampleMediaID, m) << "categories are diversified each on its own";
}

}  // namespace
}  // namespace vantorelm::db
