/*
 * Checks the SHA-1 and XXH3 stream hashes against published values and against the one-shot XXH3
 * call, on input that spans many reads. It also covers what the per-thread read buffer in the
 * hashing code makes delicate: a hash started from inside another hash's read, and several threads
 * hashing at once. The last tests write real files and check that Sha1HashFile agrees with the
 * stream version, tells an open failure from a read failure, and gives back its descriptor.
 */
#include "core/pkg/crypto/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/crypto/file.h"
#include "core/pkg/crypto/test_util.h"

namespace vantorelm::crypto {
namespace {

using testing::PieceBuf;
using testing::ToHex;

// Larger than the read buffer, so every hash goes through several chunks.
std::string BigContent() {
  // 600,007 bytes need at least ten fills of the 64 KiB buffer: nine full ones and 10,183 bytes
  // more.
  std::string data(600'000 + 7, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    // A linear congruential generator that wraps modulo 2^32; the constant seed gives the same
    // content on every call.
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat quickly: the lowest byte
    // has a period of at most 256, which would make chunks look alike.
    c = static_cast<char>(x >> 24);
  }
  return data;
}

class HashFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep the folder apart from those of other tests and of runs going
  // on at the same time.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("crypto_hash_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST(Hashes, MatchPublishedValues) {
  using HashFn = utils::Result<ByteString> (*)(std::istream&);
  struct Case {
    HashFn hash;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      // XXH3-64, seed 0, big-endian: the empty input's value is the one the
      // xxHash project publishes (0x2D06800538D394C2); "abc" is libxxhash's
      // one-shot XXH3_64bits.
      {XxHash3Reader, "", "2d06800538d394c2"},
      {XxHash3Reader, "abc", "78af5f94892f3950"},
      // SHA-1: the FIPS 180 examples, the million "a" spanning several chunks.
      {Sha1HashReader, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Sha1HashReader, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Sha1HashReader, std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    auto got = c.hash(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(ToHex(*got), c.want) << c.data.size() << " bytes";
  }
}

TEST(XxHash3Reader, StreamsManyChunksLikeTheOneShotHash) {
  const std::string data = BigContent();
  PieceBuf buf(data);
  std::istream in(&buf);
  auto got = XxHash3Reader(in);
  ASSERT_TRUE(got);
  std::uint64_t value = 0;
  // The digest has its most significant byte first, so shifting left by 8 and adding each byte
  // rebuilds the number: 2d, 06 becomes 0x2d06.
  for (std::uint8_t b : *got) value = value << 8 | b;
  EXPECT_EQ(value, XXH3_64bits(data.data(), data.size()));
}

// Reverses the byte order XxHash3Reader writes, to compare with the number that XXH3_64bits
// returns.
std::uint64_t Xxh3Value(const ByteString& digest) {
  std::uint64_t value = 0;
  for (std::uint8_t b : digest) value = value << 8 | b;
  return value;
}

// A stream that hashes another one each time it is refilled: a hash running
// inside another on the same thread must not share its buffer.
class NestingBuf : public PieceBuf {
 public:
  NestingBuf(std::string data, std::string inner) : PieceBuf(std::move(data)), inner_(std::move(inner)) {}
  // Counted during the refills and checked by the test once the outer hash is done.
  std::size_t inner_mismatches = 0;

 protected:
  // Runs a complete inner hash before each refill, while the outer hash on this thread still holds
  // its buffer. If both used the same one, the inner read would overwrite outer bytes not yet
  // hashed, and the outer result would differ.
  int_type underflow() override {
    std::istringstream in(inner_);
    auto got = XxHash3Reader(in);
    if (!got || Xxh3Value(*got) != XXH3_64bits(inner_.data(), inner_.size())) ++inner_mismatches;
    return PieceBuf::underflow();
  }

 private:
  std::string inner_;
};

TEST(XxHash3Reader, HashesInsideAndBesideEachOtherStayApart) {
  const std::string data = BigContent();
  // 150,000 bytes take the inner hash through at least three reads of its own, so it is tested
  // over several chunks too.
  const std::string inner = data.substr(1000, 150'000);
  {
    NestingBuf buf(data, inner);
    std::istream in(&buf);
    auto got = XxHash3Reader(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(Xxh3Value(*got), XXH3_64bits(data.data(), data.size()));
    EXPECT_EQ(buf.inner_mismatches, 0u);
  }
  // Threads hashing at once, each several times with its kept buffer.
  std::vector<std::thread> threads;
  // Atomic because all four threads may increment it.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run; data and wrong
    // are captured by reference and stay alive until the joins below.
    threads.emplace_back([&, t] {
      // Each thread starts 1000 bytes further on, so all four expect different hashes and bytes
      // from another thread's buffer would show.
      const std::string mine = data.substr(static_cast<std::size_t>(t) * 1000);
      // The first round sizes the thread's buffer and the later ones reuse it, so nothing left
      // from an earlier round may leak into the next hash.
      for (int i = 0; i < 5; ++i) {
        std::istringstream in(mine);
        auto got = XxHash3Reader(in);
        if (!got || Xxh3Value(*got) != XXH3_64bits(mine.data(), mine.size())) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Hashes, HashFromTheCurrentPosition) {
  std::istringstream in("xabc");
  // Consumes the "x", so the expected value is the SHA-1 of "abc" alone.
  in.get();
  auto sha1 = Sha1HashReader(in);
  ASSERT_TRUE(sha1);
  EXPECT_EQ(ToHex(*sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hashes, ReturnReadFailures) {
  const std::string data = BigContent();
  {
    // Four full 64 KiB chunks fit before the break at 300,000 bytes, so the digest is already
    // under way and must be dropped, not finished.
    PieceBuf buf(data, 300'000);
    std::istream in(&buf);
    auto got = Sha1HashReader(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "error reading stream");
  }
  {
    // Breaks inside the first chunk: ten bytes followed by a failure must not pass for a short
    // stream that ended.
    PieceBuf buf(data, 10);
    std::istream in(&buf);
    EXPECT_FALSE(XxHash3Reader(in));
  }
  std::ifstream missing("/nonexistent/crypto/file");
  EXPECT_FALSE(Sha1HashReader(missing));
  EXPECT_FALSE(XxHash3Reader(missing));
}

TEST_F(HashFileTest, Sha1HashFileAgreesWithTheReader) {
  const std::string data = BigContent();
  std::string path = Write("big.bin", data);
  auto from_file = Sha1HashFile(path);
  ASSERT_TRUE(from_file) << from_file.error().message();
  std::istringstream in(data);
  auto from_reader = Sha1HashReader(in);
  ASSERT_TRUE(from_reader);
  EXPECT_EQ(*from_file, *from_reader);

  // Empty input is valid for hashing and gives the SHA-1 of zero bytes, whereas EncryptReader
  // refuses it.
  auto empty = Sha1HashFile(Write("empty.bin", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToHex(*empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(HashFileTest, Sha1HashFileReportsOpenAndReadFailures) {
  std::string missing = (dir_ / "missing.jpg").string();
  auto got = Sha1HashFile(missing);
  ASSERT_FALSE(got);
  // Callers can recognise a missing file by the error kind, without parsing the message.
  EXPECT_TRUE(utils::Is(got.error(), utils::kErrNotFound));
  EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");

  // A folder opens read-only but cannot be read.
  auto folder = Sha1HashFile(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_.string() + ": Is a directory");
  // The open succeeded and the read failed, so this must not look like a missing file.
  EXPECT_FALSE(utils::Is(folder.error(), utils::kErrNotFound));

  // Every path closes the file: many failed and successful runs leak no
  // descriptor (the next open gets the same lowest number).
  std::string path = Write("a.bin", "abc");
  // dup returns the lowest free descriptor, and closing it frees that number again. If it is 3
  // here and one call below kept a descriptor open, the second dup would give 4.
  int before = ::dup(0);
  ::close(before);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Sha1HashFile(path));
    ASSERT_FALSE(Sha1HashFile(dir_.string()));
  }
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace vantorelm::crypto
