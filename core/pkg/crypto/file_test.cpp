#include "core/pkg/crypto/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/pkg/crypto/test_util.h"

namespace vantorelm::crypto {
namespace {

using testing::FixedSource;
using testing::PieceBuf;
using testing::Sequence;
using testing::ToHex;

std::string Content(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

TEST(EncryptReader, SealsLikeEncryptFromSeekableAndPlainStreams) {
  const ByteString key = Sequence(0, 32);
  const RandomSource nonce = FixedSource(Sequence(0, 12));
  std::string path = (std::filesystem::temp_directory_path() / ("crypto_file_test_" + std::to_string(::getpid()))).string();
  for (std::size_t size : {std::size_t{1}, std::size_t{19}, std::size_t{256 * 1024}, std::size_t{700'001}}) {
    const std::string data = Content(size);
    auto want = Encrypt(AsBytes(data), key, nonce);
    ASSERT_TRUE(want);

    std::ofstream(path, std::ios::binary) << data;
    std::ifstream file(path, std::ios::binary);
    auto from_file = EncryptReader(file, key, nonce);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(*from_file, *want) << size;

    PieceBuf buf(data);
    std::istream piecewise(&buf);
    auto from_pieces = EncryptReader(piecewise, key, nonce);
    ASSERT_TRUE(from_pieces) << from_pieces.error().message();
    EXPECT_EQ(*from_pieces, *want) << size;

    std::istringstream again(data);
    std::ostringstream streamed;
    auto written = EncryptReaderTo(again, key, streamed, nonce);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, want->size());
    EXPECT_EQ(streamed.str(), std::string(want->begin(), want->end())) << size;

    auto opened = Decrypt(*from_pieces, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), data);
  }
  std::filesystem::remove(path);

  // Same known answer as the in-memory seal (python3-cryptography AESGCM).
  std::istringstream hello("hello, sealed world");
  auto blob = EncryptReader(hello, key, nonce);
  ASSERT_TRUE(blob);
  EXPECT_EQ(ToHex(*blob),
            "000102030405060708090a0b2f67ba77aac9e268e820fbeed5c90f02f1bae38c04308d99ec37c98a325f56728dcc94");
}

TEST(EncryptReader, SealsFromTheCurrentPosition) {
  const ByteString key = Sequence(0, 32);
  std::istringstream in("skip:payload");
  in.seekg(5);
  auto blob = EncryptReader(in, key);
  ASSERT_TRUE(blob);
  auto opened = Decrypt(*blob, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "payload");
}

TEST(EncryptReader, RefusesEmptyStreamsBadKeysAndReadFailures) {
  struct Case {
    std::string data;
    ByteString key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {}, "must not encrypt empty data"},
      {"", Sequence(0, 32), "must not encrypt empty data"},
      {"x", {}, "must not encrypt with empty key"},
      {"x", Sequence(0, 7), "invalid AES key size: 7"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    auto got = EncryptReader(in, c.key);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }

  // A failure after some chunks were sealed gives the failure and no blob.
  const std::string data = Content(700'000);
  PieceBuf buf(data, 500'000);
  std::istream failing(&buf);
  auto got = EncryptReader(failing, Sequence(0, 32));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "error reading stream");

  std::ifstream missing("/nonexistent/crypto/file");
  EXPECT_FALSE(EncryptReader(missing, Sequence(0, 32)));
}

}  // namespace
}  // namespace vantorelm::crypto
