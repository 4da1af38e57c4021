/*
 * Puts media rows into damaged states, runs the data repairs on them and checks both what is
 * mended and what is left alone. Most tests call a repair directly, passing a Verifier as the
 * migration's transaction, and read the rows back through the fixture; the last one reopens the
 * library so that the migrator runs the repairs itself. Expected sort keys come from
 * CalculateOrder, the function the repairs use, applied to the time as parsed or read back.
 * Repeated runs are checked by counting media updates in the captured log, which has to be cleared
 * first.
 */
#include "core/pkg/db/repair.h"

#include "core/pkg/db/query_fixture_test.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {
namespace {

using testing::AddMedia;
using testing::Bg;
using testing::Exec;
using testing::QueryInt;

// The SHA-256 of no input at all, which is what a hash over SQL comes to when none was sent.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// With nullopt the field stays unset, so has_xxh3hash() is false after parsing; that differs from
// a stored hash of 0.
Blob MetaWithXxh3(std::optional<uint64_t> xxh3) {
  pb::MediaMetaData md;
  if (xxh3) md.set_xxh3hash(*xxh3);
  std::string bytes = md.SerializeAsString();
  return Blob(bytes.begin(), bytes.end());
}

class RepairTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // A failed lookup is recorded as a test failure and yields a blank Medium, so the caller can go
  // on without dereferencing an error.
  Medium Get(int64_t id) {
    auto m = db_.FindMediaById(Bg(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Medium{};
  }
  // Gives the key a row should have. Passing id 0 gives a key with only its time part.
  static int64_t Order(const char* ts, int64_t id) { return utils::CalculateOrder(ParseTimeText(ts), id); }
  // Counts "query" attributes that contain this exact text; the comparison adds 0 or 1. Records
  // pile up from the set-up on, so call handler_->Clear() just before the steps to be counted.
  size_t Writes() {
    size_t n = 0;
    for (const auto& r : handler_->Records()) {
      for (const auto& [key, value] : r.attrs) {
        if (key != "query") continue;
        std::string q = value.String();
        n += q.find("UPDATE media SET") != std::string::npos;
      }
    }
    return n;
  }
  Db db_;
  std::unique_ptr<Repo> repo_;
  Verifier runner_;
};

TEST_F(RepairTest, SortOrderRepairs) {
  const char* ts = "2024-05-01 12:30:05+02:00";
  int64_t time_only = AddMedia(db_, {.ts = ts});
  // The id is known only after the insert, so a key derived from it, or from the time alone, needs
  // this second statement.
  Exec(db_, "UPDATE media SET sort_order = ? WHERE id = ?", {Order(ts, 0), time_only});
  int64_t wrong = AddMedia(db_, {.sort = 12345, .ts = ts});
  int64_t zero = AddMedia(db_, {.sort = 0, .ts = "2001-01-01 00:00:00Z"});
  // Without a capture time no key can be computed, so 77 has to outlive both repairs.
  int64_t no_ts = AddMedia(db_, {.sort = 77});
  int64_t right = AddMedia(db_, {.ts = ts});
  Exec(db_, "UPDATE media SET sort_order = ? WHERE id = ?", {Order(ts, right), right});

  // Only keys without their id part.
  ASSERT_FALSE(internal::MigrateMissingSortOrder(runner_, *repo_));
  EXPECT_EQ(Get(time_only).SortOrder, Order(ts, time_only));
  EXPECT_EQ(Get(zero).SortOrder, Order("2001-01-01 00:00:00Z", zero));
  // 12345 is below 2^30, so its low 30 bits are not zero; the first repair takes the id part as
  // present and leaves the wrong key to BackfillSortOrder.
  EXPECT_EQ(Get(wrong).SortOrder, 12345);
  EXPECT_EQ(Get(no_ts).SortOrder, 77);

  // Every key that differs.
  ASSERT_FALSE(internal::BackfillSortOrder(runner_, *repo_));
  EXPECT_EQ(Get(wrong).SortOrder, Order(ts, wrong));
  EXPECT_EQ(Get(no_ts).SortOrder, 77);
  EXPECT_EQ(Get(right).SortOrder, Order(ts, right));
  // The bodies send nothing through the migration's runner.
  EXPECT_EQ(runner_.Hash(), kEmptySha256);

  handler_->Clear();
  ASSERT_FALSE(internal::MigrateMissingSortOrder(runner_, *repo_));
  ASSERT_FALSE(internal::BackfillSortOrder(runner_, *repo_));
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(RepairTest, Xxh3FromMetadata) {
  // The rows vary the conditions of the repair's query: states 1 and 2 qualify, -5 does not, and a
  // checksum already stored rules a row out whatever its metadata holds.
  int64_t carries = AddMedia(db_, {.state = 1, .meta = MetaWithXxh3(0xfffffffffffffffeULL)});
  int64_t trash = AddMedia(db_, {.state = 2, .meta = MetaWithXxh3(5)});
  int64_t no_hash = AddMedia(db_, {.state = 1, .meta = MetaWithXxh3(std::nullopt)});
  int64_t empty = AddMedia(db_, {.state = 1, .meta = Blob{}});
  int64_t broken = AddMedia(db_, {.state = 1, .meta = Blob{0xff, 0xff, 0xff}});
  int64_t queued = AddMedia(db_, {.state = -5, .meta = MetaWithXxh3(6)});
  int64_t known = AddMedia(db_, {.state = 1, .xxh3 = 9, .meta = MetaWithXxh3(7)});

  handler_->Clear();
  ASSERT_FALSE(internal::ExtractXxh3FromMetadata(runner_, *repo_));
  EXPECT_EQ(Get(carries).Xxh3, -2);  // same 64 bits, signed
  EXPECT_EQ(Get(trash).Xxh3, 5);
  EXPECT_EQ(Get(no_hash).Xxh3, std::nullopt);
  EXPECT_EQ(Get(empty).Xxh3, std::nullopt);
  EXPECT_EQ(Get(broken).Xxh3, std::nullopt);
  EXPECT_EQ(Get(queued).Xxh3, std::nullopt);
  EXPECT_EQ(Get(known).Xxh3, 9);
  std::vector<utils::LogRecord> warnings;
  for (const auto& r : handler_->Records()) {
    if (r.level == utils::kLevelWarn) warnings.push_back(r);
  }
  // Only the broken blob warns. The zero-length one parses as a message without a hash and is
  // passed over silently.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "failed to unmarshal metadata for item");
  ASSERT_GE(warnings[0].attrs.size(), 2u);
  EXPECT_EQ(warnings[0].attrs[0].key, "id");
  EXPECT_EQ(warnings[0].attrs[0].value.String(), std::to_string(broken));
  EXPECT_EQ(warnings[0].attrs[1].key, "error");

  handler_->Clear();
  ASSERT_FALSE(internal::ExtractXxh3FromMetadata(runner_, *repo_));
  // The rows without a usable hash still have a NULL checksum and are selected again, but they
  // yield nothing to store.
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(RepairTest, FailuresEndTheRepairAndKeepEarlierWrites) {
  int64_t first = AddMedia(db_, {.state = 1, .meta = MetaWithXxh3(1)});
  int64_t second = AddMedia(db_, {.state = 1, .meta = MetaWithXxh3(2)});
  // ABORT undoes only the refused statement and leaves the transaction open. The first row,
  // written earlier because the repair goes in id order, is therefore still committed.
  Exec(db_, fmt::format("CREATE TRIGGER refuse AFTER UPDATE OF xxh3 ON media WHEN NEW.id = {} "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                        second));
  Error e = internal::ExtractXxh3FromMetadata(runner_, *repo_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), fmt::format("failed to set xxh3 for item {}: refused", second));
  // The SQLite code must stay reachable through the error that wraps it with the item's id.
  EXPECT_EQ(SqliteCode(e), SQLITE_CONSTRAINT);
  EXPECT_EQ(Get(first).Xxh3, 1);

  Exec(db_, "CREATE TRIGGER refuse_order BEFORE UPDATE OF sort_order ON media BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The two earlier rows have no capture time, so this one gives both sort-key repairs a write for
  // the trigger to refuse. The refusal leaves its key as it was, so the second repair finds it
  // again.
  AddMedia(db_, {.ts = "2020-01-01 00:00:00Z"});
  EXPECT_EQ(internal::BackfillSortOrder(runner_, *repo_).message(), "no");
  EXPECT_EQ(internal::MigrateMissingSortOrder(runner_, *repo_).message(), "no");

  ASSERT_FALSE(db_.Close());  // the read itself fails
  // On a closed database the transaction cannot begin, which the repair reports as a failed read.
  // rfind with position 0 tests for the prefix only; the rest of the message is left open.
  EXPECT_EQ(internal::ExtractXxh3FromMetadata(runner_, *repo_).message().rfind("failed to get items without xxh3: ", 0),
            0u);
}

// The keys the repairs store are those of the times the rows read back as,
// whatever form the column holds: text with or without offset or fraction,
// Unix seconds or milliseconds, text that reads as the zero time, times far
// from the service epoch.
TEST_F(RepairTest, KeysMatchTheTimesRowsReadBackAs) {
  // The alternatives of Value bind as text, integer or real, so the time conversion behind the SQL
  // function meets more than one storage type.
  const Value forms[] = {std::string("2024-05-01 12:30:05.25+02:00"),
                         std::string("2024-01-02T03:04:05Z"),
                         std::string("2024-01-02 03:04"),
                         std::string("1899-12-31 23:59:59.999999999-01:30"),
                         std::string("2500-06-01 00:00:00+00:00"),
                         std::string("not a time"),
                         int64_t{1700000000},
                         int64_t{1700000000123},
                         1700000000.75};
  std::vector<int64_t> ids;
  for (const Value& ts : forms) {
    int64_t id = AddMedia(db_, {.sort = 5});
    Exec(db_, "UPDATE media SET ts = ? WHERE id = ?", {ts, id});
    ids.push_back(id);
  }
  ASSERT_FALSE(internal::BackfillSortOrder(runner_, *repo_));
  for (int64_t id : ids) {
    Medium m = Get(id);
    // Even "not a time" must read back as a time, the zero one, because the column is not NULL.
    // The next line dereferences it.
    ASSERT_TRUE(m.Ts) << id;
    // Compares two paths: the key computed inside SQLite from the raw column, and the key of the
    // time the row reader returns.
    EXPECT_EQ(m.SortOrder, utils::CalculateOrder(*m.Ts, id)) << id;
  }
  // Only the id part missing: the time part stays what the time gives.
  Exec(db_, "UPDATE media SET sort_order = sort_order & ~1073741823");
  // The mask cleared the low 30 bits and kept the rest: 5368709123 (5 * 2^30 + 3) would become
  // 5368709120.
  ASSERT_FALSE(internal::MigrateMissingSortOrder(runner_, *repo_));
  for (int64_t id : ids) EXPECT_EQ(Get(id).SortOrder, utils::CalculateOrder(*Get(id).Ts, id)) << id;
}

// At every start the migrator repeats the repairs: a library stored with wrong
// keys and missing checksums is mended once, and the next start changes nothing.
TEST_F(RepairTest, StartsMendOnceThenChangeNothing) {
  const char* ts = "2023-02-03 04:05:06.5-05:00";
  int64_t a = AddMedia(db_, {.state = 1, .sort = 0, .ts = ts, .meta = MetaWithXxh3(42)});
  // A lone 0x08 is a protobuf field tag with no value after it, so this metadata cannot be parsed.
  // The sort key of the row must be mended all the same.
  int64_t b = AddMedia(db_, {.state = 2, .sort = 99, .ts = ts, .meta = Blob{0x08}});
  ASSERT_FALSE(db_.Close());

  // The fixture had already migrated this library before the rows were added, so the mending seen
  // below comes from repairs that run again on this open.
  Db second = OpenMigrated();
  Medium ma = *second.FindMediaById(Bg(), a);
  EXPECT_EQ(ma.SortOrder, Order(ts, a));
  EXPECT_EQ(ma.Xxh3, 42);
  EXPECT_EQ(second.FindMediaById(Bg(), b)->SortOrder, Order(ts, b));
  // The repairs record the hash of no SQL at all.
  auto rows = second.QueryContext(Bg(), "SELECT hash FROM tabrix_migrations WHERE id IN (17, 18, 20)");
  ASSERT_TRUE(rows);
  int n = 0;
  while (rows->Next()) {
    std::string hash;
    ASSERT_FALSE(rows->Scan(hash));
    EXPECT_EQ(hash, kEmptySha256);
    ++n;
  }
  // Without this count, a query that found no rows would skip the loop and its hash checks
  // unnoticed.
  EXPECT_EQ(n, 3);
  rows->Close();
  auto before = *second.GetAllMedia(Bg());
  ASSERT_FALSE(second.Close());

  // Drops what the second start logged, so that only the third start is counted.
  handler_->Clear();
  Db third = OpenMigrated();
  EXPECT_EQ(Writes(), 0u);
  auto after = *third.GetAllMedia(Bg());
  // Has to stop the test on a mismatch, since the loop indexes both lists. Rows are paired by
  // position, so GetAllMedia must return the same order both times.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].SortOrder, before[i].SortOrder);
    EXPECT_EQ(after[i].Xxh3, before[i].Xxh3);
  }
  // Repeating a repair must not add a second bookkeeping row: there is still one for each
  // migration.
  EXPECT_EQ(QueryInt(third, "SELECT COUNT(*) FROM tabrix_migrations"), static_cast<int64_t>(Migrations().size()));
}

}  // namespace
}  // namespace vantorelm::db
