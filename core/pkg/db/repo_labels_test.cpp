/*
 * Runs the label, relation and pending-work methods of Repo against a migrated SQLite database and
 * checks the rows they leave behind. A fixture opens the database and the repository; the tests
 * write through the repository and then change or count rows by raw SQL on the same db_, which
 * shows state such as the dirty mark of a link. Failures are provoked in SQLite itself, by ids
 * without a row, triggers that raise errors and a page limit, so the rollback and the skip-and-log
 * paths really run. Steps within a test build on each other: later counts depend on the rows that
 * earlier steps left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class LabelRepoTest : public testing::TempLibrary {
 protected:
  // The order matters: NewRepo takes db_, so the database must be open and migrated by then.
  void SetUp() override {
    TempLibrary::SetUp();
    ConnectionOptions opts = Options();
    if (opts.max_connections == 1) {
      // Migrating needs more than one connection: migrate first, then reopen.
      Db migrated = OpenMigrated();
      // An Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one
      // demands success. A Result is the reverse: it is true when it holds a value.
      ASSERT_FALSE(migrated.Close());
      db_ = Open(opts);
    } else {
      db_ = OpenMigrated(opts);
    }
    repo_ = NewRepo(db_, logger_);
  }
  // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
  virtual ConnectionOptions Options() { return {}; }
  // A failed ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
  // runs on.
  void Exec(const std::string& sql, std::vector<Value> args = {}) {
    auto res = db_.ExecContext(Bg(), sql, std::move(args));
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  }
  // Each medium gets the same file name, so tests tell media apart by the returned id. EXPECT is
  // used because ASSERT needs a function that returns void.
  int64_t Media(int64_t state = 1) {
    auto res = db_.ExecContext(Bg(), "INSERT INTO media (file_name, type, state) VALUES ('m', 0, ?)", {state});
    EXPECT_TRUE(res);
    return res->last_insert_id;
  }
  // Goes through the upsert, so a text already stored for this type in language 1 yields the id of
  // the existing row.
  int64_t Label(int64_t type, const std::string& text) {
    auto l = repo_->InsertSearchLabel(Bg(), 1, type, text, 0, true);
    EXPECT_TRUE(l) << l.error().message();
    return l->ID;
  }
  // Both arguments are pasted into the SQL text: `table` may be a whole join, and the default
  // condition "1" counts every row.
  int64_t Count(const std::string& table, const std::string& where = "1") {
    return QueryInt(db_, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // Declared before repo_, so it is destroyed after it.
  Db db_;
  std::unique_ptr<Repo> repo_;
};

// Three upserts of one key, with order and visible of 5/false, 2/true and 9/false. The order
// follows the latest call, while visible stays true after the second one has set it.
TEST_F(LabelRepoTest, InsertSearchLabelUpsertKeepsVisibleOnceVisible) {
  auto a = repo_->InsertSearchLabel(Bg(), 1, 3, "dog", 5, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Dirty, 1);
  EXPECT_FALSE(a->Visible);
  auto b = repo_->InsertSearchLabel(Bg(), 1, 3, "dog", 2, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->AutocompleteOrder, 2);
  EXPECT_TRUE(b->Visible);
  // Needs `b`, the latest state of the row: `a` still has order 5 where the row now has 2, so it
  // would count as changed and the mark would stay.
  ASSERT_FALSE(repo_->SetSearchLabelsCleanIfUnchanged(Bg(), {*b}));
  auto c = repo_->InsertSearchLabel(Bg(), 1, 3, "dog", 9, false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Visible) << "visible once visible";
  EXPECT_EQ(c->Dirty, 0) << "an upsert leaves dirty alone";
  EXPECT_EQ(repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "dog")->ID, a->ID);
  EXPECT_EQ(repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "cat"), std::nullopt);
}

// `pushed` is the row as it was read for a push. Cleaning compares it with the stored row, and a
// difference leaves dirty at 1 without reporting an error.
TEST_F(LabelRepoTest, ALabelChangedSinceItWasPushedKeepsItsMark) {
  struct Case {
    const char* name;
    std::function<void(SearchLabel&)> change;  // empty: no change
    bool mark_deleted;
    int64_t want_dirty;
  };
  const std::vector<Case> cases = {
      {"unchanged", {}, false, 0},
      {"renamed", [](SearchLabel& l) { l.Text += " 2"; }, false, 1},
      {"reordered", [](SearchLabel& l) { l.AutocompleteOrder = 9; }, false, 1},
      {"hidden", [](SearchLabel& l) { l.Visible = false; }, false, 1},
      {"marked for deletion", {}, true, 1},
  };
  // The case name is the label's text, which keeps the rows apart under the unique key of
  // language, type and text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pushed = repo_->InsertSearchLabel(Bg(), 1, 3, c.name, 5, true);
    ASSERT_TRUE(pushed);
    if (c.change) {
      // The edit goes to a copy, so `pushed` still holds the values from before it.
      SearchLabel edited = *pushed;
      c.change(edited);
      ASSERT_FALSE(repo_->UpdateSearchLabel(Bg(), edited));
    }
    // The deletion mark changes the row's state and not its text, order or visibility, so this
    // case shows that the comparison covers the state too.
    if (c.mark_deleted) ASSERT_FALSE(repo_->MarkSearchLabelForDeletion(Bg(), pushed->ID));
    ASSERT_FALSE(repo_->SetSearchLabelsCleanIfUnchanged(Bg(), {*pushed}));
    EXPECT_EQ(Count("search_label", "id = " + std::to_string(pushed->ID) + " AND dirty = 1"), c.want_dirty);
  }
}

TEST_F(LabelRepoTest, BulkUpsertOfServerLabels) {
  int64_t local = Label(3, "tree");
  int64_t known = Label(3, "car");
  ASSERT_FALSE(repo_->SetRemoteSearchLabelInfo(Bg(), "111", known));
  // Hidden by hand so that a wrongly applied update would show: the list below names "car" as
  // visible.
  Exec("UPDATE search_label SET visible = 0 WHERE id = ?", {known});

  // The fields are language, type, text, order, state, remote id and visible. "tree" has no remote
  // id yet, so it takes "200" and turns clean, stays visible (false OR true) and keeps order 0,
  // which the upsert's update doesn't write. "car" already has "111", so the WHERE clause of the
  // upsert skips it. "Wien" is new and is inserted.
  ASSERT_FALSE(repo_->InsertSearchLabelsBulk(
      Bg(), {{1, 3, "tree", 7, 0, "200", false}, {1, 3, "car", 7, 0, "222", true}, {2, 1, "Wien", 1, 0, "300", true}}));
  auto tree = repo_->FindSearchLabelByRemoteId(Bg(), "200");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->ID, local);
  EXPECT_EQ(tree->Dirty, 0);
  EXPECT_TRUE(tree->Visible);
  EXPECT_EQ(tree->AutocompleteOrder, 0);
  auto car = repo_->FindSearchLabelByRemoteId(Bg(), "111");
  ASSERT_TRUE(car);
  EXPECT_FALSE(car->Visible) << "a label the server knows stays as it is";
  EXPECT_TRUE(utils::Is(repo_->FindSearchLabelByRemoteId(Bg(), "222").error(), utils::kErrNoRows));
  EXPECT_EQ(repo_->FindSearchLabelByRemoteId(Bg(), "300")->Dirty, 0);

  // One failing item: none of the list is stored.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON search_label WHEN NEW.text = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // Both rows fit in one statement, so the refusal of the second takes the first with it.
  EXPECT_TRUE(repo_->InsertSearchLabelsBulk(Bg(), {{1, 3, "fine", 0, 0, "400", true}, {1, 3, "bad", 0, 0, "401", true}}));
  EXPECT_EQ(Count("search_label", "text = 'fine'"), 0);
  // An empty list is a success and opens no transaction.
  EXPECT_FALSE(repo_->InsertSearchLabelsBulk(Bg(), {}));
}

// A pull's list goes in by statements of many rows: a list longer than one
// statement stores every label once, and a label named twice (within one
// statement and across two) keeps the server id it got first.
TEST_F(LabelRepoTest, BulkUpsertOfALongListStoresEachLabelOnce) {
  std::vector<InsertRemoteSearchLabelParams> labels;
  // With the two labels added below, the list has 252 rows, which go in as statements of 100, 100
  // and 52.
  for (int i = 0; i < 250; ++i) labels.push_back({1, 6, fmt::format("place {}", i), 0, 0, std::to_string(1000 + i), true});
  labels.push_back({1, 6, "place 3", 0, 0, "2003", true});    // same statement as its first
  labels.push_back({1, 6, "place 120", 0, 0, "2120", true});  // a later statement
  ASSERT_FALSE(repo_->InsertSearchLabelsBulk(Bg(), labels));
  EXPECT_EQ(Count("search_label"), 250);
  // The text from its 7th character on is the number after "place ", so "place 120" must have the
  // remote id "1120". Had a repeated label replaced the first id, its row would have "2120" and
  // fall out of the count.
  EXPECT_EQ(Count("search_label", "remote_id = CAST(1000 + CAST(substr(text, 7) AS INTEGER) AS TEXT)"), 250);
  EXPECT_EQ(Count("search_label", "dirty = 0 AND visible = 1"), 250);
}

TEST_F(LabelRepoTest, LabelWritesAndTheirFailures) {
  // An update that matches no row is no error to SQLite; the repository makes it one by checking
  // the number of changed rows.
  Error e = repo_->SetRemoteSearchLabelInfo(Bg(), "5", 999);
  EXPECT_EQ(e.message(), "expected 1 row got 0 when updating remote search label info");

  int64_t m = Media();
  int64_t used = Label(3, "cat"), free1 = Label(3, "owl"), free2 = Label(3, "bat");
  // This link is what makes the deletion of "cat" fail with a constraint error further down.
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), used, m));
  EXPECT_TRUE(*repo_->SearchLabelHasMedia(Bg(), used));
  EXPECT_FALSE(*repo_->SearchLabelHasMedia(Bg(), free1));
  // Dereferences the optional unchecked, so the label must exist. The full row is needed because
  // the "IfUnchanged" calls compare its values, not just its id.
  auto row = [&](const char* text) { return *repo_->FindSearchLabelExactMatch(Bg(), 1, 3, text); };
  const SearchLabel owl = row("owl"), cat = row("cat"), bat = row("bat");
  EXPECT_EQ(owl.ID, free1);
  EXPECT_EQ(bat.ID, free2);
  // "owl" is deleted first, then "cat" fails and "bat" is never reached. That all three rows are
  // still there shows that the deletion of "owl" was rolled back.
  Error del = repo_->DeleteSearchLabelsIfUnchanged(Bg(), {owl, cat, bat});
  EXPECT_THAT(del.message(), StartsWith("error deleting search label " + std::to_string(used) + ": "));
  EXPECT_EQ(SqliteCode(del), SQLITE_CONSTRAINT);
  EXPECT_EQ(Count("search_label"), 3) << "rolled back";
  // The same link stops the reset of the whole type, again with nothing removed.
  Error reset = repo_->ResetIndexForLabelType(Bg(), 3);
  EXPECT_EQ(SqliteCode(reset), SQLITE_CONSTRAINT);
  EXPECT_EQ(Count("search_label"), 3);
  // A row changed since it was read stays.
  Exec("UPDATE search_label SET autocomplete_order = 9, dirty = 1 WHERE text = 'bat'");
  // `bat` was read with order 0 and the row now has 9, so it is passed over without an error;
  // "owl" is unchanged and goes, which leaves two rows.
  ASSERT_FALSE(repo_->DeleteSearchLabelsIfUnchanged(Bg(), {owl, bat}));
  EXPECT_EQ(Count("search_label"), 2);
  EXPECT_EQ(Count("search_label", "text = 'bat' AND dirty = 1"), 1);
  // A create settles the same way: the remote id always, the mark only on
  // an unchanged row.
  ASSERT_FALSE(repo_->SetRemoteSearchLabelInfoIfUnchanged(Bg(), bat, "77"));
  EXPECT_EQ(Count("search_label", "text = 'bat' AND dirty = 1 AND remote_id = '77'"), 1);
  // Reads the row afresh, with order 9 and remote id "77", so it matches what is stored and the
  // mark is cleared this time.
  ASSERT_FALSE(repo_->SetRemoteSearchLabelInfoIfUnchanged(Bg(), row("bat"), "78"));
  EXPECT_EQ(Count("search_label", "text = 'bat' AND dirty = 0 AND remote_id = '78'"), 1);
  // An id without a row is an error, unlike a row that merely changed.
  SearchLabel gone = bat;
  gone.ID = 999;
  EXPECT_EQ(repo_->SetRemoteSearchLabelInfoIfUnchanged(Bg(), gone, "5").message(),
            "expected 1 row got 0 when updating remote search label info");
  Exec("DELETE FROM search_label WHERE text = 'bat'");
  EXPECT_EQ(Count("search_label"), 1);

  SearchLabel l = *repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "cat");
  ASSERT_FALSE(repo_->SetSearchLabelsCleanIfUnchanged(Bg(), {l}));
  // Makes sure the mark is off, so that the 1 expected after the update can only come from
  // UpdateSearchLabel.
  ASSERT_EQ(repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "cat")->Dirty, 0);
  l.Text = "kitten";
  l.AutocompleteOrder = 4;
  ASSERT_FALSE(repo_->UpdateSearchLabel(Bg(), l));
  auto updated = repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "kitten");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Dirty, 1);
  // Marking keeps the row and sets its state to 1.
  ASSERT_FALSE(repo_->MarkSearchLabelForDeletion(Bg(), l.ID));
  EXPECT_EQ(repo_->FindSearchLabelExactMatch(Bg(), 1, 3, "kitten")->State, 1);

  // Re-indexing a type: relations first, then the labels.
  ASSERT_FALSE(repo_->DeleteMediaRelationsForLabelType(Bg(), 3));
  ASSERT_FALSE(repo_->ResetIndexForLabelType(Bg(), 3));
  EXPECT_EQ(Count("search_label"), 0);
  // With its relations and labels gone, the medium counts as not indexed for type 3 again.
  EXPECT_EQ(repo_->GetNotIndexedMediaItems(Bg(), 3)->size(), 1u);
}

TEST_F(LabelRepoTest, Relations) {
  int64_t m1 = Media(), m2 = Media();
  int64_t a = Label(3, "a"), b = Label(3, "b");
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), a, m1));
  // The single insert reports an existing pair as a constraint error; the bulk insert below passes
  // over it in silence.
  Error twice = repo_->InsertSearchLabelMedia(Bg(), a, m1);
  EXPECT_EQ(SqliteCode(twice), SQLITE_CONSTRAINT);
  EXPECT_EQ(QueryInt(db_, "SELECT dirty FROM search_label_media WHERE label_id = " + std::to_string(a)), 1);
  EXPECT_EQ(SqliteCode(repo_->InsertSearchLabelMediaRemote(Bg(), a, 9999)), SQLITE_CONSTRAINT);

  // Bulk: the existing pair stays, the new one is clean, a broken one is logged.
  handler_->Clear();
  // Pairs are label first, then medium. The broken pair stands before the good one on purpose: ON
  // CONFLICT DO NOTHING doesn't cover a missing medium, so that row fails, but a constraint error
  // doesn't end the transaction, and the loop logs it and still stores {b, m2}.
  ASSERT_FALSE(repo_->InsertSearchLabelMediaBulk(Bg(), {{a, m1}, {b, 9999}, {b, m2}}));
  EXPECT_EQ(Count("search_label_media"), 2);
  EXPECT_EQ(QueryInt(db_, "SELECT dirty FROM search_label_media WHERE label_id = " + std::to_string(a)), 1);
  EXPECT_EQ(QueryInt(db_, "SELECT dirty FROM search_label_media WHERE label_id = " + std::to_string(b)), 0);
  EXPECT_THAT(handler_->Messages(utils::kLevelError), ElementsAre("error inserting search label media"));

  EXPECT_EQ(repo_->SearchMediaWhereLabel(Bg(), a)->size(), 1u);
  EXPECT_EQ(repo_->SearchMediaWhereLabelLike(Bg(), "")->size(), 2u);
  EXPECT_EQ(repo_->SearchMediaWhereTypeAndLabelStartsWith(Bg(), 3, "b")->size(), 1u);
  EXPECT_EQ(repo_->GetSearchLabelsForMedia(Bg(), m1, 1)->size(), 1u);

  // The second pair matches no row, which a delete doesn't treat as a failure.
  ASSERT_FALSE(repo_->DeleteSearchLabelMediaBulk(Bg(), {{a, m1}, {b, 12345}}));
  EXPECT_EQ(Count("search_label_media"), 1);
  // Takes the medium first and the label second, the reverse of InsertSearchLabelMedia. Both are
  // int64_t, so the compiler won't notice a swap.
  ASSERT_FALSE(repo_->RemoveSearchLabelForMedia(Bg(), m2, b));
  EXPECT_EQ(Count("search_label_media"), 0);
  EXPECT_FALSE(repo_->InsertSearchLabelMediaBulk(Bg(), {}));
}

// Both links are stored dirty, so the difference in the result comes from the label type: 0 for
// the year, 3 for "sun".
TEST_F(LabelRepoTest, PendingWorkLeavesOutDateLabelsAndUnpushedFaces) {
  int64_t m1 = Media(), m2 = Media();
  int64_t year = Label(0, "2023"), thing = Label(3, "sun");
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), year, m1));
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), thing, m2));
  auto pending = repo_->GetPendingSearchTagMedia(Bg());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, m2);
  // Held in a variable: a range-for over `*call()` would walk the list of a
  // temporary that is already gone.
  auto fresh = repo_->GetNewLocalSearchLabels(Bg());
  ASSERT_TRUE(fresh) << fresh.error().message();
  std::vector<std::string> fresh_texts;
  for (const auto& l : *fresh) fresh_texts.push_back(l.Text);
  EXPECT_THAT(fresh_texts, ElementsAre("sun"));  // the date label never goes out

  auto vec = SerializeFloat32(std::vector<float>(128, 0.5f));
  ASSERT_TRUE(vec);
  // The placeholders are, in order: embedding, id, medium, model, cluster and dirty.
  const char* insert =
      "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
      "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, ?, 'o', 0.1, 0.2, 0.3, 0.4, ?, ?, 0, 1)";
  // Faces 1 and 2 are pending. Face 3 is left out for its model of 0, and face 4 because it is
  // clean, so m2 has nothing pending.
  Exec(insert, {*vec, int64_t{1}, m1, int64_t{1}, int64_t{0}, int64_t{1}});
  Exec(insert, {*vec, int64_t{2}, m1, int64_t{2}, int64_t{8}, int64_t{1}});
  Exec(insert, {*vec, int64_t{3}, m1, int64_t{0}, int64_t{0}, int64_t{1}});
  Exec(insert, {*vec, int64_t{4}, m2, int64_t{1}, int64_t{0}, int64_t{0}});
  auto media = repo_->GetPendingFaceEmbeddingMedia(Bg());
  ASSERT_TRUE(media);
  // Two faces of m1 are pending, yet the medium is listed once because the query selects distinct
  // rows.
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0].ID, m1);
  auto faces = repo_->GetPendingFaceEmbeddingsForMedia(Bg(), m1);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 2u);
  for (const auto& f : *faces) {
    EXPECT_EQ(f.Floats().size(), 128u);
    EXPECT_FLOAT_EQ(f.Floats()[0], 0.5f);
    EXPECT_TRUE(f.IsCore);
    EXPECT_NEAR(f.Height, 0.4, 1e-6);
    // A stored cluster id of 0 means no cluster and is read back as nullopt, while the 8 of face 2
    // comes through.
    if (f.ID == 1) EXPECT_EQ(f.ClusterID, std::nullopt);
    if (f.ID == 2) EXPECT_EQ(f.ClusterID, 8);
  }
}

// A bulk relation write that runs out of space must fail as a whole, never
// go on in autocommit mode and report success.
class LabelRepoFullDiskTest : public LabelRepoTest {
 protected:
  // The page limit set in the test holds for the connection that sets it. With a single
  // connection, the bulk insert is bound to run on that one.
  ConnectionOptions Options() override {
    ConnectionOptions o;
    o.max_connections = 1;
    return o;
  }
};

TEST_F(LabelRepoFullDiskTest, BulkRelationsStopWhenTheDiskIsFull) {
  // 40 labels times 40 media make 1600 relations, far more than the one extra page allowed below
  // is meant to hold. The media and labels are stored before the limit is set.
  std::vector<int64_t> media, labels;
  for (int i = 0; i < 40; ++i) media.push_back(Media());
  for (int i = 0; i < 40; ++i) labels.push_back(Label(3, "l" + std::to_string(i)));
  std::vector<LabelMediumRelation> rel;
  for (int64_t l : labels) {
    for (int64_t m : media) rel.push_back({l, m});
  }
  {
    // The block gives the connection back at its end. The pool has no other, so the bulk insert
    // couldn't get one while this lease is held.
    auto lease = db_.GetSQLDb()->Acquire(Bg());
    ASSERT_TRUE(lease);
    int64_t pages = 0;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2((*lease)->handle(), "PRAGMA page_count", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    pages = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    // Leaves room for one page beyond the current size, so the insert can begin and then fails
    // partway through the list.
    std::string pragma = "PRAGMA max_page_count = " + std::to_string(pages + 1);
    ASSERT_EQ(sqlite3_exec((*lease)->handle(), pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  handler_->Clear();
  Error e = repo_->InsertSearchLabelMediaBulk(Bg(), rel);
  ASSERT_TRUE(e);
  // SQLITE_FULL is one of the codes that end the transaction, so the loop returns it at once. A
  // failure that is skipped would be logged instead, which is why no message may appear.
  EXPECT_EQ(SqliteCode(e), SQLITE_FULL);
  EXPECT_EQ(Count("search_label_media"), 0);
  EXPECT_TRUE(handler_->Messages(utils::kLevelError).empty());
}

TEST_F(LabelRepoTest, LabelsForOneMediumAreStoredTogetherOrNotAtAll) {
  const int64_t m = Media();
  // "a" comes first, so its label and link are already written when "boom" fails; the zero counts
  // below then prove the rollback.
  const std::vector<InsertSearchLabelParams> labels = {{1, 6, "a", 0, true}, {1, 6, "boom", 0, true}};
  // A link to the label "boom" fails with an error that is no constraint conflict.
  Exec("CREATE TRIGGER fail_link BEFORE INSERT ON search_label_media "
       "WHEN NEW.label_id = (SELECT id FROM search_label WHERE text = 'boom') BEGIN SELECT json('{'); END");
  Error e = repo_->InsertSearchLabelsForMedia(Bg(), m, labels);
  ASSERT_TRUE(e);
  // The malformed JSON in the trigger raises an ordinary SQL error. RAISE(ABORT) would give a
  // constraint error, which the linking code skips, and the call would succeed.
  EXPECT_FALSE(IsConstraintError(e)) << e.message();
  EXPECT_EQ(Count("search_label_media"), 0);
  EXPECT_EQ(Count("search_label"), 0);

  Exec("DROP TRIGGER fail_link");
  // An existing link is no failure, and the other labels are still linked.
  const int64_t a = Label(6, "a");
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), a, m));
  ASSERT_FALSE(repo_->InsertSearchLabelsForMedia(Bg(), m, labels));
  // One is the link made by hand, whose conflict is skipped; the other is the new link to "boom".
  EXPECT_EQ(Count("search_label_media", "media_id = " + std::to_string(m) + " AND dirty = 1"), 2);
  EXPECT_FALSE(repo_->InsertSearchLabelsForMedia(Bg(), m, {}));
}

// A batch upserts a label shared by its media once: the row ends as one
// upsert per medium would leave it (the last order, visible once any medium's
// is), and a label that a rolled-back medium created is made again for the
// next medium instead of being linked by its vanished id.
TEST_F(LabelRepoTest, LabelsSharedInABatchEndAsUpsertedPerMedium) {
  const int64_t a = Media(), b = Media(), c = Media();
  Exec("CREATE TRIGGER fail_link BEFORE INSERT ON search_label_media "
       "WHEN NEW.label_id = (SELECT id FROM search_label WHERE text = 'boom') BEGIN SELECT json('{'); END");
  const std::vector<Repo::MediumLabels> media = {
      {a, {{1, 0, "day", 1, false}, {1, 0, "day", 1, false}}},
      {b, {{1, 0, "new", 0, false}, {1, 6, "boom", 0, true}}},
      {c, {{1, 0, "new", 0, true}, {1, 0, "day", 3, false}, {1, 0, "day", 2, true}}},
  };
  // Medium a creates "day" and links it once, though it names it twice. Medium b creates "new" and
  // "boom", fails on the second link and is rolled back to its savepoint, and both keys are
  // forgotten. Medium c therefore inserts "new" again, and its two mentions of "day" are noted as
  // order 3, then 2 and visible; that last state is written once at the end of the batch.
  const std::vector<Error> failures = repo_->InsertSearchLabelsForMediaEach(Bg(), media);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_FALSE(failures[0]);
  EXPECT_TRUE(failures[1]);
  EXPECT_FALSE(failures[2]) << failures[2].message();

  EXPECT_EQ(Count("search_label", "text = 'day'"), 1);
  EXPECT_EQ(Count("search_label", "text = 'day' AND autocomplete_order = 2 AND visible = 1"), 1);
  // Medium b asked for a hidden "new", so the visible row is the one medium c made.
  EXPECT_EQ(Count("search_label", "text = 'new' AND visible = 1"), 1);
  EXPECT_EQ(Count("search_label", "text = 'boom'"), 0);
  // Joins the label table because links hold ids, and the id of "new" isn't known to the test.
  auto linked = [&](int64_t m, const std::string& text) {
    return Count("search_label_media JOIN search_label ON search_label.id = label_id",
                 "media_id = " + std::to_string(m) + " AND text = '" + text + "'");
  };
  EXPECT_EQ(linked(a, "day"), 1);
  EXPECT_EQ(Count("search_label_media", "media_id = " + std::to_string(b)), 0);
  EXPECT_EQ(linked(c, "new"), 1);
  EXPECT_EQ(linked(c, "day"), 1);
  EXPECT_EQ(Count("search_label_media"), 3);
}

// Media whose labels the batch knows already are linked by one statement:
// an existing link is skipped, a medium gone meanwhile ends with no link, a
// failing link stores nothing of its medium and none of its label changes,
// and the media after it go on.
TEST_F(LabelRepoTest, MediaOfKnownLabelsAreLinkedWholeOrNotAtAll) {
  // `gone` is inserted last and then deleted, so no later medium can take over its id.
  const int64_t a = Media(), b = Media(), c = Media(), d = Media(), gone = Media();
  Exec("DELETE FROM media WHERE id = ?", {gone});
  // Bound to medium c, so the other media can link "boom" without trouble.
  Exec("CREATE TRIGGER fail_link BEFORE INSERT ON search_label_media WHEN NEW.media_id = " + std::to_string(c) +
       " AND NEW.label_id = (SELECT id FROM search_label WHERE text = 'boom') BEGIN SELECT json('{'); END");
  const std::vector<Repo::MediumLabels> media = {
      {a, {{1, 0, "day", 1, false}, {1, 0, "boom", 0, false}}},
      {b, {{1, 0, "day", 5, true}, {1, 0, "boom", 0, false}}},
      {c, {{1, 0, "day", 7, false}, {1, 0, "boom", 8, true}}},
      {gone, {{1, 0, "day", 9, false}}},
      {d, {{1, 0, "day", 3, false}, {1, 0, "day", 3, false}}},
  };
  // b is linked to "day" already, by a label row made before the batch.
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), Label(0, "day"), b));
  // Medium a finds no known labels and takes the upsert path; the others take the single-statement
  // path. For c, the failing "boom" link undoes its "day" link as well, and the error returns
  // before its label changes are noted. For `gone`, the statement breaks a constraint, so each
  // link is retried alone and skipped, which counts as success.
  const std::vector<Error> failures = repo_->InsertSearchLabelsForMediaEach(Bg(), media);
  ASSERT_EQ(failures.size(), media.size());
  EXPECT_FALSE(failures[0]) << failures[0].message();
  EXPECT_FALSE(failures[1]) << failures[1].message();
  ASSERT_TRUE(failures[2]);
  EXPECT_FALSE(IsConstraintError(failures[2])) << failures[2].message();
  EXPECT_FALSE(failures[3]) << failures[3].message();
  EXPECT_FALSE(failures[4]) << failures[4].message();

  auto links = [&](int64_t m) { return Count("search_label_media", "media_id = " + std::to_string(m)); };
  EXPECT_EQ(links(a), 2);
  EXPECT_EQ(links(b), 2);
  EXPECT_EQ(links(c), 0);
  EXPECT_EQ(links(gone), 0);
  // The repeated "day" is reduced to one label id before the statement is built.
  EXPECT_EQ(links(d), 1);
  // As one upsert per stored medium leaves them: the last order, visible
  // once a stored medium made it so; nothing of the failed medium.
  EXPECT_EQ(Count("search_label", "text = 'day' AND autocomplete_order = 3 AND visible = 1"), 1);
  // Medium c asked for order 8 and visible, and neither may reach the row.
  EXPECT_EQ(Count("search_label", "text = 'boom' AND autocomplete_order = 0 AND visible = 0"), 1);
}

}  // namespace
}  // namespace vantorelm::db
