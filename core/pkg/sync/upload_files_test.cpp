// The transfer's small rules: speeds, the checksum header, item progress, and
// an item without files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
