/*
 * Checks the readers and path helpers against real files: plain files, a copy deleted on release,
 * zip entries, memory buffers, and archive entries unpacked into a private folder. Disk tests
 * build their input in a temporary folder of their own, open a reader by path, drain it and
 * compare data, sizes and often exact error texts, so a reworded message can break them. An
 * archive entry is addressed as the zip's path followed by the entry's name. The table tests for
 * path cleaning work on strings alone.
 */
#include "core/pkg/platform/readers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/utils/safe_path.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;

// Drains the reader from its current position; a read of zero bytes marks the end. The small
// default chunk forces several reads, so "hello world" needs at least two. A read error is
// recorded as a failure and ends the loop with whatever was gathered.
std::string ReadAll(media::ReadCloserWithSize& r, size_t chunk = 7) {
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a zip with the given entries (deflated) in this order.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 means libzip neither copies nor frees the bytes. It reads them in zip_close, so
    // the entries must outlive that call.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << name << ": " << zip_strerror(za);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// GoogleTest builds a new fixture for each test, so no two tests share a folder or its files.
class ReadersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "readers-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the template is a mutable string and is
    // stored only afterwards. A fatal failure here makes GoogleTest skip the test body, so no test
    // runs with an empty dir_.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  // Running numbers rather than one repeated byte, so data resumed at a wrong offset compares
  // unequal. The length is 88890 digits plus 20000 commas, 108890 bytes, which takes many reads.
  const std::string big_ = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += std::to_string(i) + ",";
    return s;
  }();
};

TEST_F(ReadersTest, FileReaderReadSeekResetSizeClose) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
  // before the reader opens the file.
  std::ofstream(dir_ / "a.bin") << "hello world";
  auto r = NewFileReader((dir_ / "a.bin").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Size(), 11);
  char buf[5];
  ASSERT_EQ(*(*r)->Read(buf, 5), 5u);
  // Three back from the end of 11 bytes is offset 8, which leaves "rld" to read.
  EXPECT_EQ(*(*r)->Seek(-3, media::Whence::kEnd), 8);
  EXPECT_EQ(ReadAll(**r), "rld");
  // Reset, Close and Release return an error object that is true when it holds an error, so
  // EXPECT_FALSE means success.
  EXPECT_FALSE((*r)->Reset());
  EXPECT_EQ(ReadAll(**r), "hello world");
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Size(), -1);
  auto again = (*r)->Close();
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("file already closed"), std::string::npos);
  EXPECT_FALSE((*r)->Release());  // never fails
}

TEST_F(ReadersTest, OpenErrorsNameThePathAndKind) {
  auto r = NewPathReadCloserSizer((dir_ / "missing.jpg").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(utils::Is(r.error(), utils::kErrNotFound));
  EXPECT_NE(r.error().message().find("missing.jpg"), std::string::npos);
}

// A pipe put where an original was would block an open for ever; it, like
// every other entry that is no regular file, is refused at once.
TEST_F(ReadersTest, OriginalsThatAreNoRegularFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0644), 0);
  for (const fs::path& path : {dir_ / "pipe.jpg", dir_}) {
    SCOPED_TRACE(path.string());
    auto r = NewFileReader(path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a regular file: " + path.string());
  }
}

TEST_F(ReadersTest, IosCopyingReaderReleaseDeletesTheCopy) {
  std::string copy = (dir_ / "live.mov").string();
  std::ofstream(copy) << "video bytes";
  auto r = NewIosCopyingReader("ios://asset/1", copy);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Size(), 11);
  EXPECT_EQ(ReadAll(**r), "video bytes");
  EXPECT_FALSE((*r)->Release());
  EXPECT_FALSE(fs::exists(copy));
  // After a release the size is 0, where a closed file reader gives -1. A second release is an
  // error here, since the copy to delete is already gone.
  EXPECT_EQ((*r)->Size(), 0);
  auto again = (*r)->Release();
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("No such file"), std::string::npos);
}

TEST_F(ReadersTest, ZipEntryOpensWithSizeKnownAndResetRestarts) {
  fs::path zip = dir_ / "photos.zip";
  WriteZip(zip, {{"2019/IMG_0001.jpg", big_}, {"2019/img_0001.jpg", "lower"}, {"top.jpg", "t"}});
  // Both spellings must reach the same entry: the doubled slash and the "./" are cleaned away
  // before the name is looked up.
  for (std::string path : {zip.string() + "/2019/IMG_0001.jpg", zip.string() + "//2019/./IMG_0001.jpg"}) {
    auto r = NewZipFileReader(path);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ((*r)->Size(), static_cast<int64_t>(big_.size()));
    EXPECT_EQ((*r)->FilePath, "2019/IMG_0001.jpg");
    EXPECT_EQ((*r)->ZipPath(), zip.string());
    std::vector<char> half(big_.size() / 2);
    // Stops 54445 bytes in, so a Reset that failed to restart would make the following full
    // comparison see only the second half.
    ASSERT_EQ(*(*r)->Read(half.data(), half.size()), half.size());
    EXPECT_FALSE((*r)->Reset());
    EXPECT_EQ(ReadAll(**r, 4096), big_);
    EXPECT_FALSE((*r)->Release());
  }
}

TEST_F(ReadersTest, ZipEntryNameMatchesExactlyAndFirstDuplicateWins) {
  fs::path zip = dir_ / "dups.zip";
  WriteZip(zip, {{"dupA.jpg", "first"}, {"dupB.jpg", "other"}});
  // Rename the second entry to the first one's name in place (same length),
  // in both the local header and the central directory.
  std::string bytes = FileText(zip);
  // zip_file_add refuses a name already present, so the duplicate is made by patching bytes. Equal
  // length keeps the stored offsets valid, and the checksum covers an entry's data, not its name.
  // The search can resume at p because the patched name no longer matches.
  for (size_t p = bytes.find("dupB.jpg"); p != std::string::npos; p = bytes.find("dupB.jpg", p)) bytes[p + 3] = 'A';
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;

  auto r = NewZipFileReader(zip.string() + "/dupA.jpg");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(**r), "first");

  auto upper = NewZipFileReader(zip.string() + "/DUPA.jpg");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "file DUPA.jpg not found in zip");
  // With no entry after the archive the name is empty, hence the two spaces in the expected
  // message.
  auto none = NewZipFileReader(zip.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "file  not found in zip");
}

TEST_F(ReadersTest, ArchivePathNeedsARegularZipFile) {
  // A folder that merely looks like an archive is an ordinary folder.
  fs::create_directories(dir_ / "backup.zip.d");
  fs::create_directories(dir_ / "folder.zip");
  WriteZip(dir_ / "backup.zip.d" / "b.zip", {{"c.jpg", "cc"}});
  EXPECT_FALSE(SplitZipPath((dir_ / "folder.zip" / "x.jpg").string()));
  EXPECT_FALSE(SplitZipPath((dir_ / "plain.jpg").string()));
  // "backup.zip.d" contains ".zip" but is a folder, so the split must fall at b.zip. The entry
  // part keeps its leading slash, unlike the reader's FilePath.
  auto parts = SplitZipPath((dir_ / "backup.zip.d" / "b.zip" / "c.jpg").string());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->archive, (dir_ / "backup.zip.d" / "b.zip").string());
  EXPECT_EQ(parts->entry, "/c.jpg");
  auto r = NewZipFileReader((dir_ / "backup.zip.d" / "b.zip" / "c.jpg").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(**r), "cc");

  std::string plain = (dir_ / "plain.jpg").string();
  auto bad = NewZipFileReader(plain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid file path: " + plain);
  // A path outside any archive comes back unchanged, and the work folder is not even created.
  auto same = GetUnzippedPath(plain, (dir_ / "work").string());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->was_archive);
  EXPECT_EQ(same->path, plain);
  EXPECT_FALSE(fs::exists(dir_ / "work"));
}

TEST_F(ReadersTest, DamagedArchiveFailsToOpen) {
  std::ofstream(dir_ / "broken.zip") << "PK\x03\x04 this is not really a zip";
  auto r = NewZipFileReader((dir_ / "broken.zip" / "a.jpg").string());
  EXPECT_FALSE(r);
}

TEST_F(ReadersTest, ResetFailsWhenTheEntryIsGone) {
  fs::path zip = dir_ / "gone.zip";
  WriteZip(zip, {{"a.jpg", "aaa"}});
  auto r = NewZipFileReader(zip.string() + "/a.jpg");
  ASSERT_TRUE(r);
  // Replaces the archive under an open reader. The expected error shows that Reset looks the name
  // up again instead of rewinding data it already holds.
  WriteZip(zip, {{"b.jpg", "bbb"}});
  auto err = (*r)->Reset();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "file a.jpg not found in zip during reset");
  EXPECT_FALSE((*r)->Release());
}

// Backslashes count as separators, ".." is dropped rather than resolved ("a/../b" keeps its "a"),
// and dots and spaces at the end of a component are trimmed. When no component survives, the
// result is ".".
TEST(SanitizePathForOSTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\\2019\\IMG_0001.jpg", "2019/IMG_0001.jpg"},
      {"a/../b", "a/b"},
      {"../../etc/x.jpg", "etc/x.jpg"},
      {"album. /pic.jpg ", "album/pic.jpg"},
      {"/abs/x.jpg", "abs/x.jpg"},
      {"..\\..\\y.jpg", "y.jpg"},
      {"... /. /..", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizePathForOS(c.in), c.want) << c.in;
}

// Here ".." is resolved, unlike in SanitizePathForOS: at the root it vanishes, while a relative
// path keeps what it can't cancel. In "../a/../.." the "a" cancels one "..", leaving "../..".
TEST(CleanPathTest, Cases) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("../a/../.."), "../..");
  EXPECT_EQ(CleanPath("a\\b"), "a\\b");  // a backslash is a file-name character here
}

TEST_F(ReadersTest, BufferReadSeekerLimits) {
  std::ofstream(dir_ / "five") << "12345";
  struct Case {
    int64_t limit;
    std::string want;
  } cases[] = {{10, "12345"}, {3, "123"}, {0, ""}, {-1, ""}};
  for (const auto& c : cases) {
    // Each case opens the file anew, because filling a buffer moves the reader's position.
    auto f = NewFileReader((dir_ / "five").string());
    ASSERT_TRUE(f);
    auto b = GetBufferReadSeeker(**f, c.limit);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->Bytes(), c.want) << c.limit;
    EXPECT_EQ((*b)->Size(), static_cast<int64_t>(c.want.size()));
  }
  auto f = NewFileReader((dir_ / "five").string());
  auto b = GetBufferReadSeeker(**f, 10);
  EXPECT_EQ(*(*b)->Seek(2, media::Whence::kStart), 2);
  EXPECT_EQ(ReadAll(**b), "345");
  // Seek returns a result that is true on success, so this expects a position before the start to
  // be refused.
  EXPECT_FALSE((*b)->Seek(-1, media::Whence::kStart));

  (*f)->Close();
  auto failed = GetBufferReadSeeker(**f, 10);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(failed.error().message().rfind("failed to read: ", 0), 0u);
}

TEST_F(ReadersTest, UnzippedPathStaysInsideAPrivateFolder) {
  fs::path zip = dir_ / "hostile.zip";
  WriteZip(zip, {{"../../x.jpg", "escape"}, {"/abs/y.jpg", "absolute"}, {"album. /p.jpg ", "dots"},
                 {"album/ok.mp4", big_}});
  fs::path work = dir_ / "cache";
  struct Case {
    std::string entry;  // as appended to the archive's path
    bool archive;       // still an archive path after cleaning
    std::string rel;    // where it lands inside the private folder; "" = fails
    std::string content;
  } cases[] = {
      // Cleaning the whole path resolves ".." against the archive itself: no
      // archive path is left, nothing is unpacked.
      {"/../../x.jpg", false, "", ""},
      // The leading separator goes with cleaning: "abs/y.jpg" is no entry.
      {"//abs/y.jpg", true, "", ""},
      {"/album. /p.jpg ", true, "album/p.jpg", "dots"},
      {"/album/ok.mp4", true, "album/ok.mp4", big_},
  };
  for (const auto& c : cases) {
    // Joined as plain text, because the path operator "/" would let an entry with a leading slash
    // replace the archive's path.
    std::string path = zip.string() + c.entry;
    auto u = GetUnzippedPath(path, work.string());
    if (!c.archive) {
      ASSERT_TRUE(u);
      EXPECT_FALSE(u->was_archive);
      EXPECT_EQ(u->path, path);
      continue;
    }
    if (c.rel.empty()) {
      EXPECT_FALSE(u) << c.entry;
      continue;
    }
    ASSERT_TRUE(u) << c.entry << ": " << u.error().message();
    EXPECT_TRUE(u->was_archive);
    // The entry is found by its raw name but written under the sanitized one: "album. /p.jpg "
    // lands at "album/p.jpg".
    EXPECT_EQ(fs::path(u->path).lexically_relative(u->dir).string(), c.rel);
    EXPECT_EQ(fs::path(u->dir).parent_path(), work);
    // Only the owner may enter the folder (mode 0700).
    EXPECT_EQ(fs::status(u->dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(FileText(u->path), c.content);
    EXPECT_FALSE(RemoveUnzippedPath(*u));
    // Removal takes the whole private folder, not just the unpacked file.
    EXPECT_FALSE(fs::exists(u->dir));
  }
  // Hostile names that other code places with SanitizePathForOS stay inside.
  for (const char* name : {"../../x.jpg", "/abs/y.jpg", "..\\..\\z.jpg", "a/../../../w.jpg"}) {
    auto joined = utils::SafeJoin(work, SanitizePathForOS(name));
    ASSERT_TRUE(joined) << name;
    // The trailing slash matters: without it a sibling such as "cache2" would pass as inside
    // "cache".
    EXPECT_EQ(joined->string().rfind(work.string() + "/", 0), 0u) << joined->string();
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.jpg"));
  EXPECT_FALSE(fs::exists(fs::path(testing::TempDir()) / "x.jpg"));
  // The earlier unpackings created this folder, and it must be empty again: the failed one may
  // leave no private folder behind.
  EXPECT_TRUE(fs::is_empty(work));
}

// Each call unpacks into a folder of its own, so removing the first result must leave the second
// readable.
TEST_F(ReadersTest, TwoUnpackingsOfOneEntryDoNotShareAFile) {
  fs::path zip = dir_ / "v.zip";
  WriteZip(zip, {{"clip.mp4", "data"}});
  auto a = GetUnzippedPath(zip.string() + "/clip.mp4", (dir_ / "w").string());
  auto b = GetUnzippedPath(zip.string() + "/clip.mp4", (dir_ / "w").string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_FALSE(RemoveUnzippedPath(*a));
  EXPECT_EQ(FileText(b->path), "data");
  EXPECT_FALSE(RemoveUnzippedPath(*b));
}

}  // namespace
}  // namespace vantorelm::platform
