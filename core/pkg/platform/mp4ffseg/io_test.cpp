#include "core/pkg/platform/mp4ffseg/io.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantorelm::mp4ffseg {
namespace {

// A reader of the platform's shape: Read(char*, size_t), Seek with its own enum,
// handing out at most 3 bytes per call.
enum class OtherWhence { kStart, kCurrent, kEnd };
struct ChoppyReader {
  std::string data;
  int64_t pos = 0;
  utils::Result<size_t> Read(char* buf, size_t n) {
    size_t k = std::min<size_t>({n, 3, data.size() - std::min<size_t>(data.size(), pos)});
    std::memcpy(buf, data.data() + pos, k);
    pos += static_cast<int64_t>(k);
    return k;
  }
  utils::Result<int64_t> Seek(int64_t off, OtherWhence w) {
    pos = (w == OtherWhence::kStart ? 0 : w == OtherWhence::kCurrent ? pos : static_cast<int64_t>(data.size())) + off;
    return pos;
  }
};

TEST(ReadFull, EndOfInputKinds) {
  ChoppyReader inner{"0123456789"};
  AdaptedReadSeeker<ChoppyReader, OtherWhence> r(inner);
  std::vector<uint8_t> buf(8);
  ASSERT_FALSE(ReadFull(r, buf));  // several short reads make one full read
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "01234567");
  EXPECT_TRUE(utils::Is(ReadFull(r, buf), kErrUnexpectedEOF));
  EXPECT_TRUE(utils::Is(ReadFull(r, buf), kErrEOF));
  EXPECT_EQ(*StreamSize(r), 10);
  EXPECT_EQ(*r.Seek(-4, Whence::kEnd), 6);
  EXPECT_EQ(*Tell(r), 6);

  MemoryReadSeeker m({1, 2, 3});
  EXPECT_FALSE(m.Seek(-1, Whence::kStart));
  EXPECT_EQ(*m.Seek(100, Whence::kStart), 100);  // past the end is allowed
  EXPECT_TRUE(utils::Is(ReadFull(m, buf), kErrEOF));
  EXPECT_TRUE(utils::Is(FileReadSeeker::Open("/nonexistent/x.mp4").error(), utils::kErrNotFound));
}

}  // namespace
}  // namespace vantorelm::mp4ffseg
