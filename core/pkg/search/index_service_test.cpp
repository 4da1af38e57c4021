/*
 * Runs the index service against the fixture's library with scripted indexers, and checks which
 * labels end up linked to which medium. A test usually adds media, builds a service, runs it, and
 * then reads the result back through Linked, Backlog or plain SQL, with the observer and the
 * captured log as further witnesses. Whether a medium is still due is decided by its label links
 * for that type, so an earlier run in the same test changes what a later one is offered. Indexer
 * callbacks may run on several worker threads, so those that collect results during a pooled run
 * take a lock. The threaded tests also depend on their order of steps: a callback is held or
 * cancelled only once it is known to have started.
 */
#include "core/pkg/search/index_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pkg/search/fixture_test.h"
#include "core/pkg/search/metadata_indexers.h"

namespace vantorelm::search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::Bg;
using testing::RecordingObserver;
using testing::Returning;
using testing::Row;
using testing::ScriptedIndexer;

class IndexServiceTest : public testing::SearchLibraryTest {
 protected:
  // Each call builds a new service over the same repository, log and translations, so labels
  // stored through one service count as indexed for the next. The default of four workers leaves
  // two for an indexer that uses AI.
  std::unique_ptr<IndexService> Service(std::vector<IndexerPtr> indexers, int64_t workers = 4) {
    return std::make_unique<IndexService>(*repo_, service_logger_, std::move(indexers), *translations_, workers);
  }
};

TEST_F(IndexServiceTest, MediaWithoutLabelsShareOnePlaceholder) {
  const int64_t a = Add({});
  const int64_t b = Add({});
  auto keyword = Returning(kLabelTypeKeyword, "keyword", {});
  auto service = Service({keyword});
  RecordingObserver observer;

  // An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(service->IndexMediaItems(Bg(), &observer));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label"), 1);
  // Linked writes each label as language/type/text/order/visibility. This one is English (1), of
  // the keyword type (6), with empty text, kPlaceholderOrder and hidden.
  EXPECT_THAT(Linked(a), ElementsAre("1/6//99999/hidden"));
  EXPECT_THAT(Linked(b), ElementsAre("1/6//99999/hidden"));
  EXPECT_THAT(Backlog(kLabelTypeKeyword), IsEmpty());
  auto reports = observer.Reports();
  ASSERT_FALSE(reports.empty());
  // The first report carries the whole backlog, here two media. This indexer's progress text
  // arrives as its bare key, unlike the translated one for "time" in the next test.
  EXPECT_EQ(reports.front(), std::make_pair(std::string("indexing_keyword"), int64_t{2}));
  EXPECT_EQ(reports.back(), std::make_pair(std::string(""), int64_t{0}));

  // A second run has nothing to do and says so.
  RecordingObserver again;
  // Without this the debug lines of the first run would be counted against the second.
  log_->Clear();
  ASSERT_FALSE(service->IndexMediaItemsWith(Bg(), *keyword, &again));
  // Still the two calls of the first run, one for each medium: the placeholder links keep both out
  // of the new backlog.
  EXPECT_EQ(keyword->calls, 2);
  // A single run reports its empty backlog as 0 under its own text. The closing empty text belongs
  // to IndexMediaItems, which loops over the indexers.
  EXPECT_THAT(again.Reports(), ElementsAre(Pair("indexing_keyword", 0)));
  EXPECT_THAT(log_->Messages(utils::kLevelDebug), IsEmpty());

  // The German placeholder is a row of its own.
  translations_->SetLocale("de");
  // A new medium is needed because the first two are already linked. The single-medium path writes
  // a placeholder as well, now with language 2.
  const int64_t c = Add({});
  ASSERT_FALSE(service->IndexMediaItem(Bg(), Medium(c)));
  EXPECT_THAT(Linked(c), ElementsAre("2/6//99999/hidden"));
}

TEST_F(IndexServiceTest, ProgressTextIsTranslated) {
  Add({});
  auto service = Service({Returning(kLabelTypeDate, "time", {})});
  RecordingObserver observer;
  ASSERT_FALSE(service->IndexMediaItems(Bg(), &observer));
  // One medium gives two progress reports, both with a count of 1, before the closing empty text.
  // The count is a hint and need not have dropped by the second report.
  EXPECT_THAT(observer.Reports(), ElementsAre(Pair("Preparing time travel", 1), Pair("Preparing time travel", 1),
                                              Pair("", 0)));
}

TEST_F(IndexServiceTest, FailingIndexerLeavesTheMediumInTheBacklog) {
  const int64_t ok = Add({.file_name = "ok.jpg"});
  const int64_t bad = Add({.file_name = "bad.jpg"});
  auto indexer = std::make_shared<ScriptedIndexer>(
      kLabelTypeCamera, "camera", false,
      [&](const utils::ContextPtr&, const db::Medium& m) -> utils::Result<std::vector<SearchLabel>> {
        if (m.ID == bad) return utils::Unexpected(utils::NewError("unreadable"));
        return std::vector<SearchLabel>{{kLabelTypeCamera, "Canon", 0, 10, false}};
      });
  auto service = Service({indexer});

  // A medium that fails does not fail the run; the error shows only in the log and in the backlog.
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  EXPECT_THAT(Linked(ok), ElementsAre("0/7/Canon/10/hidden"));
  EXPECT_THAT(Linked(bad), IsEmpty());
  EXPECT_THAT(Backlog(kLabelTypeCamera), ElementsAre(bad));
  bool logged = false;
  for (const auto& r : log_->Records()) {
    if (r.message != "error indexing media item") continue;
    logged = true;
    EXPECT_EQ(r.level, utils::kLevelError);
    // Collecting the attributes by key makes the check independent of their order. A missing
    // attribute reads as an empty string and fails its comparison.
    std::map<std::string, std::string> attrs;
    for (const auto& a : r.attrs) attrs[a.key] = a.value.String();
    EXPECT_EQ(attrs["indexer"], "camera");
    EXPECT_EQ(attrs["id"], std::to_string(bad));
    EXPECT_EQ(attrs["name"], "bad.jpg");
    EXPECT_EQ(attrs["err"], "unreadable");
  }
  EXPECT_TRUE(logged);

  // The next run offers it again.
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  // Two calls in the first run and one in the second, since only the failed medium is offered
  // again.
  EXPECT_EQ(indexer->calls, 3);
}

// A large backlog of a quick indexer is handed to the workers in runs of
// media: each medium is still indexed once, a failing one leaves only itself
// in the backlog, and progress counts down to none left.
TEST_F(IndexServiceTest, ABacklogInRunsIndexesEachMediumOnceAndSkipsOnlyTheFailingOnes) {
  constexpr int kMedia = 300;
  std::vector<int64_t> failing;
  for (int k = 0; k < kMedia; ++k) {
    int64_t id = Add({});
    // Picks k = 3, 10, 17 and so on up to 297, which makes 43 failing media and leaves 257 to be
    // linked. The ids are kept in the order they were added, and the comparison with Backlog below
    // depends on that order.
    if (k % 7 == 3) failing.push_back(id);
  }
  std::mutex mu;
  std::map<int64_t, int> calls;
  auto indexer = std::make_shared<ScriptedIndexer>(
      kLabelTypeCamera, "camera", false,
      [&](const utils::ContextPtr&, const db::Medium& m) -> utils::Result<std::vector<SearchLabel>> {
        {
          // The map is written from several workers. The list of failing ids needs no lock because
          // it is only read while a run is going on.
          std::lock_guard lock(mu);
          ++calls[m.ID];
        }
        if (std::find(failing.begin(), failing.end(), m.ID) != failing.end()) {
          return utils::Unexpected(utils::NewError("unreadable"));
        }
        return std::vector<SearchLabel>{{kLabelTypeCamera, "Canon", 0, 10, false}};
      });
  RecordingObserver observer;
  for (int64_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    // Removing the links alone puts every medium back in the backlog, even though the label rows
    // stay.
    Exec("DELETE FROM search_label_media");
    // No lock is needed here, because a run ends its workers before it returns.
    calls.clear();
    auto service = Service({indexer}, workers);
    ASSERT_FALSE(service->IndexMediaItemsForType(Bg(), kLabelTypeCamera, &observer));
    ASSERT_EQ(calls.size(), static_cast<size_t>(kMedia));
    for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(Backlog(kLabelTypeCamera), failing);
    // Each medium that succeeded has exactly one link, so the count is 300 - 43 = 257 for every
    // worker count.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media"), kMedia - static_cast<int64_t>(failing.size()));
  }
  auto reports = observer.Reports();
  ASSERT_FALSE(reports.empty());
  // The observer is shared by all three rounds, so the front report is that of the round with one
  // worker.
  EXPECT_EQ(reports.front(), std::make_pair(std::string("indexing_camera"), int64_t{kMedia}));
}

TEST_F(IndexServiceTest, LabelsOfOneMediumAreStoredTogetherOrNotAtAll) {
  const int64_t m = Add({});
  // Linking the second label fails with an error that is no constraint conflict.
  Exec("CREATE TRIGGER fail_link BEFORE INSERT ON search_label_media "
       "WHEN NEW.label_id = (SELECT id FROM search_label WHERE text = 'boom') BEGIN SELECT json('{'); END");
  // "beach" comes before "boom", so its link has already been written when the second one fails,
  // and the rollback has something to undo.
  auto service = Service({Returning(kLabelTypeKeyword, "keyword",
                                    {{kLabelTypeKeyword, "beach", 0, 0, true}, {kLabelTypeKeyword, "boom", 0, 0, true}})});

  // In a run, a failure to store is logged rather than returned, so the call still succeeds.
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  EXPECT_THAT(Linked(m), IsEmpty());
  EXPECT_THAT(Backlog(kLabelTypeKeyword), ElementsAre(m));
  // The label rows were inserted in the same transaction as the links, so they are rolled back
  // with them.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label"), 0);

  // The single-medium path returns the failure.
  utils::Error e = service->IndexMediaItem(Bg(), Medium(m));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), ::testing::StartsWith("failed to store search labels: "));
  EXPECT_THAT(Linked(m), IsEmpty());

  Exec("DROP TRIGGER fail_link");
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  // The failed attempts left the medium in the backlog, so the next run stores both labels without
  // any repair.
  EXPECT_THAT(Linked(m), ElementsAre("0/6/beach/0/shown", "0/6/boom/0/shown"));
}

TEST_F(IndexServiceTest, AFinishedMediumIsStoredWhileTheNextIsStillBeingIndexed) {
  const int64_t fast = Add({.file_name = "fast.jpg"});
  const int64_t slow = Add({.file_name = "slow.jpg"});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto indexer = std::make_shared<ScriptedIndexer>(
      kLabelTypeKeyword, "keyword", false,
      [&](const utils::ContextPtr&, const db::Medium& m) -> utils::Result<std::vector<SearchLabel>> {
        if (m.ID == slow) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        return std::vector<SearchLabel>{{kLabelTypeKeyword, m.FileName, 0, 0, true}};
      });
  // With a single worker the media are indexed one after the other. The test therefore relies on
  // the fast medium being offered first; otherwise the worker would block before reaching it.
  auto service = Service({indexer}, 1);
  // The call returns only when the slow medium is done, so it runs on a thread of its own while
  // the test looks at the library.
  std::thread run([&] { EXPECT_FALSE(service->IndexMediaItems(Bg(), nullptr)); });
  // The bound only turns a lost flush into a failure instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Linked(fast).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the process, and the indexer would never be released.
  EXPECT_THAT(Linked(fast), ElementsAre("0/6/fast.jpg/0/shown"));
  EXPECT_THAT(Linked(slow), IsEmpty());
  {
    // Setting the flag under the mutex that the wait uses keeps the wake-up from falling between
    // its check of the flag and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  run.join();
  EXPECT_THAT(Linked(slow), ElementsAre("0/6/slow.jpg/0/shown"));
}

TEST_F(IndexServiceTest, ExistingLinkCountsAsStored) {
  const int64_t m = Add({});
  // Language, type, text, order and visibility are the same as in the label the indexer returns
  // below, so storing that label meets an existing row and an existing link.
  auto label = repo_->InsertSearchLabel(Bg(), 0, kLabelTypeKeyword, "beach", 0, true);
  ASSERT_TRUE(label);
  ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), label->ID, m));
  auto service = Service({Returning(kLabelTypeKeyword, "keyword",
                                    {{kLabelTypeKeyword, "beach", 0, 0, true}, {kLabelTypeKeyword, "sun", 0, 0, true}})});
  ASSERT_FALSE(service->IndexMediaItem(Bg(), Medium(m)));
  // The link that was already there neither fails the call nor stops the label after it from being
  // stored.
  EXPECT_THAT(Linked(m), ElementsAre("0/6/beach/0/shown", "0/6/sun/0/shown"));
}

TEST_F(IndexServiceTest, OnlyMediaOfTheBacklogAreOffered) {
  const int64_t queued = Add({.state = -5});
  Add({.state = -6});                   // ignored upload
  Add({.state = 3});                    // deleted
  Add({.from_share = 1});               // received through a share
  const int64_t trashed = Add({.state = 2});
  auto indexer = Returning(kLabelTypeCamera, "camera", {});
  auto service = Service({indexer});
  // Of the five media only the queued and the trashed one count; the other three are left out by
  // their state or their share flag.
  EXPECT_EQ(service->GetNotIndexedMediaItems(Bg(), kLabelTypeCamera)->size(), 2u);
  ASSERT_FALSE(service->IndexMediaItemsForType(Bg(), kLabelTypeCamera, nullptr));
  EXPECT_EQ(indexer->calls, 2);
  EXPECT_THAT(Linked(queued), ElementsAre("1/7//99999/hidden"));
  EXPECT_THAT(Linked(trashed), ElementsAre("1/7//99999/hidden"));
}

// An indexer that opens media content gets each medium's key in plain form;
// one that reads only the row gets the media without keys, never a sealed one.
TEST_F(IndexServiceTest, OnlyAnIndexerThatOpensContentGetsTheMediaKeys) {
  const db::Blob plain(32, 0x4b);
  auto sealed = repo_->SealKeyColumn(plain);
  // Sealing must really change the bytes, or the checks below could not tell a sealed key from a
  // plain one.
  ASSERT_TRUE(sealed && *sealed && *sealed != plain);
  const int64_t keyed = Add({});
  Exec("UPDATE media SET key = ? WHERE id = ?", {**sealed, keyed});
  const int64_t keyless = Add({});
  // The two passes use different label types. The placeholders that the first leaves are for text
  // only, so both media are still in the camera backlog for the second.
  for (bool uses_key : {true, false}) {
    SCOPED_TRACE(uses_key ? "opens content" : "reads the row");
    std::mutex mu;
    std::map<int64_t, std::optional<db::Blob>> seen;
    auto indexer = std::make_shared<ScriptedIndexer>(
        uses_key ? kLabelTypeText : kLabelTypeCamera, "probe", false,
        [&](const utils::ContextPtr&, const db::Medium& m) -> utils::Result<std::vector<SearchLabel>> {
          std::lock_guard lock(mu);
          seen[m.ID] = m.Key;
          return std::vector<SearchLabel>{};
        });
    indexer->uses_media_key = uses_key;
    auto service = Service({indexer});
    ASSERT_FALSE(service->IndexMediaItemsForType(Bg(), indexer->ID(), nullptr));
    // Checked before the lookups because operator[] inserts an empty entry for an absent id, and
    // that would pass for a medium handed over without a key.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[keyed], uses_key ? std::optional<db::Blob>(plain) : std::nullopt);
    EXPECT_EQ(seen[keyless], std::nullopt);
  }
  // The row's key is as it was.
  EXPECT_EQ(Medium(keyed).Key, plain);
}

TEST_F(IndexServiceTest, TypeWithoutIndexerIsAnError) {
  auto service = Service({Returning(kLabelTypeDate, "time", {})});
  // Type 3 has a constant but no indexer, and 42 has neither. Both give the same error, for
  // example "indexer 3 not found".
  for (int64_t type : {kLabelTypeThings, int64_t{42}}) {
    utils::Error e = service->IndexMediaItemsForType(Bg(), type, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "indexer " + std::to_string(type) + " not found");
  }
}

TEST_F(IndexServiceTest, RunsFollowRegistrationOrderAndQuickRunsSkipFileIndexers) {
  Add({});
  std::vector<std::string> order;
  std::mutex mu;
  // The callback captures the name by copy because the parameter is gone once make returns, while
  // the callback runs later. The order list and the mutex outlive the runs and are captured by
  // reference.
  auto make = [&](int64_t id, std::string name, bool ai) {
    return std::make_shared<ScriptedIndexer>(
        id, name, ai, [&, name](const utils::ContextPtr&, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
          std::lock_guard lock(mu);
          order.push_back(name);
          return std::vector<SearchLabel>{};
        });
  };
  std::vector<IndexerPtr> all = {make(0, "time", false), make(1, "geo", false), make(6, "keyword", false),
                                 make(7, "camera", false), make(4, "face", true), make(2, "ocr", true)};
  auto service = Service(all);
  ASSERT_FALSE(service->QuickIndexItems(Bg(), nullptr));
  // Keyword is skipped although it uses no AI: a quick run goes by what the indexer needs, not by
  // the AI flag alone.
  EXPECT_THAT(order, ElementsAre("time", "geo", "camera"));
  order.clear();
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  // The quick run left placeholders for time, geo and camera, so the full run finds nothing to do
  // for them and calls only the other three.
  EXPECT_THAT(order, ElementsAre("keyword", "face", "ocr"));
}

TEST_F(IndexServiceTest, SingleMediumHonoursTheAiFlags) {
  struct Case {
    const char* no_ai;
    const char* face_recognition;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, {"time", "ocr"}},
      {nullptr, "true", {"time", "face", "ocr"}},
      {"true", "true", {"time"}},
      {"true", nullptr, {"time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "no_ai=" << (c.no_ai ? c.no_ai : "-")
                                      << " face_recognition=" << (c.face_recognition ? c.face_recognition : "-"));
    // A null in the table is stored as "false", so every case sets both flags and nothing carries
    // over from the case before.
    ASSERT_FALSE(repo_->SetSetting(Bg(), "feature_no_ai", c.no_ai ? c.no_ai : "false"));
    ASSERT_FALSE(repo_->SetSetting(Bg(), "feature_face_recognition", c.face_recognition ? c.face_recognition : "false"));
    std::vector<std::string> ran;
    auto make = [&](int64_t id, std::string name, bool ai) {
      return std::make_shared<ScriptedIndexer>(
          id, name, ai, [&, name](const utils::ContextPtr&, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
            ran.push_back(name);
            return std::vector<SearchLabel>{};
          });
    };
    auto service = Service({make(0, "time", false), make(4, "face", true), make(2, "ocr", true)});
    ASSERT_FALSE(service->IndexMediaItem(Bg(), Medium(Add({}))));
    // Face needs its own flag to be on, while text recognition runs unless no_ai is set; no_ai
    // overrides the face flag.
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(IndexServiceTest, SingleMediumGoesOnAfterAFailingIndexer) {
  const int64_t m = Add({});
  auto failing = std::make_shared<ScriptedIndexer>(
      kLabelTypeDate, "time", false, [](const utils::ContextPtr&, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
        return utils::Unexpected(utils::NewError("no"));
      });
  // The failing indexer is registered first, so a stored camera label proves that the loop went on
  // past it.
  auto service = Service({failing, Returning(kLabelTypeCamera, "camera", {{kLabelTypeCamera, "Nikon", 0, 10, false}})});
  ASSERT_FALSE(service->IndexMediaItem(Bg(), Medium(m)));
  EXPECT_THAT(Linked(m), ElementsAre("0/7/Nikon/10/hidden"));
  EXPECT_THAT(log_->Messages(utils::kLevelWarn), ::testing::Contains("indexer failed for media item"));
}

TEST_F(IndexServiceTest, TimeIndexingStoresNoPlaceholder) {
  const int64_t without = Add({.ts = std::nullopt});
  const int64_t with = Add({.ts = "2024-03-10 12:00:00+00:00"});
  auto camera = Returning(kLabelTypeCamera, "camera", {{kLabelTypeCamera, "Nikon", 0, 10, false}});
  // Only the date indexer runs; the others are never asked.
  auto service = Service({std::make_shared<DateIndexer>(), camera});
  ASSERT_FALSE(service->TimeIndexMediaItem(Bg(), Medium(without)));
  EXPECT_THAT(Linked(without), IsEmpty());
  ASSERT_FALSE(service->TimeIndexMediaItem(Bg(), Medium(with)));
  EXPECT_EQ(Linked(with).size(), 6u);
  EXPECT_EQ(camera->calls, 0);

  auto failing = std::make_shared<ScriptedIndexer>(
      kLabelTypeDate, "time", false, [](const utils::ContextPtr&, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
        return utils::Unexpected(utils::NewError("no date"));
      });
  // The failure of the date indexer comes back unchanged, whereas IndexMediaItem would log it and
  // carry on.
  EXPECT_EQ(Service({failing})->TimeIndexMediaItem(Bg(), Medium(without)).message(), "no date");
  // Without a registered date indexer the call succeeds and does nothing.
  EXPECT_FALSE(Service({camera})->TimeIndexMediaItem(Bg(), Medium(without)));
}

TEST_F(IndexServiceTest, AddIndexerKeepsOnePerType) {
  auto first = Returning(kLabelTypeCamera, "camera", {});
  auto service = Service({});
  service->AddIndexer(first);
  // The name differs but the id is the same, and the id alone decides that the second indexer is
  // turned away.
  service->AddIndexer(Returning(kLabelTypeCamera, "other camera", {}));
  EXPECT_THAT(log_->Messages(utils::kLevelInfo), ::testing::Contains("Added new indexer"));
  EXPECT_THAT(log_->Messages(utils::kLevelWarn), ::testing::Contains("Indexer already exists"));
  Add({});
  ASSERT_FALSE(service->IndexMediaItems(Bg(), nullptr));
  EXPECT_EQ(first->calls, 1);
}

TEST_F(IndexServiceTest, RegistrationOrderWithOptionalIndexers) {
  auto names = [](const std::vector<IndexerPtr>& list) {
    std::vector<std::string> out;
    // An entry reads name:id, with a star when the indexer uses AI.
    for (const auto& i : list) out.push_back(i->Name() + ":" + std::to_string(i->ID()) + (i->UsesAI() ? "*" : ""));
    return out;
  };
  // Registration only needs a reader to refer to. The test asks for names, ids and flags and
  // indexes no photo, so this one may fail every request.
  struct NoOriginals : platform::PlatformOriginalReader {
    utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string&) override {
      return utils::Unexpected(utils::NewError("none"));
    }
  } originals;
  EXPECT_THAT(names(RegisteredIndexers(originals)), ElementsAre("time:0", "keyword:6", "camera:7"));
  // The fields are filled in the order place, face, text. The expected list shows that place is
  // slotted in after date, while face and text go to the end.
  OptionalIndexers optional{Returning(1, "geo", {}), Returning(4, "face", {}, true), Returning(2, "ocr", {}, true)};
  EXPECT_THAT(names(RegisteredIndexers(originals, optional)),
              ElementsAre("time:0", "geo:1", "keyword:6", "camera:7", "face:4*", "ocr:2*"));
}

// Cancelling a run over a backlog far larger than the queue: the producer,
// blocked on the full queue, and the workers all stop, and the rest stays in
// the backlog.
TEST_F(IndexServiceTest, CancelledRunEndsPromptlyWithAFullQueue) {
  // One recursive statement inserts rows m1 to m5000 directly, which is much cheaper than 5000
  // separate inserts.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "INSERT INTO media (file_name, type, state, ts) SELECT 'm' || i, 0, 1, '2024-01-02 03:04:05+00:00' FROM n");
  auto [ctx, cancel] = utils::WithCancel(Bg());
  std::atomic<int> started{0};
  auto blocking = std::make_shared<ScriptedIndexer>(
      kLabelTypeFace, "face", true,
      [&](const utils::ContextPtr& task_ctx, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
        ++started;
        task_ctx->Wait();  // a model run that only stops when asked to
        return utils::Unexpected(task_ctx->Err());
      });
  auto service = Service({blocking}, 4);
  // Waits for the first indexer call, so that the cancellation hits a model run in progress and
  // not a run that has yet to begin.
  std::thread canceller([&, cancel = cancel] {
    while (started == 0) std::this_thread::yield();
    cancel();
  });
  // Cancellation is not a failure of the run; an error would mean that the backlog could not be
  // read.
  ASSERT_FALSE(service->IndexMediaItemsWith(ctx, *blocking, nullptr));
  canceller.join();
  // Each of the two workers is held in its first call until the cancellation, and after that
  // neither may start another medium.
  EXPECT_LE(blocking->calls, 2);  // half of four workers
  // A cancelled medium gets no placeholder, since that would mark it as indexed with nothing
  // found.
  EXPECT_EQ(Backlog(kLabelTypeFace).size(), 5000u);
  EXPECT_THAT(log_->Messages(utils::kLevelError), ::testing::Not(::testing::Contains("error indexing media item")));
}

// An indexer whose flags fail once the run has started: the error leaves
// the run with the flusher ended and joined (a thread left joinable would
// end the process), and the next run works.
class ThrowingFlagsIndexer : public ScriptedIndexer {
 public:
  using ScriptedIndexer::ScriptedIndexer;
  bool UsesAI() const override {
    // fetch_add returns the value before the increment: the first read sees 0 and answers false,
    // the second sees 1 and throws.
    if (flag_reads.fetch_add(1) >= 1) throw std::runtime_error("flags unreadable");
    return false;
  }
  // Mutable because UsesAI is const, and atomic so that reads from different threads are counted
  // correctly.
  mutable std::atomic<int> flag_reads{0};
};

TEST_F(IndexServiceTest, AThrownErrorDuringARunEndsItCleanly) {
  const int64_t medium = Add({.file_name = "a.jpg"});
  auto indexer = std::make_shared<ThrowingFlagsIndexer>(
      kLabelTypeKeyword, "keyword", false,
      [](const utils::ContextPtr&, const db::Medium& m) -> utils::Result<std::vector<SearchLabel>> {
        return std::vector<SearchLabel>{{kLabelTypeKeyword, m.FileName, 0, 0, true}};
      });
  auto service = Service({indexer}, 2);
  EXPECT_THROW((void)service->IndexMediaItemsWith(Bg(), *indexer, nullptr), std::runtime_error);
  // At least two reads show that the error came from the second one, after the first had been
  // answered.
  EXPECT_GE(indexer->flag_reads.load(), 2);
  EXPECT_THAT(Backlog(kLabelTypeKeyword), ElementsAre(medium));

  // Starting at -100, the next 101 reads see values from -100 to 0 and answer normally, which is
  // ample for one run.
  indexer->flag_reads = -100;
  // The same service is used again on purpose, to show that the thrown error left nothing behind
  // that blocks a later run.
  ASSERT_FALSE(service->IndexMediaItemsWith(Bg(), *indexer, nullptr));
  EXPECT_THAT(Linked(medium), ElementsAre("0/6/a.jpg/0/shown"));
}

TEST_F(IndexServiceTest, WorkerCountBelowOneCountsAsOne) {
  // A count of 0 is raised to 1, so a run has a worker; 6 is kept as it is.
  EXPECT_EQ(Service({}, 0)->worker_count(), 1);
  EXPECT_EQ(Service({}, 6)->worker_count(), 6);
}

}  // namespace
}  // namespace vantorelm::search
