// The named maintenance tasks, run through RunTaskCtx on a seeded library with
// the service faked on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/key.h"
#include "core/pkg/core/cluster_double_test.h"
#include "core/pkg/core/library_fixture_test.h"
#include "core/pkg/core/library_sql_test.h"

namespace vantorelm::core {

// Runs the maintenance tasks by name against a seeded library and checks what they leave behind:
// rows, settings, cache folders, crash reports and requests to the fake service. A test arranges
// its state through the repository or raw SQL, starts the task with Run, and reads the result back
// with Int, Setting or the file system. Progress lands in one recording observer that all runs of
// a test share, so its entries add up in order. The fixture points the crash handler at the fake
// before any test body starts, because several tests produce reports on purpose.
struct MaintenanceTestAccess {
  static crash::CrashHandler& Crash(VantorelmCore& c) { return *c.crash_handler_; }
};

namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A cluster service whose clustering runs into a fault.
class FaultingClusterService : public RecordingClusterService {
 public:
  // Throws instead of returning an error, so the task runner's handling of an exception is
  // exercised and not its handling of a failed result.
  utils::Error RunClustering(const utils::ContextPtr&, search::IndexObserver&) override {
    throw std::runtime_error("cluster table is gone");
  }
};

class MaintenanceTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // next statement would use a core_ that may never have been built.
    if (HasFatalFailure()) return;
    // Reports go to the fake, never elsewhere; unscripted it answers 404 and
    // every report stays on disk.
    MaintenanceTestAccess::Crash(*core_).SetEndpoint(fake_.BaseUrl() + "/api/v1/crash");
  }

  // The background context is never cancelled, so a task started here runs to its own end. The
  // cancellation test calls RunTaskCtx itself with another context.
  utils::Error Run(const std::string& name) { return core_->RunTaskCtx(Bg(), name, observer_); }

  fs::path CacheDir() { return core_->cacheDir(); }

  // Counts regular files only. The iterator throws when the folder is missing, so crash_logs has
  // to exist before this is called.
  size_t CrashReports() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(CacheDir() / "crash_logs")) n += e.is_regular_file();
    return n;
  }

  void Sql(const std::string& statement) { ExecLibrarySql(data_, statement); }
  int64_t Int(const std::string& query) { return QueryLibraryInt(data_, query); }

  std::string Setting(const std::string& key) {
    auto v = repo().GetSetting(Bg(), key);
    EXPECT_TRUE(v) << key;
    return v && *v ? **v : "<none>";
  }

  // Parent folders are made first because ofstream doesn't create them. The stream is a temporary,
  // so the file is written and closed when this returns.
  static void WriteFile(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  RecordingTask observer_;
};

TEST_F(MaintenanceTest, TaskNamesListsTheTwentyTasksInTableOrder) {
  // The list is compared as one joined string, so a renamed, moved, added or dropped task fails
  // here.
  EXPECT_EQ(core_->TaskNames(),
            "Reset Local Cursor,Run Search Indexer,Clear Search Index,Clear Tombstones,Reset Remote Cursor,"
            "Clear media cache,Reset face clusters,Cluster unclustered faces,Delete duplicate media,Boom!,"
            "Send Crash Report,Cache square thumbnails,Cache 1920le thumbnails,Purge cache,Clean OCR Labels,"
            "Reindex OCR Labels,Clean Classification Labels,Reindex Classification Labels,Remove all Face Data,"
            "Count 100");
}

TEST_F(MaintenanceTest, OnlyTheExactNameRunsATask) {
  // Each entry is one step away from a real name: case, a doubled space, a leading or trailing
  // space, nothing at all, or a missing exclamation mark. The lookup may therefore neither trim,
  // nor ignore case, nor accept a prefix.
  for (const char* name : {"purge cache", "Purge  cache", " Purge cache", "Purge cache ", "", "Boom"}) {
    SCOPED_TRACE(name);
    utils::Error err = Run(name);
    ASSERT_TRUE(err);
    EXPECT_TRUE(utils::Is(err, kErrInvalidTaskName));
    EXPECT_EQ(err.message(), "invalid task name");
  }
  // An unknown name is an ordinary error and must not be recorded as a crash.
  EXPECT_EQ(CrashReports(), 0u);
}

TEST_F(MaintenanceTest, PurgeCacheRemovesOnlyTheCacheTypeFoldersAndToleratesMissingOnes) {
  const fs::path cache = CacheDir();
  const fs::path outside = fs::path(dir_) / "outside";
  auto& access = LibraryTestAccess::Cache(*core_);
  auto key = cache::KeyForRep(5, "1920le");
  ASSERT_TRUE(key);
  // This entry goes in through the cache, while the files below are written straight to disk, so
  // the purge also has to remove files the cache was never told about.
  ASSERT_FALSE(cache::PutByteSlice(access, "preview", *key));
  for (const char* folder : {"150sq", "250h", "chunk"}) WriteFile(cache / folder / "000001.webp");
  // The cache's other type folders go with its entries and access records.
  for (const char* entry : {"geodata/000001.pb", "playlist/000001.m3u8", "face/000001.webp"}) WriteFile(cache / entry);
  // Beside the type folders: other subsystems' files.
  for (const char* kept : {"crash_logs/keep.txt", "clusters/1.webp", "import-work/a.jpg", "note.txt"}) {
    WriteFile(cache / kept);
  }
  // "orig" is a link to a folder elsewhere: the link goes, the target stays.
  WriteFile(outside / "precious.jpg");
  // Creating the link fails if something of that name exists, so a real "orig" folder has to go
  // first.
  fs::remove_all(cache / "orig");
  fs::create_directory_symlink(outside, cache / "orig");

  // An Error converts to true when it is set, so EXPECT_FALSE on a run means that the task
  // succeeded.
  EXPECT_FALSE(Run("Purge cache"));
  for (const char* gone : {"150sq", "250h", "1920le", "chunk", "orig", "geodata", "playlist", "face"}) {
    // symlink_status looks at the link itself. Following the link would report on the target
    // folder, which is meant to survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / gone))) << gone;
  }
  for (const char* kept : {"crash_logs/keep.txt", "clusters/1.webp", "import-work/a.jpg", "note.txt"}) {
    EXPECT_TRUE(fs::exists(cache / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(outside / "precious.jpg"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cache_access_stat"), 0);
  EXPECT_EQ(Count(utils::kLevelInfo, "purging chunks"), 1);

  // Again with the whole cache folder gone; the cache stores into it afterwards.
  fs::remove_all(cache);
  EXPECT_FALSE(Run("Purge cache"));
  // The return value alone would not reveal a failure that is only logged, so the log is checked
  // as well.
  EXPECT_EQ(Count(utils::kLevelError, "failed to clear cache"), 0);
  EXPECT_EQ(Count(utils::kLevelError, "failed to clear cache stats"), 0);
  ASSERT_FALSE(cache::PutByteSlice(access, "preview", *key));
  EXPECT_TRUE(access.Has(*key));
}

TEST_F(MaintenanceTest, ClearMediaCacheEvictsEveryEvictableEntry) {
  auto& access = LibraryTestAccess::Cache(*core_);
  std::vector<cache::Key> evictable, kept;
  // Three ids with two representations each give six entries that must go, and the three 150sq
  // thumbnails of the same ids must stay. Eviction therefore has to go by representation and not
  // by medium.
  for (int64_t id = 1; id <= 3; ++id) {
    for (const char* rep : {"250h", "1920le"}) evictable.push_back(*cache::KeyForRep(id, rep));
    kept.push_back(*cache::KeyForRep(id, "150sq"));
  }
  for (const auto& k : evictable) ASSERT_FALSE(cache::PutByteSlice(access, "some bytes", k));
  for (const auto& k : kept) ASSERT_FALSE(cache::PutByteSlice(access, "thumb", k));

  EXPECT_FALSE(Run("Clear media cache"));
  for (const auto& k : evictable) EXPECT_FALSE(access.Has(k)) << k.String();
  for (const auto& k : kept) EXPECT_TRUE(access.Has(k)) << k.String();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cache_access_stat WHERE type > 10"), 0);
}

TEST_F(MaintenanceTest, CrashTasksRecordOneReportEachAndSucceed) {
  size_t before = CrashReports();
  for (const char* name : {"Boom!", "Send Crash Report"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Run(name));
    // Compared with the count before each run, so each task has to add exactly one report of its
    // own.
    EXPECT_EQ(CrashReports(), before + 1);
    before = CrashReports();
  }
  bool stupid = false;
  // Both tasks have left a report and the file names aren't known here, so every file is read and
  // one match is enough.
  for (const auto& e : fs::directory_iterator(CacheDir() / "crash_logs")) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    stupid |= text.find("something stupid happened") != std::string::npos;
  }
  EXPECT_TRUE(stupid);
}

TEST_F(MaintenanceTest, TheNoCrashLogFlagKeepsReportsFromTheService) {
  // The fake would accept a report here, so an empty journal can only mean that none was sent, not
  // that one was refused.
  fake_.On("POST", "/api/v1/crash", fakeservice::Answer{.status = 200, .body = "{}"});
  ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "no_crash_log", true));
  EXPECT_FALSE(Run("Send Crash Report"));
  EXPECT_FALSE(Run("Boom!"));
  EXPECT_THAT(fake_.RequestsTo("POST", "/api/v1/crash"), IsEmpty());
  EXPECT_EQ(CrashReports(), 2u);

  // Allowed again: the next report takes the waiting ones along.
  ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "no_crash_log", false));
  EXPECT_FALSE(Run("Send Crash Report"));
  // Two reports were waiting and this run adds a third. A single request has to empty the folder
  // of all three.
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/v1/crash").size(), 1u);
  EXPECT_EQ(CrashReports(), 0u);
}

TEST_F(MaintenanceTest, AFaultInsideATaskBecomesACrashReportAndNoError) {
  LibraryTestAccess::SetClusterService(*core_, std::make_shared<FaultingClusterService>());
  EXPECT_FALSE(Run("Cluster unclustered faces"));
  // No count is taken beforehand, so this also relies on a fresh library starting without reports.
  EXPECT_EQ(CrashReports(), 1u);
}

TEST_F(MaintenanceTest, ClusterTasksReportProgressThroughTheTaskObserver) {
  auto clusters = std::make_shared<RecordingClusterService>();
  LibraryTestAccess::SetClusterService(*core_, clusters);
  EXPECT_FALSE(Run("Cluster unclustered faces"));
  EXPECT_FALSE(Run("Reset face clusters"));
  EXPECT_THAT(clusters->Take(), ElementsAre("RunClustering", "RebuildFaceClusters"));
  // The service is handed only an IndexObserver, so these entries show its calls being passed on
  // to the task's observer. They are the joint record of both runs.
  EXPECT_THAT(observer_.Take(), ElementsAre("total 3", "message finding clusters for face...", "finished 0",
                                             "message finding clusters for face...", "finished 3"));
  clusters->Fail(utils::NewError("no faces table"));
  utils::Error err = Run("Reset face clusters");
  ASSERT_TRUE(err);
  // Compared in full, so the service's error has to come through without added text.
  EXPECT_EQ(err.message(), "no faces table");
}

TEST_F(MaintenanceTest, ResetRemoteCursorEmptiesTheFourCursorsInOrder) {
  const std::vector<std::string> keys = {"remoteCollectionCursor", "remoteMediaCursor", "remoteSearchLabelCursor",
                                         "remoteCollectionMediaCursor"};
  // Every cursor gets a value containing its own key, so a write that lands on the wrong key shows
  // up in the checks below.
  for (const auto& k : keys) ASSERT_FALSE(repo().SetSetting(Bg(), k, "cursor-" + k));
  EXPECT_FALSE(Run("Reset Remote Cursor"));
  for (const auto& k : keys) EXPECT_EQ(Setting(k), "") << k;

  // The second write fails: the first is done, the others untouched.
  for (const auto& k : keys) ASSERT_FALSE(repo().SetSetting(Bg(), k, "cursor-" + k));
  // The trigger comes after the seeding, which would otherwise be refused for this key too. SQLite
  // fires a BEFORE INSERT trigger for an upsert even when the row already exists.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'remoteMediaCursor' "
      "BEGIN SELECT RAISE(ABORT, 'media cursor is read-only'); END");
  utils::Error err = Run("Reset Remote Cursor");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("media cursor is read-only"));
  // The first cursor stays empty after the failure, so the four writes are not rolled back
  // together.
  EXPECT_EQ(Setting("remoteCollectionCursor"), "");
  EXPECT_EQ(Setting("remoteMediaCursor"), "cursor-remoteMediaCursor");
  EXPECT_EQ(Setting("remoteSearchLabelCursor"), "cursor-remoteSearchLabelCursor");
}

TEST_F(MaintenanceTest, ResetLocalCursorForgetsEveryScan) {
  auto a = repo().AddSyncDirectory(Bg(), "/photos/a", true);
  auto b = repo().AddSyncDirectory(Bg(), "/photos/b", true);
  ASSERT_TRUE(a && b);
  // Both folders get a scan time, so a reset that reached only one of them would be noticed.
  ASSERT_FALSE(repo().SetSyncDirectoryLastScan(Bg(), a->ID, utils::Time::Unix(1700000000)));
  ASSERT_FALSE(repo().SetSyncDirectoryLastScan(Bg(), b->ID, utils::Time::Unix(1700000100)));
  ASSERT_FALSE(repo().SetSetting(Bg(), "localMediaCursor", "2026-01-01T00:00:00Z"));

  EXPECT_FALSE(Run("Reset Local Cursor"));
  auto folders = repo().GetSyncDirectories(Bg());
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  for (const auto& f : *folders) EXPECT_FALSE(f.LastScan.has_value()) << f.Directory;
  EXPECT_EQ(Setting("localMediaCursor"), "");
}

TEST_F(MaintenanceTest, ClearTombstonesDeletesOnlyDeletedRowsThatAreNoLongerDirty) {
  // Only 101 may go. Row 102 is deleted as well but still dirty, so the service has yet to hear of
  // it, and 103 and 104 are clean but not in state 3.
  Sql("INSERT INTO media (id, type, state, dirty) VALUES (101, 0, 3, 0), (102, 0, 3, 1), (103, 0, 1, 0), "
      "(104, 0, 2, 0)");
  EXPECT_FALSE(Run("Clear Tombstones"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media WHERE id = 101"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media WHERE id IN (102, 103, 104)"), 3);
}

TEST_F(MaintenanceTest, CleaningOneLabelTypeLeavesTheOthersAndTheirLinks) {
  const int64_t m = Remote("r1");
  // One label for each of three types, all linked to the same medium, so a clean that went by
  // medium instead of by label type would take too much.
  Sql("INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES "
      "(1, 0, 2, 'STOP', 0), (2, 0, 3, 'dog', 0), (3, 0, 6, 'beach', 0)");
  Sql(fmt::format("INSERT INTO search_label_media (media_id, label_id) VALUES ({0}, 1), ({0}, 2), ({0}, 3)", m));

  EXPECT_FALSE(Run("Clean OCR Labels"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label WHERE id IN (2, 3)"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label WHERE id = 1"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id IN (2, 3)"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media WHERE label_id = 1"), 0);

  EXPECT_FALSE(Run("Clean Classification Labels"));
  // Label 1 is already gone, so a sum of 3 means that only label 3 is left. If label 2 had
  // survived, the sum would be 5.
  EXPECT_EQ(Int("SELECT SUM(id) FROM search_label"), 3);
  EXPECT_EQ(Int("SELECT SUM(label_id) FROM search_label_media"), 3);

  // The links can't go: the labels stay too.
  Sql("INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (4, 0, 2, 'EXIT', 0)");
  Sql(fmt::format("INSERT INTO search_label_media (media_id, label_id) VALUES ({}, 4)", m));
  // Added only now, because the two cleans above have to be able to delete links.
  Sql("CREATE TRIGGER refuse BEFORE DELETE ON search_label_media BEGIN SELECT RAISE(ABORT, 'links locked'); END");
  utils::Error err = Run("Clean OCR Labels");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("links locked"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label WHERE id = 4"), 1);
}

TEST_F(MaintenanceTest, ClearSearchIndexDropsLabelsLinksAndTheLabelCursor) {
  const int64_t m = Remote("r1");
  Sql("INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES (1, 0, 6, 'beach', 0)");
  Sql(fmt::format("INSERT INTO search_label_media (media_id, label_id) VALUES ({}, 1)", m));
  ASSERT_FALSE(repo().SetSetting(Bg(), "remoteSearchLabelCursor", "42"));
  EXPECT_FALSE(Run("Clear Search Index"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media"), 0);
  // Rules out the old value only, so an emptied cursor and a removed one both pass.
  EXPECT_NE(Setting("remoteSearchLabelCursor"), "42");
}

TEST_F(MaintenanceTest, RemoveAllFaceDataAsksTheServiceThenClearsLocalFaces) {
  struct Case {
    std::string name;
    std::string clusters;  // SQL values, or empty
    std::string query;
  };
  const Case cases[] = {
      {"no remote clusters", "", "id="},
      {"two remote clusters, one local only",
       "(1, 'Ann', '9001', 0), (2, 'Bob', NULL, 0), (3, 'Cy', '9003', 0)", "id=9001,9003"},
  };
  fake_.On("DELETE", "/api/v1/search-label", fakeservice::Answer{.status = 204});
  fake_.On("DELETE", "/api/v1/search-label/purge", fakeservice::Answer{.status = 204});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answers serve both cases, but the journal has to start empty for each, or the
    // second would also see the first one's calls.
    fake_.ClearJournal();
    Sql("DELETE FROM clusters");
    if (!c.clusters.empty()) Sql("INSERT INTO clusters (id, name, remote_id, state) VALUES " + c.clusters);
    WriteFile(CacheDir() / "face" / "000001.webp");
    WriteFile(CacheDir() / "clusters" / "000002.webp");
    WriteFile(CacheDir() / "150sq" / "000001.webp");

    EXPECT_FALSE(Run("Remove all Face Data"));
    std::vector<std::string> calls;
    for (const auto& r : fake_.Requests()) calls.push_back(r.method + " " + r.path + "?" + r.query);
    // Pins the order as well: the clusters are deleted on the service before the purge is asked
    // for. The purge carries no query, hence the bare question mark.
    EXPECT_THAT(calls, ElementsAre("DELETE /api/v1/search-label?" + c.query, "DELETE /api/v1/search-label/purge?"));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE state != 1"), 0);
    EXPECT_FALSE(fs::exists(CacheDir() / "face"));
    EXPECT_FALSE(fs::exists(CacheDir() / "clusters"));
    EXPECT_TRUE(fs::exists(CacheDir() / "150sq" / "000001.webp"));
  }
}

TEST_F(MaintenanceTest, RemoveAllFaceDataStopsAtTheFirstRefusal) {
  struct Case {
    int delete_status;
    int purge_status;
    std::string want;
    size_t purges;
  };
  // A refused delete must keep the purge from being asked at all, so 0 requests. When the purge
  // itself is refused, it has been asked once.
  const Case cases[] = {
      {500, 204, "failed to remove clusters from server: ", 0},
      {204, 500, "failed to purge deleted clusters from server: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.ClearJournal();
    fake_.On("DELETE", "/api/v1/search-label", fakeservice::Answer{.status = c.delete_status});
    fake_.On("DELETE", "/api/v1/search-label/purge", fakeservice::Answer{.status = c.purge_status});
    // The previous case leaves its row in place by design, so id 1 has to be freed before it is
    // inserted again.
    Sql("DELETE FROM clusters");
    Sql("INSERT INTO clusters (id, name, remote_id, state) VALUES (1, 'Ann', '9001', 0)");
    WriteFile(CacheDir() / "face" / "000001.webp");

    utils::Error err = Run("Remove all Face Data");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(fake_.RequestsTo("DELETE", "/api/v1/search-label/purge").size(), c.purges);
    // Nothing local is touched.
    EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = 1"), 0);
    EXPECT_TRUE(fs::exists(CacheDir() / "face" / "000001.webp"));
  }
}

TEST_F(MaintenanceTest, Count100EndsWithTheContextsErrorWhenCancelled) {
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // Cancelled as soon as the third count is out: the wait for the fourth
  // ends at once.
  observer_.on_message = [cancel = cancel](const std::string& message) {
    if (message == "Counting 2") cancel();
  };
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return core_->RunTaskCtx(ctx, "Count 100", observer_); });
  // The task runs on its own thread so that a missed cancel fails after 30 seconds instead of
  // hanging. It is then cancelled and waited for before the record is read, since it may still be
  // writing to it.
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    cancel();
    run.wait();
    FAIL() << "Count 100 did not end after the cancel; saw " << ::testing::PrintToString(observer_.Take());
  }
  utils::Error err = run.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  // The count of finished steps goes out before each message. The cancel arrives with "Counting
  // 2", so "finished 3" must not appear.
  EXPECT_THAT(observer_.Take(), ElementsAre("total 100", "finished 0", "message Counting 0", "finished 1",
                                             "message Counting 1", "finished 2", "message Counting 2"));
}

}  // namespace
}  // namespace testing
}  // namespace vantorelm::core
