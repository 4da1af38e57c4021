/*
 * Tests the settings part of the repository, meaning its cache, typed reads, defaults and backup
 * mode, and then the reader-writer lock that guards it. The fixture keeps the raw database handle
 * beside the repository, so a test can change or read rows behind the cache and tell a cached
 * answer from a stored one. A capturing log handler lets tests count statements and search what
 * was logged. The lock tests use promises where an order can be forced and short sleeps where a
 * thread has to be left waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;

class RepoTest : public testing::TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // Count of statements the pool ran, from the statement log.
  size_t Statements() {
    // Each comparison adds 1 for a matching record and 0 for any other.
    size_t n = 0;
    for (auto& r : handler_->Records()) n += r.message == kQueryLogMessage;
    return n;
  }
  Db db_;
  std::unique_ptr<Repo> repo_;
};

// A key without a row must be remembered too, or each read of an unset setting would go to the
// database.
TEST_F(RepoTest, AbsentKeyIsCachedAsAbsent) {
  // Creating the repository runs statements of its own, so the log is emptied before counting.
  handler_->Clear();
  auto v = repo_->GetSetting(Bg(), "never");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::nullopt);
  size_t after_first = Statements();
  EXPECT_EQ(after_first, 1u);
  EXPECT_EQ(*repo_->GetSetting(Bg(), "never"), std::nullopt);
  EXPECT_EQ(Statements(), after_first);
  // The new value has to replace the remembered absence, or the next read would still find
  // nothing.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "never", "now"));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "never"), "now");
}

TEST_F(RepoTest, FailedReadIsReturnedAndNotCached) {
  // Written through the raw handle, so the repository's cache knows nothing of it.
  ASSERT_FALSE(db_.SetSetting(Bg(), {"k", "stored"}));
  auto [ctx, cancel] = utils::WithCancel(Bg());
  cancel();
  auto v = repo_->GetSetting(ctx, "k");
  ASSERT_FALSE(v);
  EXPECT_TRUE(utils::Is(v.error(), utils::kErrCanceled));
  // Had the cancelled read been cached as absent, this one would return no value.
  EXPECT_EQ(*repo_->GetSetting(Bg(), "k"), "stored");
}

// Both writes succeed inside a transaction that is then rolled back. If the cache were updated at
// once, the reads below would return values the database doesn't hold.
TEST_F(RepoTest, TxVariantsUpdateTheCacheOnlyOnCommit) {
  Error fail = utils::NewError("later step failed");
  Error got = Tx(db_, [&](Db& tx) -> Error {
    if (Error e = repo_->SetSettingTx(Bg(), tx, "a", "1")) return e;
    if (Error e = repo_->SetSettingBoolTx(Bg(), tx, "b", true)) return e;
    return fail;
  });
  EXPECT_TRUE(got.SameAs(fail));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "a"), std::nullopt);
  EXPECT_FALSE(repo_->GetBoolSetting(Bg(), "b"));

  ASSERT_FALSE(Tx(db_, [&](Db& tx) {
    if (Error e = repo_->SetSettingTx(Bg(), tx, "a", "1")) return e;
    return repo_->SetSettingBoolTx(Bg(), tx, "b", true);
  }));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "a"), "1");
  EXPECT_TRUE(repo_->GetBoolSetting(Bg(), "b"));
  // On a handle without a transaction the update is immediate.
  ASSERT_FALSE(repo_->SetSettingTx(Bg(), db_, "a", "2"));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "a"), "2");
}

// The row is marked dirty through the raw handle, and the second write must clear that mark as
// well as change the value.
TEST_F(RepoTest, SetSettingLeavesTheRowCleanAndMasksSecrets) {
  ASSERT_FALSE(repo_->SetSetting(Bg(), "x", "1"));
  ASSERT_FALSE(db_.SetSettinDirty(Bg(), {true, "x"}));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "x", "2"));
  EXPECT_EQ(db_.GetDirtySettings(Bg())->size(), 0u);
  handler_->Clear();
  ASSERT_FALSE(repo_->SetSetting(Bg(), "apiKey", "s3cret"));
  // Every attribute of every record is searched, so the value may not appear in the statement log
  // either.
  for (auto& r : handler_->Records()) {
    for (auto& a : r.attrs) EXPECT_EQ(a.value.String().find("s3cret"), std::string::npos) << r.message;
  }
  EXPECT_EQ(*repo_->GetSetting(Bg(), "apiKey"), "s3cret");
}

// A value that can't be read as the wanted type gives no number, or false for a boolean. "4.2" is
// a float but not an integer, twenty nines overflow the integer yet still read as 1e20, and only
// the exact text "true" is true, not "TRUE" or "1".
TEST_F(RepoTest, TypedReads) {
  struct Case {
    const char* value;
    std::optional<int64_t> i;
    std::optional<double> f;
    bool b;
  } cases[] = {
      {"42", 42, 42.0, false},  {"-7", -7, -7.0, false}, {"4.2", std::nullopt, 4.2, false},
      {"", std::nullopt, std::nullopt, false}, {"true", std::nullopt, std::nullopt, true},
      {"TRUE", std::nullopt, std::nullopt, false}, {"1", 1, 1.0, false},
      {"99999999999999999999", std::nullopt, 1e20, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "k" + std::to_string(n++);
    ASSERT_FALSE(repo_->SetSetting(Bg(), key, c.value));
    EXPECT_EQ(repo_->GetSettingInt(Bg(), key), c.i) << c.value;
    EXPECT_EQ(repo_->GetSettingFloat(Bg(), key), c.f) << c.value;
    EXPECT_EQ(repo_->GetBoolSetting(Bg(), key), c.b) << c.value;
  }
  EXPECT_EQ(repo_->GetSettingInt(Bg(), "missing"), std::nullopt);
  EXPECT_EQ(repo_->GetLanguageFormat(), "en");
  // An empty language that was stored is returned as it is; "en" stands in only when the key is
  // missing.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "language", ""));
  EXPECT_EQ(repo_->GetLanguageFormat(), "");

  // Nanoseconds and an offset other than zero show whether the stored text keeps the full time and
  // its zone.
  utils::Time t = utils::Time::Date(2024, 6, 7, 8, 9, 10, 123456789, -5 * 3600);
  ASSERT_FALSE(repo_->SetVeryFirstQueryTime(Bg(), t));
  auto back = repo_->GetVeryFirstQueryTime(Bg());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->OffsetSeconds(), -5 * 3600);
}

// The install date and a changed backup setting must survive a second start on the same database.
TEST_F(RepoTest, DefaultsAreWrittenOnceAndKept) {
  EXPECT_EQ(*repo_->GetSetting(Bg(), "backupCamera"), "true");
  EXPECT_EQ(*repo_->GetSetting(Bg(), "backupVideos"), "true");
  auto install = *repo_->GetSetting(Bg(), "installDate");
  ASSERT_TRUE(install);
  EXPECT_TRUE(utils::Time::ParseRFC3339(*install));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "backupCamera", "false"));
  handler_->Clear();
  // A new repository begins with a cache of its own, so these reads show what is in the database.
  auto second = NewRepo(db_, logger_);
  EXPECT_EQ(*second->GetSetting(Bg(), "backupCamera"), "false");
  EXPECT_EQ(*second->GetSetting(Bg(), "installDate"), *install);
  EXPECT_THAT(handler_->Messages(utils::kLevelError), ::testing::IsEmpty());
}

// The rows start as one in -5, two in -6 and one in 1. Switching to "all" moves the two and gives
// three in -5; switching back moves all three to -6, including the one that began in -5. The
// finished row stays in state 1 throughout.
TEST_F(RepoTest, BackupModeMovesNotUploadedMedia) {
  for (const char* sql : {"INSERT INTO media (type, state) VALUES (0, -5)", "INSERT INTO media (type, state) VALUES (0, -6)",
                          "INSERT INTO media (type, state) VALUES (0, -6)", "INSERT INTO media (type, state) VALUES (0, 1)"}) {
    ASSERT_TRUE(db_.ExecContext(Bg(), sql));
  }
  EXPECT_EQ(repo_->GetBackupMode(Bg()), "manual");
  ASSERT_FALSE(repo_->SetBackupMode(Bg(), "manual"));  // same mode: nothing moves
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -5"), 1);
  // Setting the mode that already applies writes nothing, so the key is still absent.
  EXPECT_EQ(*repo_->GetSetting(Bg(), "backupMode"), std::nullopt);
  ASSERT_FALSE(repo_->SetBackupMode(Bg(), "all"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -5"), 3);
  EXPECT_EQ(repo_->GetBackupMode(Bg()), "all");
  ASSERT_FALSE(repo_->SetBackupMode(Bg(), "manual"));
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -6"), 3);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = 1"), 1);
}

// A swap that fails half-way must not leave the new mode stored over items
// that still sit in the old mode's state.
TEST_F(RepoTest, FailedBackupStateSwapKeepsModeAndStates) {
  for (const char* sql : {"INSERT INTO media (type, state) VALUES (0, -6)", "INSERT INTO media (type, state) VALUES (0, -6)",
                          "INSERT INTO media (type, state) VALUES (0, 1)"}) {
    ASSERT_TRUE(db_.ExecContext(Bg(), sql));
  }
  // The second moved row aborts the statement after the first has moved.
  ASSERT_TRUE(db_.ExecContext(Bg(),
                              "CREATE TRIGGER swap_fault BEFORE UPDATE OF state ON media "
                              "WHEN NEW.state = -5 AND OLD.id = 2 "
                              "BEGIN SELECT RAISE(ABORT, 'injected swap fault'); END"));
  // ABORT undoes the changes of the failing statement, so the first row goes back to -6, and the
  // stored mode must be undone along with it.
  Error e = repo_->SetBackupMode(Bg(), "all");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), ::testing::HasSubstr("injected swap fault"));
  EXPECT_EQ(repo_->GetBackupMode(Bg()), "manual");
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM settings WHERE key = 'backupMode'"), 0);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -6"), 2);
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -5"), 0);

  // Once the fault is gone the same switch goes through whole.
  ASSERT_TRUE(db_.ExecContext(Bg(), "DROP TRIGGER swap_fault"));
  ASSERT_FALSE(repo_->SetBackupMode(Bg(), "all"));
  EXPECT_EQ(repo_->GetBackupMode(Bg()), "all");
  EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media WHERE state = -5"), 2);
}

// Close has to wait for the lock that operations hold, or the pool would be closed under a running
// query.
TEST_F(RepoTest, CloseWaitsForARunningOperation) {
  std::promise<void> entered;
  std::promise<void> release;
  std::thread reader([&] {
    std::shared_lock lock(repo_->mutex());
    entered.set_value();
    release.get_future().wait();
    EXPECT_EQ(QueryInt(db_, "SELECT 1"), 1);  // the pool is still open
  });
  // Close starts only once the reader is known to hold the lock.
  entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { return repo_->Close(); });
  // A timeout is the expected result here: Close is still blocked after 50 milliseconds.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  reader.join();
  EXPECT_FALSE(closed.get());
  // A call after Close returns an error the caller can recognise.
  EXPECT_TRUE(utils::Is(repo_->SetSetting(Bg(), "a", "b"), kErrDbClosed));
}

TEST(RwLockTest, ReadersOverlapWritersExclude) {
  RwLock lock(true);
  std::atomic<int> readers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> writer_in{false};
  std::atomic<bool> overlap_with_writer{false};
  // Two readers inside at the same time, for certain (no writer waiting yet:
  // a waiting writer would queue the second reader behind it).
  std::promise<void> a_in, b_in;
  // Thread a keeps its shared lock until b is inside as well, so the test would hang if two
  // readers shut each other out.
  std::thread a([&] {
    std::shared_lock l(lock);
    a_in.set_value();
    b_in.get_future().wait();
  });
  std::thread b([&] {
    a_in.get_future().wait();
    std::shared_lock l(lock);
    b_in.set_value();
  });
  a.join();
  b.join();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        std::shared_lock l(lock);
        // Checked from both sides: a reader looks for the writer's flag, and the writer looks for
        // a reader count above 0.
        if (writer_in) overlap_with_writer = true;
        int now = ++readers;
        int prev = max_readers.load();
        while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --readers;
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 200; ++k) {
      std::unique_lock l(lock);
      writer_in = true;
      if (readers != 0) overlap_with_writer = true;
      std::this_thread::yield();
      writer_in = false;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap_with_writer);
}

// The main thread holds a shared lock, a writer waits for it, and a new reader then arrives.
// Letting that reader in would allow a steady stream of readers to hold the writer off for good.
TEST(RwLockTest, WaitingWriterIsPreferredOverNewReaders) {
  RwLock lock(false);
  lock.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::thread writer([&] {
    std::unique_lock l(lock);
    writer_at = ++order;
  });
  // Waiting on the lock can't be seen from outside, so the sleep gives the writer time to get
  // there.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the writer now waits
  std::thread reader([&] {
    std::shared_lock l(lock);
    reader_at = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A value of 0 means the reader hasn't run yet, since the counter hands out numbers from 1.
  EXPECT_EQ(reader_at, 0);  // queued behind the writer
  lock.unlock_shared();
  writer.join();
  reader.join();
  // Releasing the shared lock lets the writer in first, so it draws 1 and the reader 2.
  EXPECT_LT(writer_at, reader_at);
}

// Taking the shared lock twice on one thread can deadlock when a writer queues in between, so the
// lock reports it through the callback.
TEST(RwLockTest, ReentryOnTheSameThreadIsDetected) {
  int reported = 0;
  RwLock lock(true, [&](const RwLock&) { ++reported; });
  lock.lock_shared();
  EXPECT_TRUE(lock.HeldByThisThread());
  lock.lock_shared();  // no writer waits, so this does not block
  EXPECT_EQ(reported, 1);
  // Each lock_shared needs its own unlock, and the thread counts as a holder until the last one.
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_FALSE(lock.HeldByThisThread());
  std::thread other([&] {
    std::shared_lock l(lock);  // another thread is not a re-entry
  });
  // The main thread holds nothing at this point, so this is a first entry even if the other thread
  // is inside at the same time, and the report count stays at 1.
  lock.lock_shared();
  other.join();
  lock.unlock_shared();
  EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace vantorelm::db
