/*
 * Checks format detection on real image files, hand-written signatures and streams that end or
 * fail in unusual ways, then the mapping from format names to the metadata reader's numbers. The
 * real files come from command-line converters, run once for the fixture's suite into a temporary
 * directory that is removed afterwards. The other tests build their bytes in memory, so they need
 * no tools.
 */
#include "core/pkg/utils/image_format.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

extern char** environ;

namespace vantorelm::utils {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Runs a fixture tool with an argument vector; true when it exits with 0.
bool RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call. The const_cast is there because
  // posix_spawnp takes an array of non-const char pointers.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the child go to /dev/null, so converter messages stay out of the test
  // log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks the program up in PATH. A tool that is not installed makes RunTool return false, either
  // through this return code or through the child's exit status.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs detection over in-memory bytes. A failure is recorded without stopping the caller, and the
// placeholder returned then matches no expected format, so the caller's comparison fails too.
std::string Detect(std::string_view fallback, const std::string& data) {
  std::istringstream in(data);
  auto got = DetectFormat(fallback, in);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got.value_or("<failed>");
}

// Holds the sample images shared by the suite's tests. The setup needs convert, cwebp and heif-enc
// in PATH; a tool that fails ends it with a fatal failure.
class DetectFormatFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-image-format-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Made first because the WebP and HEIC encoders below take this file as their input.
    const std::string png = (dir_ / "red.png").string();
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", png}));
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", (dir_ / "red.jpg").string()}));
    // TIFF is written in both byte orders because each has its own signature: "MM" starts the
    // big-endian one, "II" the little-endian one.
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", "-define", "tiff:endian=msb",
                         (dir_ / "big.tif").string()}));
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", "-define", "tiff:endian=lsb",
                         (dir_ / "little.tif").string()}));
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", (dir_ / "red.gif").string()}));
    ASSERT_TRUE(RunTool({"convert", "-size", "16x12", "xc:red", (dir_ / "red.bmp").string()}));
    ASSERT_TRUE(RunTool({"cwebp", "-quiet", png, "-o", (dir_ / "red.webp").string()}));
    ASSERT_TRUE(RunTool({"heif-enc", "-q", "50", png, "-o", (dir_ / "red.heic").string()}));
  }
  static void TearDownTestSuite() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static fs::path dir_;
};

fs::path DetectFormatFilesTest::dir_;

TEST_F(DetectFormatFilesTest, RealFilesOverrideTheFallback) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"red.png", "png"},     {"red.jpg", "jpeg"},  {"big.tif", "tiff"},
      {"little.tif", "tiff"}, {"red.webp", "webp"}, {"red.heic", "heic"},
      // Formats the sniffer knows but the library has no name for keep the fallback.
      {"red.gif", "fallback"}, {"red.bmp", "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(dir_ / c.file, std::ios::binary);
    ASSERT_TRUE(in);
    auto got = DetectFormat("fallback", in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Detection must read on past the signature, since a read error further back would otherwise
    // go unseen.
    EXPECT_TRUE(in.eof()) << "stream is consumed";
  }
}

TEST(DetectFormatTest, MagicNumbers) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  // The size field of a RIFF header. The WebP mask zeroes these four bytes, so their value has no
  // effect on the match. The s suffix keeps the NUL bytes, at which a plain literal would be cut
  // off.
  const std::string riff_size = "\x24\x00\x00\x00"s;
  // Most signatures appear whole and then cut short or altered, to pin the exact length needed.
  // The HEIC literals are split after \x18 because a hex escape takes in every hex digit that
  // follows, and the "f" of "ftyp" is one.
  const Case cases[] = {
      {"jpeg marker only", "\xFF\xD8\xFF"s, "jpeg"},
      {"jpeg needs three bytes", "\xFF\xD8"s, "fb"},
      {"png signature", "\x89PNG\r\n\x1A\n"s, "png"},
      {"png signature cut short", "\x89PNG\r\n\x1A"s, "fb"},
      {"webp lossy", "RIFF"s + riff_size + "WEBPVP8 ", "webp"},
      {"webp extended", "RIFF"s + riff_size + "WEBPVP8X", "webp"},
      {"riff but not webp", "RIFF"s + riff_size + "WAVEfmt ", "fb"},
      {"webp without VP", "RIFF"s + riff_size + "WEBPXX", "fb"},
      {"tiff big endian", "MM\x00*"s, "tiff"},
      {"tiff little endian", "II*\x00"s, "tiff"},
      {"tiff marks in wrong order", "MM*\x00"s, "fb"},
      {"tiff mark too short", "II*"s, "fb"},
      {"heic brand", "\x00\x00\x00\x18" "ftypheic" "\x00\x00\x00\x00"s, "heic"},
      {"heic brand exactly 12 bytes", "\x00\x00\x00\x18" "ftypheic"s, "heic"},
      {"heic brand cut short", "\x00\x00\x00\x18" "ftyphei"s, "fb"},
      {"other brand", "\x00\x00\x00\x18" "ftypavif"s, "fb"},
      {"mp4 brand", "\x00\x00\x00\x18" "ftypisom"s, "fb"},
      {"gif", "GIF89a\x01\x00\x01\x00"s, "fb"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "fb"},
      {"html", "<html><body>"s, "fb"},
      {"empty", ""s, "fb"},
      {"signature not at the start", std::string(600, '\0') + "\xFF\xD8\xFF"s, "fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect("fb", c.data), c.want);
  }
}

TEST(DetectFormatTest, ConsumesLargeStreams) {
  // 3,145,749 bytes in all: 512 go to the head, 47 full 64 KiB blocks follow, and the last read
  // gets 65,045 bytes and sets eof. The odd size makes the loop end on a partial block.
  std::string data = "\xFF\xD8\xFF\xE0"s + std::string(3 * 1024 * 1024 + 17, 'x');
  std::istringstream in(data);
  auto got = DetectFormat("fb", in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "jpeg");
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(in.rdbuf()->in_avail(), 0);
}

TEST(DetectFormatTest, StreamThatThrowsAtItsEndIsFine) {
  std::istringstream in("\x89PNG\r\n\x1A\n rest"s);
  // With these bits set, the very first read throws, as the 13 bytes run out before the 512 asked
  // for. The PNG result shows that the bytes delivered before the exception are still counted and
  // sniffed.
  in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
  auto got = DetectFormat("fb", in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "png");
}

// Delivers `good` bytes, then fails like a broken disk or network read.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string good) : good_(std::move(good)) {
    // The get area points into the member, not the parameter, which has been moved from. The bytes
    // therefore live as long as the buffer.
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Called once the get area is used up. std::istream catches the exception and sets badbit, which
  // detection checks.
  int_type underflow() override { throw std::runtime_error("device error"); }

 private:
  std::string good_;
};

TEST(DetectFormatTest, ReadFailures) {
  struct Case {
    const char* name;
    std::size_t good;
  };
  // Failing inside the sniffed head and far behind it are both reported.
  const Case cases[] = {{"in the head", 3}, {"behind the head", 100000}};
  // The first case breaks after 6 bytes, during the head read. The second has 100,003 bytes and
  // breaks in the second 64 KiB block, after a JPEG signature was already read; the error must
  // still win over the known format.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingBuf buf("\xFF\xD8\xFF"s + std::string(c.good, 'x'));
    std::istream in(&buf);
    auto got = DetectFormat("fb", in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "error reading image data");
  }

  // A file that did not open has failbit set but neither badbit nor eofbit, so this covers the
  // separate check for a stream that never reached its end.
  std::ifstream missing("/nonexistent/vantorelm/photo.jpg", std::ios::binary);
  auto got = DetectFormat("fb", missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error reading image data");
}

TEST(MapImageFormatToImageMetaTest, Names) {
  struct Case {
    const char* name;
    ImageMetaFormat want;
  };
  const Case cases[] = {
      {"jpeg", ImageMetaFormat::kJpeg}, {"tiff", ImageMetaFormat::kTiff},
      {"png", ImageMetaFormat::kPng},   {"webp", ImageMetaFormat::kWebp},
      {"heic", ImageMetaFormat::kHeif}, {"heif", ImageMetaFormat::kHeif},
      {"avif", ImageMetaFormat::kAvif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MapImageFormatToImageMeta(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // The numbers themselves are handed to the metadata reader, so renumbering the enum must fail a
  // test.
  EXPECT_EQ(static_cast<int>(ImageMetaFormat::kJpeg), 1);
  EXPECT_EQ(static_cast<int>(ImageMetaFormat::kAvif), 6);

  // Names are matched exactly: upper case, the short "jpg" and the empty name are all refused.
  for (const char* name : {"gif", "JPEG", "jpg", ""}) {
    SCOPED_TRACE(name);
    auto got = MapImageFormatToImageMeta(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "unsupported image format: "s + name);
  }
}

}  // namespace
}  // namespace vantorelm::utils
