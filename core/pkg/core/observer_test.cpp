/*
 * Tests the observer hub against a real database in a temporary directory. Recording observers of
 * each kind write their calls as text lines into one shared journal, so a test fires an event and
 * compares the journal with the expected lines, which checks receivers, arguments and order
 * together. A capturing logger and the crash report directory show what the hub logged and which
 * faults it recorded. The tests cover routing, replacement by identifier, isolation of a faulty
 * observer, and rows that cannot be mapped.
 */
#include "core/pkg/core/observer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {
namespace {

using utils::testing::CaptureHandler;

utils::ContextPtr Bg() { return utils::Context::Background(); }

// Every observer of one test writes "<kind>/<identifier>:<call>" here.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    // Hands the lines over and leaves the journal empty, so the next event is compared on its own.
    return std::exchange(lines, {});
  }
};

// Writes id, state, address and error text with commas between them; a line ending in a comma
// therefore has no error text.
std::string Item(const MediaItem& i) { return fmt::format("{},{},{},{}", i.Id, i.State, i.Url, i.ErrorMessage); }

// Records grid calls and can be told to fail, which lets a test put a faulty observer in front of
// healthy ones.
struct RecGrid : GridObserver {
  RecGrid(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  Journal& j;
  std::string id;
  // Runs at the end of each recorded call when set; left empty, the observer behaves normally.
  std::function<void()> fault;
  std::string Identifier() override { return id; }
  void Log(const std::string& s) {
    // The line is written before the fault is raised, so a call that throws still shows in the
    // journal.
    j.Add("grid/" + id + ":" + s);
    if (fault) fault();
  }
  void MediaAdded(const MediaItem& i) override { Log("MediaAdded(" + Item(i) + ")"); }
  void MediaHideChanged(int64_t id, bool h) override { Log(fmt::format("MediaHideChanged({},{})", id, h)); }
  void MediaLikeChanged(int64_t id, bool l) override { Log(fmt::format("MediaLikeChanged({},{})", id, l)); }
  void MediaRemoved(int64_t id) override { Log(fmt::format("MediaRemoved({})", id)); }
  void MediaStateUpdated(int64_t id, int s) override { Log(fmt::format("MediaStateUpdated({},{})", id, s)); }
  void MediaThumbUpdated(int64_t id, const std::string& p) override {
    Log(fmt::format("MediaThumbUpdated({},{})", id, p));
  }
  void ReloadGrid() override { Log("ReloadGrid"); }
};

struct RecDesktop : DesktopSyncObserver {
  RecDesktop(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  Journal& j;
  std::string id;
  std::string Identifier() override { return id; }
  void Log(const std::string& s) { j.Add("desktop/" + id + ":" + s); }
  void MediaAdded(const MediaItem& i) override { Log("MediaAdded(" + Item(i) + ")"); }
  void MediaDone(const MediaItem& i) override { Log("MediaDone(" + Item(i) + ")"); }
  // The message is recorded next to the item, behind a bar, because the hub passes the text twice:
  // inside the item and as its own argument.
  void MediaFailed(const MediaItem& i, const std::string& m) override { Log("MediaFailed(" + Item(i) + "|" + m + ")"); }
  void MediaProcessing(const MediaItem& i) override { Log("MediaProcessing(" + Item(i) + ")"); }
  void MediaRemoved(int64_t id) override { Log(fmt::format("MediaRemoved({})", id)); }
  void MediaUploading(const MediaItem& i) override { Log("MediaUploading(" + Item(i) + ")"); }
};

// Inside this namespace the unqualified base is the hub's own collection interface, not the one in
// `sync` that the hub implements.
struct RecCollection : CollectionObserver {
  RecCollection(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  Journal& j;
  std::string id;
  std::string Identifier() override { return id; }
  void Log(const std::string& s) { j.Add("collection/" + id + ":" + s); }
  void OnCollectionCreated(int64_t c) override { Log(fmt::format("OnCollectionCreated({})", c)); }
  void OnCollectionDeleted(int64_t c) override { Log(fmt::format("OnCollectionDeleted({})", c)); }
  void OnCollectionUpdated(int64_t c) override { Log(fmt::format("OnCollectionUpdated({})", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { Log(fmt::format("OnMediaAdded({},{})", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { Log(fmt::format("OnMediaRemoved({},{})", c, m)); }
};

struct RecIndex : IndexObserver {
  RecIndex(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  Journal& j;
  std::string id;
  std::string Identifier() override { return id; }
  void IndexStateChanged(const IndexState& s) override {
    // Writes the remaining count as it arrives in the state, where it is called `Pending`.
    j.Add(fmt::format("index/{}:IndexStateChanged({},{})", id, s.State, s.Pending));
  }
};

struct RecMedia : MediaObserver {
  RecMedia(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  Journal& j;
  std::string id;
  std::string Identifier() override { return id; }
  void Log(const std::string& s) { j.Add("media/" + id + ":" + s); }
  // Only the row's id is written, which is enough to show that the row arrived without being
  // mapped.
  void MediaAdded(const db::Medium& r) override { Log(fmt::format("MediaAdded({})", r.ID)); }
  void MediaHideChanged(int64_t id, bool h) override { Log(fmt::format("MediaHideChanged({},{})", id, h)); }
  void MediaLikeChanged(int64_t id, bool l) override { Log(fmt::format("MediaLikeChanged({},{})", id, l)); }
  void MediaRemoved(int64_t id) override { Log(fmt::format("MediaRemoved({})", id)); }
  // Takes the state as 64 bits, as the sync engine's interface has it, while the grid and desktop
  // side of the hub uses int.
  void MediaStateUpdated(int64_t id, int64_t s) override { Log(fmt::format("MediaStateUpdated({},{})", id, s)); }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-hub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the database, crash handler and translations are made, so anything that resolves
    // the XDG config directory lands in the test's own tree.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    log_ = std::make_shared<CaptureHandler>();
    // The database and the repository log to a capture of their own, so `log_` holds only what the
    // hub writes and counting its records stays exact.
    utils::Logger quiet(std::make_shared<CaptureHandler>());
    auto db = db::OpenDatabaseConnection(Bg(), dir_ + "/data.sqlite", quiet, {});
    ASSERT_TRUE(db) << db.error().message();
    // `Migrate` gives back an error value that tests true on failure, hence the negated check. The
    // tables have to exist before rows are inserted.
    ASSERT_FALSE(db->Migrate());
    repo_ = db::NewRepo(*db, quiet);
    auto crash = crash::NewCrashHandler(dir_ + "/crash_logs", "", "test", "test");
    ASSERT_TRUE(crash) << crash.error().message();
    crash_ = std::move(*crash);
    translations_ = i18n::NewTranslations();
    // Built last, because the hub keeps references to the repository and the translations and a
    // pointer to the crash handler.
    hub_ = std::make_unique<coreObserver>(*repo_, utils::Logger(log_), *translations_, crash_.get());
  }
  void TearDown() override {
    // The hub goes first because it refers to the repository, and the directory goes last, after
    // the repository is released. The observers, being locals of the test body, are already
    // destroyed by now; the hub still holds their pointers but does not call them while it is torn
    // down.
    hub_.reset();
    repo_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot fail a test.
    std::filesystem::remove_all(dir_, ec);
  }
  // Adds a row for a local file in state -5 and returns its id, or 0 after recording a failure, so
  // that the test can go on without reading an empty result.
  int64_t Local(const std::string& ref, int64_t type = 0) {
    auto m = repo_->InsertNotImported(Bg(), ref, utils::Time::Unix(1700000000), type, -5, "", {});
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  // Adds a row in state 1 that is known by its remote id only. Without a local reference it must
  // not reach desktop observers on a state change.
  int64_t Remote(const std::string& remote_id) {
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = "r.jpg";
    info.State = 1;
    auto m = repo_->InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  size_t CrashReports() const {
    size_t n = 0;
    // Adds 1 for each regular file and 0 for anything else, so subdirectories do not count as
    // reports.
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/crash_logs")) n += e.is_regular_file();
    return n;
  }

  std::string dir_;
  std::shared_ptr<CaptureHandler> log_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<crash::CrashHandler> crash_;
  std::unique_ptr<i18n::Translations> translations_;
  std::unique_ptr<coreObserver> hub_;
  Journal j_;
};

// Registers one observer of each kind and fires each event in turn. Comparing the whole journal
// also proves that the kinds left out of the expected lines were not called.
TEST_F(HubTest, RoutesEveryEventToItsKindsInOrder) {
  RecGrid grid(j_, "g");
  RecDesktop desk(j_, "d");
  RecCollection coll(j_, "c");
  RecIndex index(j_, "i");
  RecMedia media(j_, "m");
  hub_->RegisterGridObserver(&grid);
  hub_->RegisterDesktopSyncObserver(&desk);
  hub_->RegisterCollectionObserver(&coll);
  hub_->RegisterIndexObserver(&index);
  hub_->RegisterMediaObserver(&media);

  const int64_t local = Local("/p/a.jpg");
  const int64_t remote = Remote("42");
  const int64_t failed = Local("/p/f.jpg");
  // Stores an error text in the row, which makes state -5 arrive as `MediaFailed` instead of
  // `MediaAdded`.
  ASSERT_FALSE(repo_->SetErrorMessage(Bg(), "disk gone", failed));
  // Puts the local row's id into a pattern. `fmt::runtime` is needed because the pattern is only
  // known at run time and cannot be checked by the compiler.
  const auto L = [&](const std::string& f) { return fmt::format(fmt::runtime(f), local); };
  // The item expected in the desktop calls. Its state stays at -5 throughout, because the hub only
  // announces states and does not write them to the database; even `MediaDone` shows the row as it
  // was inserted.
  const std::string local_item = fmt::format("{},-5,/p/a.jpg,", local);

  struct Case {
    std::string name;
    std::function<void()> event;
    std::vector<std::string> want;
  };
  // The order inside the expected lists matters. A state change goes to grid, desktop and media
  // observers in turn, while a removal reaches desktop observers last. For the upload error the
  // first three lines come from the state update, and the fourth is the separate failure call with
  // the text "boom" and no address.
  const std::vector<Case> cases = {
      {"like", [&] { hub_->MediaLikeChanged(7, true); },
       {"grid/g:MediaLikeChanged(7,true)", "media/m:MediaLikeChanged(7,true)"}},
      {"hide", [&] { hub_->MediaHideChanged(7, false); },
       {"grid/g:MediaHideChanged(7,false)", "media/m:MediaHideChanged(7,false)"}},
      {"cached", [&] { hub_->ItemCached(7, "/c/7.webp"); }, {"grid/g:MediaThumbUpdated(7,/c/7.webp)"}},
      {"reload", [&] { hub_->ReloadGrid(); }, {"grid/g:ReloadGrid"}},
      {"added", [&] { hub_->MediaAdded(*repo_->FindMediaById(Bg(), local)); },
       {fmt::format("grid/g:MediaAdded({},-5,,)", local), fmt::format("desktop/d:MediaAdded({},-5,,)", local),
        L("media/m:MediaAdded({})")}},
      {"removed", [&] { hub_->MediaRemoved(7); },
       {"grid/g:MediaRemoved(7)", "media/m:MediaRemoved(7)", "desktop/d:MediaRemoved(7)"}},
      {"trashed: no desktop call", [&] { hub_->MediaStateUpdated(local, 2); },
       {L("grid/g:MediaStateUpdated({},2)"), L("media/m:MediaStateUpdated({},2)")}},
      {"no local reference: no desktop call", [&] { hub_->MediaStateUpdated(remote, -4); },
       {fmt::format("grid/g:MediaStateUpdated({},-4)", remote), fmt::format("media/m:MediaStateUpdated({},-4)", remote)}},
      {"unknown row: no desktop call", [&] { hub_->MediaStateUpdated(9999, 1); },
       {"grid/g:MediaStateUpdated(9999,1)", "media/m:MediaStateUpdated(9999,1)"}},
      {"processing", [&] { hub_->Processing(local); },
       {L("grid/g:MediaStateUpdated({},-4)"), "desktop/d:MediaProcessing(" + local_item + ")",
        L("media/m:MediaStateUpdated({},-4)")}},
      {"uploading", [&] { hub_->Uploading(local); },
       {L("grid/g:MediaStateUpdated({},-3)"), "desktop/d:MediaUploading(" + local_item + ")",
        L("media/m:MediaStateUpdated({},-3)")}},
      {"confirming", [&] { hub_->Confirming(local); },
       {L("grid/g:MediaStateUpdated({},-2)"), L("media/m:MediaStateUpdated({},-2)")}},
      {"uploaded", [&] { hub_->Uploaded(local); },
       {L("grid/g:MediaStateUpdated({},1)"), "desktop/d:MediaDone(" + local_item + ")",
        L("media/m:MediaStateUpdated({},1)")}},
      {"queued again without error", [&] { hub_->MediaStateUpdated(local, -5); },
       {L("grid/g:MediaStateUpdated({},-5)"), "desktop/d:MediaAdded(" + local_item + ")",
        L("media/m:MediaStateUpdated({},-5)")}},
      {"queued with stored error", [&] { hub_->MediaStateUpdated(failed, -5); },
       {fmt::format("grid/g:MediaStateUpdated({},-5)", failed),
        fmt::format("desktop/d:MediaFailed({},-5,/p/f.jpg,disk gone|disk gone)", failed),
        fmt::format("media/m:MediaStateUpdated({},-5)", failed)}},
      {"upload error", [&] { hub_->Error(local, utils::NewError("boom")); },
       {L("grid/g:MediaStateUpdated({},-5)"), "desktop/d:MediaAdded(" + local_item + ")",
        L("media/m:MediaStateUpdated({},-5)"), L("desktop/d:MediaFailed({},-5,,boom|boom)")}},
      {"progress reaches nobody", [&] { hub_->UploadProgress(local, 1, 2); }, {}},
      {"collection created", [&] { hub_->OnCollectionCreated(3); }, {"collection/c:OnCollectionCreated(3)"}},
      {"collection updated", [&] { hub_->OnCollectionUpdated(3); }, {"collection/c:OnCollectionUpdated(3)"}},
      {"collection deleted", [&] { hub_->OnCollectionDeleted(3); }, {"collection/c:OnCollectionDeleted(3)"}},
      {"collection media added", [&] { hub_->OnMediaAdded(3, 4); }, {"collection/c:OnMediaAdded(3,4)"}},
      {"collection media removed", [&] { hub_->OnMediaRemoved(3, 4); }, {"collection/c:OnMediaRemoved(3,4)"}},
      {"index progress", [&] { hub_->SetPending("faces", 12); }, {"index/i:IndexStateChanged(faces,12)"}},
  };
  for (const auto& c : cases) {
    c.event();
    EXPECT_EQ(j_.Take(), c.want) << c.name;
  }
  // Adds 1 for each record with the common prefix. The check asks only that some exist, so it does
  // not pin the number of debug lines.
  size_t notify_lines = 0;
  for (const auto& r : log_->Records()) notify_lines += r.message.starts_with("🚨 notify ");
  EXPECT_GT(notify_lines, 0u);
}

TEST_F(HubTest, OneObserverPerIdentifier) {
  // The first two share an identifier although they are separate objects, which is what sets off
  // the replacement.
  RecGrid app(j_, ""), sync(j_, ""), other(j_, "x");
  hub_->RegisterGridObserver(&app);
  hub_->RegisterGridObserver(&sync);  // same (empty) identifier: replaces the first
  hub_->RegisterGridObserver(&other);
  hub_->ReloadGrid();
  std::vector<std::string> got = j_.Take();
  // Sorting keeps the comparison independent of the order in which the hub visits its observers.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"grid/:ReloadGrid", "grid/x:ReloadGrid"}));

  // Unregistering any observer with that identifier removes whatever is stored.
  RecGrid stranger(j_, "x");
  // This object was never registered, yet it removes `other`, because the hub goes by the
  // identifier alone.
  hub_->UnregisterGridObserver(&stranger);
  RecGrid never(j_, "never");
  // An identifier that is not in the map is ignored, and the remaining observer is still called
  // afterwards.
  hub_->UnregisterGridObserver(&never);
  hub_->ReloadGrid();
  EXPECT_EQ(j_.Take(), std::vector<std::string>{"grid/:ReloadGrid"});

  RecMedia self(j_, kCoreObserverIdentifier);
  hub_->RegisterMediaObserver(&self);
  // The refused observer must not see this event, so the journal may hold the grid line only.
  hub_->MediaRemoved(1);
  EXPECT_EQ(j_.Take(), std::vector<std::string>{"grid/:MediaRemoved(1)"});
  bool warned = false;
  for (const auto& r : log_->Records()) {
    warned |= r.message == "Registering MediaObserver with own identifier, this is not allowed" &&
              CaptureHandler::Attr(r, "identifier") == kCoreObserverIdentifier;
  }
  EXPECT_TRUE(warned);
}

// The faulty observer is named "a" so that it is called first; those after it show that delivery
// goes on. The test body itself must also survive, since the exception may not reach the producer.
TEST_F(HubTest, FaultyObserverSkipsOnlyItsOwnCall) {
  RecGrid a(j_, "a"), b(j_, "b");
  RecMedia m(j_, "m");
  RecDesktop d(j_, "d");
  a.fault = [] { throw std::runtime_error("observer bug"); };
  hub_->RegisterGridObserver(&a);
  hub_->RegisterGridObserver(&b);
  hub_->RegisterMediaObserver(&m);
  hub_->RegisterDesktopSyncObserver(&d);
  const int64_t id = Local("/p/x.jpg");

  hub_->MediaLikeChanged(5, true);
  // The faulty observer's own line is expected too, because it records the call before it throws.
  EXPECT_EQ(j_.Take(), (std::vector<std::string>{"grid/a:MediaLikeChanged(5,true)", "grid/b:MediaLikeChanged(5,true)",
                                                  "media/m:MediaLikeChanged(5,true)"}));
  // Also the deliveries that carry whole items reach every other observer.
  hub_->MediaAdded(*repo_->FindMediaById(Bg(), id));
  // One line each for the two grid observers, the desktop observer and the media observer.
  EXPECT_EQ(j_.Take().size(), 4u);
  // Two events were fired and the faulty observer threw once in each, which makes two reports.
  EXPECT_EQ(CrashReports(), 2u);
}

// A row with unreadable video metadata cannot become an item, so grid and desktop observers are
// passed over while the media observer still gets the row.
TEST_F(HubTest, UnmappableRowReachesOnlyMediaObservers) {
  RecGrid g(j_, "g");
  RecDesktop d(j_, "d");
  RecMedia m(j_, "m");
  hub_->RegisterGridObserver(&g);
  hub_->RegisterDesktopSyncObserver(&d);
  hub_->RegisterMediaObserver(&m);
  // The row is built in memory and never inserted, since `MediaAdded` works on the row it is
  // given.
  db::Medium video;
  video.ID = 77;
  video.Type = 1;
  // These bytes do not decode as metadata, and the row's type sends the mapping down the video
  // path, where that counts as an error.
  video.MetaData = db::Blob{0xff, 0xff, 0xff};
  hub_->MediaAdded(video);
  EXPECT_EQ(j_.Take(), std::vector<std::string>{"media/m:MediaAdded(77)"});
  int errors = 0;
  for (const auto& r : log_->Records()) {
    errors += r.level == utils::kLevelError && r.message.starts_with("failed to get video metadata id: 77: ");
  }
  // Grid and desktop deliveries each map the row themselves, so the same failure is logged twice.
  EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace vantorelm::core
