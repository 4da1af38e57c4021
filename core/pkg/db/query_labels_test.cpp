/*
 * Runs the label queries against a freshly opened library and checks which rows they select, in
 * what order, and how inserts, edits and upload confirmations change the flags of a row. A base
 * fixture creates labels and turns results into strings, so that a whole result is compared in one
 * line; a derived one adds media items and the relations between the two. Items and labels are
 * addressed by name, with their ids kept in lookup tables. Many seeds exist to be left out of a
 * result, so changing one can alter expectations far below it. Each test builds up state step by
 * step, and its later checks depend on the earlier calls.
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
using ::testing::UnorderedElementsAre;

class LabelQueryTest : public testing::TempLibrary {
 protected:
  // The base SetUp comes first, as it prepares the temporary library that OpenMigrated then opens.
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
  }
  // Files the id under the label's text, so labels_["Berlin"] gives it back later. Mind the order:
  // type comes before language here, while the insert parameters start with the language. A failed
  // insert records a test failure and stores -1.
  int64_t Label(const std::string& text, int64_t type = 1, int64_t language = 0, int64_t order = 0,
                bool visible = true) {
    auto l = db_.InsertSearchLabel(Bg(), {language, type, text, order, visible});
    EXPECT_TRUE(l) << l.error().message();
    labels_.Set(text, l ? l->ID : -1);
    return l ? l->ID : -1;
  }
  // Searches the unfiltered dump, so invisible labels and those marked for deletion are found too.
  // A missing id records a failure and returns a default label, so the test goes on.
  SearchLabel Get(int64_t id) {
    auto all = db_.SearchLabelDump(Bg());
    EXPECT_TRUE(all) << all.error().message();
    for (const auto& l : all.value_or(std::vector<SearchLabel>{})) {
      if (l.ID == id) return l;
    }
    ADD_FAILURE() << "no label " << id;
    return {};
  }
  // Keeps the order of the rows, so comparing the string also checks the ORDER BY of the query. A
  // failed query yields an empty string besides the recorded failure.
  std::string Texts(const Result<std::vector<SearchLabel>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    if (!rows) return out;
    for (size_t i = 0; i < rows->size(); ++i) out += (i ? " " : "") + (*rows)[i].Text;
    return out;
  }
  // For queries without a fixed order. The sort goes by bytes: digits, then capitals, then small
  // letters, then non-ASCII such as "Ä". A label with empty text sorts first and shows up as a
  // leading space.
  std::string SortedTexts(const Result<std::vector<SearchLabel>>& rows) {
    EXPECT_TRUE(rows);
    std::vector<std::string> t;
    for (const auto& l : *rows) t.push_back(l.Text);
    std::sort(t.begin(), t.end());
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) out += (i ? " " : "") + t[i];
    return out;
  }
  Db db_;
  testing::Names labels_;
  testing::Names media_;
};

// Each case inserts the same key twice and changes the row in between, so that what the second
// insert overwrites can be told from what it keeps.
TEST_F(LabelQueryTest, UpsertKeepsTheRowAndMergesVisibility) {
  struct Case {
    bool first_visible;
    bool second_visible;
    bool want_visible;
  } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}, {true, true, true}};
  // Numbers the texts t0 to t3, so that no case runs into the row of another.
  int n = 0;
  for (const auto& c : cases) {
    std::string text = "t" + std::to_string(n++);
    auto first = db_.InsertSearchLabel(Bg(), {1, 2, text, 5, c.first_visible});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Dirty, 1);
    EXPECT_EQ(first->State, 0);
    EXPECT_EQ(first->RemoteID, std::nullopt);
    // The stored row is uploaded and marked deleted before the second insert.
    ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"R" + text, first->ID}), 1);
    // An Error is true when it holds a failure, hence ASSERT_FALSE for success. The mark also sets
    // dirty again, which the upload confirmation before it had cleared.
    ASSERT_FALSE(db_.MarkSearchLabelForDeletion(Bg(), first->ID));
    auto second = db_.InsertSearchLabel(Bg(), {1, 2, text, 9, c.second_visible});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->ID, first->ID);
    EXPECT_EQ(second->AutocompleteOrder, 9);
    EXPECT_EQ(second->Visible, c.want_visible);
    EXPECT_EQ(second->State, 1);
    // This 1 comes from the deletion mark, not from the second insert, which leaves the flag of an
    // existing row alone.
    EXPECT_EQ(second->Dirty, 1);
    EXPECT_EQ(second->RemoteID, "R" + text);
  }
  // Another language or type is another label.
  auto other = db_.InsertSearchLabel(Bg(), {2, 2, "t0", 1, true});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Language, 2);
  EXPECT_EQ(other->State, 0);
  // Four labels from the cases plus the one in language 2; the repeated inserts added none.
  EXPECT_EQ(db_.SearchLabelDump(Bg())->size(), 5u);
}

// The fourth argument of each label is its rank. Without the deleted "Bergen" the ranks give
// berliner, Bern, Berlin, abc, aXc, Ärzte, and the expected strings below follow that order.
TEST_F(LabelQueryTest, LookupsAndSearches) {
  Label("Berlin", 1, 1, 3);
  Label("berliner", 1, 0, 1);
  Label("Bern", 1, 2, 2);  // German only
  Label("abc", 3, 0, 4, false);
  Label("aXc", 3, 0, 5);
  Label("Ärzte", 2, 0, 6);
  // Rank 0 puts this label ahead of all others, so a query that fails to filter deleted labels
  // shows it in first place.
  int64_t gone = Label("Bergen", 1, 0, 0);
  ASSERT_FALSE(db_.MarkSearchLabelForDeletion(Bg(), gone));

  // The parameters are language, text, type, in the order of the placeholders in the query.
  EXPECT_EQ(db_.FindSearchLabelExactMatch(Bg(), {1, "Berlin", 1})->ID, labels_["Berlin"]);
  struct Missing {
    const char* name;
    Error err;
  } missing[] = {
      {"case differs", db_.FindSearchLabelExactMatch(Bg(), {1, "berlin", 1}).error()},
      {"no fallback to language 0", db_.FindSearchLabelExactMatch(Bg(), {1, "berliner", 1}).error()},
      {"other type", db_.FindSearchLabelExactMatch(Bg(), {1, "Berlin", 2}).error()},
      {"absent remote id", db_.FindSearchLabelByRemoteId(Bg(), std::nullopt).error()},
  };
  // The kind of error is checked too, so a query that fails for another reason does not pass as a
  // miss.
  for (const auto& m : missing) EXPECT_TRUE(utils::Is(m.err, utils::kErrNoRows)) << m.name;
  ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"77", labels_["Bern"]}), 1);
  EXPECT_EQ(db_.FindSearchLabelByRemoteId(Bg(), "77")->Text, "Bern");
  // No label has the id 999: the update touches no row, which gives a count of 0 and no error.
  EXPECT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"78", 999}), 0);

  struct Like {
    int64_t language;
    Value text;
    const char* want;
  } likes[] = {
      {1, std::string("BER"), "berliner Berlin"},             // ASCII folds; German-only Bern left out
      {2, std::string("ber"), "berliner Bern"},
      {1, std::string(""), "berliner Berlin abc aXc Ärzte"},  // visible or not, deleted left out
      {1, Value(), "berliner Berlin abc aXc Ärzte"},          // absent matches everything
      {1, std::string("a_c"), "abc aXc"},                     // the caller's _ is a wildcard
      {1, std::string("%c"), "abc aXc"},
      {1, std::string("ärzte"), ""},                          // non-ASCII does not fold
      {1, std::string("Ärz"), "Ärzte"},
  };
  for (const auto& l : likes) {
    EXPECT_EQ(Texts(db_.GetSearchLabelsLike(Bg(), {l.language, l.text})), l.want)
        << l.language << " " << (std::holds_alternative<std::string>(l.text) ? std::get<std::string>(l.text) : "<nil>");
  }

  // The parameters are type, language, limit. "Bergen" leads although it is marked for deletion,
  // since this query does not look at the state.
  EXPECT_EQ(Texts(db_.GetAutoCompleteForCategory(Bg(), {1, 1, 10})), "Bergen berliner Berlin");
  EXPECT_EQ(Texts(db_.GetAutoCompleteForCategory(Bg(), {1, 2, 2})), "Bergen berliner");
  EXPECT_EQ(Texts(db_.GetAutoCompleteForCategory(Bg(), {1, 2, 0})), "");
  // A limit of -1 means no limit in SQLite, so "Bern" appears where the limit of 2 above cut it
  // off.
  EXPECT_EQ(Texts(db_.GetAutoCompleteForCategory(Bg(), {1, 2, -1})), "Bergen berliner Bern");
  // Missing are "Bergen" (deleted), "abc" (invisible) and "Bern" (language 2).
  EXPECT_EQ(SortedTexts(db_.GetSearchLabels(Bg(), 1)), "Berlin aXc berliner Ärzte");
}

TEST_F(LabelQueryTest, YearLabels) {
  // Of these five, just "2021" and "2023" are exactly four digits.
  for (const char* t : {"2021", "2023", "2023-05", "199", "abcd"}) Label(t, 0);
  Label("2024", 0, 0, 0, false);  // invisible
  Label("2025", 1);               // not a date label
  int64_t deleted = Label("2019", 0, 1);
  ASSERT_FALSE(db_.MarkSearchLabelForDeletion(Bg(), deleted));
  // The limit applies after the descending sort, so it keeps the latest years.
  EXPECT_EQ(Texts(db_.GetYearSearchLabels(Bg(), 2)), "2023 2021");
  // "2019" is still listed after its deletion mark, because the query does not test the state.
  EXPECT_EQ(Texts(db_.GetYearSearchLabels(Bg(), 10)), "2023 2021 2019");
}

TEST_F(LabelQueryTest, UploadSelectionsLeaveOutDateLabels) {
  int64_t date = Label("2020", 0);
  int64_t place = Label("Rome", 1);
  int64_t thing = Label("cat", 3);
  int64_t known = Label("dog", 3);
  ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"k", known}), 1);
  // Even the date label gets a remote id, so that its type is the one thing that can keep it out
  // of the upload selections below.
  ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"d", date}), 1);
  EXPECT_EQ(Get(known).Dirty, 0);
  EXPECT_EQ(SortedTexts(db_.GetNewLocalSearchLabels(Bg())), "Rome cat");
  EXPECT_THAT(*db_.GetLocallyModifiedSearchLabels(Bg()), IsEmpty());

  ASSERT_FALSE(db_.UpdateSearchLabel(Bg(), {2, 3, "Dog", 8, true, known}));
  // This edit makes the date label dirty as well. It then meets every condition of
  // GetLocallyModifiedSearchLabels except the one on the type.
  ASSERT_FALSE(db_.UpdateSearchLabel(Bg(), {0, 0, "2021", 8, true, date}));
  SearchLabel l = Get(known);
  EXPECT_EQ(l.Language, 2);
  EXPECT_EQ(l.Text, "Dog");
  EXPECT_EQ(l.AutocompleteOrder, 8);
  EXPECT_TRUE(l.Visible);
  EXPECT_EQ(l.Dirty, 1);
  EXPECT_EQ(Texts(db_.GetLocallyModifiedSearchLabels(Bg())), "Dog");
  // The row was read after the edit and still equals the stored one, so the conditional settle
  // takes effect.
  ASSERT_FALSE(db_.SetSearchLabelCleanIfUnchanged(Bg(), l));
  EXPECT_THAT(*db_.GetLocallyModifiedSearchLabels(Bg()), IsEmpty());
  // A rename onto another label's key fails.
  EXPECT_TRUE(db_.UpdateSearchLabel(Bg(), {0, 3, "cat", 1, true, known}));

  // "Rome" has no remote id yet, so its deletion mark does not take it out of the new labels.
  ASSERT_FALSE(db_.MarkSearchLabelForDeletion(Bg(), place));
  EXPECT_EQ(Get(place).State, 1);
  EXPECT_EQ(SortedTexts(db_.GetNewLocalSearchLabels(Bg())), "Rome cat");
  // This one was uploaded, so its deletion shows up among the modified labels. Its text is still
  // "Dog", as the failed rename changed nothing.
  ASSERT_FALSE(db_.MarkSearchLabelForDeletion(Bg(), known));
  EXPECT_EQ(Texts(db_.GetLocallyModifiedSearchLabels(Bg())), "Dog");
  // Confirming the upload revives the label.
  ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {"k2", known}), 1);
  EXPECT_EQ(Get(known).State, 0);
  EXPECT_EQ(Get(known).RemoteID, "k2");
  (void)thing;
}

// Adds media items and relations to the label fixture. The items differ in state, hidden flag and
// capture time, the labels in type, language, visibility and remote id, so that each filter of the
// queries has something to drop.
class LabelMediaTest : public LabelQueryTest {
 protected:
  void SetUp() override {
    LabelQueryTest::SetUp();
    Item("uploaded", {.state = 1, .local = "/u", .ts = "2024-01-03 00:00:00Z", .meta = Bytes({1})});
    Item("trash", {.state = 2, .ts = "2024-01-02 00:00:00Z"});
    Item("queued", {.state = -5, .ts = "2024-01-04 00:00:00Z"});
    // This item and the hidden one have the latest times of the seeds here, so if a filter let
    // them through they would head the newest-first lists.
    Item("deleted", {.state = 3, .ts = "2024-01-05 00:00:00Z"});
    Item("hidden", {.state = 1, .hidden = 1, .ts = "2024-01-06 00:00:00Z"});
    Item("no_ts", {.state = 1});
    Item("bare", {.state = 1, .local = "/bare"});
    Label("2024", 0, 0, 0);
    Label("Berlin", 1, 1, 1);
    Label("Bern", 1, 2, 2);
    Label("cat", 3, 0, 3);
    Label("", 2, 0, 4);
    Label("hidden label", 3, 0, 5, false);
    Label("fresh", 3, 0, 6);  // no remote id
    // The label with empty text and "fresh" are not in this list and so keep no remote id.
    for (const char* t : {"2024", "Berlin", "Bern", "cat", "hidden label"}) {
      ASSERT_EQ(*db_.SetRemoteSearchLabelInfo(Bg(), {std::string("r-") + t, labels_[t]}), 1);
    }
  }
  void Item(const std::string& name, testing::MediaSeed s) { media_.Set(name, AddMedia(db_, s)); }
  // Relations start clean unless asked otherwise, so the pending lists hold just what a test makes
  // dirty on purpose.
  Error Tag(const std::string& item, const std::string& label, int64_t dirty = 0) {
    return db_.InsertMediaSearchTag(Bg(), {media_[item], labels_[label], dirty});
  }
  // Turns the ids of the rows back into item names in row order, so the comparison covers the
  // sorting as well.
  std::string Items(const Result<std::vector<Medium>>& rows) { return media_.Of(Ids(rows)); }
};

TEST_F(LabelMediaTest, RelationsAndTheirStates) {
  // Every item except "bare" gets the label "cat"; that one stays without relations until the
  // upload checks.
  for (const char* item : {"uploaded", "trash", "queued", "deleted", "hidden", "no_ts"}) {
    ASSERT_FALSE(Tag(item, "cat")) << item;
  }
  ASSERT_FALSE(Tag("uploaded", "Berlin"));
  ASSERT_FALSE(Tag("uploaded", "Bern"));
  ASSERT_FALSE(Tag("uploaded", ""));
  ASSERT_FALSE(Tag("uploaded", "hidden label"));
  ASSERT_FALSE(Tag("uploaded", "2024"));
  EXPECT_EQ(SqliteCode(Tag("uploaded", "cat")), SQLITE_CONSTRAINT);  // pair exists
  // Relations to an item or a label that does not exist are refused.
  EXPECT_TRUE(db_.InsertMediaSearchTag(Bg(), {999, labels_["cat"], 0}));
  EXPECT_TRUE(db_.InsertMediaSearchTag(Bg(), {media_["uploaded"], 999, 0}));

  int64_t up = media_["uploaded"];
  // The leading space stands for the label with empty text, which this unfiltered query returns.
  EXPECT_EQ(SortedTexts(db_.GetAllSearchLabelForMedia(Bg(), up)), " 2024 Berlin Bern cat hidden label");
  // Live relation, language or 0, visible, non-empty text.
  EXPECT_EQ(SortedTexts(db_.GetSearchLabelForMedia(Bg(), {up, 1})), "2024 Berlin cat");
  EXPECT_EQ(SortedTexts(db_.GetSearchLabelForMedia(Bg(), {up, 2})), "2024 Bern cat");

  // Items through a label: live relation, state up to 2, not hidden, newest first.
  EXPECT_EQ(Items(db_.GetMediaForLabelId(Bg(), labels_["cat"])), "queued uploaded trash no_ts");
  EXPECT_EQ(Items(db_.GetMediaWhereLabelLike(Bg(), std::string("CA"))), "queued uploaded trash no_ts");
  EXPECT_EQ(Items(db_.GetMediaWhereLabelLike(Bg(), std::string("erl"))), "uploaded");
  // "uploaded" has six labels that all match here, yet it appears once.
  EXPECT_EQ(Items(db_.GetMediaWhereLabelLike(Bg(), Value())), "queued uploaded trash no_ts");  // once each
  EXPECT_EQ(Items(db_.GetMediaWhereTypeAndLabelStartsWith(Bg(), {1, std::string("ber")})), "uploaded");
  // "erl" occurs inside "Berlin" but not at its start; the search two calls up that matches
  // anywhere does find it.
  EXPECT_EQ(Items(db_.GetMediaWhereTypeAndLabelStartsWith(Bg(), {1, std::string("erl")})), "");
  EXPECT_EQ(Items(db_.GetMediaWhereTypeAndLabelStartsWith(Bg(), {3, std::string("c")})),
            "queued uploaded trash no_ts");

  // Removing the relations of a type marks them; they stop counting as live.
  ASSERT_FALSE(db_.MarkDeletedMediaSearchTagsForCategory(Bg(), {media_["trash"], 3}));
  EXPECT_EQ(Items(db_.GetMediaForLabelId(Bg(), labels_["cat"])), "queued uploaded no_ts");
  // The mark on the relation of "trash" does not lower these numbers: the six rows for "cat" are
  // all still stored.
  EXPECT_EQ(*db_.SearchLabelHasMedia(Bg(), labels_["cat"]), 1);
  EXPECT_EQ(*db_.GetSearchLabelMediaCount(Bg(), labels_["cat"]), 6);
  EXPECT_EQ(*db_.SearchLabelHasMedia(Bg(), labels_["fresh"]), 0);
  EXPECT_EQ(*db_.GetSearchLabelMediaCount(Bg(), labels_["fresh"]), 0);

  // Pending lists: dirty relations to non-date labels.
  auto pending = db_.GetPendingSearchLabelsForMedia(Bg(), media_["trash"]);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Text, "cat");
  // State 1 is what tells the uploader to take the label off the item rather than add it.
  EXPECT_EQ((*pending)[0].RelationState, 1);
  EXPECT_EQ((*pending)[0].RemoteID, "r-cat");
  auto tag_media = db_.GetPendingSearchTagMedia(Bg());
  ASSERT_TRUE(tag_media);
  EXPECT_EQ(media_.Of(Ids(tag_media)), "trash");
  // This clears dirty alone. The relation keeps state 1, which is why "trash" still shows "cat" in
  // the dump further down.
  ASSERT_FALSE(db_.SetRemoteMediaSearchTagClean(Bg(), {media_["trash"], labels_["cat"]}));
  EXPECT_THAT(*db_.GetPendingSearchTagMedia(Bg()), IsEmpty());

  // A dirty relation to a label without remote id: the item is pending, the
  // label is not yet sendable.
  ASSERT_FALSE(Tag("bare", "fresh", 1));
  ASSERT_FALSE(Tag("bare", "2024", 1));  // date labels never go out
  ASSERT_FALSE(Tag("no_ts", "2024", 1));
  // "no_ts" is missing because its one dirty relation leads to a date label.
  EXPECT_EQ(media_.Of(Ids(db_.GetPendingSearchTagMedia(Bg()))), "bare");
  EXPECT_THAT(*db_.GetPendingSearchLabelsForMedia(Bg(), media_["bare"]), IsEmpty());
  EXPECT_THAT(*db_.GetPendingSearchLabelsForMedia(Bg(), media_["no_ts"]), IsEmpty());

  auto dump = db_.SearchLabelMediaDump(Bg());
  ASSERT_TRUE(dump) << dump.error().message();
  ASSERT_EQ(dump->size(), 7u);  // every item, labelled or not
  for (const auto& row : *dump) {
    const std::string& labels = std::get<std::string>(row.Labels);
    if (row.MediaID == up) {
      // Compares the length alone, since the order of the joined texts is not fixed. The empty
      // label adds no text but does add its separator.
      EXPECT_EQ(labels.size(), std::string("cat, Berlin, Bern, , hidden label, 2024").size());
      EXPECT_EQ(row.LocalReference, "/u");
    } else if (row.MediaID == media_["trash"]) {
      EXPECT_EQ(labels, "cat");  // removed relations still show
    } else if (row.MediaID == media_["bare"]) {
      EXPECT_THAT(labels, ::testing::AnyOf("fresh, 2024", "2024, fresh"));
    } else if (row.MediaID == media_["no_ts"]) {
      EXPECT_THAT(labels, ::testing::AnyOf("cat, 2024", "2024, cat"));
    } else if (row.MediaID == media_["queued"] || row.MediaID == media_["deleted"] ||
               row.MediaID == media_["hidden"]) {
      EXPECT_EQ(labels, "cat");
    }
  }
  // Six relations to "cat", five more on "uploaded", two on "bare" and the date relation on
  // "no_ts" make 14.
  EXPECT_EQ(db_.DumpSearchLabelMedia(Bg())->size(), 14u);
}

// Captures made in different zones come newest first by the instant, not by
// the wall-clock text: 08:00-05:00 is 13:00Z, 10:00+09:00 only 01:00Z, and
// 04:30:00.25-08:30 a quarter second after 13:00Z.
TEST_F(LabelMediaTest, NewestFirstComparesInstantsAcrossOffsets) {
  // Sorted by their text these times would run utc_z, tokyo, london, new_york, marquesas, so a
  // plain string comparison cannot pass by chance.
  Item("tokyo", {.state = 1, .ts = "2024-05-01 10:00:00+09:00"});
  Item("london", {.state = 1, .ts = "2024-05-01 09:00:00+00:00"});
  Item("new_york", {.state = 1, .ts = "2024-05-01 08:00:00-05:00"});
  Item("marquesas", {.state = 1, .ts = "2024-05-01 04:30:00.25-08:30"});
  Item("utc_z", {.state = 1, .ts = "2024-05-01 11:00:00Z"});
  Label("trip", 3, 0, 7);
  for (const char* item : {"tokyo", "london", "new_york", "marquesas", "utc_z", "no_ts"}) {
    ASSERT_FALSE(Tag(item, "trip")) << item;
  }
  // In UTC these are 13:00:00.25, 13:00, 11:00, 09:00 and 01:00; the item without a time comes
  // last. All three queries have to agree on this order.
  const std::string want = "marquesas new_york utc_z london tokyo no_ts";
  EXPECT_EQ(Items(db_.GetMediaForLabelId(Bg(), labels_["trip"])), want);
  EXPECT_EQ(Items(db_.GetMediaWhereLabelLike(Bg(), std::string("rip"))), want);
  EXPECT_EQ(Items(db_.GetMediaWhereTypeAndLabelStartsWith(Bg(), {3, std::string("tr")})), want);
}

TEST_F(LabelMediaTest, DeletingLabelsNeedsTheirRelationsGone) {
  ASSERT_FALSE(Tag("uploaded", "cat"));
  ASSERT_FALSE(Tag("trash", "cat"));
  ASSERT_FALSE(Tag("uploaded", "Berlin"));
  ASSERT_FALSE(Tag("uploaded", "2024"));
  // Marks the relation of "trash" to "cat" as removed but keeps its row, which the constraint
  // checks below rely on.
  ASSERT_FALSE(db_.MarkDeletedMediaSearchTagsForCategory(Bg(), {media_["trash"], 3}));

  // A removed relation still references its label.
  EXPECT_EQ(SqliteCode(db_.DeleteSearchLabel(Bg(), labels_["cat"])), SQLITE_CONSTRAINT);
  EXPECT_TRUE(db_.ResetIndexForLabelType(Bg(), 3));
  EXPECT_TRUE(db_.ResetIndexLabel(Bg()));
  // The seven labels of the fixture. Although some of them have no relation, the failed resets
  // deleted none at all.
  EXPECT_EQ(db_.SearchLabelDump(Bg())->size(), 7u);  // nothing went

  // The two relations of "cat" go in two ways, one by its pair and one by item and type; the label
  // can be deleted once both are gone.
  ASSERT_FALSE(db_.RemoveMediaSearchTag(Bg(), {media_["uploaded"], labels_["cat"]}));
  ASSERT_FALSE(db_.PurgeMediaSearchTagsForCategory(Bg(), {media_["trash"], 3}));
  ASSERT_FALSE(db_.DeleteSearchLabel(Bg(), labels_["cat"]));
  // Relations first, labels second: in the opposite order the relation of "Berlin" would make the
  // reset fail.
  ASSERT_FALSE(db_.DeleteMediaRelationsForLabelType(Bg(), 1));
  ASSERT_FALSE(db_.ResetIndexForLabelType(Bg(), 1));
  EXPECT_EQ(SortedTexts(db_.SearchLabelDump(Bg())), " 2024 fresh hidden label");
  EXPECT_EQ(db_.DumpSearchLabelMedia(Bg())->size(), 1u);  // the date relation

  // Deleting the item takes its relations along.
  ASSERT_FALSE(db_.DeleteMediaById(Bg(), media_["uploaded"]));
  EXPECT_THAT(*db_.DumpSearchLabelMedia(Bg()), IsEmpty());
  // Puts a relation back, so that ResetIndexLabelMedia has something to clear before the labels
  // can go.
  ASSERT_FALSE(Tag("trash", "2024"));
  ASSERT_FALSE(db_.ResetIndexLabelMedia(Bg()));
  ASSERT_FALSE(db_.ResetIndexLabel(Bg()));
  EXPECT_THAT(*db_.SearchLabelDump(Bg()), IsEmpty());
}

}  // namespace
}  // namespace vantorelm::db
