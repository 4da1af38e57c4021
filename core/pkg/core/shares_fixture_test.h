// A logged-in facade over a real library in a temporary folder and the fake
// service upstream, for the share, export and duplicate tests. The remote
// pull before an export is replaced by a no-op: these tests seed the library
// themselves.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pkg/core/media_fixture_test.h"

namespace vantorelm::core {

struct SharesTestAccess {
  static SyncCycleSteps& Steps(VantorelmCore& c) { return c.sync_steps_; }
};

namespace testing {

// Counts progress calls; can cancel a context after a number of results.
class RecordingObserver : public AsyncTaskObserver {
 public:
  void SetTotal(int total) override { totals.push_back(total); }
  void SetFinished(int finished) override {
    last_finished = finished;
    if (cancel_after > 0 && finished >= cancel_after && cancel) cancel();
  }
  void SetMessage(const std::string& message) override { messages.push_back(message); }
  std::vector<int> totals;
  std::vector<std::string> messages;
  int last_finished = 0;
  int cancel_after = 0;
  std::function<void()> cancel;
};

class SharesFacadeTest : public MediaFacadeTest {
 protected:
  void SetUp() override {
    MediaFacadeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(core_->repo().SetAccount(Bg(), "77", "a@b.c", "A", "B", "st", "api-key", "en", index_key_,
                                          crypto::ByteString(32, 4), crypto::ByteString(32, 2),
                                          crypto::ByteString(32, 3), "4242", 0, 0, 0, {}));
    SharesTestAccess::Steps(*core_).SyncRemoteChanges = [this](const utils::ContextPtr&,
                                                               viewmodels::OnboardingViewModel*) {
      ++remote_pulls_;
      return utils::Error();
    };
  }

  // An uploaded medium in state `state`, its original served as
  // "original of <remote id>".
  int64_t AddUploaded(const std::string& remote_id, const std::string& file_name, int64_t state = 1) {
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = file_name;
    info.Key = key_;
    info.State = state;
    info.Type = 0;
    auto m = core_->repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  int64_t AddAlbum(const std::string& full_name, const std::string& remote_id) {
    auto c = core_->repo().InsertRemoteCollection(Bg(), full_name, remote_id, std::nullopt, crypto::ByteString(32, 9),
                                                  utils::Time::Unix(1700000000), 1, false);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->ID : 0;
  }
  void Join(int64_t album, int64_t media, int64_t state = 0) {
    auto r = core_->repo().InsertCollectionMediaRemoteInfo(Bg(), db::CollectionId(album), db::MediaId(media),
                                                           utils::Time::Unix(1700000000), 1, state);
    EXPECT_TRUE(r) << r.error().message();
  }
  // Originals by remote id; ids in `failing` answer 500.
  void ServeOriginals(std::vector<std::string> failing = {}) {
    fake_.Handle("GET", "/api/v1/media/url", [this, failing](const RecordedRequest& r) {
      const std::string id = fakeservice::QueryValue(r.query, "id");
      for (const auto& f : failing) {
        if (f == id) return Answer{500, "{}"};
      }
      return Answer{200, Seal("original of " + id), "application/octet-stream"};
    });
  }

  crypto::ByteString index_key_ = crypto::ByteString(32, 1);
  std::atomic<int> remote_pulls_{0};
};

inline ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every regular file below `root`, relative to it, sorted.
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing
}  // namespace vantorelm::core
