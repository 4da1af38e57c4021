// The transfer's small rules: speeds, the checksum header, item progress, an
// item without files, and the threads an item with many files needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/pkg/platform/readers.h"
#include "core/pkg/sync/upload_files.h"
#include "core/pkg/sync/upload_progress.h"

namespace vantorelm::sync {
namespace {

TEST(UploadFilesTest, SpeedsAndChecksumHeader) {
  const std::vector<std::pair<double, std::string>> speeds = {
      {1536, "1.50 KB/s"}, {3.0 * (1 << 20), "3.00 MB/s"}, {1000, "1000.00 B/s"}, {2.0 * (1 << 30), "2.00 GB/s"}};
  for (const auto& [x, want] : speeds) EXPECT_EQ(formatSpeed(x), want) << x;
  EXPECT_EQ(checksumXXH3Header(255, true), "ff");
  EXPECT_EQ(checksumXXH3Header(255, false), "");
  EXPECT_EQ(checksumXXH3Header(0x0123456789abcdefULL, true), "123456789abcdef");
}

TEST(UploadFilesTest, FileTextHidesTheAddressQuery) {
  UploadFile f;
  f.Name = "a.jpg_orig";
  f.Url = "https://storage.example/b/1/orig?X-Signature=secret&X-Expires=1";
  EXPECT_EQ(f.String(), "UploadFile{Name: a.jpg_orig, Url: https://storage.example/b/1/orig}");
  EXPECT_EQ(f.progressKey(), "a.jpg_orig");
  f.ProgressKey = "photo_orig";
  EXPECT_EQ(f.progressKey(), "photo_orig");
}

TEST(UploadFilesTest, NoFilesSendNothing) {
  UploadFiles none;
  auto sums = none.UploadEncrypted(utils::Logger(), utils::Context::Background(), TransferEnv{}, 2, nullptr,
                                   crypto::ByteString(32, 1));
  ASSERT_TRUE(sums);
  EXPECT_TRUE(sums->empty());
}

// Threads of this process right now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Plain bytes held in memory that note the most threads the process had while
// any file of the item was read.
class CountingSource : public platform::BufferReadSeeker {
 public:
  CountingSource(std::string bytes, std::atomic<size_t>& peak) : BufferReadSeeker(std::move(bytes)), peak_(peak) {}
  utils::Result<size_t> Read(char* buf, size_t size) override {
    const size_t now = ThreadCount();
    for (size_t seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    return BufferReadSeeker::Read(buf, size);
  }

 private:
  std::atomic<size_t>& peak_;
};

// A video of an hour has some 1,450 parts; the item's files must go through a
// fixed set of `concurrency` workers, not a thread each, and every one of
// them still arrives once with its checksum.
TEST(UploadFilesTest, ManyFilesRunOnAFixedSetOfWorkers) {
  httplib::Server storage;
  std::mutex mu;
  std::multiset<std::string> stored;
  storage.Put(R"(/part/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    stored.insert(req.matches[1].str() + ":" + std::to_string(req.body.size()));
    res.status = 200;
  });
  storage.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const int port = storage.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { storage.listen_after_bind(); });
  while (!storage.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct StopServer {
    httplib::Server& s;
    std::thread& t;
    ~StopServer() {
      s.stop();
      t.join();
    }
  } stop{storage, server};

  constexpr int kFiles = 300;
  constexpr int kConcurrency = 3;
  std::atomic<size_t> peak{0};
  UploadFiles item;
  std::multiset<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    UploadFile f;
    f.Source = std::make_shared<CountingSource>(std::string(100 + i, 'x'), peak);
    f.Name = "part" + std::to_string(i);
    f.Url = fmt::format("http://127.0.0.1:{}/part/{}", port, i);
    f.S3Key = "key" + std::to_string(i);
    item.Files.push_back(std::move(f));
    want.insert(std::to_string(i) + ":" + std::to_string(100 + i + kSealedFileOverhead));
  }
  utils::HttpClient client;
  TransferEnv env{&client, ::testing::TempDir(), [](utils::Duration) {}};
  // One answered request first: by then the server's own threads and the
  // client's are all running, so what comes after is the transfer's.
  utils::HttpRequest ping;
  ping.url = fmt::format("http://127.0.0.1:{}/ping", port);
  ASSERT_TRUE(client.Do(utils::Context::Background(), ping));
  const size_t before = ThreadCount();
  auto sums = item.UploadEncrypted(utils::Logger(), utils::Context::Background(), env, kConcurrency, nullptr,
                                   crypto::ByteString(32, 1));
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_EQ(sums->size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(stored, want);
  // The calling thread is one of the workers; a little room for threads that
  // the HTTP stack starts for itself.
  EXPECT_LE(peak.load(), before + kConcurrency + 2) << "threads before: " << before;
}

class Progress : public UploadObserver {
 public:
  void Confirming(int64_t) override {}
  void Error(int64_t, const utils::Error&) override {}
  void Processing(int64_t) override {}
  void UploadProgress(int64_t, int64_t done, int64_t total) override { seen.push_back({done, total}); }
  void Uploaded(int64_t) override {}
  void Uploading(int64_t) override {}
  std::vector<std::pair<int64_t, int64_t>> seen;
};

TEST(UploadFilesTest, ProgressIsSummedAndCappedAtTheItemTotal) {
  Progress p;
  using P = std::pair<int64_t, int64_t>;
  {
    ItemUploadProgressTracker t(1, 100, &p);
    t.SetFileProgress("a", 30, 60);
    t.SetFileProgress("a", 30, 60);  // unchanged: not reported again
    t.SetFileProgress("b", 50, 40);  // done capped at its file's total
    t.SetFileProgress("b", 90, 0);   // beyond the item total: capped
    t.SetFileProgress("a", 0, 60);   // a retried file falls back
    EXPECT_THAT(p.seen, ::testing::ElementsAre(P{0, 100}, P{30, 100}, P{70, 100}, P{100, 100}, P{90, 100}));
  }
  p.seen.clear();
  ItemUploadProgressTracker unknown(2, 0, &p);
  unknown.SetFileProgress("a", 0, 0);
  unknown.SetFileProgress("a", 0, 0);  // a file total of 0 reports every time
  EXPECT_THAT(p.seen, ::testing::ElementsAre(P{0, 0}, P{0, 0}, P{0, 0}));
}

}  // namespace
}  // namespace vantorelm::sync
