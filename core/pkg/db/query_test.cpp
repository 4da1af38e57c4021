/*
 * Runs the package's named queries against a migrated SQLite library, so that SQL text, declared
 * parameter and column counts and the effect of each tested statement are checked on a real
 * schema. The fixture opens the library before each test. Within a test the steps build on the
 * rows that earlier steps left, so their order matters. A plain write returns an Error that is
 * true on failure, which is why ASSERT_FALSE stands for success there, while a read returns a
 * result that is true on success. The last two tests work only on Medium values in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class QueryTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
  }
  Db db_;
};

TEST_F(QueryTest, EveryEntryPreparesAndMatchesItsTypes) {
  const auto& all = AllNamedQueries();
  // Pins the size of the list: adding or dropping a named query means changing this number too.
  EXPECT_EQ(all.size(), 198u);
  std::set<std::string_view> names;
  for (const QueryInfo& q : all) {
    EXPECT_TRUE(names.insert(q.name).second) << "duplicate " << q.name;
    // Preparing compiles the text against the migrated schema, so a misspelt table or column shows
    // up without running the query. The ASSERT below ends the test at the first failure because st
    // is dereferenced afterwards.
    auto st = db_.PrepareContext(Bg(), q.text);
    ASSERT_TRUE(st) << q.name << ": " << st.error().message();
    EXPECT_EQ(st->ParamCount(), q.param_count) << q.name;
    auto cols = st->ColumnNames();
    EXPECT_EQ(static_cast<int>(cols.size()), q.column_count) << q.name;
    // Names are compared only where an entry lists them; the column count above is checked
    // regardless.
    if (!q.columns.empty()) EXPECT_THAT(cols, ::testing::ElementsAreArray(q.columns)) << q.name;
    bool returns_rows = q.kind == QueryKind::kOne || q.kind == QueryKind::kMany;
    EXPECT_EQ(returns_rows, q.column_count > 0) << q.name;
    EXPECT_TRUE(q.text.ends_with("\n")) << q.name;
    // SQLite 3.40 has GROUP_CONCAT but no CONCAT.
    for (size_t at = q.text.find("CONCAT("); at != std::string_view::npos; at = q.text.find("CONCAT(", at + 1)) {
      // The search also hits the tail of GROUP_CONCAT(, where the character before the hit is '_'.
      // A hit at position 0 has nothing before it, so at > 0 must be tested before indexing at -
      // 1.
      EXPECT_TRUE(at > 0 && q.text[at - 1] == '_') << q.name;
    }
  }
}

TEST_F(QueryTest, Settings) {
  EXPECT_TRUE(utils::Is(db_.GetSetting(Bg(), "nope").error(), utils::kErrNoRows));
  ASSERT_FALSE(db_.ClearAllSettings(Bg()));
  EXPECT_THAT(*db_.GetAllSettings(Bg()), IsEmpty());
  EXPECT_THAT(*db_.GetDirtySettings(Bg()), IsEmpty());

  ASSERT_FALSE(db_.SetSetting(Bg(), {"k", "v1"}));
  // SetSetting is a plain insert: a second value for the same key fails and the first stays. This
  // is why Repo::WriteSettingTx clears the key before it sets it.
  EXPECT_TRUE(db_.SetSetting(Bg(), {"k", "v2"}));
  EXPECT_EQ(*db_.GetSetting(Bg(), "k"), "v1");
  ASSERT_FALSE(db_.SetSettinDirty(Bg(), {true, "k"}));
  // Marking an absent key succeeds but creates no row, so the count below stays at 1.
  ASSERT_FALSE(db_.SetSettinDirty(Bg(), {true, "absent"}));
  EXPECT_EQ(db_.GetAllSettings(Bg())->size(), 1u);

  // Server values: inserted clean; a dirty local value that differs survives.
  struct Case {
    // nullptr means that no row exists when the server value arrives.
    const char* stored;
    bool dirty;
    const char* incoming;
    const char* want_value;
    bool want_dirty;
  } cases[] = {
      {nullptr, false, "s", "s", false},
      {"a", false, "s", "s", false},
      {"s", true, "s", "s", false},
      {"a", true, "s", "a", true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(db_.ClearAllSettings(Bg()));
    if (c.stored) {
      ASSERT_FALSE(db_.SetSetting(Bg(), {"r", c.stored}));
      ASSERT_FALSE(db_.SetSettinDirty(Bg(), {c.dirty, "r"}));
    }
    // With "a" stored dirty, an incoming "s" leaves "a" in place and still dirty. With "s" stored
    // dirty, the same incoming value only clears the flag, since both sides now agree.
    ASSERT_FALSE(db_.SetOrUpdateRemoteSetting(Bg(), {"r", c.incoming}));
    auto all = *db_.GetAllSettings(Bg());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Value, c.want_value);
    EXPECT_EQ(all[0].Dirty, c.want_dirty);
    EXPECT_EQ(db_.GetDirtySettings(Bg())->size(), c.want_dirty ? 1u : 0u);
  }
  ASSERT_FALSE(db_.SetSettingToSync(Bg(), {"t", "x"}));
  // The last case left "r" dirty, and SetSettingToSync stores "t" as dirty from the start, which
  // makes two.
  EXPECT_EQ(db_.GetDirtySettings(Bg())->size(), 2u);
}

TEST_F(QueryTest, SyncFolders) {
  auto f = db_.InsertSyncFolder(Bg(), {"/Photos", false});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Status, "NEW");
  EXPECT_EQ(f->LastScan, std::nullopt);
  EXPECT_EQ(f->ImageCount + f->VideoCount + f->LivePhotoCount + f->IgnoredCount, 0);
  EXPECT_FALSE(f->Enabled);
  // The path is unique, whatever the enabled flag of the second insert.
  EXPECT_FALSE(db_.InsertSyncFolder(Bg(), {"/Photos", true}));
  // Lookup by name is case-sensitive.
  EXPECT_TRUE(utils::Is(db_.GetSyncFolderByName(Bg(), "/photos").error(), utils::kErrNoRows));

  // An offset of one hour, so that the checks below can tell whether the offset survives storage
  // and not just the instant.
  utils::Time scan = utils::Time::Date(2024, 3, 4, 5, 6, 7, 0, 3600);
  ASSERT_FALSE(db_.UpdateSyncFolderLastScan(Bg(), {scan, f->ID}));
  ASSERT_FALSE(db_.UpdateSyncFolderCounts(Bg(), {1, 2, 3, 4, f->ID}));
  ASSERT_FALSE(db_.UpdateSyncFolderStatus(Bg(), {"DONE", f->ID}));
  ASSERT_FALSE(db_.UpdateSyncFolderEnabled(Bg(), {true, f->ID}));
  auto got = *db_.GetSyncFolder(Bg(), f->ID);
  EXPECT_EQ(got.LastScan, scan);
  EXPECT_EQ(got.LastScan->OffsetSeconds(), 3600);
  // Takes no id and clears only the scan time; status, enabled flag and counts (1 + 2 + 3 + 4 =
  // 10) must come through unchanged.
  ASSERT_FALSE(db_.ResetLastScan(Bg()));
  got = *db_.GetSyncFolderByName(Bg(), "/Photos");
  EXPECT_EQ(got.LastScan, std::nullopt);
  EXPECT_EQ(got.Status, "DONE");
  EXPECT_EQ(got.ImageCount + got.VideoCount + got.LivePhotoCount + got.IgnoredCount, 10);
  EXPECT_TRUE(got.Enabled);

  ASSERT_FALSE(db_.DeleteSyncFolderByName(Bg(), "/Photos"));
  auto again = db_.InsertSyncFolder(Bg(), {"/Photos", true});
  ASSERT_TRUE(again);
  EXPECT_GT(again->ID, f->ID);  // ids are never reused
  ASSERT_FALSE(db_.DeleteSyncFolder(Bg(), again->ID));
  ASSERT_TRUE(db_.InsertSyncFolder(Bg(), {"/a", true}));
  ASSERT_FALSE(db_.ClearAllSyncDirectories(Bg()));
  EXPECT_THAT(*db_.GetSyncFolders(Bg()), IsEmpty());
}

TEST_F(QueryTest, CacheStatistics) {
  EXPECT_FALSE(db_.CacheTotalSize(Bg()));  // SUM over no rows is NULL
  ASSERT_FALSE(db_.CacheAccessPut(Bg(), {50, 7, 0, 100, 10, "ts"}));
  ASSERT_FALSE(db_.CacheAccessPut(Bg(), {50, 7, 3, 50, 20, "mp4"}));
  ASSERT_FALSE(db_.CacheAccessPut(Bg(), {10, 7, -1, 5, 1, "webp"}));
  ASSERT_FALSE(db_.CacheAccessPut(Bg(), {30, 8, -1, 5, 5, "webp"}));
  auto by_ref = *db_.CacheGetAllByReference(Bg(), 7);
  ASSERT_EQ(by_ref.size(), 2u);
  auto all = *db_.CacheGetAll(Bg());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Type, 10);
  EXPECT_EQ(all[2].Type, 50);
  // Two puts for type 50 and reference 7 share one row: sizes add up (100 + 50), the access time
  // becomes that of the later put, and part and extension stay those of the first.
  EXPECT_EQ(all[2].Size, 150);
  EXPECT_EQ(all[2].AccessedAt, 20);
  EXPECT_EQ(all[2].Part, 0);
  EXPECT_EQ(all[2].Extension, "ts");
  auto evict = *db_.CacheEvictableKeys(Bg(), 1);
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_EQ(evict[0].Type, 30);
  // A limit above the number of entries still gives two of the three, so one entry is not
  // evictable.
  EXPECT_EQ(db_.CacheEvictableKeys(Bg(), 10)->size(), 2u);
  // 150 + 5 + 5 over the three merged rows.
  EXPECT_EQ(*db_.CacheTotalSize(Bg()), 160);
  ASSERT_FALSE(db_.CacheTouch(Bg(), {1, 30, 8}));
  EXPECT_EQ(db_.CacheEvictableKeys(Bg(), 10)->front().Type, 30);
  ASSERT_FALSE(db_.CacheAccessDelete(Bg(), {30, 8}));
  EXPECT_EQ(db_.CacheGetAll(Bg())->size(), 2u);
  ASSERT_FALSE(db_.CacheDeleteAll(Bg()));
  EXPECT_THAT(*db_.CacheGetAll(Bg()), IsEmpty());
}

TEST_F(QueryTest, LogsAndFaceExclusions) {
  for (auto [ts, level] : std::vector<std::pair<int64_t, int64_t>>{{1, -4}, {2, 4}, {3, 8}, {4, 16}, {5, 0}}) {
    ASSERT_FALSE(db_.InsertLog(Bg(), {ts, level, "m", ""}));
  }
  std::vector<int64_t> ts;
  auto logs = db_.GetLogs(Bg(), 4);
  ASSERT_TRUE(logs);
  for (const auto& l : *logs) ts.push_back(l.Ts);
  // The level is an inclusive minimum: 4, 8 and 16 pass, -4 and 0 do not. The newest entry comes
  // first.
  EXPECT_THAT(ts, ElementsAre(4, 3, 2));
  ASSERT_FALSE(db_.CleanUpLogs(Bg(), 2));
  // -8 lies below every level inserted, so this counts all remaining rows: five less the one with
  // ts 1.
  EXPECT_EQ(db_.GetLogs(Bg(), -8)->size(), 4u);  // ts == cut-off stays
  ASSERT_FALSE(db_.ClearLogs(Bg()));
  EXPECT_THAT(*db_.GetLogs(Bg(), -8), IsEmpty());

  ASSERT_FALSE(db_.ExcludeFaceFromCluster(Bg(), {1, 10}));
  ASSERT_FALSE(db_.ExcludeFaceFromCluster(Bg(), {1, 10}));
  ASSERT_FALSE(db_.ExcludeFaceFromCluster(Bg(), {1, 11}));
  ASSERT_FALSE(db_.ExcludeFaceFromCluster(Bg(), {2, 10}));
  // Four calls but three rows: repeating the pair (1, 10) is accepted and stored once.
  EXPECT_EQ(db_.DumpFaceClusterExclusions(Bg())->size(), 3u);
  ASSERT_FALSE(db_.ClearExcludedFaceClustersForCluster(Bg(), 10));
  // Clearing cluster 10 removes it for both faces, so face 1 keeps only 11 and face 2 has nothing
  // left.
  EXPECT_THAT(*db_.GetExcludedFaceClusters(Bg(), 1), ElementsAre(11));
  EXPECT_THAT(*db_.GetExcludedFaceClusters(Bg(), 2), IsEmpty());
  ASSERT_FALSE(db_.ClearExcludedFaceClusters(Bg()));
  EXPECT_THAT(*db_.DumpFaceClusterExclusions(Bg()), IsEmpty());
}

TEST_F(QueryTest, NullIntoAPlainFieldFails) {
  constexpr NamedQuery<int64_t> kNull{"-- name: Null :one\nSELECT NULL\n"};
  auto r = db_.one(Bg(), kNull);
  ASSERT_FALSE(r);
  // A row did come back, so the error must differ from kErrNoRows; otherwise callers that read
  // that error as "absent" would hide a failed conversion.
  EXPECT_FALSE(utils::Is(r.error(), utils::kErrNoRows));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("converting NULL to int64"));
}

TEST_F(QueryTest, MediumString) {
  Medium m;
  m.ID = 3;
  m.FileName = "a.jpg";
  EXPECT_EQ(m.String(), "id: 3, remoteId: nil, name: a.jpg");
  m.RemoteID = "42";
  EXPECT_EQ(m.String(), "id: 3, remoteId: 42, name: a.jpg");
}

TEST_F(QueryTest, MediumMetaData) {
  Medium m;
  auto none = m.GetMetaData();
  ASSERT_TRUE(none);
  // Two layers: the result tells whether decoding worked, the optional inside it whether there was
  // metadata at all.
  EXPECT_EQ(*none, std::nullopt);
  m.MetaData = Blob{};  // zero-length: decoded, not absent
  auto empty = m.GetMetaData();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->has_value());
  auto bytes = EncodeMetaData(**empty);
  ASSERT_TRUE(bytes);
  // Each byte has its continuation bit set, so the first protobuf varint never ends and parsing
  // fails.
  m.MetaData = Blob{0xff, 0xff, 0xff};
  EXPECT_FALSE(m.GetMetaData());
}

}  // namespace
}  // namespace vantorelm::db
