/*
 * Drives single and bulk prefetch through the core against a fake media service. What counts as
 * evidence is the list of download queries the service saw, the entries found in the cache and,
 * for the bulk run, the calls made on an observer. Downloads run on the fetcher's own thread, so
 * single requests are followed by WaitForCompletion before anything is compared, while cacheItems
 * does its own waiting before it returns.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/pkg/core/media_fixture_test.h"

namespace vantorelm::core::testing {
namespace {

using PrefetchTest = MediaFacadeTest;

// Records what the bulk prefetch reports.
class Progress : public AsyncTaskObserver {
 public:
  // Each call is appended, so the tests see order and repeats as well as last values. No lock is
  // needed: cacheItems calls the observer on its caller's thread.
  void SetTotal(int total) override { totals.push_back(total); }
  void SetFinished(int finished) override { finished_.push_back(finished); }
  void SetMessage(const std::string& message) override { messages.push_back(message); }
  std::vector<int> totals;
  std::vector<int> finished_;
  std::vector<std::string> messages;
};

TEST_F(PrefetchTest, RequestCacheNamesAndWhatTheyQueue) {
  const int64_t a = Add(0, "11", "");
  const int64_t b = Add(0, "12", "");
  const int64_t c = Add(0, "13", "");
  ServeMedia("bytes");
  core_->RequestCache(a, "large");
  core_->RequestCache(b, "thumb_square");
  core_->RequestCache(c, "1920le");
  MediaTestAccess::Worker(*core_)->WaitForCompletion();
  auto queries = MediaQueries();
  // The fetcher may start on the first request before or after the second arrives, so the order of
  // the queries is not fixed here.
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{"id=11&rep=1920le", "id=12&rep=150sq"}));
  EXPECT_TRUE(Cache().Has(cache::Key{cache::kType1920le, a, -1, "webp"}));
  EXPECT_TRUE(Cache().Has(cache::Key{cache::kType150sq, b, -1, "webp"}));
  EXPECT_EQ(Count(utils::kLevelError, "requested invalid cache representation"), 1);
}

TEST_F(PrefetchTest, QueueKeepsTheNewest300AndServesNewestFirst) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 302; ++i) ids.push_back(Add(0, std::to_string(1000 + i), ""));
  std::mutex mu;
  std::condition_variable cv;
  bool first_arrived = false;
  bool release = false;
  fake_.Handle("GET", "/api/v1/media/url", [&](const RecordedRequest& r) {
    std::unique_lock lock(mu);
    // Only the first download blocks; the wait gives up the mutex meanwhile, and later requests
    // find first_arrived set and are answered at once.
    if (!first_arrived) {
      first_arrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return Answer{200, Seal("bytes"), "application/octet-stream"};
  });
  // The fetcher takes the first request and is held in its download.
  core_->RequestCache(ids[0], "large");
  {
    // Without this wait ids[0] could still be in the queue when the others arrive, and would
    // itself be among the dropped.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_arrived; });
  }
  // 301 more wait: one more than the queue holds, so the oldest goes.
  for (size_t i = 1; i < ids.size(); ++i) core_->RequestCache(ids[i], "large");
  {
    // Set under the mutex the handler waits with, so the wake-up cannot slip in between its test
    // and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  MediaTestAccess::Worker(*core_)->WaitForCompletion();
  const auto queries = MediaQueries();
  ASSERT_EQ(queries.size(), 301u);
  EXPECT_EQ(queries[0], "id=1000&rep=1920le");
  // The held request comes first, then the queue from its newest end: j = 1 is 1301 (ids[301]) and
  // j = 300 is 1002 (ids[2]). Number 1001 is the one dropped.
  for (size_t j = 1; j < queries.size(); ++j) {
    EXPECT_EQ(queries[j], fmt::format("id={}&rep=1920le", 1000 + 302 - j)) << j;
  }
  EXPECT_FALSE(Cache().Has(cache::Key{cache::kType1920le, ids[1], -1, "webp"}));
}

// A local original does not spare the download while online; it stands in only when the connection
// is offline.
TEST_F(PrefetchTest, SupplyFunctionLocalFirstOnlyOfflineOrNeverUploaded) {
  const std::string jpeg = MakeJpeg("orig.jpg");
  const std::string original = ReadFile(jpeg);
  const int64_t both = Add(0, "21", jpeg);
  const int64_t remote_only = Add(0, "22", "");
  ServeMedia("from the service");
  struct Case {
    const char* name;
    int64_t id;
    const char* connection;
    std::string bytes;  // or
    std::string error;
  };
  for (const Case& c : {Case{"online with both: downloaded", both, "wifi", "from the service", ""},
                        Case{"offline with a local file: the original", both, "offline", original, ""},
                        Case{"offline, remote only", remote_only, "offline", "", "offline"},
                        Case{"unknown", 9999, "wifi", "", "no such media with id 9999 or ctx cancelled"}}) {
    SCOPED_TRACE(c.name);
    SetConnection(c.connection);
    auto got = MediaTestAccess::Supply(*core_, c.id, "1920le");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // One query for four cases: neither the offline cases nor the unknown id reached the service.
  EXPECT_EQ(MediaQueries(), (std::vector<std::string>{"id=21&rep=1920le"}));
}

TEST_F(PrefetchTest, CacheItemsQueuesEveryUncachedMediumAndReports) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 253; ++i) ids.push_back(Add(0, std::to_string(5000 + i), ""));
  // Cached already, and a medium never uploaded: neither is queued.
  for (int i = 250; i < 253; ++i) {
    // The call returns an error value, so false means the entry was stored.
    ASSERT_FALSE(cache::PutByteSlice(Cache(), "x", cache::Key{cache::kType150sq, ids[i], -1, "webp"}));
  }
  Add(0, "", dir_ + "/photos/not-uploaded.jpg");
  ServeMedia("square");
  Progress p;
  core_->cacheItems(Bg(), "150sq", p);
  EXPECT_EQ(p.totals, std::vector<int>{250});
  ASSERT_EQ(p.finished_.size(), 250u);
  // Progress goes up as requests are handed to the fetcher, one step per medium, not as downloads
  // end.
  for (int j = 0; j < 250; ++j) EXPECT_EQ(p.finished_[j], j + 1);
  EXPECT_EQ(p.messages, (std::vector<std::string>{"Downloading", "finished, cached 250 items"}));
  // Holds right after the return only because cacheItems waits for the fetcher before its final
  // message.
  EXPECT_EQ(MediaQueries().size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_TRUE(Cache().Has(cache::Key{cache::kType150sq, ids[i], -1, "webp"})) << i;

  // Everything cached now: nothing to do.
  Progress again;
  core_->cacheItems(Bg(), "150sq", again);
  EXPECT_EQ(again.totals, std::vector<int>{0});
  EXPECT_EQ(again.messages, (std::vector<std::string>{"Downloading", "finished, cached 0 items"}));
  EXPECT_EQ(MediaQueries().size(), 250u);
}

// Each refusal leaves one message and a total and finished count of 0. "large" is a name for
// RequestCache alone; the bulk run takes the stored names such as "1920le".
TEST_F(PrefetchTest, CacheItemsRefusals) {
  Add(0, "31", "");
  struct Case {
    const char* rep;
    const char* connection;
    const char* message;
  };
  for (const Case& c : {Case{"1920le", "offline", "Offline: cannot download"},
                        Case{"large", "wifi", "Invalid representation"},
                        Case{"live_web", "wifi", "Invalid representation"}}) {
    SCOPED_TRACE(c.rep);
    SetConnection(c.connection);
    Progress p;
    core_->cacheItems(Bg(), c.rep, p);
    EXPECT_EQ(p.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(p.totals, std::vector<int>{0});
    EXPECT_EQ(p.finished_, std::vector<int>{0});
  }
  // A context that ends once the work is counted stops before anything is
  // queued, without a final text.
  auto [ctx, cancel] = utils::WithCancel(Bg());
  SetConnection("wifi");
  // Cancels from inside the observer, after the total is reported and before the loop's first look
  // at the context. Medium 31 must be uncached, since with nothing missing the loop would not run
  // and the cancellation would not be logged there.
  struct CancelOnTotal : Progress {
    utils::CancelFunc cancel;
    void SetTotal(int total) override {
      Progress::SetTotal(total);
      cancel();
    }
  } p;
  p.cancel = cancel;
  core_->cacheItems(ctx, "1920le", p);
  EXPECT_EQ(p.messages, std::vector<std::string>{"Downloading"});
  EXPECT_TRUE(p.finished_.empty());
  EXPECT_EQ(Count(utils::kLevelInfo, "cacheItems cancelled by context"), 1);
  EXPECT_TRUE(MediaQueries().empty());
}

}  // namespace
}  // namespace vantorelm::core::testing
