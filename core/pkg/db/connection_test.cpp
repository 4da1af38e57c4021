/*
 * Runs the database layer against SQLite through `Db` and checks what comes back: file modes,
 * connection settings, value conversion, transaction outcome, statement logging, pool limits and
 * the masking of secrets. The fixture hands out a handle through `Open`, or through `OpenMigrated`
 * where a test uses the program's own tables, and `handler_` keeps the log records that the
 * logging tests read back. Those tests clear the handler after opening, so that only their own
 * statements are counted. Where a test depends on meeting the same connection again, or on finding
 * the pool empty, it caps the pool at one connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;
using ::testing::ElementsAre;

class ConnectionTest : public testing::TempLibrary {};

// The folder's mode is read before a database is opened, so 0700 must come from `DefaultDatabase`
// alone. SQLite by itself creates files as 0644 less the umask, so under a usual umask 0600 has to
// come from the opening code. The mask 0777 drops the file-type bits that `stat` puts in the same
// field.
TEST_F(ConnectionTest, FilesArePrivate) {
  std::string folder = dir_ + "/lib/nested";
  std::string path = DefaultDatabase(folder);
  EXPECT_EQ(path, folder + "/data.sqlite");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto db = OpenDatabaseConnection(Bg(), path, logger_);
  ASSERT_TRUE(db);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DefaultDatabaseTest, CleansAsASlashPath) {
  // "//" collapses, "./" drops out and "x/.." cancels itself, which leaves /tmp/vantorelm-dd.
  EXPECT_EQ(DefaultDatabase("/tmp//vantorelm-dd/./x/.."), "/tmp/vantorelm-dd/data.sqlite");
  // Backslashes are ordinary characters in a slash path, so this text stays as it is and names one
  // relative folder on a POSIX system. `DefaultDatabase` creates it in the working directory,
  // hence the removal below.
  EXPECT_EQ(DefaultDatabase("C:\\Users\\a\\lib"), "C:\\Users\\a\\lib/data.sqlite");
  std::filesystem::remove_all("C:\\Users\\a\\lib");
  std::filesystem::remove_all("/tmp/vantorelm-dd");
}

// Apart from WAL mode, which is recorded in the file, these settings belong to a connection and
// are lost when it closes, so the pool has to apply them to each connection it opens.
TEST_F(ConnectionTest, ConnectionsAreConfigured) {
  Db db = Open();
  EXPECT_EQ(QueryInt(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(QueryInt(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(QueryInt(db, "PRAGMA synchronous"), 1);
  // A positive cache size counts pages, a negative one KiB; the bounded case in the next test
  // therefore reads back as a negative number.
  EXPECT_EQ(QueryInt(db, "PRAGMA cache_size"), 1000000000);
  auto rows = db.QueryContext(Bg(), "PRAGMA journal_mode");
  ASSERT_TRUE(rows && rows->Next());
  std::string mode;
  ASSERT_FALSE(rows->Scan(mode));
  EXPECT_EQ(mode, "wal");
  // The function exists only when the vector extension is loaded on the connection. Two floats of
  // 4 bytes each make 8.
  EXPECT_EQ(QueryInt(db, "SELECT length(vec_f32('[1, 2]'))"), 8);
}

// A process that bounds the page caches (the program does) gets connections
// whose cache is that size, on every connection of the pool.
TEST_F(ConnectionTest, BoundedPageCachesApplyToEveryLaterConnection) {
  // 3 << 20 is 3,145,728 bytes, or 3072 KiB, which SQLite reports as -3072.
  LimitSqlitePageCaches(std::int64_t{3} << 20);
  Db db = Open();
  // The bound is process-wide, so it is lifted before the first assertion can leave the test and
  // carry it into others. Both connections of the handle opened above must still show the bound.
  LimitSqlitePageCaches(0);
  auto tx = db.BeginTx();
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(QueryInt(db, "PRAGMA cache_size"), -3072) << "a second connection, beside the transaction's";
  EXPECT_EQ(QueryInt(*tx, "PRAGMA cache_size"), -3072);
  ASSERT_FALSE(tx->RollbackTx());
  EXPECT_EQ(QueryInt(Open(), "PRAGMA cache_size"), 1000000000) << "the bound is lifted for later connections";
}

TEST_F(ConnectionTest, QuotedTempFolderAndMemoryLibrary) {
  // An apostrophe would end an SQL string literal early if the folder were pasted into a statement
  // unescaped. The open must succeed and must log no error either.
  std::string odd = dir_ + "/it's";
  std::filesystem::create_directories(odd);
  auto db = OpenDatabaseConnection(Bg(), odd + "/data.sqlite", logger_);
  ASSERT_TRUE(db);
  EXPECT_THAT(handler_->Messages(utils::kLevelError), ::testing::IsEmpty());

  // Plain SQLite gives every ":memory:" connection a database of its own. Without sharing, a
  // second pool connection would not find the tables that `Migrate` created on the first.
  auto mem = OpenDatabaseConnection(Bg(), ":memory:", logger_);
  ASSERT_TRUE(mem);
  ASSERT_FALSE(mem->Migrate());
  // Every pool connection sees the one database, also from other threads.
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The count of applied migrations must equal the length of the list; a connection with a
      // private, empty database would not even have this table.
      if (QueryInt(*mem, "SELECT COUNT(*) FROM tabrix_migrations") == static_cast<int64_t>(Migrations().size())) ++seen;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, 4);
  // Sharing stops at the pool: a second ":memory:" open, made while the first is still in use,
  // must start empty and not find the first one's `media` table.
  auto other = OpenDatabaseConnection(Bg(), ":memory:", logger_);
  ASSERT_TRUE(other);
  EXPECT_EQ(QueryInt(*other, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'media'"), 0);
}

// Row n is read back at index n - 1, thanks to the ORDER BY. The rows mix the ways a time can be
// stored: text with an offset, with "Z", with "T" and no seconds, whole seconds, milliseconds, and
// text that is no time.
TEST_F(ConnectionTest, ValuesRoundTrip) {
  Db db = Open();
  ASSERT_TRUE(db.ExecContext(Bg(), "CREATE TABLE v (t DATETIME, b BYTEA, flag BOOLEAN, n INTEGER)"));
  utils::Time plus2 = utils::Time::Date(2024, 5, 1, 12, 30, 5, 250000000, 2 * 3600);
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES (?, ?, ?, 1)", {plus2, Blob{}, int64_t{1}}));
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES ('2024-01-02 03:04:05Z', NULL, 0, 2)"));
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES (1700000000, x'0102', 2, 3)"));
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES (1700000000123, NULL, 0, 4)"));
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES ('not a time', NULL, 0, 5)"));
  ASSERT_TRUE(db.ExecContext(Bg(), "INSERT INTO v VALUES ('2024-01-02T03:04', NULL, 0, 6)"));

  auto text = db.QueryContext(Bg(), "SELECT t FROM v WHERE n = 1");
  ASSERT_TRUE(text && text->Next());
  std::string stored;
  ASSERT_FALSE(text->Scan(stored));
  // The fraction loses its trailing zeros (250000000 ns becomes .25) and the offset is kept in the
  // text instead of being converted to UTC.
  EXPECT_EQ(stored, "2024-05-01 12:30:05.25+02:00");

  auto rows = db.QueryContext(Bg(), "SELECT t, b, flag FROM v ORDER BY n");
  ASSERT_TRUE(rows);
  std::vector<utils::Time> times;
  std::vector<OptBlob> blobs;
  std::vector<bool> flags;
  while (rows->Next()) {
    utils::Time t;
    OptBlob b;
    bool f;
    ASSERT_FALSE(rows->Scan(t, b, f));
    times.push_back(t);
    blobs.push_back(b);
    flags.push_back(f);
  }
  ASSERT_EQ(times.size(), 6u);
  EXPECT_EQ(times[0], plus2);
  // The offset is checked apart from the instant: +02:00 is 2 * 3600 = 7200 seconds.
  EXPECT_EQ(times[0].OffsetSeconds(), 7200);
  EXPECT_EQ(times[1], utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 0));
  EXPECT_EQ(times[1].OffsetSeconds(), 0);
  EXPECT_EQ(times[2].UnixSeconds(), 1700000000);
  // The size of the integer decides its unit. Taken as seconds, 1700000000123 would lie tens of
  // thousands of years ahead, so it must be read as milliseconds, while 1700000000 is read as
  // seconds.
  EXPECT_EQ(times[3].UnixMilli(), 1700000000123);
  // Text that cannot be parsed gives the zero time and no scan failure; the loop above has already
  // asserted that each scan succeeded.
  EXPECT_TRUE(times[4].IsZero());
  EXPECT_EQ(times[5], utils::Time::Date(2024, 1, 2, 3, 4, 0, 0, 0));
  EXPECT_EQ(blobs[0], Blob{});  // empty, not absent
  EXPECT_EQ(blobs[1], std::nullopt);
  EXPECT_EQ(blobs[2], (Blob{1, 2}));
  // The third row stores 2, so a flag other than 0 or 1 still reads as true.
  EXPECT_THAT(flags, ElementsAre(true, false, true, false, false, false));
  // SQLite stores NULL when a blob is bound from a null pointer, which an empty vector may well
  // have. This checks in SQL that the empty blob arrived as a value of length 0.
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM v WHERE b IS NOT NULL AND length(b) = 0"), 1);
}

// Parsing takes a missing time as midnight and a missing offset as UTC. An impossible date such as
// February 30, or an offset without its colon, gives the zero time. In the other direction, 120 ns
// is written as .00000012 and the year 987 is padded to four digits.
TEST(TimeTextTest, Forms) {
  struct Case {
    const char* text;
    utils::Time want;
  } cases[] = {
      {"2024-01-02 03:04:05.5-03:30", utils::Time::Date(2024, 1, 2, 3, 4, 5, 500000000, -(3 * 3600 + 1800))},
      {"2024-01-02T03:04:05", utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 0)},
      {"2024-01-02", utils::Time::Date(2024, 1, 2, 0, 0, 0, 0, 0)},
      {"2024-02-30", utils::Time()},
      {"2024-01-02 03:04:05+0200", utils::Time()},
  };
  for (const auto& c : cases) {
    utils::Time got = ParseTimeText(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.OffsetSeconds(), c.want.OffsetSeconds()) << c.text;
  }
  const struct {
    utils::Time time;
    const char* text;
  } written[] = {
      {utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 0), "2024-01-02 03:04:05+00:00"},
      {utils::Time::Date(2024, 12, 31, 23, 59, 59, 500000000, -(3 * 3600 + 1800)), "2024-12-31 23:59:59.5-03:30"},
      {utils::Time::Date(2024, 1, 2, 3, 4, 5, 120, 5 * 3600 + 45 * 60), "2024-01-02 03:04:05.00000012+05:45"},
      {utils::Time::Date(987, 6, 5, 4, 3, 2, 999999999, 0), "0987-06-05 04:03:02.999999999+00:00"},
  };
  for (const auto& w : written) {
    EXPECT_EQ(FormatTime(w.time), w.text);
    // Reading the written text back must give the same instant to the nanosecond, otherwise a
    // stored time would change when it is loaded and saved again.
    EXPECT_EQ(ParseTimeText(FormatTime(w.time)), w.time) << w.text;
  }
}

// Each failing operation first makes a write that succeeds, so the rollback has something to undo.
// `SameAs` then checks that the caller gets the very failure it returned, and the missing setting
// shows that the write is gone.
TEST_F(ConnectionTest, TxRollsBackAndReturnsTheFailure) {
  Db db = OpenMigrated();
  Error mine = utils::NewError("mine");
  Error got = Tx(db, [&](Db& tx) -> Error {
    EXPECT_TRUE(tx.InTx());
    if (Error e = tx.SetSetting(Bg(), {"a", "1"})) return e;
    return mine;
  });
  EXPECT_TRUE(got.SameAs(mine));
  EXPECT_TRUE(utils::Is(db.GetSetting(Bg(), "a").error(), utils::kErrNoRows));

  auto r = TxR<int64_t>(db, [&](Db& tx) -> Result<int64_t> {
    if (Error e = tx.SetSetting(Bg(), {"b", "1"})) return utils::Unexpected(e);
    return utils::Unexpected(mine);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(mine));

  // The success path: the value 7 passes through the commit, and the setting is then read outside
  // the transaction.
  auto ok = TxR<int64_t>(db, [&](Db& tx) -> Result<int64_t> {
    if (Error e = tx.SetSetting(Bg(), {"c", "1"})) return utils::Unexpected(e);
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(*db.GetSetting(Bg(), "c"), "1");

  // A handle kept past its transaction fails.
  Db kept;
  // The copy shares the state of the ended transaction. Its statement must be refused with
  // `kErrTxDone`, since running it on the pool instead would write outside any transaction without
  // the caller noticing.
  ASSERT_FALSE(Tx(db, [&](Db& tx) {
    kept = tx;
    return Error();
  }));
  EXPECT_TRUE(utils::Is(kept.ClearSetting(Bg(), "c"), kErrTxDone));
}

// One statement inside a transaction that changes more rows than fit in the
// savepoint journal's memory, as a repair or migration of a large library
// does: it must succeed, and one that fails part-way must leave every row as
// it was.
TEST_F(ConnectionTest, ALargeStatementInsideATransactionSucceedsOrRollsBackWhole) {
  Db db = OpenMigrated();
  constexpr int kRows = 60000;
  // Row i gets xxh3 = i. The ids of the new table also count from 1, so adding 1 to xxh3 once
  // makes it id + 1 in every row, which the check after the update relies on.
  ASSERT_TRUE(db.ExecContext(Bg(),
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kRows) +
                                 ")\n"
                                 "INSERT INTO media (ts, local_reference, meta_data, type, state, file_name, xxh3,"
                                 " updated_at, version, dirty)\n"
                                 "SELECT '2024-01-01 00:00:00+00:00', '/p/' || i || '.jpg', randomblob(120), 0, 1,"
                                 " i || '.jpg', i, '2024-01-01 00:00:00+00:00', 1, 0 FROM n"));
  Error e = Tx(db, [&](Db& tx) -> Error {
    auto r = tx.ExecContext(Bg(), "UPDATE media SET xxh3 = xxh3 + 1, sha1 = randomblob(20), meta_data = randomblob(130)");
    return r ? Error() : r.error();
  });
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM media WHERE sha1 IS NOT NULL AND xxh3 = id + 1"), kRows);

  // The last row breaks a constraint after every other row has changed.
  const std::string sum = "SELECT sum(xxh3) + sum(length(meta_data)) FROM media";
  // The sum works as a fingerprint of the table. Each changed row would add 5 through xxh3 and 10
  // through the longer blob (130 to 140 bytes), so 59,999 rows left changed would raise it by
  // 899,985.
  const int64_t before = QueryInt(db, sum);
  e = Tx(db, [&](Db& tx) -> Error {
    auto r = tx.ExecContext(Bg(), "UPDATE media SET meta_data = randomblob(140), xxh3 = xxh3 + 5, "
                                  "type = CASE WHEN id = " + std::to_string(kRows) + " THEN NULL ELSE type END");
    // The statement fails but the operation reports success, so the transaction goes on to commit.
    // Only the statement may be undone: the sum is already back inside the transaction, and the
    // commit must still find it open.
    EXPECT_FALSE(r);
    EXPECT_EQ(QueryInt(tx, sum), before);
    return Error();
  });
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(QueryInt(db, sum), before);
  // An undamaged database yields the single row "ok", so any other row counts as damage.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"), 0);
}

TEST_F(ConnectionTest, StatementLog) {
  auto now = std::chrono::steady_clock::time_point();
  std::atomic<int64_t> step_us{1000};
  ConnectionOptions opts;
  // Each reading moves this clock forward by one step, so a statement measured by a reading before
  // and one after lasts exactly one step: 1 ms at first, 101 ms later.
  opts.clock = [&] {
    now += std::chrono::microseconds(step_us.load());
    return now;
  };
  Db db = OpenMigrated(opts);
  handler_->Clear();
  ASSERT_FALSE(db.ClearLogs(Bg()));
  ASSERT_FALSE(db.InsertLog(Bg(), {1, 2, "m", "a"}));
  ASSERT_FALSE(Tx(db, [](Db& tx) { return tx.ClearLogs(Bg()); }));
  auto recs = handler_->Records();
  ASSERT_EQ(recs.size(), 2u);  // nothing from inside the transaction
  EXPECT_EQ(recs[0].level, utils::kLevelDebug);
  EXPECT_EQ(recs[0].message, "🗃️️");
  ASSERT_EQ(recs[0].attrs.size(), 3u);
  EXPECT_EQ(recs[0].attrs[0].key, "duration");
  EXPECT_EQ(recs[0].attrs[0].value.String(), "1ms");
  EXPECT_EQ(recs[0].attrs[1].value.String(), "DELETE FROM log ");
  EXPECT_EQ(recs[1].attrs[2].value.String(), "[1 2 m a]");

  handler_->Clear();
  // 101 ms takes the next statement over the limit for slow ones, which raises its level and
  // changes its message.
  step_us = 101000;
  ASSERT_FALSE(db.CacheAccessDelete(Bg(), {1, 2}));
  recs = handler_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, utils::kLevelWarn);
  EXPECT_EQ(recs[0].message, "🗃️⏱️🐢SLOW️ QUERY");

  // 100.9 ms still logs at debug level and 101 ms warns, so a fraction above 100 ms does not count
  // as slow.
  EXPECT_EQ(StatementLogLevel(std::chrono::microseconds(100900)), utils::kLevelDebug);
  EXPECT_EQ(StatementLogLevel(std::chrono::milliseconds(101)), utils::kLevelWarn);
  // A bare statement without a name line gives an empty text for the log.
  EXPECT_EQ(StatementLogQuery("SELECT 1"), "");
}

TEST_F(ConnectionTest, BlobArgumentsAreLoggedAsTheirLength) {
  ValueArgs args({Blob{0xde, 0xad, 0xbe, 0xef}, std::string("x"), std::monostate{}});
  EXPECT_EQ(args.Render(), "[[4 bytes] x <nil>]");
}

TEST(SerializeFloat32Test, LittleEndian) {
  // 1.0f has the bits 0x3f800000; with the lowest byte first that is 00 00 80 3f.
  EXPECT_EQ(*SerializeFloat32({1.0f}), (Blob{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(*SerializeFloat32({}), Blob{});
}

// Six threads share at most two connections, so callers must wait for a free one instead of
// failing. The threads are joined before the pool is closed, since a late query would otherwise
// meet `kErrDbClosed`.
TEST_F(ConnectionTest, PoolIsCappedAndClosedPoolFails) {
  ConnectionOptions opts;
  opts.max_connections = 2;
  Db db = Open(opts);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(QueryInt(db, "SELECT 1"), 1); });
  }
  for (auto& t : threads) t.join();
  // An upper limit and not an exact count: if the threads happen to run one after another, a
  // single connection can serve them all.
  EXPECT_LE(db.GetSQLDb()->open_conns(), 2);
  ASSERT_FALSE(db.Close());
  EXPECT_TRUE(utils::Is(db.ClearLogs(Bg()), kErrDbClosed));
}

}  // namespace
}  // namespace vantorelm::db

namespace vantorelm::db {
namespace {

// Cached statements are found by the address of their text: a different text
// that later sits in the same buffer must still run as itself.
TEST_F(ConnectionTest, TextInAReusedBufferRunsAsItself) {
  ConnectionOptions opts;
  opts.max_connections = 1;  // every statement on the one cached connection
  Db db = Open(opts);
  // 64 spaces leave room for each statement, so replacing the front in place does not move the
  // buffer. The spaces left at the end mean nothing in SQL.
  std::string text(64, ' ');
  const char* at = text.data();
  for (int i = 0; i < 3; ++i) {
    std::string sql = fmt::format("SELECT {}", i);
    text.replace(0, sql.size(), sql);
    // Guards the premise of the test: had the buffer moved, the address would differ and a stale
    // cached statement could not be hit.
    ASSERT_EQ(text.data(), at);
    auto rows = db.QueryContext(Bg(), text);
    ASSERT_TRUE(rows && rows->Next());
    int64_t v = -1;
    ASSERT_FALSE(rows->Scan(v));
    EXPECT_EQ(v, i);
  }
}

// A failing column ends the scan with its own failure; optional columns take
// NULL as absent and values as present, also when reused for the next row.
TEST_F(ConnectionTest, ScanFailuresAndOptionalColumns) {
  Db db = Open();
  auto rows = db.QueryContext(Bg(), "SELECT * FROM (VALUES (1, 'a', NULL), (NULL, NULL, 7), ('12x', 'b', 8))");
  ASSERT_TRUE(rows);
  OptInt a;
  OptText b;
  int64_t c = 0;
  ASSERT_TRUE(rows->Next());
  Error e = rows->Scan(a, b, c);
  EXPECT_THAT(e.message(), ::testing::HasSubstr("converting NULL to int64 is unsupported"));
  // Columns are converted from left to right, so the two before the failing NULL have already been
  // written.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "a");
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(a, b, c));
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(b, std::nullopt);
  EXPECT_EQ(c, 7);
  ASSERT_TRUE(rows->Next());
  e = rows->Scan(a, b, c);
  // The whole text must be a number. SQLite's own conversion would quietly turn '12x' into 12.
  EXPECT_THAT(e.message(), ::testing::HasSubstr("converting \"12x\" to int64: invalid syntax"));
  EXPECT_EQ(b, std::nullopt);  // columns after the failing one are left alone
}

}  // namespace
}  // namespace vantorelm::db

namespace vantorelm::db {
namespace {

// With every connection leased, a transaction's wait for one ends with the
// caller's context, and the pool stays usable afterwards.
TEST_F(ConnectionTest, WaitForAConnectionEndsWithTheCaller) {
  ConnectionOptions opts;
  opts.max_connections = 1;
  Db db = Open(opts);
  ASSERT_TRUE(db.ExecContext(Bg(), "CREATE TABLE t (n INTEGER)"));
  // `make` builds a fresh context for each case, and `want` points at the failure that the waiting
  // `Tx` must return.
  struct Case {
    const char* name;
    std::function<std::pair<ContextPtr, utils::CancelFunc>()> make;
    bool cancel_while_waiting;
    const Error* want;
  };
  const Case cases[] = {
      {"cancelled before", [] { return utils::WithCancel(Bg()); }, false, &utils::kErrCanceled},
      {"cancelled while waiting", [] { return utils::WithCancel(Bg()); }, true, &utils::kErrCanceled},
      {"deadline", [] { return utils::WithTimeout(Bg(), std::chrono::milliseconds(30)); }, false,
       &utils::kErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = db.BeginTx();  // the only connection
    ASSERT_TRUE(held);
    auto [ctx, cancel] = c.make();
    // The first case ends its context before the wait starts. The deadline case is left to its 30
    // ms timer, since cancelling it would give `kErrCanceled` instead of the expected failure.
    if (!c.cancel_while_waiting && std::string_view(c.name) != "deadline") cancel();
    bool ran = false;
    auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
      return Tx(ctx, db, [&](Db&) {
        ran = true;
        return Error();
      });
    });
    if (c.cancel_while_waiting) {
      // Still running after 50 ms shows that the transaction is waiting for the held connection,
      // so the cancel below reaches it during the wait.
      EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      cancel();
    }
    // A wait that ignored the context would only end when the connection
    // comes back.
    bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // This must not leave the test early: the future's destructor blocks until the waiter ends,
    // while `held` would still own the only connection. The rollback below frees a waiter that is
    // stuck, so `get` returns in either case.
    EXPECT_TRUE(ended);
    ASSERT_FALSE(held->RollbackTx());
    Error e = waiter.get();
    EXPECT_TRUE(utils::Is(e, *c.want)) << e.message();
    EXPECT_FALSE(ran);
    cancel();
  }
  // The context ends only the wait: with a free connection the transaction
  // runs for an ended caller too.
  auto [ended, cancel] = utils::WithCancel(Bg());
  cancel();
  bool ran = false;
  EXPECT_FALSE(Tx(ended, db, [&](Db&) {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);

  // The connection came back and serves the next transactions.
  EXPECT_FALSE(Tx(Bg(), db, [](Db& tx) { return utils::ErrorOf(tx.ExecContext(Bg(), "INSERT INTO t VALUES (1)")); }));
  auto n = TxR<int64_t>(Bg(), db, [](Db& tx) -> Result<int64_t> { return QueryInt(tx, "SELECT COUNT(*) FROM t"); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The abandoned waits neither used up the one connection nor made the pool open another.
  EXPECT_EQ(db.GetSQLDb()->open_conns(), 1);
}

}  // namespace
}  // namespace vantorelm::db

namespace vantorelm::db {
namespace {

// A share link carries the share's password after "#": the statement log shows
// the mask for it, and every other argument as before.
TEST_F(ConnectionTest, StatementLogMasksShareLinks) {
  Db db = OpenMigrated();
  const std::string link = "https://share.example/a/b#pass-w0rd";
  handler_->Clear();
  auto share = db.InsertReceivedShare(
      Bg(), {"Trip", "50", {}, Blob{3}, utils::Time::Unix(1700000000), 1, false, std::nullopt, 1, "s-1", link});
  ASSERT_TRUE(share) << share.error().message();
  ASSERT_FALSE(db.SetCollectionShareLink(Bg(), {link, share->ID}));
  // An absent link is logged as <nil> and not as the mask, so the log still tells clearing a link
  // from setting one.
  ASSERT_FALSE(db.SetCollectionShareLink(Bg(), {std::nullopt, share->ID}));
  std::vector<std::string> args;
  for (const auto& r : handler_->Records()) {
    EXPECT_EQ(r.level, utils::kLevelDebug);
    for (const auto& a : r.attrs) {
      if (a.key == "args") args.push_back(a.value.String());
    }
  }
  ASSERT_EQ(args.size(), 3u);
  for (const auto& a : args) EXPECT_EQ(a.find("pass-w0rd"), std::string::npos) << a;
  // Only the link is masked. The blob shows as its length, absent values as <nil>, and Unix second
  // 1700000000 as 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(args[0], "[Trip 50 <nil> [1 bytes] 2023-11-14 22:13:20+00:00 1 false <nil> 1 s-1 ***]");
  EXPECT_EQ(args[1], fmt::format("[*** {}]", share->ID));
  EXPECT_EQ(args[2], fmt::format("[<nil> {}]", share->ID));
}

// The result has one flag per placeholder, in order, true where its value goes to or is compared
// with a secret column. In an INSERT the position in the VALUES group picks the column: a literal
// takes a position but gives no flag, the comma inside COALESCE(?, 1) does not start a new column,
// and each further group counts from the first column again.
TEST(SecretPlaceholdersTest, TiesPlaceholdersToColumns) {
  struct Case {
    const char* sql;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"-- name: X :exec\nUPDATE collection SET share_link = ? WHERE id = ?\n", {true, false}},
      {"UPDATE collection SET name = ?, share_link=? WHERE id = ?", {false, true, false}},
      {"INSERT INTO collection (name, share_link, dirty) VALUES (?, ?, 0) RETURNING id", {false, true}},
      {"INSERT INTO t (share_link, n) VALUES (?, COALESCE(?, 1)), (?, ?) ON CONFLICT (n) DO UPDATE SET n = ?",
       {true, false, true, false, false}},
      {"SELECT c.id FROM collection c WHERE c.share_link IS NOT ? AND c.name LIKE ?", {true, false}},
      {"UPDATE account SET api_key = ?, \"auth_token\" = ?, second_factor = ?", {true, true, true}},
      // A "?" inside a literal or a comment is no placeholder.
      {"SELECT '?' FROM t -- share_link = ?\nWHERE share_link = ? AND id IN (?, ?)", {true, false, false}},
      {"SELECT ?", {false}},
  };
  for (const Case& c : cases) EXPECT_EQ(SecretPlaceholders(c.sql), c.want) << c.sql;
  // Column names match whatever their case, as they do in SQL.
  EXPECT_TRUE(IsSecretColumn("SHARE_LINK"));
  EXPECT_TRUE(IsSecretColumn("access_key"));
  EXPECT_FALSE(IsSecretColumn("share_id"));
  EXPECT_FALSE(IsSecretColumn("key"));  // sealed blobs, logged as their length
}

}  // namespace
}  // namespace vantorelm::db
