/*
 * Checks the media cache at three levels: how a key becomes a path, how the folder store keeps
 * files, and how the cache with access records on top of it evicts the least recently used ones.
 * The upper level runs on a real repository and a temporary folder, and its tests compare both:
 * Exists asks the disk, Rows and Total ask the records. The repository clock moves on with each
 * reading, so the order of calls in a test decides the order of eviction. An Error is true when
 * something failed, so ASSERT_FALSE around a Put or Delete means that the call succeeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/cache_test_util_test.h"

namespace vantorelm::cache {
namespace {

using testing::Bg;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using ::testing::HasSubstr;

TEST(KeyTest, PathsFollowTheFolderLayout) {
  struct Case {
    Key key;
    std::string dir;
    std::string want;  // empty: the key has no path
    // A piece of the message KeyPath must fail with; when empty, the key must give a path.
    std::string err;
  };
  // Cleaning drops the empty and "." segments, so "/data//./cache/" becomes /data/cache, and ".."
  // takes rel away from "rel/../cache". An empty extension keeps its dot, as in 000007. with
  // nothing behind it. The last row uses allowed letters only and fails on its length of 17.
  const Case cases[] = {
      {{20, 42, -1, "webp"}, "/c", "/c/250h/000042.webp", ""},
      {{20, 42, 3, "webp"}, "/c", "/c/250h/000042_0003.webp", ""},
      {{10, 1234567, -1, "webp"}, "/c", "/c/150sq/1234567.webp", ""},
      {{50, 9, 12, "m4s"}, "/c", "/c/chunk/000009_0012.m4s", ""},
      {{100, 5, -1, "mp4"}, "/data//./cache/", "/data/cache/live_web/000005.mp4", ""},
      {{90, 5, -1, "webp"}, "rel/../cache", "cache/live_orig/000005.webp", ""},
      {{70, 7, -1, ""}, "/c", "/c/orig/000007.", ""},
      {{110, 1, -1, "webp"}, "/c", "", "unknown prefix for 110"},
      {{70, 1, -1, "../../etc/passwd"}, "/c", "", "invalid extension"},
      {{70, 1, -1, "jp/g"}, "/c", "", "invalid extension"},
      {{70, 1, -1, "jp g"}, "/c", "", "invalid extension"},
      {{70, 1, -1, std::string(17, 'a')}, "/c", "", "invalid extension"},
  };
  for (const Case& c : cases) {
    auto path = KeyPath(c.dir, c.key);
    if (c.err.empty()) {
      ASSERT_TRUE(path) << c.key.String() << ": " << path.error().message();
      EXPECT_EQ(*path, c.want) << c.key.String();
    } else {
      ASSERT_FALSE(path) << c.key.String();
      EXPECT_THAT(path.error().message(), HasSubstr(c.err));
    }
  }
  // The text shows the part even for a key without parts, and leaves the extension out.
  EXPECT_EQ((Key{20, 4711, -1, "webp"}.String()), "20:4711 (-1)");
}

TEST(KeyTest, OrigKeyTakesTheExtensionOfTheLastElement) {
  struct Case {
    std::string name, ext;
  };
  // The search goes backwards and ends at the first dot or slash. So the dot in "dir.d/file"
  // belongs to the folder and doesn't count, and "x.tar.gz" gives gz, not tar.gz. Upper case is
  // kept.
  const Case cases[] = {
      {"IMG_1.HEIC", "HEIC"}, {"noext", ""},      {"trailing.", ""},
      {"dir.d/file", ""},     {"a/b.c/d.jpg", "jpg"}, {"x.tar.gz", "gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewOrigKey(7, c.name), (Key{70, 7, -1, c.ext})) << c.name;
  }
}

TEST(KeyTest, RepresentationNamesAndExtensions) {
  struct Case {
    std::string rep;
    int64_t type;
    std::string ext;
  };
  // Here orig stands for a webp file, while NewOrigKey keeps the extension of the file name, so
  // the two can lead to different paths for type 70.
  for (const Case& c : std::vector<Case>{{"150sq", 10, "webp"},
                                         {"250h", 20, "webp"},
                                         {"1920le", 30, "webp"},
                                         {"orig", 70, "webp"},
                                         {"live_orig", 90, "webp"},
                                         {"live_web", 100, "mp4"}}) {
    auto key = KeyForRep(42, c.rep);
    ASSERT_TRUE(key) << c.rep;
    EXPECT_EQ(*key, (Key{c.type, 42, -1, c.ext})) << c.rep;
  }
  // Names must match whole and in case, so ORIG and "orig/../x" are refused like any other unknown
  // name before they can become part of a path.
  for (std::string rep : {"thumb_square", "", "ORIG", "orig/../x", "large"}) {
    auto key = KeyForRep(42, rep);
    ASSERT_FALSE(key) << rep;
    EXPECT_EQ(key.error().message(), "unknown rep: " + rep);
  }
}

// Opens the folder store alone, without a repository, so nothing here is recorded or evicted. The
// base SetUp has to run first because it makes the temporary folder and sets cache_dir_.
class FileSystemCacheTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    auto fs = NewFileSystemCache(cache_dir_);
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
  }
  std::unique_ptr<FileSystemCache> fs_;
};

TEST_F(FileSystemCacheTest, CreatesTheTypeFoldersPrivately) {
  for (const char* f : {"orig", "chunk", "geodata", "playlist", "1920le", "250h", "150sq"}) {
    EXPECT_EQ(ModeOf(cache_dir_ + "/" + f), 0700u) << f;
  }
  // The face folder isn't among those made at the start. The first Put of that type makes it, with
  // the same private mode.
  EXPECT_FALSE(Exists(cache_dir_ + "/face"));
  Key face{kTypeFace, 3, -1, "jpg"};
  ASSERT_FALSE(PutByteSlice(*fs_, "face", face));
  EXPECT_EQ(ModeOf(cache_dir_ + "/face"), 0700u);
  EXPECT_EQ(ReadFile(cache_dir_ + "/face/000003.jpg"), "face");
}

TEST_F(FileSystemCacheTest, StoresReadsAndDeletes) {
  Key key{kType250h, 42, -1, "webp"};
  // A missing entry is a plain false or 0 for Has and Size. Get alone reports it, as kErrNotFound,
  // so that a caller can tell a miss from a failed read.
  EXPECT_FALSE(fs_->Has(key));
  EXPECT_EQ(fs_->Size(key), 0);
  auto miss = GetByteSlice(*fs_, key);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(utils::Is(miss.error(), utils::kErrNotFound)) << miss.error().message();

  ASSERT_FALSE(PutByteSlice(*fs_, "preview bytes", key));
  EXPECT_TRUE(fs_->Has(key));
  EXPECT_EQ(fs_->Size(key), 13);
  EXPECT_EQ(fs_->Reference(key), cache_dir_ + "/250h/000042.webp");
  auto got = GetByteSlice(*fs_, key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "preview bytes");

  ASSERT_FALSE(fs_->Delete(key));
  EXPECT_FALSE(fs_->Has(key));
  EXPECT_FALSE(fs_->Delete(key)) << "a missing file is no error";
}

TEST_F(FileSystemCacheTest, FailedStoreLeavesNoPartialFile) {
  Key key{kType1920le, 8, -1, "webp"};
  std::string big(200 * 1024, 'x');
  // With a copy buffer of 64 KiB the first read gives 65536 bytes and the second the 36864 left up
  // to the limit of 102400. The third read fails, at a point where Put has already written data.
  testing::FailingStream fresh(big, 100 * 1024);
  utils::Error err = fs_->Put(key, fresh);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("disk on fire"));
  EXPECT_TRUE(fresh.closed);
  EXPECT_FALSE(fs_->Has(key));
  // Has looks only for the final name. Listing the folder also finds hidden files, so a forgotten
  // temporary would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(cache_dir_ + "/1920le")) << "no temporary file is left behind";

  // A failed replacement keeps the complete older entry.
  ASSERT_FALSE(PutByteSlice(*fs_, "old", key));
  // The first read gives 1000 bytes and the second fails, so Commit isn't reached and the old file
  // is not replaced.
  testing::FailingStream again(big, 1000);
  ASSERT_TRUE(fs_->Put(key, again));
  EXPECT_EQ(*GetByteSlice(*fs_, key), "old");
}

TEST_F(FileSystemCacheTest, StartRemovesTemporariesThatAKilledRunLeft) {
  // A tool or a store killed mid-write leaves its temporary file; one that
  // another command is writing right now is young and stays.
  const std::vector<std::string> stale = {"/250h/.000007.tmp-0123456789ab.webp", "/live_web/.000007.tmp-abcdef012345.mp4"};
  // Each of these lacks one condition for removal: the first has a temporary's name but is young,
  // the second is old but has a final name, and the third is an old temporary in a folder that
  // belongs to no key type.
  const std::vector<std::string> kept = {"/250h/.000008.tmp-0123456789ab.webp", "/250h/000007.webp",
                                         "/crash_logs/.report.tmp-0123456789ab.json"};
  // The store makes neither of these folders at the start, and an ofstream doesn't create folders
  // by itself.
  std::filesystem::create_directories(cache_dir_ + "/live_web");
  std::filesystem::create_directories(cache_dir_ + "/crash_logs");
  for (const std::string& f : stale) std::ofstream(cache_dir_ + f) << "half";
  for (const std::string& f : kept) std::ofstream(cache_dir_ + f) << "keep";
  // Write times are set back by hand after the files are written, since writing would make them
  // young again. The first kept file is left at its present time.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& f : stale) std::filesystem::last_write_time(cache_dir_ + f, old);
  std::filesystem::last_write_time(cache_dir_ + kept[1], old);
  std::filesystem::last_write_time(cache_dir_ + kept[2], old);  // not the cache's folder

  // The store from SetUp cleaned the folders before these files existed, so a second one on the
  // same folder has to do it.
  auto again = NewFileSystemCache(cache_dir_);
  ASSERT_TRUE(again) << again.error().message();
  for (const std::string& f : stale) EXPECT_FALSE(Exists(cache_dir_ + f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(Exists(cache_dir_ + f)) << f;
}

// KeyPath fails for this type before a file is touched. Put, Get and Delete hand its message on,
// while Has, Size and Reference can't report an error and answer false, 0 and an empty string.
TEST_F(FileSystemCacheTest, UnknownTypeHasNoPath) {
  Key key{110, 1, -1, "webp"};
  EXPECT_THAT(PutByteSlice(*fs_, "x", key).message(), HasSubstr("unknown prefix for 110"));
  EXPECT_THAT(GetByteSlice(*fs_, key).error().message(), HasSubstr("unknown prefix for 110"));
  EXPECT_THAT(fs_->Delete(key).message(), HasSubstr("unknown prefix for 110"));
  EXPECT_FALSE(fs_->Has(key));
  EXPECT_EQ(fs_->Size(key), 0);
  EXPECT_EQ(fs_->Reference(key), "");
}

TEST_F(FileSystemCacheTest, StoreFailsWhenTheTypeFolderCannotBeMade) {
  // A plain file takes the folder's name, so MkdirAll finds something that is not a directory and
  // fails. This works for root too, which a folder without write permission would not stop.
  std::filesystem::remove_all(cache_dir_ + "/1920le");
  std::ofstream(cache_dir_ + "/1920le") << "in the way";
  utils::Error err = PutByteSlice(*fs_, "x", Key{kType1920le, 1, -1, "webp"});
  EXPECT_THAT(err.message(), HasSubstr("failed to create cache directory for key 30:1 (-1)"));
}

using AccessCacheTest = testing::LibraryCacheTest;

TEST_F(AccessCacheTest, EvictsLeastRecentlyUsedAboveTheLimit) {
  // Room for two entries of 100 bytes, but not for a third.
  cache_->SetMaxSize(250);
  std::string hundred(100, 'p');
  Key a{kType250h, 1, -1, "webp"}, b{kType250h, 2, -1, "webp"}, c{kType1920le, 3, -1, "webp"};
  Key d{kTypeOrig, 4, -1, "jpg"};
  ASSERT_FALSE(PutByteSlice(*cache_, hundred, a));
  ASSERT_FALSE(PutByteSlice(*cache_, hundred, b));
  ASSERT_FALSE(PutByteSlice(*cache_, hundred, c));  // 300 > 250: a goes
  EXPECT_FALSE(cache_->Has(a));
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_EQ(Total(), 200);

  // Without this read b would be the oldest and go next. Storing d brings the total to 300 again;
  // dropping c frees 100, and at 200 the eviction stops.
  ASSERT_TRUE(GetByteSlice(*cache_, b));  // b is now used more recently than c
  ASSERT_FALSE(PutByteSlice(*cache_, hundred, d));
  EXPECT_TRUE(cache_->Has(b));
  EXPECT_FALSE(cache_->Has(c));
  EXPECT_TRUE(cache_->Has(d));
  EXPECT_EQ(Total(), 200);
}

TEST_F(AccessCacheTest, SquareThumbnailsCountButAreNeverEvicted) {
  // The square alone is larger than this limit, so the total stays above it whatever else is
  // evicted.
  cache_->SetMaxSize(150);
  Key square{kType150sq, 1, -1, "webp"}, preview{kType250h, 2, -1, "webp"};
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(200, 's'), square));
  EXPECT_TRUE(cache_->Has(square)) << "a type-10 store never evicts";
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(10, 'p'), preview));
  // 210 > 150: only the preview is evictable, so it goes and the square stays.
  EXPECT_TRUE(cache_->Has(square));
  // The store of the preview returned no error, yet its entry is already gone. A successful Put is
  // therefore no promise that the next Get finds the entry.
  EXPECT_FALSE(cache_->Has(preview));
  EXPECT_EQ(Total(), 200);
}

TEST_F(AccessCacheTest, RestoringAnEntryKeepsItsRecordedSize) {
  Key key{kType1920le, 5, -1, "webp"};
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(100, 'a'), key));
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(60, 'b'), key));
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(80, 'c'), key));
  // Three stores of one key must leave one row with the last size, 80, and not the sum of 240. The
  // sizes first fall and then rise, so both directions are covered.
  auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Size, 80);
  EXPECT_EQ(Total(), 80);
}

TEST_F(AccessCacheTest, MultiPartEntryIsOneRecordAndEvictedWhole) {
  Key p0{kTypeChunk, 9, 0, "m4s"}, p1{kTypeChunk, 9, 1, "m4s"};
  // Reference 90 starts with the same digit as 9. The padded names 000009_ and 000090_ differ, so
  // removing the parts of 9 must not touch it.
  Key other{kTypeChunk, 90, 0, "m4s"};
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(30, '0'), p0));
  ASSERT_FALSE(PutByteSlice(*cache_, std::string(40, '1'), p1));
  ASSERT_FALSE(PutByteSlice(*cache_, "o", other));
  auto rows = Rows(9);
  ASSERT_EQ(rows.size(), 1u);
  // The row stands for the whole entry: it is kept under part 0 and its size is the sum of the
  // parts, 30 + 40 = 70.
  EXPECT_EQ(rows[0].Part, 0);
  EXPECT_EQ(rows[0].Size, 70);

  // One byte is asked for and 70 are freed, because an entry goes as a whole. That is enough, so
  // the newer entry stays.
  ASSERT_FALSE(cache_->RunCleanup(1));  // the chunk entry of 9 is the oldest
  EXPECT_FALSE(Exists(cache_dir_ + "/chunk/000009_0000.m4s"));
  EXPECT_FALSE(Exists(cache_dir_ + "/chunk/000009_0001.m4s")) << "every part goes with the record";
  EXPECT_TRUE(cache_->Has(other));
  EXPECT_TRUE(Rows(9).empty());
}

TEST_F(AccessCacheTest, VanishedFilesDropTheirRecords) {
  Key get_key{kType250h, 11, -1, "webp"}, del_key{kType250h, 12, -1, "webp"};
  ASSERT_FALSE(PutByteSlice(*cache_, "g", get_key));
  ASSERT_FALSE(PutByteSlice(*cache_, "d", del_key));
  // The files are removed behind the cache's back, so both rows are still there until a Get or a
  // Delete comes upon the missing file.
  std::filesystem::remove(cache_->Reference(get_key));
  std::filesystem::remove(cache_->Reference(del_key));

  auto miss = cache_->Get(get_key);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(utils::Is(miss.error(), utils::kErrNotFound));
  EXPECT_TRUE(Rows(11).empty());
  // Deleting succeeds although the file is gone, and it still has to take the row away. Otherwise
  // the total would go on counting bytes that no longer exist.
  EXPECT_FALSE(cache_->Delete(del_key));
  EXPECT_TRUE(Rows(12).empty());
}

TEST_F(AccessCacheTest, ClearMediaCacheEvictsEveryEvictableEntry) {
  for (int64_t ref = 1; ref <= 3; ++ref) ASSERT_FALSE(PutByteSlice(*cache_, "x", Key{kType250h, ref, -1, "webp"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "sq", Key{kType150sq, 4, -1, "webp"}));
  // Zero sets no target to reach: it evicts everything that may be evicted, where a positive
  // number stops once that many bytes are free.
  ASSERT_FALSE(cache_->RunCleanup(0));
  for (int64_t ref = 1; ref <= 3; ++ref) EXPECT_FALSE(cache_->Has(Key{kType250h, ref, -1, "webp"})) << ref;
  EXPECT_TRUE(cache_->Has(Key{kType150sq, 4, -1, "webp"}));
  EXPECT_EQ(Total(), 2);
  // The square still has its row and its 2 bytes in the total, but it is not offered for eviction.
  auto keys = cache_->EvictableKeys(10);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_F(AccessCacheTest, PositiveCleanupStopsOnceEnoughIsFreed) {
  for (int64_t ref = 1; ref <= 3; ++ref) {
    ASSERT_FALSE(PutByteSlice(*cache_, std::string(10, 'x'), Key{kType250h, ref, -1, "webp"}));
  }
  // The oldest entry frees 10 bytes, which is below 15, and the second brings it to 20, so the
  // third stays.
  ASSERT_FALSE(cache_->RunCleanup(15));
  EXPECT_FALSE(cache_->Has(Key{kType250h, 1, -1, "webp"}));
  EXPECT_FALSE(cache_->Has(Key{kType250h, 2, -1, "webp"}));
  EXPECT_TRUE(cache_->Has(Key{kType250h, 3, -1, "webp"}));
}

TEST_F(AccessCacheTest, ClearAllAndALaterStoreRecreateFolders) {
  ASSERT_FALSE(PutByteSlice(*cache_, "x", Key{kType250h, 1, -1, "webp"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "face", Key{kTypeFace, 1, -1, "jpg"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "sq", Key{kType150sq, 1, -1, "webp"}));
  // What other subsystems keep beside the type folders: pending crash
  // reports, geodata cells, an import's working folder.
  const std::vector<std::string> siblings = {"/crash_logs/report-1.json", "/u2/location.pb",
                                             "/takeout/upload_000001/IMG_1.jpg"};
  for (const std::string& file : siblings) {
    std::filesystem::create_directories(std::filesystem::path(cache_dir_ + file).parent_path());
    std::ofstream(cache_dir_ + file) << "keep";
  }
  ASSERT_FALSE(cache_->ClearAll());
  for (const std::string& file : siblings) EXPECT_EQ(ReadFile(cache_dir_ + file), "keep") << file;
  // The type folders themselves must be gone, not only the files in them. Types that were never
  // stored are checked too.
  for (int64_t type : kAllTypes) {
    EXPECT_FALSE(Exists(cache_dir_ + "/" + *Key{type}.Prefix())) << type;
  }
  // Without rows the repository gives an error instead of a total of 0, which is why this asks it
  // directly and doesn't use Total.
  EXPECT_FALSE(repo_->CacheGetTotalSize(Bg())) << "no rows left";

  Key key{kType1920le, 2, -1, "webp"};
  ASSERT_FALSE(PutByteSlice(*cache_, "again", key));
  // Put had to make the folder again, and it must be as private as the one made at the start.
  EXPECT_EQ(ModeOf(cache_dir_ + "/1920le"), 0700u);
  EXPECT_EQ(*GetByteSlice(*cache_, key), "again");
  EXPECT_EQ(Total(), 5);
}

TEST_F(AccessCacheTest, MovedFileIsRecordedAndLaterEvicted) {
  // The source lies in the same temporary folder as the cache, since a rename can't cross file
  // systems.
  std::string src = dir_ + "/out.webp";
  // The unnamed stream is closed at the end of this statement, so all six bytes are in the file
  // before it is moved.
  std::ofstream(src) << "moved!";
  Key key{kType250h, 7, -1, "webp"};
  ASSERT_FALSE(cache_->MoveFileIntoCache(src, key));
  EXPECT_FALSE(Exists(src));
  auto rows = Rows(7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Extension, "webp");
  EXPECT_EQ(rows[0].Size, 6);

  // An entry that was moved in must be evicted like a stored one, file and row together.
  ASSERT_FALSE(cache_->RunCleanup(0));
  EXPECT_FALSE(Exists(cache_dir_ + "/250h/000007.webp"));

  EXPECT_TRUE(cache_->MoveFileIntoCache(dir_ + "/missing.webp", key));
  EXPECT_TRUE(Rows(7).empty()) << "nothing is recorded for a source that isn't there";
}

TEST_F(AccessCacheTest, DeleteAllRepsRemovesEveryTypeOfTheReference) {
  ASSERT_FALSE(PutByteSlice(*cache_, "a", Key{kType150sq, 20, -1, "webp"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "b", Key{kType1920le, 20, -1, "webp"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "c", Key{kTypeLiveWeb, 20, -1, "mp4"}));
  ASSERT_FALSE(PutByteSlice(*cache_, "d", Key{kType1920le, 21, -1, "webp"}));
  // Unlike eviction, this also removes the square thumbnail. Reference 21 shares a type with one
  // of the removed entries and shows that only the reference decides.
  ASSERT_FALSE(cache_->DeleteAllReps(Bg(), 20));
  EXPECT_TRUE(Rows(20).empty());
  EXPECT_FALSE(cache_->Has(Key{kType150sq, 20, -1, "webp"}));
  EXPECT_FALSE(cache_->Has(Key{kTypeLiveWeb, 20, -1, "mp4"}));
  EXPECT_TRUE(cache_->Has(Key{kType1920le, 21, -1, "webp"}));
}

}  // namespace
}  // namespace vantorelm::cache
