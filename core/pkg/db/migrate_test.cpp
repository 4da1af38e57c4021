/*
 * Runs the migrator against temporary libraries and checks the schema, the bookkeeping rows and
 * the logged messages it leaves. Tests of an upgrade share one pattern: a migrator with a
 * shortened list brings the library to an earlier state, rows are inserted by hand, and
 * Db::Migrate then applies the rest of the real list. Many expectations read the captured log, so
 * a test clears the handler before the step it wants to observe. Expected counts come mostly from
 * the length of the list, so that a new migration does not break them.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class MigrateTest : public testing::TempLibrary {};

// Ids are list positions, so a complete library has this many bookkeeping rows, with ids from 0 to
// one less.
int64_t Listed() { return static_cast<int64_t>(Migrations().size()); }

// Turns each row into one line, its columns joined by a bar and a null written as NULL, so that a
// whole result compares with a list of literals. The row (id, INTEGER, 0, null, 1) becomes
// "id|INTEGER|0|NULL|1". A failed query fails the test and gives an empty list.
std::vector<std::string> Strings(const Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = db.QueryContext(Bg(), sql);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  while (rows->Next()) {
    int n = rows->ColumnCount();
    std::string line;
    for (int i = 0; i < n; ++i) {
      OptText v;
      EXPECT_FALSE(rows->ScanAt(i, v));
      if (i) line += '|';
      line += v.value_or("NULL");
    }
    out.push_back(line);
  }
  return out;
}

// name|declared type|notnull|default|pk position, as the schema declares them.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0", "dirty|boolean|1|FALSE|0"}},
    {"sync_folder",
     {"id|INTEGER|0|NULL|1", "directory|TEXT|1|NULL|0", "status|TEXT|1|NULL|0", "last_scan|DATETIME|0|NULL|0",
      "image_count|INT|1|NULL|0", "video_count|INT|1|NULL|0", "live_photo_count|INT|1|NULL|0",
      "ignored_count|INT|1|NULL|0", "enabled|BOOLEAN|1|TRUE|0"}},
    {"media",
     {"id|INTEGER|0|NULL|1", "sha1|BYTEA|0|NULL|0", "ts|DATETIME|0|NULL|0", "remote_id|TEXT|0|NULL|0",
      "local_reference|TEXT|0|NULL|0", "local_size|INT|0|NULL|0", "key|BYTEA|0|NULL|0", "meta_data|BYTEA|0|NULL|0",
      "type|INT|1|NULL|0", "state|INT|1|NULL|0", "updated_at|DATETIME|0|NULL|0", "file_name|TEXT|1|''|0",
      "sort_order|INTEGER|1|0|0", "error_count|INTEGER|1|0|0", "version|INT|1|0|0", "format|SMALLINT|1|0|0",
      "error_message|TEXT|0|NULL|0", "local_bucket|TEXT|1|''|0", "liked|INT|1|0|0", "hidden|INT|1|0|0",
      "dirty|INT|1|0|0", "xxh3|BIGINT|0|NULL|0", "from_share|BOOLEAN|1|0|0", "owner_id|INTEGER|0|NULL|0"}},
    {"cache_access_stat",
     {"type|INTEGER|1|NULL|1", "reference|INTEGER|1|NULL|2", "part|INTEGER|1|NULL|0", "size|INTEGER|1|0|0",
      "accessed_at|INTEGER|1|0|0", "extension|TEXT|1|''|0"}},
    {"log", {"ts|INTEGER|1|NULL|0", "level|INTEGER|1|NULL|0", "message|TEXT|1|NULL|0", "attributes|TEXT|1|NULL|0"}},
    {"search_label",
     {"id|INTEGER|1|NULL|1", "language|INTEGER|1|NULL|0", "label_type|INTEGER|1|NULL|0", "text|TEXT|1|NULL|0",
      "autocomplete_order|INTEGER|1|NULL|0", "dirty|SMALLINT|1|0|0", "state|SMALLINT|1|0|0",
      "remote_id|TEXT|0|NULL|0", "visible|BOOLEAN|1|FALSE|0"}},
    {"search_label_media",
     {"media_id|INTEGER|1|NULL|1", "label_id|INTEGER|1|NULL|2", "dirty|SMALLINT|1|0|0", "state|INTEGER|1|0|0"}},
    {"collection",
     {"id|INTEGER|1|NULL|1", "name|TEXT|1|NULL|0", "remote_id|TEXT|0|NULL|0", "cover_media_id|INTEGER|0|NULL|0",
      "dirty|INTEGER|1|0|0", "updated_at|DATETIME|1|NULL|0", "version|INTEGER|1|0|0", "state|INT|1|0|0",
      "key|BYTEA|0|NULL|0", "is_adhoc|BOOLEAN|1|FALSE|0", "owner_id|INTEGER|0|NULL|0",
      "received_share|BOOLEAN|1|0|0", "permission|INT|0|NULL|0", "share_id|TEXT|0|NULL|0",
      "share_link|TEXT|0|NULL|0"}},
    {"collection_media",
     {"media_id|INTEGER|1|NULL|1", "collection_id|INTEGER|1|NULL|2", "remote_id|TEXT|0|NULL|0",
      "dirty|INT|1|0|0", "state|INT|1|0|0", "updated_at|DATETIME|1|NULL|0", "version|INTEGER|1|0|0"}},
    {"pending_upload",
     {"media_id|INTEGER|0|NULL|1", "remote_id|TEXT|1|NULL|0", "key|BLOB|1|NULL|0", "checksums|TEXT|0|NULL|0",
      "sha1|BLOB|0|NULL|0", "meta_data|BLOB|0|NULL|0"}},
    {"user", {"remote_id|INTEGER|1|NULL|1", "first_name|TEXT|1|NULL|0", "last_name|TEXT|1|NULL|0"}},
    {"clusters",
     {"id|INTEGER|1|NULL|1", "name|TEXT|1|NULL|0", "thumbnail_id|INTEGER|0|NULL|0",
      "merged_with|INTEGER|0|NULL|0", "hidden|BOOLEAN|1|FALSE|0", "dirty|INTEGER|1|1|0",
      "remote_id|TEXT|0|NULL|0", "state|INTEGER|1|0|0", "updated_at|TIMESTAMP|0|CURRENT_TIMESTAMP|0"}},
    {"face_cluster_exclusions", {"face_id|INTEGER|1|NULL|1", "cluster_id|INTEGER|1|NULL|2"}},
    {"tabrix_migrations",
     {"id|INT|1|NULL|1", "name|VARCHAR(255)|1|NULL|0", "hash|VARCHAR(64)|1|NULL|0",
      "timestamp|TIMESTAMP|0|CURRENT_TIMESTAMP|0"}},
};

// The SHA-256 of empty input, which is what the bookkeeping row holds for a migration that sent no
// SQL through its runner.
const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(MigrateTest, FreshLibraryGetsExactlyTheSchema) {
  Db db = OpenMigrated();
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), Listed());
  // The id is the primary key, so this many rows with this highest id, counted from 0, leave no
  // gap.
  EXPECT_EQ(QueryInt(db, "SELECT MAX(id) FROM tabrix_migrations"), Listed() - 1);
  EXPECT_THAT(handler_->Messages(utils::kLevelInfo), ::testing::SizeIs(Listed()));
  // On a new library the messages start with migration 0, so a message's index is also the
  // migration's id.
  EXPECT_EQ(handler_->Messages(utils::kLevelInfo)[17],
            "tabrix: ⭐️ Applied migration (17) \"Migrate missing sort order for imported media\"");

  for (const auto& [table, columns] : kTables) {
    // The matcher compares order as well as content, so a column added in another place fails here
    // just as a changed type or default does.
    EXPECT_THAT(Strings(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"),
                ElementsAreArray(columns))
        << table;
  }
  // The face tables are left out here and looked at separately below. The table sqlite_sequence is
  // SQLite's own, created for AUTOINCREMENT keys.
  std::vector<std::string> ordinary = Strings(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'face_embeddings%' "
          "AND name != 'sqlite_sequence' ORDER BY name");
  std::vector<std::string> expected;
  // The map iterates in key order, which is the byte order that ORDER BY name uses too, so the two
  // lists can be compared element by element.
  for (const auto& [t, c] : kTables) expected.push_back(t);
  EXPECT_THAT(ordinary, ElementsAreArray(expected));

  // Indexes that SQLite makes by itself for primary keys and UNIQUE constraints have no SQL text,
  // so the condition on sql keeps only those created by a statement. Each line pairs the index
  // with its table.
  EXPECT_THAT(Strings(db, "SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                          "AND tbl_name NOT LIKE 'face_embeddings%' ORDER BY name"),
              ElementsAreArray({"idx_face_cluster_exclusions_cluster_id:face_cluster_exclusions",
                                "idx_face_cluster_exclusions_face_id:face_cluster_exclusions",
                                "idx_media_dirty:media", "idx_media_file_name:media",
                                "idx_media_remote_id_state:media", "idx_media_sealed_key:media", "idx_media_sha1:media",
                                "idx_media_state_type:media",
                                "idx_media_upload_pending:media", "idx_media_xxh3:media", "idx_search_label:search_label",
                                "idx_search_label_remote_id:search_label", "idx_sort_order:media"}));
  EXPECT_THAT(Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'face_embeddings'")[0],
              HasSubstr("core BOOLEAN DEFAULT FALSE"));
  EXPECT_THAT(Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'face_cluster_exclusions'")[0],
              HasSubstr("WITHOUT ROWID"));
  // No shared repository has been opened on this library yet, so the one row is what the
  // migrations themselves stored.
  EXPECT_THAT(Strings(db, "SELECT key || '=' || value FROM settings"), ElementsAreArray({"feature_album=true"}));
  // These three bodies sent nothing through their runner. If one began to send SQL, its hash would
  // change and verification would report every library that already applied it.
  EXPECT_THAT(Strings(db, "SELECT hash FROM tabrix_migrations WHERE id IN (17, 18, 20)"),
              ElementsAreArray({kEmptySha256, kEmptySha256, kEmptySha256}));
  // Partial indexes keep their conditions.
  EXPECT_THAT(Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_media_upload_pending'")[0],
              HasSubstr("WHERE remote_id IS NULL"));
}

// The migrator's repository reads and writes its defaults before the settings
// table exists: that is how every library starts, not a failure to show.
TEST_F(MigrateTest, FirstStartOfANewLibraryLogsNoError) {
  Db db = OpenMigrated();
  // By now the settings table exists, so this repository can store the defaults counted below,
  // which the migrator's own repository could not.
  auto repo = NewRepo(db, logger_);
  EXPECT_THAT(handler_->Messages(utils::kLevelError), ::testing::IsEmpty());
  EXPECT_THAT(handler_->Messages(utils::kLevelWarn), ::testing::IsEmpty());
  // The failed access to the settings is still logged, but at debug level, which the two checks
  // above leave out.
  EXPECT_THAT(handler_->Messages(utils::kLevelDebug), ::testing::Contains(HasSubstr("no such table: settings")));
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM settings WHERE key IN ('backupCamera','backupVideos','installDate')"), 3);
}

TEST_F(MigrateTest, SecondStartVerifiesAndAppliesNothing) {
  { OpenMigrated(); }
  // Drops the messages of the first start, so that the checks below see only the second.
  handler_->Clear();
  Db db = OpenMigrated();
  EXPECT_THAT(handler_->Messages(utils::kLevelInfo), ::testing::IsEmpty());
  // Verification walks the list in order and logs each match, so the line for the last migration
  // shows that the walk reached the end.
  EXPECT_THAT(handler_->Messages(utils::kLevelDebug),
              ::testing::Contains(fmt::format("tabrix: ✅  Verified migration ({}) \"{}\"", Listed() - 1,
                                              Migrations().back().Name)));
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), Listed());
  // The defaults of the shared repository are there now and stay as written.
  auto repo = NewRepo(db, logger_);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM settings WHERE key IN ('backupCamera','backupVideos','installDate')"), 3);
}

TEST_F(MigrateTest, ResumesAfterAStoppedRun) {
  Db db = Open();
  auto repo = NewRepo(db, logger_);
  // The first 19 migrations have the ids 0 to 18, so the run that follows must take up at id 19.
  std::vector<Migration> first(Migrations().begin(), Migrations().begin() + 19);
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), first, logger_);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->migrate());
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), 19);
  handler_->Clear();
  ASSERT_FALSE(db.Migrate());
  // At least 19, not exactly: each recorded migration gives one line when verified, and other code
  // may log at debug level too.
  EXPECT_THAT(handler_->Messages(utils::kLevelDebug), ::testing::SizeIs(::testing::Ge(19)));
  auto infos = handler_->Messages(utils::kLevelInfo);
  ASSERT_EQ(static_cast<int64_t>(infos.size()), Listed() - 19);
  EXPECT_EQ(infos.front(), "tabrix: ⭐️ Applied migration (19) \"Syncable settings/feature flags\"");
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), Listed());
}

// A create the service answered but never confirmed was kept in remote_id by
// earlier versions; it moves beside its row, a confirmed row keeps its id.
TEST_F(MigrateTest, UnconfirmedRemoteIdsMoveBesideTheirRows) {
  Db db = Open();
  auto repo = NewRepo(db, logger_);
  const std::vector<Migration> all = Migrations();
  // The migration is looked up by name, so the test does not depend on its position in the list.
  // The shortened list ends just before it.
  auto moved = std::find_if(all.begin(), all.end(),
                            [](const Migration& m) { return m.Name == "keep unconfirmed uploads apart"; });
  ASSERT_NE(moved, all.end());
  std::vector<Migration> before(all.begin(), moved);
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), before, logger_);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->migrate());
  // Three cases: row 1 has state -5 and a server id, which must move; row 2 has another state and
  // keeps its id and key; row 3 has state -5 but no server id, so there is nothing to move.
  for (const char* sql : {
           "INSERT INTO media (id, remote_id, key, type, state) VALUES (1, '901', x'0102', 0, -5)",
           "INSERT INTO media (id, remote_id, key, type, state) VALUES (2, '902', x'0304', 0, 1)",
           "INSERT INTO media (id, type, state) VALUES (3, 0, -5)",
       }) {
    ASSERT_TRUE(db.ExecContext(Bg(), sql)) << sql;
  }
  ASSERT_FALSE(db.Migrate());
  // In SQLite hex of a null is an empty string, so "1:NULL:" shows that both the server id and the
  // key have left the row. The server id needs COALESCE, because joining a null would make the
  // whole line null.
  EXPECT_THAT(Strings(db, "SELECT id || ':' || COALESCE(remote_id, 'NULL') || ':' || hex(key) "
                          "FROM media ORDER BY id"),
              ElementsAreArray({"1:NULL:", "2:902:0304", "3:NULL:"}));
  EXPECT_THAT(Strings(db, "SELECT media_id || ':' || remote_id || ':' || hex(key) || ':' || "
                          "COALESCE(checksums, 'NULL') FROM pending_upload"),
              ElementsAreArray({"1:901:0102:NULL"}));
  // The pending create goes with its row.
  ASSERT_TRUE(db.ExecContext(Bg(), "DELETE FROM media WHERE id = 1"));
  // The row was deleted from media alone, so an empty table here shows that the schema removes the
  // pending upload along with its medium.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM pending_upload"), 0);
}

// A library of an earlier version keeps every row through the trimmed media
// indexes: the checksum indexes hold exactly the rows that have the checksum,
// and every look-up the state index served is served by the state and type
// index.
TEST_F(MigrateTest, TrimmedMediaIndexesHoldEveryRowWithAChecksum) {
  Db db = Open();
  auto repo = NewRepo(db, logger_);
  const std::vector<Migration> all = Migrations();
  auto trim = std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.Name == "trim media indexes"; });
  ASSERT_NE(trim, all.end());
  std::vector<Migration> before(all.begin(), trim);
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), before, logger_);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->migrate());
  // Fills rows 1 to 3000 so that the counts below can be worked out. Of these, 1000 are divisible
  // by 3 and get no xxh3, which leaves 2000; 600 are divisible by 5 and get no sha1, which leaves
  // 2400. The state i % 4 - 5 runs from -5 to -2, and each value falls on 750 rows.
  ASSERT_TRUE(db.ExecContext(Bg(), R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO media (id, type, state, xxh3, sha1)
SELECT i, i % 3, i % 4 - 5, CASE WHEN i % 3 > 0 THEN i END, CASE WHEN i % 5 > 0 THEN randomblob(20) END FROM n)"));
  ASSERT_FALSE(db.Migrate());

  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_media_state'"), 0);
  EXPECT_EQ(Strings(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // INDEXED BY makes SQLite refuse the statement if it can't use the named index, so the count is
  // known to come from the index and not from a scan of the table.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM media INDEXED BY idx_media_xxh3 WHERE xxh3 IS NOT NULL"), 2000);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM media INDEXED BY idx_media_sha1 WHERE sha1 IS NOT NULL"), 2400);
  // None of these ids is divisible by 3, so each row has an xxh3, and it equals the id. That makes
  // the row found easy to check.
  for (int64_t id : {int64_t{2}, int64_t{1501}, int64_t{2999}}) {
    auto found = db.FindMediaByXXH3(Bg(), id);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().ID, id);
  }
  EXPECT_TRUE(db.FindMediaByXXH3(Bg(), 3)->empty());  // its row has none
  // A look-up by state alone is served by the index on state and type, since state is its leading
  // column. The rows with i divisible by 4 have state -5: 3000 / 4 = 750.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM media INDEXED BY idx_media_state_type WHERE state = -5"), 750);
}

TEST_F(MigrateTest, VerificationReportsChangedNamesAndHashes) {
  Db db = OpenMigrated();
  auto repo = NewRepo(db, logger_);
  std::vector<Migration> list = Migrations();
  // Whitespace does not count.
  list[2].Code = [](Transaction& tx, Repo&) {
    return tx.Exec("ALTER TABLE  media\n\tADD COLUMN local_bucket TEXT NOT NULL DEFAULT '' ;");
  };
  // The name is compared before the body is hashed, so this entry gives one error, about its name.
  list[3].Name = "media updates v2";
  list[4].Code = [](Transaction& tx, Repo&) { return tx.Exec("-- changed\nSELECT 1;"); };
  // Running a body against a bare Verifier gives its hash without touching the library. This is
  // the value recorded when the unchanged migration was applied, and the message must show it as
  // the actual one.
  Verifier old4;
  Migrations()[4].Code(old4, *repo);
  Verifier new4;
  new4.Exec("-- changed\nSELECT 1;");
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), list, logger_);
  ASSERT_TRUE(m);
  handler_->Clear();
  EXPECT_TRUE((*m)->Verify());
  auto errors = handler_->Messages(utils::kLevelError);
  // Exactly two errors: the respaced body of migration 2 has to pass without one.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "tabrix: ❌ Verification failed (3) \"media updates\" -> migration id 3 \"media updates v2\" names changed: "
            "current:\"media updates v2\" != applied:\"media updates\"");
  EXPECT_EQ(errors[1], "tabrix: ❌ Verification failed (4) \"search support\" -> migration id 4 \"search support\" hash "
                       "changed " + new4.Hash() + " expected " + old4.Hash() + " actual");
  // Pending migrations are found by count alone. The list is as long as the table, so the changed
  // entries are not run and no error comes back.
  EXPECT_FALSE((*m)->migrate());  // nothing is applied again
}

TEST_F(MigrateTest, MoreAppliedThanListed) {
  Db db = OpenMigrated();
  // Takes the first id after the list, so the table holds one row more than there are migrations.
  ASSERT_TRUE(db.ExecContext(Bg(), fmt::format("INSERT INTO tabrix_migrations (id, name, hash) VALUES ({}, 'future', 'x')", Listed())));
  handler_->Clear();
  Error e = db.Migrate();
  // The text after the path comes from migrate, which refuses to go on. The logged line with both
  // numbers, checked next, comes from Verify, which runs before it.
  EXPECT_EQ(e.message(), "failed to migrate local database " + path_ + ": found more applied migrations than supplied");
  EXPECT_THAT(handler_->Messages(utils::kLevelError),
              ::testing::Contains(fmt::format("found more applied migrations than supplied, found: {}, applied: {}",
                                              Listed(), Listed() + 1)));
}

TEST_F(MigrateTest, PersonLabelsWithRelationsDoNotBlockMigration15) {
  Db db = Open();
  auto repo = NewRepo(db, logger_);
  // Ids 0 to 14 are applied, which leaves migration 15 as the first one pending when the rows
  // below are in place.
  std::vector<Migration> first(Migrations().begin(), Migrations().begin() + 15);
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), first, logger_);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->migrate());
  // One medium is linked to a label of type 4 and to one of type 1. The schema refuses to delete a
  // label that still has a link, as SchemaConstraints shows, so the links of type 4 labels have to
  // go first. The local references are a long number, a short number and a file path.
  for (const char* sql : {
           "INSERT INTO media (id, type, state, local_reference) VALUES (1, 0, 1, '12345')",
           "INSERT INTO media (id, type, state, local_reference) VALUES (2, 0, 1, '7')",
           "INSERT INTO media (id, type, state, local_reference) VALUES (3, 0, 1, 'C:\\x\\12.jpg')",
           "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (1, 0, 4, 'Ann', 0)",
           "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (2, 0, 1, 'Wien', 0)",
           "INSERT INTO search_label_media (media_id, label_id) VALUES (1, 1)",
           "INSERT INTO search_label_media (media_id, label_id) VALUES (1, 2)",
       }) {
    ASSERT_TRUE(db.ExecContext(Bg(), sql)) << sql;
  }
  ASSERT_FALSE(db.Migrate());
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), Listed());
  // The label of type 4 is gone together with its link, while the other label and its link to the
  // same medium stay.
  EXPECT_THAT(Strings(db, "SELECT text FROM search_label"), ElementsAreArray({"Wien"}));
  EXPECT_THAT(Strings(db, "SELECT label_id FROM search_label_media"), ElementsAreArray({"2"}));
  // Of the three references only 12345 is rewritten to a content URI; the short number and the
  // path stay as they were.
  EXPECT_THAT(Strings(db, "SELECT local_reference FROM media ORDER BY id"),
              ElementsAreArray({"content://media/external_primary/file/12345", "7", "C:\\x\\12.jpg"}));
}

TEST_F(MigrateTest, FailedMigrationIsLoggedRolledBackAndRetried) {
  Db db = Open();
  auto repo = NewRepo(db, logger_);
  std::vector<Migration> list(Migrations().begin(), Migrations().begin() + 8);
  // The first statement of the script works and the second fails, so the test can tell a full
  // rollback from one that leaves the new column behind.
  list[7].Code = [](Transaction& tx, Repo&) {
    return tx.Exec("ALTER TABLE collection ADD COLUMN is_adhoc BOOLEAN NOT NULL DEFAULT FALSE;\n"
                   "DELETE FROM no_such_table;");
  };
  auto m = NewMigrator(db.GetSQLDb(), repo.get(), list, logger_);
  ASSERT_TRUE(m);
  Error e = (*m)->migrate();
  ASSERT_TRUE(e);
  // The executor rolls back as soon as the script fails. The rollback in applyMigration then finds
  // the transaction ended, and its error is joined to the first.
  EXPECT_EQ(e.message(), "no such table: no_such_table; sql: transaction has already been committed or rolled back");
  EXPECT_THAT(handler_->Messages(utils::kLevelError),
              ::testing::Contains("tabrix: ❌ Migration failed (7) \"collection improvements\" -> " + e.message()));
  // Migrations 0 to 6 were each committed on their own and stay; the failed one, number 7, has no
  // row.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), 7);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM pragma_table_info('collection') WHERE name = 'is_adhoc'"), 0);
  // A body failing without a statement gets the other form.
  list[7].Code = [](Transaction&, Repo&) { return utils::NewError("boom"); };
  auto m2 = NewMigrator(db.GetSQLDb(), repo.get(), list, logger_);
  // No statement failed here, so the transaction was still open and its rollback worked. The
  // message therefore names the migration instead of joining two errors.
  EXPECT_EQ((*m2)->migrate().message(), "migration (7) - collection improvements returned an error: boom");
  // With the real list the run starts again at migration 7, since no row was stored for it, and
  // goes on to the end.
  ASSERT_FALSE(db.Migrate());
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM tabrix_migrations"), Listed());
}

TEST_F(MigrateTest, SchemaConstraints) {
  Db db = OpenMigrated();
  // A statement and whether the schema must accept it. The cases share one library and run in
  // order, each building on the rows before it: an owner with id 99 is refused until the user 99
  // exists, and a label can't be deleted while a medium is linked to it.
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO media (id, type, state, remote_id) VALUES (1, 0, 1, 'r1')", true},
      {"INSERT INTO media (id, type, state, remote_id) VALUES (2, 0, 1, 'r1')", false},
      {"INSERT INTO media (type, state, owner_id) VALUES (0, 1, 99)", false},
      {"INSERT INTO user (remote_id, first_name, last_name) VALUES (99, 'a', 'b')", true},
      {"INSERT INTO media (id, type, state, owner_id) VALUES (3, 0, 1, 99)", true},
      {"INSERT INTO collection (id, name, updated_at, cover_media_id) VALUES (1, 'c', '2024-01-01', 1)", true},
      {"INSERT INTO collection_media (media_id, collection_id, updated_at) VALUES (1, 1, '2024-01-01')", true},
      {"INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (1, 0, 1, 'x', 0)", true},
      {"INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, 1, 'x', 0)", false},
      {"INSERT INTO search_label_media (media_id, label_id) VALUES (1, 1)", true},
      {"DELETE FROM search_label WHERE id = 1", false},
      {"DELETE FROM media WHERE id = 1", true},
  };
  // A result converts to true when the statement succeeded, so a refusal that is expected passes
  // as well.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(db.ExecContext(Bg(), c.sql)), c.ok) << c.sql;
  // The last case deleted medium 1. Its links to the label and the collection must go with it,
  // while the collection itself stays and only loses its cover.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM search_label_media"), 0);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM collection_media"), 0);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM collection WHERE cover_media_id IS NULL"), 1);
}

}  // namespace
}  // namespace vantorelm::db
