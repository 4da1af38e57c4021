/*
 * Checks that sealing a stream gives, byte for byte, the blob that Encrypt gives for the same
 * bytes in memory, whether the stream seeks, comes in small pieces or is sealed straight into an
 * output stream. A fixed nonce source makes such blobs comparable; where the default source is
 * used, the tests decrypt the result or look at the failure instead. The remaining tests drive the
 * error paths: refused input, a source that breaks part way, and an output that stops accepting
 * bytes.
 */
#include "core/pkg/crypto/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Byte i is i * 7 + i / 251, cut to 8 bits. The first term alone repeats every 256 bytes, so the
// second shifts each repeat: byte 0 is 0, byte 256 is 1 and byte 262144 is 20. Chunks that are
// swapped, repeated or taken from a reused buffer too early therefore change the result.
std::string Content(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

TEST(EncryptReader, SealsLikeEncryptFromSeekableAndPlainStreams) {
  const ByteString key = Sequence(0, 32);
  // Every seal in the loop must draw the same nonce, since a different one would change the whole
  // ciphertext and the blobs could not be compared.
  const RandomSource nonce = FixedSource(Sequence(0, 12));
  std::string path = (std::filesystem::temp_directory_path() / ("crypto_file_test_" + std::to_string(::getpid()))).string();
  // Beyond the first megabyte the stream is read ahead on a second thread into
  // a few buffers that are used over and over.
  for (std::size_t size : {std::size_t{1}, std::size_t{19}, std::size_t{256 * 1024}, std::size_t{700'001},
                           std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{5} << 20) + 7}) {
    const std::string data = Content(size);
    auto want = Encrypt(AsBytes(data), key, nonce);
    ASSERT_TRUE(want);

    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << data;
    std::ifstream file(path, std::ios::binary);
    auto from_file = EncryptReader(file, key, nonce);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(*from_file, *want) << size;

    // PieceBuf yields at most 1000 bytes per refill and has no seek support, so the length can't
    // be learned in advance and reads don't line up with chunk borders.
    PieceBuf buf(data);
    std::istream piecewise(&buf);
    auto from_pieces = EncryptReader(piecewise, key, nonce);
    ASSERT_TRUE(from_pieces) << from_pieces.error().message();
    EXPECT_EQ(*from_pieces, *want) << size;

    std::istringstream again(data);
    std::ostringstream streamed;
    auto written = EncryptReaderTo(again, key, streamed, nonce);
    ASSERT_TRUE(written) << written.error().message();
    // The returned count covers the whole blob, nonce and tag included, not just the plaintext
    // length.
    EXPECT_EQ(*written, want->size());
    EXPECT_EQ(streamed.str(), std::string(want->begin(), want->end())) << size;

    auto opened = Decrypt(*from_pieces, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), data);
  }
  std::filesystem::remove(path);

  // Same known answer as the in-memory seal (python3-cryptography AESGCM).
  std::istringstream hello("hello, sealed world");
  // The expected 47 bytes are the 12-byte nonce 00..0b, 19 bytes of ciphertext for the 19
  // characters, and a 16-byte tag.
  auto blob = EncryptReader(hello, key, nonce);
  ASSERT_TRUE(blob);
  EXPECT_EQ(ToHex(*blob),
            "000102030405060708090a0b2f67ba77aac9e268e820fbeed5c90f02f1bae38c04308d99ec37c98a325f56728dcc94");
}

TEST(EncryptReader, SealsFromTheCurrentPosition) {
  const ByteString key = Sequence(0, 32);
  std::istringstream in("skip:payload");
  // Skips the five characters of "skip:". A length measured from the start of the stream instead
  // of from here would be five bytes too long.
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
  // The first row has both data and key empty and expects the data message, which pins the order
  // of the checks. The last row has a key that is present but of a length AES doesn't take.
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
  // The first 500 refills succeed and the next one throws; std::istream catches the exception and
  // sets badbit, so the failure shows up as stream state.
  PieceBuf buf(data, 500'000);
  std::istream failing(&buf);
  auto got = EncryptReader(failing, Sequence(0, 32));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "error reading stream");

  // A file that did not open leaves failbit set, which has to be a failure in its own right.
  std::ifstream missing("/nonexistent/crypto/file");
  EXPECT_FALSE(EncryptReader(missing, Sequence(0, 32)));
}

// Takes `limit` bytes, then refuses every write.
class FullBuf : public std::streambuf {
 public:
  explicit FullBuf(std::size_t limit) : limit_(limit) {}
  std::size_t taken() const { return taken_; }

 protected:
  // Accepts what still fits and returns that count. A short count makes ostream::write set badbit,
  // which is how the sealing code learns of the failure. As taken_ never passes limit_, the
  // subtraction can't wrap.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::size_t room = limit_ - taken_;
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    taken_ += take;
    return static_cast<std::streamsize>(take);
  }
  // Single characters go through the same accounting; the null pointer is fine because xsputn
  // never looks at the data.
  int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? traits_type::not_eof(c) : traits_type::eof(); }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

// Failures in the middle of a long stream, while chunks are being read ahead:
// the failure is returned, and the call comes back (the reading thread has
// stopped) also when the stream has plenty left.
TEST(EncryptReader, ReturnsFailuresInTheMiddleOfALongStream) {
  const ByteString key = Sequence(0, 32);
  const std::string data = Content((std::size_t{6} << 20) + 3);
  // The points are exactly 1 MiB, 11 bytes past 2.5 MiB, and 6 MiB, which is three bytes before
  // the end of the data.
  for (std::size_t fail_after : {std::size_t{1} << 20, (std::size_t{5} << 19) + 11, std::size_t{6} << 20}) {
    PieceBuf buf(data, fail_after);
    std::istream failing(&buf);
    auto blob = EncryptReader(failing, key);
    ASSERT_FALSE(blob) << fail_after;
    EXPECT_EQ(blob.error().message(), "error reading stream");

    // The first buffer is used up and its stream has failed, so the second call needs a fresh
    // pair.
    PieceBuf again(data, fail_after);
    std::istream failing_again(&again);
    std::ostringstream out;
    auto written = EncryptReaderTo(failing_again, key, out);
    ASSERT_FALSE(written) << fail_after;
    EXPECT_EQ(written.error().message(), "error reading stream");
  }

  // Five bytes is less than the 12-byte nonce, so the very start of the blob is refused; the other
  // limit is reached well into the ciphertext.
  for (std::size_t limit : {std::size_t{5}, (std::size_t{3} << 20) + 1}) {
    std::istringstream in(data);
    FullBuf full(limit);
    std::ostream out(&full);
    auto written = EncryptReaderTo(in, key, out);
    ASSERT_FALSE(written) << limit;
    EXPECT_EQ(written.error().message(), "error writing sealed data");
    EXPECT_EQ(full.taken(), limit);
    // The stream is the caller's again and can still be read.
    in.clear();
    // seekg does nothing on a stream whose failbit is set, so the flags have to be cleared first.
    in.seekg(0);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(data[0]));
  }
}

}  // namespace
}  // namespace vantorelm::crypto
