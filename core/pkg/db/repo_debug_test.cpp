/*
 * Pins the text that the repository's debug dumps print to stdout. The first test checks the table
 * drawing alone, without a database. The others run on DumpTest, whose SetUp stores a small set of
 * settings, media, collections, faces and one cluster, and whose Capture runs a dump and hands
 * back what it printed. Expected tables are mostly compared whole, so a changed value in SetUp can
 * also change column widths and borders in several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/db/library_fixture_test.h"
#include "core/pkg/db/text_table.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::HasSubstr;
using ::testing::Not;

// Column width follows the widest line of any cell, plus one space on each side: "bcdef" has 5
// characters, so its border has 7 dashes. "Näme" is 5 bytes in UTF-8 but is padded as 4
// characters, which shows that width isn't counted in bytes.
TEST(TextTableTest, DrawsTitleHeaderAndMultiLineCells) {
  TextTable t;
  t.SetTitle("T x");
  t.AppendHeader({"ID", "Näme"});
  // The line break splits the cell over two drawn lines, and the ID column stays blank on the
  // second. No border separates one row from the next.
  t.AppendRow({int64_t{7}, "a\nbcdef"});
  t.AppendRow({true, false});
  EXPECT_EQ(t.Render(),
            "T x\n"
            "+------+-------+\n"
            "| ID   | Näme  |\n"
            "+------+-------+\n"
            "| 7    | a     |\n"
            "|      | bcdef |\n"
            "| true | false |\n"
            "+------+-------+");
  // Without a title or rows, the line under the header also closes the table. Render ends without
  // a newline, while the dump tests below expect one after the last border.
  TextTable empty;
  empty.AppendHeader({"A"});
  EXPECT_EQ(empty.Render(), "+---+\n| A |\n+---+");
}

// Shared data for the dump tests. The rows are chosen in contrasting pairs: with and without a
// key, with and without hashes, local and shared, clustered and unclustered.
class DumpTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base has to be called by hand, and before the
    // first Exec.
    LibraryTest::SetUp();
    // The settings table is compared whole, so it may hold just the rows inserted next.
    Exec("DELETE FROM settings");
    Exec("INSERT INTO settings (key, value) VALUES ('apiKey', 'api-secret'), ('language', 'de'), ('mainKey', '')");
    Blob sha1(20);
    // Bytes run a0, a1, a2 and so on, so the shortened hash in the dump shows which end of the
    // value it was taken from.
    for (size_t i = 0; i < sha1.size(); ++i) sha1[i] = static_cast<uint8_t>(0xA0 + i);
    // The xxh3 value -1 has all 64 bits set, which makes signed and unsigned printing differ. Sort
    // order 9 and error count 2 matter to the failed uploads test.
    Exec("INSERT INTO media (id, type, state, ts, key, local_reference, sha1, xxh3, sort_order, error_count, "
         "error_message) VALUES (1, 0, 1, '2024-01-02 03:04:05.5+00:00', ?, '/p/a.jpg', ?, -1, 9, 2, 'boom')",
         {Blob{1, 2, 3}, sha1});
    // No key, timestamp or sha1 here. Sort order 12 puts this row ahead of medium 1 in the failed
    // uploads.
    Exec("INSERT INTO media (id, type, state, remote_id, xxh3, sort_order, error_count) "
         "VALUES (2, 1, -5, '42', 42, 12, 1)");
    // No error count is given, and this row is absent from the expected failed uploads.
    Exec("INSERT INTO media (id, type, state) VALUES (3, 2, 1)");
    // Has the remote id 5 that the shared collection below names as its owner_id.
    Exec("INSERT INTO user (remote_id, first_name, last_name) VALUES (5, 'A', 'B')");
    Exec("INSERT INTO collection (id, name, updated_at, key) VALUES (1, 'Local', '2024-05-01 12:30:05+00:00', ?)",
         {Blob{9}});
    // The permission is 0 on purpose: for a received share it must print as 0, not as a blank. The
    // share id is left unset to get NULL in that column.
    Exec("INSERT INTO collection (id, name, remote_id, updated_at, received_share, owner_id, permission, dirty) "
         "VALUES (2, 'Shared', '77', '2024-05-01 12:30:05.25+00:00', 1, 5, 0, 1)");
    // The last argument is the cluster. Face 10 stores 0, meaning none, and face 11 belongs to
    // cluster 3, which is inserted next and uses that face as its thumbnail.
    AddFace(10, 1, Vec(0.1f), 1, 0);
    AddFace(11, 1, Vec(0.2f), 1, 3);
    Exec("INSERT INTO clusters (id, name, thumbnail_id, hidden, state, updated_at) "
         "VALUES (3, 'Ann', 11, 1, 0, '2024-06-01 10:00:00')");
  }
  // Takes the dump as a member pointer, so one helper serves the dumps that share this signature.
  // The name "cap" comes back in the titles, as in "Faces cap". Googletest allows one stdout
  // capture at a time, so calls must not be nested.
  std::string Capture(void (Repo::*dump)(const std::string&, const ContextPtr&)) {
    ::testing::internal::CaptureStdout();
    ((*repo_).*dump)("cap", Bg());
    return ::testing::internal::GetCapturedStdout();
  }
};

// The value of apiKey is replaced by a presence mark, while an ordinary setting such as language
// prints as stored.
TEST_F(DumpTest, SettingsShowPresenceForSecrets) {
  EXPECT_EQ(Capture(&Repo::DumpSettings),
            "Settings\n"
            "Settings cap\n"
            "+----------+-------+\n"
            "| Key      | Value |\n"
            "+----------+-------+\n"
            "| apiKey   | Y     |\n"
            "| language | de    |\n"
            "| mainKey  | N     |\n"
            "+----------+-------+\n");
}

// Checks fragments instead of the whole table. The sha1 cell shows the first five bytes, a0 to a4,
// and then dots.
TEST_F(DumpTest, MediaShowHashCellsAndKeyPresence) {
  std::string out = Capture(&Repo::DumpMedia);
  EXPECT_THAT(out, HasSubstr("SHA1:a0a1a2a3a4..."));
  // Signed -1 read as unsigned is 2^64 - 1 = 18446744073709551615. The check two lines down makes
  // sure the signed form doesn't appear as well.
  EXPECT_THAT(out, HasSubstr("XXH3:18446744073709551615 "));
  EXPECT_THAT(out, HasSubstr("| XXH3:42 "));
  EXPECT_THAT(out, Not(HasSubstr("-1 ")));
  EXPECT_THAT(out, HasSubstr("2024-01-02T03:04:05.5Z"));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(out.rfind("Media cap\n", 0), 0u);
  // Row 1: key stored; rows 2 and 3: none; row 3 has neither hash.
  EXPECT_THAT(out, HasSubstr("| 1  | 0    | 1     | 2024-01-02T03:04:05.5Z | Y   | /p/a.jpg        | NULL"));
  EXPECT_THAT(out, HasSubstr("| 3  | 2    | 1     | NULL                   | N   | NULL            | NULL"));
}

// Collection 1 isn't a share, so its permission, owner and share id cells are blank. Collection 2
// is, so the same cells show 0, 5 and NULL. Times print here in another form than in the media
// table, with a fraction only where one is stored.
TEST_F(DumpTest, CollectionsMaskKeysAndShowShareColumns) {
  EXPECT_EQ(Capture(&Repo::DumpCollection),
            "Collection cap\n"
            "+----+--------+------+-------+-------+----------------------------------+---------+-----+-------+"
            "----------+-------+------------+----------+----------+\n"
            "| ID | Name   | Id   | State | Dirty | updated_at                       | version | Key | adhoc | "
            "is_share | dirty | permission | owner_id | share_id |\n"
            "+----+--------+------+-------+-------+----------------------------------+---------+-----+-------+"
            "----------+-------+------------+----------+----------+\n"
            "| 1  | Local  | NULL | 0     | 0     | 2024-05-01 12:30:05 +0000 UTC    | 0       | Y   | false | "
            "false    | 0     |            |          |          |\n"
            "| 2  | Shared | 77   | 0     | 1     | 2024-05-01 12:30:05.25 +0000 UTC | 0       | N   | false | "
            "true     | 1     | 0          | 5        | NULL     |\n"
            "+----+--------+------+-------+-------+----------------------------------+---------+-----+-------+"
            "----------+-------+------------+----------+----------+\n");
}

// A stored cluster of 0 is shown as NULL for face 10. The cluster's time is stored without a zone
// and comes out with Z, so it is taken as UTC.
TEST_F(DumpTest, FacesAndClusters) {
  EXPECT_EQ(Capture(&Repo::DumpFaces),
            "Faces cap\n"
            "+----+----------+-------+-------+---------+\n"
            "| ID | Media ID | Model | State | Cluster |\n"
            "+----+----------+-------+-------+---------+\n"
            "| 10 | 1        | 1     | 0     | NULL    |\n"
            "| 11 | 1        | 1     | 0     | 3       |\n"
            "+----+----------+-------+-------+---------+\n");
  EXPECT_EQ(Capture(&Repo::DumpFaceClusters),
            "Face Clusters cap\n"
            "+----+------+--------------+-------------+--------+-----------+-------+----------------------+\n"
            "| ID | Name | Thumbnail ID | Merged With | Hidden | Remote ID | State | Updated At           |\n"
            "+----+------+--------------+-------------+--------+-----------+-------+----------------------+\n"
            "| 3  | Ann  | 11           | NULL        | true   | NULL      | 0     | 2024-06-01T10:00:00Z |\n"
            "+----+------+--------------+-------------+--------+-----------+-------+----------------------+\n");
}

// Medium 2 with sort order 12 comes before medium 1 with 9, although its id is higher and its
// error count lower.
TEST_F(DumpTest, FailedUploadsHighestSortKeyFirst) {
  EXPECT_EQ(Capture(&Repo::DumpFailedUploads),
            "Media cap\n"
            "+----+------+-------+------------------------+-----------------+-------------+-------+\n"
            "| ID | Type | State | Timestamp              | Local Reference | Error Count | Error |\n"
            "+----+------+-------+------------------------+-----------------+-------------+-------+\n"
            "| 2  | 1    | -5    | NULL                   | NULL            | 1           | NULL  |\n"
            "| 1  | 0    | 1     | 2024-01-02T03:04:05.5Z | /p/a.jpg        | 2           | boom  |\n"
            "+----+------+-------+------------------------+-----------------+-------------+-------+\n");
}

// Eleven titles cover ten tables, since the settings dump prints two heading lines.
TEST_F(DumpTest, DumpAllPrintsTenTablesInOrder) {
  std::string out = Capture(&Repo::DumpAll);
  std::vector<std::string> titles = {"Settings\n",
                                     "Settings cap\n",
                                     "Media cap\n",
                                     "Cache access stat cap\n",
                                     "Search Labels cap\n",
                                     "Media Search Labels cap\n",
                                     "Collection cap\n",
                                     "Collection Media cap\n",
                                     "Faces cap\n",
                                     "Face Clusters cap\n",
                                     "Face Cluster Exclusions cap\n"};
  // The search resumes behind the previous match, which is what checks the order. It also stops a
  // shorter title from being satisfied by a longer one printed later: "Search Labels cap" is part
  // of "Media Search Labels cap", and both must be found in turn.
  size_t at = 0;
  for (const auto& t : titles) {
    size_t found = out.find(t, at);
    ASSERT_NE(found, std::string::npos) << t;
    at = found + t.size();
  }
  EXPECT_THAT(out, Not(HasSubstr("api-secret")));
}

// Cancelling before the call makes the read fail at once. The dump must still print its title and
// header and put nothing else on stdout. Capture isn't used because it passes its own context.
TEST_F(DumpTest, FailedReadPrintsTheHeaderAlone) {
  auto [ctx, cancel] = utils::WithCancel(Bg());
  cancel();
  ::testing::internal::CaptureStdout();
  repo_->DumpFaceClusterExclusions("x", ctx);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Face Cluster Exclusions x\n"
            "+------------+---------+\n"
            "| Cluster ID | Face ID |\n"
            "+------------+---------+\n");
}

}  // namespace
}  // namespace vantorelm::db
