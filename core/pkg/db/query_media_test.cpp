/*
 * The tests run the media queries against a real SQLite library opened and migrated for each test,
 * and check rows, counts, order and errors. Seeds go in through the helpers, bypassing the queries
 * under test, and a name table maps ids to short names so that expectations read as words. One
 * fixture starts empty; the one built on it adds a fixed set of rows for the list and count tests.
 * Read tests come first, writes and deletes after them. State numbers are written as literals, and
 * many cases differ from a matching row in one column only, to pin down a single condition.
 */
#include <functional>

#include "core/pkg/db/query_fixture_test.h"

namespace vantorelm::db {
namespace {

using testing::AddMedia;
using testing::Bg;
using testing::Bytes;
using testing::Exec;
using testing::Ids;
using testing::MediaSeed;
using testing::Sorted;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// googletest builds a new fixture object per test, so neither rows nor names carry over from one
// test to the next.
class MediaQueryTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
  }
  // Stores the row and files its id under the name. Later n_["up"] gives the id back, and
  // n_.Of(ids) turns a list of ids into one string of names separated by spaces.
  int64_t Add(const std::string& name, MediaSeed s) {
    int64_t id = AddMedia(db_, s);
    n_.Set(name, id);
    return id;
  }
  // A failed read is reported but does not stop the test: the caller gets a default Medium, and
  // its own expectations then fail as well. The error text is only evaluated when the read failed.
  Medium Get(int64_t id) {
    auto m = db_.FindMediaById(Bg(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Medium{};
  }
  // Any error reads as absent here, not just a missing row.
  bool Exists(int64_t id) { return db_.FindMediaById(Bg(), id).has_value(); }
  Db db_;
  testing::Names n_;
};

// One library with every kind of row the list filters tell apart.
class MediaListTest : public MediaQueryTest {
 protected:
  // Sort keys rise by 100 with each insert, so a list in descending sort order names the rows in
  // the reverse of the order below.
  void SetUp() override {
    MediaQueryTest::SetUp();
    // Only this row and "video" carry hashes, this one both kinds and "video" just xxh3.
    Add("up", {.state = 1, .sort = 100, .remote = "r1", .local = "/a", .xxh3 = 11, .sha1 = Bytes({1})});
    Add("queued", {.state = -5, .sort = 200, .local = "/b"});
    Add("manual", {.state = -6, .type = 1, .sort = 300, .local = "/c"});
    Add("trash", {.state = 2, .sort = 400, .remote = "r4", .liked = 1});
    Add("deleted", {.state = 3, .sort = 500, .remote = "r5", .hidden = 1, .liked = 1});
    Add("hidden", {.state = 1, .sort = 600, .remote = "r6", .hidden = 1, .liked = 1});
    // The two shared rows differ in state: 1 here, -5 in the next. The plain grid leaves both out,
    // while the list of not uploaded items keeps the second.
    Add("shared", {.state = 1, .sort = 700, .remote = "r7", .from_share = 1});
    Add("shared_new", {.state = -5, .type = 1, .sort = 800, .from_share = 1});
    Add("video", {.state = 1, .type = 1, .sort = 900, .remote = "r9", .liked = 1, .dirty = 1, .xxh3 = 9});
    // Three errors sit exactly on the bound the tests pass: a limit of 3 shuts this row out, a
    // limit of 4 lets it in.
    Add("failed", {.state = -5, .sort = 1000, .local = "/j", .error_count = 3});
    // Queued and yet with a remote id, a mix that separates queries looking at the state from
    // those looking at the remote id.
    Add("queued_known", {.state = -5, .sort = 1100, .remote = "r11", .local = "/b2"});
  }
};

// Runs each list query over the same rows and compares names. The two "uploads" cases show that
// the error bound is exclusive: with 3 the row "failed" is missing, with 4 it appears.
TEST_F(MediaListTest, ListsFilterAndOrder) {
  using List = std::function<Result<std::vector<Medium>>()>;
  // The query is kept as a lambda and runs inside the loop, so a failure is reported under its
  // case name.
  struct Case {
    const char* name;
    List run;
    const char* want;  // names in the expected order
    // False where the test makes no claim about the order; both sides are then sorted by id before
    // they are compared.
    bool ordered;
  } cases[] = {
      {"grid", [&] { return db_.GetMediaGridMedia(Bg()); }, "queued_known failed video manual queued up", true},
      {"grid state 1", [&] { return db_.GetMediaGridMediaWhereState(Bg(), 1); }, "video up", true},
      {"grid state 2", [&] { return db_.GetMediaGridMediaWhereState(Bg(), 2); }, "trash", true},
      {"grid type 1", [&] { return db_.GetMediaGridMediaWhereType(Bg(), 1); }, "video manual", true},
      {"grid not uploaded", [&] { return db_.GetMediaGridMediaWhereStateNotUploaded(Bg()); },
       "queued_known failed shared_new manual queued", true},
      {"liked", [&] { return db_.GetLikedMedia(Bg()); }, "video hidden deleted trash", true},
      {"hidden", [&] { return db_.GetHiddenMedia(Bg()); }, "hidden deleted", true},
      {"trashed", [&] { return db_.GetTrashedMedia(Bg()); }, "trash", true},
      {"local only", [&] { return db_.GetLocalOnlyItems(Bg()); }, "queued_known failed manual queued", true},
      {"failed uploads", [&] { return db_.GetFailedUploads(Bg()); }, "failed", true},
      {"failed media", [&] { return db_.GetFailedMedia(Bg()); }, "queued_known failed shared_new manual queued", true},
      {"uploads", [&] { return db_.GetUploads(Bg(), {-5, 3}); }, "queued_known shared_new queued", true},
      {"uploads bound", [&] { return db_.GetUploads(Bg(), {-5, 4}); }, "queued_known failed shared_new queued", true},
      {"all", [&] { return db_.GetAllMedia(Bg()); },
       "up queued manual trash deleted hidden shared shared_new video failed queued_known", false},
      {"all state -5", [&] { return db_.GetAllMediaWithState(Bg(), -5); }, "queued shared_new failed queued_known",
       false},
      {"downloadable", [&] { return db_.GetDownloadableMedia(Bg()); }, "up trash hidden shared video", false},
      {"locally modified", [&] { return db_.GetLocallyModifiedMedia(Bg()); }, "video", false},
      {"local available", [&] { return db_.GetLocalAvailableMedia(Bg()); }, "up queued manual failed queued_known",
       false},
  };
  for (const auto& c : cases) {
    auto ids = Ids(c.run());
    if (!c.ordered) {
      ids = Sorted(ids);
      std::vector<int64_t> want;
      std::string names = c.want;
      size_t pos = 0;
      // Splits the names at single spaces. For "up trash" the first round takes positions 0 to 2
      // and goes on at 3; the second finds no space, ends at the size 8 and moves to 9, which ends
      // the loop.
      while (pos < names.size()) {
        size_t end = names.find(' ', pos);
        if (end == std::string::npos) end = names.size();
        want.push_back(n_[names.substr(pos, end - pos)]);
        pos = end + 1;
      }
      // Both sides are turned into names, so a mismatch prints names instead of bare ids.
      EXPECT_EQ(n_.Of(ids), n_.Of(Sorted(want))) << c.name;
    } else {
      EXPECT_EQ(n_.Of(ids), c.want) << c.name;
    }
  }
}

// The queries run while the array is built, before the loop looks at a result. With a bound of 3
// the unfinished rows are queued, shared_new and queued_known; "manual" is in state -6 and does
// not count. A bound of 4 adds "failed".
TEST_F(MediaListTest, CountsIdentifiersAndHashes) {
  struct Case {
    const char* name;
    Result<int64_t> got;
    int64_t want;
  } cases[] = {
      {"unfinished", db_.CountUnfinishedItems(Bg(), 3), 3},
      {"unfinished bound 4", db_.CountUnfinishedItems(Bg(), 4), 4},
      {"unfinished photos", db_.CountUnfinishedItemsByType(Bg(), {3, 0}), 2},
      {"unfinished videos", db_.CountUnfinishedItemsByType(Bg(), {3, 1}), 1},
      {"unfinished live", db_.CountUnfinishedItemsByType(Bg(), {3, 2}), 0},
      // A queued item the service already knows counts as unfinished but is
      // no upload.
      {"uploads", db_.GetUploadCount(Bg(), 3), 2},
      {"photos on the service", db_.GetMediaCount(Bg(), 0), 3},
      {"videos on the service", db_.GetMediaCount(Bg(), 1), 1},
      {"live photos", db_.GetMediaCount(Bg(), 2), 0},
  };
  for (const auto& c : cases) {
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  auto refs = db_.GetAllLocalIdentifiers(Bg());
  ASSERT_TRUE(refs);
  // Five of the eleven rows have a local reference; the others add no empty entry to the list.
  EXPECT_THAT(*refs, ::testing::UnorderedElementsAre("/a", "/b", "/c", "/j", "/b2"));

  auto cacheable = db_.GetCacheableMedia(Bg());
  ASSERT_TRUE(cacheable);
  // Unlike the downloadable list above, this one includes queued_known, which has a remote id but
  // is still in state -5. The row "deleted" has a remote id too and is left out.
  EXPECT_EQ(n_.Of(Sorted(*cacheable)), "up trash hidden shared video queued_known");

  auto hashes = db_.GetMediaHashes(Bg());
  ASSERT_TRUE(hashes);
  // Fatal, since the lines below index both entries. One hash is enough for a row to be listed.
  ASSERT_EQ(hashes->size(), 2u);
  // Sorted by id, which puts "up" first because it was inserted first.
  std::sort(hashes->begin(), hashes->end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ((*hashes)[0].ID, n_["up"]);
  EXPECT_EQ((*hashes)[0].Sha1, Bytes({1}));
  EXPECT_EQ((*hashes)[0].Xxh3, 11);
  EXPECT_EQ((*hashes)[1].ID, n_["video"]);
  // The hash that is absent comes back as nullopt and does not drop the row.
  EXPECT_EQ((*hashes)[1].Sha1, std::nullopt);
  EXPECT_EQ((*hashes)[1].Xxh3, 9);
}

// With no rows a list succeeds and is empty and a count succeeds with 0. Only the lookup of a
// single row reports kErrNoRows, so callers have to tell that error from a real failure.
TEST_F(MediaQueryTest, EmptyLibrary) {
  EXPECT_THAT(*db_.GetMediaGridMedia(Bg()), IsEmpty());
  EXPECT_THAT(*db_.GetAllLocalIdentifiers(Bg()), IsEmpty());
  EXPECT_EQ(*db_.CountUnfinishedItems(Bg(), 3), 0);
  EXPECT_EQ(*db_.GetUploadCount(Bg(), 3), 0);
  EXPECT_EQ(*db_.GetMediaCount(Bg(), 0), 0);
  EXPECT_TRUE(utils::Is(db_.FindMediaById(Bg(), 1).error(), utils::kErrNoRows));
}

// Seeds rows that nearly match each other, so that each lookup has something to reject: a shared
// sha1, a file name in other letter case, and a remote id in a queued state.
TEST_F(MediaQueryTest, Lookups) {
  // The metadata is a zero-length value, which must stay distinct from the NULL of the row no_meta
  // further down.
  int64_t a = Add("a", {.remote = "r1", .local = "/a", .xxh3 = -7, .sha1 = Bytes({1, 2}), .meta = Blob{},
                        .file_name = "IMG.jpg"});
  Add("local_dup", {.state = -5, .local = "/dup", .sha1 = Bytes({1, 2}), .file_name = "IMG.jpg"});
  Add("remote_only", {.remote = "r3", .sha1 = Bytes({1, 2}), .file_name = "IMG.jpg"});
  Add("remote_trash", {.state = 2, .remote = "r4", .file_name = "IMG.jpg"});
  // Differs from the searched name only in case and must not be found: the file name is compared
  // exactly.
  Add("remote_lower", {.remote = "r5", .file_name = "img.jpg"});
  Add("remote_queued", {.state = -5, .remote = "r6", .file_name = "IMG.jpg"});
  int64_t no_meta = Add("no_meta", {.local = "/m"});

  EXPECT_EQ(db_.FindMediaByLocalReference(Bg(), "/a")->ID, a);
  EXPECT_EQ(db_.FindMediaByRemoteId(Bg(), "r1")->ID, a);
  // Lookups that must end in kErrNoRows. An absent argument is one of them, although the library
  // holds rows without a local reference and rows without a remote id: in SQL, NULL equals
  // nothing, not even another NULL.
  struct Missing {
    const char* name;
    Error err;
  } missing[] = {
      {"id", db_.FindMediaById(Bg(), 999).error()},
      {"absent local reference", db_.FindMediaByLocalReference(Bg(), std::nullopt).error()},
      {"other local reference", db_.FindMediaByLocalReference(Bg(), "/A").error()},
      {"absent remote id", db_.FindMediaByRemoteId(Bg(), std::nullopt).error()},
      {"metadata of absent id", db_.GetMetaData(Bg(), 999).error()},
  };
  for (const auto& m : missing) EXPECT_TRUE(utils::Is(m.err, utils::kErrNoRows)) << m.name;

  // Three layers are told apart here: the result of the query, the optional for a NULL column, and
  // the value, which may be empty.
  auto empty_meta = db_.GetMetaData(Bg(), a);
  ASSERT_TRUE(empty_meta);
  ASSERT_TRUE(empty_meta->has_value());  // a zero-length value is present
  EXPECT_TRUE((*empty_meta)->empty());
  // The row exists but its column is NULL, which is a success holding nullopt. Id 999 above has no
  // row at all and gives an error.
  auto none = db_.GetMetaData(Bg(), no_meta);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  EXPECT_EQ(n_.Of(Sorted(Ids(db_.FindMediaBySha1(Bg(), Bytes({1, 2}))))), "a local_dup remote_only");
  // A prefix is no match: {1} does not find the rows holding {1, 2}.
  EXPECT_THAT(Ids(db_.FindMediaBySha1(Bg(), Bytes({1}))), IsEmpty());
  // Row "a" qualifies although it also has a local reference; local_dup, which has no remote id,
  // drops out.
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.FindNonLocalBySha1(Bg(), Bytes({1, 2}))))), "a remote_only");
  // The xxh3 is kept in a signed integer column, so negative values are ordinary hashes and have
  // to be found too.
  EXPECT_EQ(n_.Of(Ids(db_.FindMediaByXXH3(Bg(), -7))), "a");
  EXPECT_THAT(Ids(db_.FindMediaByXXH3(Bg(), std::nullopt)), IsEmpty());
  // The row "a" is left out because it has a local reference, and remote_queued because of its
  // state. The trashed row stays in.
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.FindRemoteOnlyByFileName(Bg(), "IMG.jpg")))), "remote_only remote_trash");
}

// Fills the columns with known values and reads them back through FindMediaById, which would
// expose a column read into the wrong field, such as version 3 and format 4 swapped.
TEST_F(MediaQueryTest, FullRowReadsBackEveryColumn) {
  // Adds the user whose remote_id, 5, is stored as owner_id of the item below.
  Exec(db_, "INSERT INTO user (remote_id, first_name, last_name) VALUES (5, 'A', 'B')");
  int64_t id = AddMedia(db_, {.state = 1, .type = 2, .sort = 77, .remote = "r", .local = "/l", .hidden = 1,
                              .liked = 1, .dirty = 1, .from_share = 1, .error_count = 2,
                              .ts = "2024-05-01 12:30:05.25+02:00", .xxh3 = -1, .sha1 = Bytes({9}),
                              .meta = Bytes({8}), .file_name = "n.heic", .bucket = "Camera", .key = Bytes({7})});
  Exec(db_, "UPDATE media SET local_size = 10, updated_at = '2024-01-02 03:04:05Z', version = 3, format = 4, "
            "error_message = 'boom', owner_id = 5 WHERE id = ?", {id});
  Medium m = Get(id);
  EXPECT_EQ(m.Sha1, Bytes({9}));
  ASSERT_TRUE(m.Ts);
  // The time keeps the offset it was written with: +02:00 is 2 * 3600 = 7200 seconds.
  EXPECT_EQ(m.Ts->OffsetSeconds(), 7200);
  EXPECT_EQ(m.RemoteID, "r");
  EXPECT_EQ(m.LocalReference, "/l");
  EXPECT_EQ(m.LocalSize, 10);
  EXPECT_EQ(m.Key, Bytes({7}));
  EXPECT_EQ(m.MetaData, Bytes({8}));
  EXPECT_EQ(m.Type, 2);
  EXPECT_EQ(m.State, 1);
  EXPECT_EQ(m.UpdatedAt, utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 0));
  EXPECT_EQ(m.FileName, "n.heic");
  EXPECT_EQ(m.SortOrder, 77);
  EXPECT_EQ(m.ErrorCount, 2);
  EXPECT_EQ(m.Version, 3);
  EXPECT_EQ(m.Format, 4);
  EXPECT_EQ(m.ErrorMessage, "boom");
  EXPECT_EQ(m.LocalBucket, "Camera");
  // Each flag is 0 or 1, so a sum of 3 means all three are set.
  EXPECT_EQ(m.Liked + m.Hidden + m.Dirty, 3);
  EXPECT_EQ(m.Xxh3, -1);
  EXPECT_TRUE(m.FromShare);
  EXPECT_EQ(m.OwnerID, 5);
}

// The upload queue is paged by id: later pages do not shift when items leave
// the queue between two pages.
TEST_F(MediaQueryTest, UnfinishedItemsPageByIdKeyset) {
  // The ids expected from the queue, in insertion order. The rows mixed in between leave gaps in
  // these ids, so a page cannot be worked out by counting ids.
  std::vector<int64_t> queued;
  for (int i = 0; i < 250; ++i) {
    queued.push_back(AddMedia(db_, {.state = -5, .type = 0}));
    if (i % 50 == 0) AddMedia(db_, {.state = -5, .type = 1});                    // other type
    if (i % 40 == 0) AddMedia(db_, {.state = -5, .type = 0, .error_count = 3});  // failed too often
    if (i % 60 == 0) AddMedia(db_, {.state = -6, .type = 0});                    // not queued
  }
  // The arguments are the error bound, the type, the last id already seen and the page size.
  // Starting after 0 gives the first page, as ids are positive.
  auto page = [&](int64_t after) { return Ids(db_.GetUnfinishedItems(Bg(), {3, 0, after, 100})); };
  auto first = page(0);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first, std::vector<int64_t>(queued.begin(), queued.begin() + 100));
  // Items of the next page leave the queue before it is read.
  ASSERT_FALSE(db_.SetMediaState(Bg(), {1, queued[100]}));
  // Three errors bring the row up to the bound of 3, which takes it out of the queue although its
  // state is still -5.
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"x", queued[101]}));
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"x", queued[101]}));
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"x", queued[101]}));
  auto second = page(first.back());
  ASSERT_EQ(second.size(), 100u);
  // The page after queued[99] starts at index 102, since 100 and 101 have left, and still holds a
  // full 100 rows up to index 201.
  EXPECT_EQ(second, std::vector<int64_t>(queued.begin() + 102, queued.begin() + 202));
  auto third = page(second.back());
  // The rest is 250 - 202 = 48 rows. A short page is no error, and the page after it is empty.
  EXPECT_EQ(third, std::vector<int64_t>(queued.begin() + 202, queued.end()));
  EXPECT_THAT(page(third.back()), IsEmpty());
  // A page size of 0 yields no rows; it does not mean unlimited.
  EXPECT_THAT(Ids(db_.GetUnfinishedItems(Bg(), {3, 0, 0, 0})), IsEmpty());
}

// An item counts as indexed for a label type only through a relation in state 0 to a label of that
// type. Rows in state -6 or 3 and shared rows are not offered at all.
TEST_F(MediaQueryTest, NotIndexedItemsFollowLiveRelations) {
  Add("new", {.state = -5});
  Add("manual", {.state = -6});
  Add("trash", {.state = 2});
  Add("deleted", {.state = 3});
  Add("shared", {.state = 1, .from_share = 1});
  Add("indexed", {.state = 1});
  Add("removed", {.state = 1});
  Add("other_type", {.state = 1});
  // Label 1 has label_type 0 and label 2 has label_type 1, the two types queried below.
  Exec(db_, "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES "
            "(1, 0, 0, '2024', 0), (2, 0, 1, 'Berlin', 0)");
  // The ids bind in order: "indexed" gets a relation in state 0, "removed" one to the same label
  // in state 1, and "other_type" one to label 2.
  Exec(db_, "INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, 1, 0), (?, 1, 1), (?, 2, 0)",
       {n_["indexed"], n_["removed"], n_["other_type"]});
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.GetNotIndexedMediaItems(Bg(), 0)))), "new trash removed other_type");
  // For type 1 the roles change: "indexed" has no label of this type and is returned, while
  // "other_type" is now covered.
  EXPECT_EQ(n_.Of(Sorted(Ids(db_.GetNotIndexedMediaItems(Bg(), 1)))), "new trash indexed removed");
}

// A row is offered for hashing if it has metadata, no xxh3 and state 1 or 2; each of the last
// three seeds breaks one of these conditions.
TEST_F(MediaQueryTest, RepairReads) {
  Add("no_hash", {.state = 1, .ts = "2024-01-01 00:00:00Z", .meta = Bytes({1})});
  Add("trash_no_hash", {.state = 2, .meta = Bytes({1})});
  Add("hashed", {.state = 1, .xxh3 = 1, .meta = Bytes({1})});
  Add("no_meta", {.state = 1});
  Add("queued", {.state = -5, .meta = Bytes({1})});
  auto rows = db_.GetItemsWithoutXxh3(Bg());
  EXPECT_EQ(n_.Of(Sorted(Ids(rows))), "no_hash trash_no_hash");
  EXPECT_EQ(rows->front().MetaData, Bytes({1}));

  auto orders = db_.GetMediaIdAndSortOrder(Bg());
  ASSERT_TRUE(orders);
  // This read has no filter: all five rows come back, whatever their state.
  ASSERT_EQ(orders->size(), 5u);
  EXPECT_EQ(orders->front().Ts, utils::Time::Date(2024, 1, 1, 0, 0, 0, 0, 0));
  // The second row was seeded without a time, and that must come back as nullopt.
  EXPECT_EQ((*orders)[1].Ts, std::nullopt);
}

// ---- writes ------------------------------------------------------------------------

TEST_F(MediaQueryTest, InsertsReturnTheNewRowWithDefaults) {
  // The last argument is the offset in seconds, here one hour behind UTC; the one before it is
  // nanoseconds.
  utils::Time ts = utils::Time::Date(2023, 7, 8, 9, 10, 11, 0, -3600);
  // The parameters are filled by position, in the order of the columns in the INSERT. Swapping two
  // of the same type would still compile.
  auto up = db_.InsertMediaUpload(Bg(), {"/p/a.jpg", 123, "a.jpg", "Camera", 0, -5, Bytes({1}), 42, ts,
                                         Bytes({2}), 1});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_GT(up->ID, 0);
  EXPECT_EQ(up->LocalReference, "/p/a.jpg");
  EXPECT_EQ(up->LocalSize, 123);
  EXPECT_EQ(up->LocalBucket, "Camera");
  EXPECT_EQ(up->State, -5);
  EXPECT_EQ(up->Xxh3, 42);
  EXPECT_EQ(up->Ts, ts);
  EXPECT_EQ(up->Liked, 1);
  // From here on the fields are not part of the insert and show the defaults of the table.
  EXPECT_EQ(up->SortOrder, 0);
  EXPECT_EQ(up->ErrorCount, 0);
  EXPECT_EQ(up->Dirty, 0);
  EXPECT_EQ(up->Hidden, 0);
  EXPECT_FALSE(up->FromShare);
  EXPECT_EQ(up->RemoteID, std::nullopt);
  EXPECT_EQ(up->Key, std::nullopt);
  // The local reference is unique. The second insert differs in every other text, yet it is
  // refused with a constraint error.
  auto dup = db_.InsertMediaUpload(Bg(), {"/p/a.jpg", 1, "b.jpg", "", 0, -5, {}, {}, {}, {}, 0});
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  // The other insert runs into the same constraint: a path already queued cannot be stored again
  // as not imported.
  EXPECT_FALSE(db_.InsertNotImportedItem(Bg(), {"/p/a.jpg", 1, "b.jpg", "", 0, -6, {}, {}}));

  auto found = db_.InsertNotImportedItem(Bg(), {"/p/b.mp4", 9, "b.mp4", "Movies", 1, -6, std::nullopt, Blob{}});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Sha1, std::nullopt);
  EXPECT_EQ(found->Xxh3, std::nullopt);
  // An empty value is stored as such and is not turned into NULL, unlike the absent time next to
  // it in the parameters.
  EXPECT_EQ(found->MetaData, Blob{});
  EXPECT_EQ(found->Type, 1);
  EXPECT_GT(found->ID, up->ID);

  utils::Time upd = utils::Time::Date(2024, 2, 3, 4, 5, 6, 500000000, 0);
  auto remote = db_.InsertRemoteMedia(Bg(), {Bytes({3}), -9, "c.jpg", ts, "77", Bytes({4}), Bytes({5}), 0, 1, upd, 6,
                                             7, 1, 1});
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->LocalReference, std::nullopt);
  // Without a local file the reference is NULL, but the bucket is an empty string.
  EXPECT_EQ(remote->LocalBucket, "");
  EXPECT_EQ(remote->RemoteID, "77");
  EXPECT_EQ(remote->Key, Bytes({4}));
  EXPECT_EQ(remote->UpdatedAt, upd);
  EXPECT_EQ(remote->Version, 6);
  EXPECT_EQ(remote->Format, 7);
  EXPECT_EQ(remote->Hidden, 1);
  EXPECT_EQ(remote->Dirty, 0);
  // The remote id is unique as well, so a second row for "77" is refused.
  auto again = db_.InsertRemoteMedia(Bg(), {{}, {}, "d.jpg", {}, "77", {}, {}, 0, 1, {}, 0, 0, 0, 0});
  EXPECT_FALSE(again);
  // Five inserts succeeded or failed cleanly: the refused ones left no row behind.
  EXPECT_EQ(db_.GetAllMedia(Bg())->size(), 3u);
}

TEST_F(MediaQueryTest, SingleRowUpdates) {
  int64_t id = AddMedia(db_, {.state = -5, .local = "/a"});
  int64_t other = AddMedia(db_, {.state = 1, .remote = "r2", .local = "/b"});
  // An Error tests true when something failed, so ASSERT_FALSE asserts success. The parameters
  // hold the new value first and the id last.
  ASSERT_FALSE(db_.SetMediaState(Bg(), {-4, id}));
  ASSERT_FALSE(db_.SetSortOrder(Bg(), {12345, id}));
  ASSERT_FALSE(db_.SetMediaSha1(Bg(), {Bytes({1, 2, 3}), id}));
  ASSERT_FALSE(db_.SetMediaXxh3(Bg(), {-2, id}));
  ASSERT_FALSE(db_.SetMediaLocalReference(Bg(), {"/moved", id}));
  ASSERT_FALSE(db_.SetMediaErrorMessage(Bg(), {"disk", id}));
  Medium m = Get(id);
  EXPECT_EQ(m.State, -4);
  EXPECT_EQ(m.SortOrder, 12345);
  EXPECT_EQ(m.Sha1, Bytes({1, 2, 3}));
  EXPECT_EQ(m.Xxh3, -2);
  EXPECT_EQ(m.LocalReference, "/moved");
  EXPECT_EQ(m.ErrorMessage, "disk");
  EXPECT_EQ(Get(other).State, 1);  // only the row of the id
  // A reference held by another row is refused and changes nothing.
  EXPECT_TRUE(db_.SetMediaLocalReference(Bg(), {"/b", id}));
  EXPECT_EQ(Get(id).LocalReference, "/moved");
  ASSERT_FALSE(db_.SetMediaState(Bg(), {1, 999}));  // no row: still success

  // Each call adds one to the count and replaces the message, so only the latest text is kept.
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"first", id}));
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"second", id}));
  ASSERT_FALSE(db_.UploadIncrementError(Bg(), {"other", other}));
  EXPECT_EQ(Get(id).ErrorCount, 2);
  EXPECT_EQ(Get(id).ErrorMessage, "second");
  // This row has a message without a count and the next a count without a message. The reset has
  // to catch both, so its condition cannot test one column alone.
  int64_t message_only = AddMedia(db_, {.state = -5});
  ASSERT_FALSE(db_.SetMediaErrorMessage(Bg(), {"left over", message_only}));
  int64_t counted_only = AddMedia(db_, {.state = -5, .error_count = 4});
  ASSERT_FALSE(db_.ResetUploadErrors(Bg()));
  for (int64_t x : {id, other, message_only, counted_only}) {
    EXPECT_EQ(Get(x).ErrorCount, 0);
    EXPECT_EQ(Get(x).ErrorMessage, std::nullopt);
  }

  utils::Time upd = utils::Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
  // In order: version 4, liked, hidden, state 2, the update time, dirty, and the id.
  ASSERT_FALSE(db_.UpdateMediaItem(Bg(), {4, 1, 1, 2, upd, 1, other}));
  m = Get(other);
  EXPECT_EQ(m.Version, 4);
  EXPECT_EQ(m.Liked + m.Hidden + m.Dirty, 3);
  EXPECT_EQ(m.State, 2);
  EXPECT_EQ(m.UpdatedAt, upd);

  ASSERT_FALSE(db_.SetImportData(Bg(), {Bytes({5}), Bytes({6}), upd, 99, upd, 1, 8, id}));
  m = Get(id);
  EXPECT_EQ(m.MetaData, Bytes({5}));
  EXPECT_EQ(m.Sha1, Bytes({6}));
  EXPECT_EQ(m.Ts, upd);
  EXPECT_EQ(m.SortOrder, 99);
  EXPECT_EQ(m.Liked, 1);
  EXPECT_EQ(m.Xxh3, 8);

  // The update above left this row dirty, so the 0 read below proves that the tombstone clears the
  // flag.
  ASSERT_FALSE(db_.TombstoneMediaById(Bg(), other));
  EXPECT_EQ(Get(other).State, 3);
  EXPECT_EQ(Get(other).Dirty, 0);
}

// The arguments are the new state, the id and the expected state. Only the row in -6 moves and has
// its errors reset; one already at -5 keeps its count of 2.
TEST_F(MediaQueryTest, MarkForUploadOnlyFromTheExpectedState) {
  struct Case {
    int64_t state;
    int64_t want_state;
    int64_t want_errors;
  } cases[] = {{-6, -5, 0}, {-5, -5, 2}, {1, 1, 2}};
  for (const auto& c : cases) {
    int64_t id = AddMedia(db_, {.state = c.state, .error_count = 2});
    ASSERT_FALSE(db_.MarkForUpload(Bg(), {-5, id, -6}));
    EXPECT_EQ(Get(id).State, c.want_state) << c.state;
    EXPECT_EQ(Get(id).ErrorCount, c.want_errors) << c.state;
  }
}

TEST_F(MediaQueryTest, RemoteInformationAndEditsCountRows) {
  int64_t own = AddMedia(db_, {.state = -2, .local = "/a"});
  int64_t shared = AddMedia(db_, {.state = 1, .remote = "s1", .from_share = 1, .meta = Bytes({1})});
  AddMedia(db_, {.state = 1, .remote = "taken"});
  utils::Time ts = utils::Time::Date(2022, 1, 1, 0, 0, 0, 0, 0);
  // The remote id of a row seeded with a local reference only. The two numbers after the blobs are
  // type 0 and state 1, so the call also moves the row from -2 to 1.
  SetRemoteMediaInformationParams p{"a.jpg", Bytes({1}), 3, ts, 55, "900", Bytes({2}), Bytes({3}), 0, 1, ts, 2,
                                    1, 0, 0, own};
  EXPECT_EQ(*db_.SetRemoteMediaInformation(Bg(), p), 1);
  Medium m = Get(own);
  EXPECT_EQ(m.RemoteID, "900");
  EXPECT_EQ(m.State, 1);
  EXPECT_EQ(m.SortOrder, 55);
  EXPECT_EQ(m.Key, Bytes({2}));
  EXPECT_EQ(m.LocalReference, "/a");  // kept
  // An unknown id is a success with 0 rows, not an error.
  p.ID = 999;
  EXPECT_EQ(*db_.SetRemoteMediaInformation(Bg(), p), 0);
  p.ID = own;
  p.RemoteID = "taken";
  // Another row already holds this remote id. The statement fails as a whole, and the row keeps
  // "900".
  auto clash = db_.SetRemoteMediaInformation(Bg(), p);
  EXPECT_FALSE(clash);
  EXPECT_EQ(Get(own).RemoteID, "900");

  struct Case {
    int64_t id;
    int64_t want_rows;
    bool changed;
  } cases[] = {{own, 1, true}, {shared, 0, false}, {999, 0, false}};
  for (const auto& c : cases) {
    // The shared row and the unknown id both report 0 rows, so the count does not tell the two
    // apart.
    EXPECT_EQ(*db_.UpdateMetaData(Bg(), {Bytes({9}), c.id}), c.want_rows) << c.id;
    // Returns only an error, and skipping a row is not one. It also runs after UpdateMetaData,
    // which is why the metadata expected below is {8} and not {9}.
    ASSERT_FALSE(db_.UpdateTimestamp(Bg(), {ts, Bytes({8}), 7, c.id}));
    if (c.id == 999) continue;
    m = Get(c.id);
    EXPECT_EQ(m.MetaData == Bytes({8}), c.changed) << c.id;
    EXPECT_EQ(m.Dirty, c.changed ? 1 : 0) << c.id;
    EXPECT_EQ(m.SortOrder == 7, c.changed) << c.id;
  }
}

TEST_F(MediaQueryTest, TrashTombstonesAndBackupSwitch) {
  int64_t clean = AddMedia(db_, {.state = 2});
  int64_t dirty = AddMedia(db_, {.state = 2, .dirty = 1});
  int64_t shared = AddMedia(db_, {.state = 2, .from_share = 1});
  int64_t tomb = AddMedia(db_, {.state = 3});
  int64_t tomb_dirty = AddMedia(db_, {.state = 3, .dirty = 1});
  utils::Time when = utils::Time::Date(2024, 6, 1, 8, 0, 0, 0, 0);
  // Of the three rows in state 2, only the one that is neither dirty nor shared becomes a
  // tombstone.
  ASSERT_FALSE(db_.EmptyTrash(Bg(), when));
  EXPECT_EQ(Get(clean).State, 3);
  EXPECT_EQ(Get(clean).Dirty, 1);
  EXPECT_EQ(Get(clean).UpdatedAt, when);
  EXPECT_EQ(Get(dirty).State, 2);
  EXPECT_EQ(Get(shared).State, 2);
  // Removes tombstones with dirty 0 only. The row moved a moment ago has dirty 1 and therefore
  // survives.
  ASSERT_FALSE(db_.ClearTombstoneMedia(Bg()));
  EXPECT_FALSE(Exists(tomb));
  EXPECT_TRUE(Exists(tomb_dirty));
  EXPECT_TRUE(Exists(clean));  // just moved, still to be pushed

  int64_t q1 = AddMedia(db_, {.state = -5});
  int64_t q2 = AddMedia(db_, {.state = -6});
  // The first value is the new state, the second the one replaced. The row already at -6 is not
  // touched.
  ASSERT_FALSE(db_.SwapNotUploadedBackupState(Bg(), {-6, -5}));
  EXPECT_EQ(Get(q1).State, -6);
  EXPECT_EQ(Get(q2).State, -6);
  // Both rows are at -6 by now, so both go to -5. What they were before the first call is not
  // remembered.
  ASSERT_FALSE(db_.SwapNotUploadedBackupState(Bg(), {-5, -6}));
  EXPECT_EQ(Get(q1).State, -5);
  EXPECT_EQ(Get(q2).State, -5);
}

TEST_F(MediaQueryTest, DeletesAndWhatTheyTakeAlong) {
  int64_t up = AddMedia(db_, {.state = 1, .remote = "r1", .local = "/up", .bucket = "B"});
  int64_t found = AddMedia(db_, {.state = -6, .local = "/found", .bucket = "B"});
  int64_t video = AddMedia(db_, {.state = -5, .type = 1, .local = "/v"});
  int64_t video2 = AddMedia(db_, {.state = -6, .type = 1, .local = "/v2"});
  int64_t video_up = AddMedia(db_, {.state = 1, .type = 1, .remote = "r5"});

  ASSERT_FALSE(db_.DeleteNotImportedItem(Bg(), "/up"));  // uploaded: stays
  EXPECT_TRUE(Exists(up));
  ASSERT_FALSE(db_.DeleteNotImportedItem(Bg(), std::nullopt));
  // Counts both videos below state 1, in -5 and in -6. The uploaded video stays, and a repeated
  // call finds nothing and reports 0.
  EXPECT_EQ(*db_.DeleteNotImportedMediaByType(Bg(), 1), 2);
  EXPECT_EQ(*db_.DeleteNotImportedMediaByType(Bg(), 1), 0);
  EXPECT_FALSE(Exists(video));
  EXPECT_FALSE(Exists(video2));
  EXPECT_TRUE(Exists(video_up));
  // Both rows of bucket "B" match by name, but "up" is in state 1 and is kept.
  EXPECT_EQ(*db_.DeleteNotImportedMediaByCollection(Bg(), "B"), 1);
  EXPECT_FALSE(Exists(found));
  EXPECT_TRUE(Exists(up));

  ASSERT_FALSE(db_.DeleteMediaByRemoteId(Bg(), std::nullopt));
  EXPECT_EQ(db_.GetAllMedia(Bg())->size(), 2u);
  ASSERT_FALSE(db_.DeleteMediaByRemoteId(Bg(), "r5"));
  EXPECT_FALSE(Exists(video_up));

  // Relations, memberships and covers go with the item; face rows stay.
  int64_t other = AddMedia(db_, {.state = 1});
  Exec(db_, "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (1, 0, 1, 'x', 0)");
  // Each table below gets one row for "up" and one for "other", so a count of 1 after the delete
  // shows that only the relation of the deleted item went.
  Exec(db_, "INSERT INTO search_label_media (media_id, label_id) VALUES (?, 1), (?, 1)", {up, other});
  Exec(db_, "INSERT INTO collection (id, name, updated_at, cover_media_id) VALUES (1, 'A', '2024-01-01', ?)", {up});
  Exec(db_, "INSERT INTO collection_media (media_id, collection_id, updated_at) VALUES (?, 1, '2024-01-01'), "
            "(?, 1, '2024-01-01')", {up, other});
  Exec(db_, "INSERT INTO cache_access_stat (type, reference, part) VALUES (10, ?, -1)", {up});
  ASSERT_FALSE(db_.DeleteMediaById(Bg(), up));
  EXPECT_FALSE(Exists(up));
  EXPECT_EQ(testing::QueryInt(db_, "SELECT COUNT(*) FROM search_label_media"), 1);
  EXPECT_EQ(testing::QueryInt(db_, "SELECT COUNT(*) FROM collection_media"), 1);
  // The collection itself survives; only its cover is set to NULL.
  EXPECT_EQ(testing::QueryInt(db_, "SELECT COUNT(*) FROM collection WHERE cover_media_id IS NULL"), 1);
  // The row refers to the item by its id, yet it is not removed with it.
  EXPECT_EQ(testing::QueryInt(db_, "SELECT COUNT(*) FROM cache_access_stat"), 1);

  ASSERT_FALSE(db_.ClearAllMedias(Bg()));
  EXPECT_THAT(*db_.GetAllMedia(Bg()), IsEmpty());
  // Clearing the table takes the remaining membership along as well.
  EXPECT_EQ(testing::QueryInt(db_, "SELECT COUNT(*) FROM collection_media"), 0);
}

}  // namespace
}  // namespace vantorelm::db
