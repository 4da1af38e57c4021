/*
 * Checks folder scanning, live photo pairing, sidecar lookup and collection naming. Most tests
 * build a small tree of real files in a temporary folder, because the results hang on modification
 * times, symlinks and file kinds that the kernel reports. Some scan one folder and look at the
 * returned items. Others drive ScanDirectories through callbacks that record what was added, which
 * folders had their scan time stored and, in one case, what was skipped. The last two tests use
 * plain strings and in-memory items and need no disk.
 */
#include "core/pkg/platform/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/utils/filetime.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Gives each test a fresh folder, so planted pipes, links and odd names can't leak from one test
// into the next.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "scan-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw: a folder that can't be removed is left behind without
    // failing the test.
    fs::remove_all(dir_, ec);
  }
  // A file whose modification time is kept at 00:00 UTC on the given day of
  // 2000 + year_offset, the way cp -p or unzip leave it.
  fs::path Touch(const std::string& rel, int year, int day = 1) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement. The times have to be set after
    // that, since a later flush would move the modification time back to now.
    std::ofstream(p) << rel;
    const int64_t secs = utils::Time::Date(year, 1, day, 0, 0, 0, 0, 0).UnixSeconds();
    // The first entry is the access time, the second the modification time. The status change time
    // can't be set this way and stays at the moment of the call, which is how a file dated 2009
    // can still count as new.
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p;
  }
  // Kernel file times tick coarsely; a pause puts later files in a later tick.
  static void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }
  // The path of item i relative to the test folder, such as "lib/a.jpg". The folder is made
  // canonical first because fs::relative resolves symlinks, so references found through a relative
  // folder start at the real location of the temporary folder.
  std::string Rel(const std::vector<LocalMediaItem>& items, size_t i) const {
    return fs::path(items[i].LocalReference).lexically_relative(fs::canonical(dir_)).string();
  }
  fs::path dir_;
};

// Returns the same instant on each call, so a stored scan time can be compared for equality.
class FixedClock : public utils::Clock {
 public:
  explicit FixedClock(utils::Time t) : t_(t) {}
  utils::Time Now() const override { return t_; }

 private:
  utils::Time t_;
};

// Covers the filter, the order and the pairing in one scan. The day numbers passed to Touch fix
// the expected order, which follows the kept modification times and not the order of creation.
TEST_F(ScanTest, FindsNewSupportedFilesInOrderWithLivePhotosPaired) {
  fs::path root = dir_ / "lib";
  fs::path old = Touch("lib/old.jpg", 2010);
  NextTick();
  // The cut-off is taken from old.jpg itself, with a pause on either side: old.jpg is not later
  // than it, and the files made below are.
  auto since = utils::MostRecentUpdate(old);
  ASSERT_TRUE(since.has_value());
  NextTick();
  Touch("lib/IMG_0001.JPG", 2011, 1);
  Touch("lib/IMG_0001.MOV", 2011, 2);
  Touch("lib/sub/IMG_0002.HEIC", 2012, 1);
  Touch("lib/sub/IMG_0002.MP4", 2012, 2);
  // IMG_0002 has two candidate videos. The MOV is taken as the moving half of the photo and
  // vanishes from the result, while the MP4 stays as a video of its own.
  Touch("lib/sub/IMG_0002.MOV", 2012, 3);
  Touch("lib/img_0003.jpg", 2013, 1);
  Touch("lib/img_0003.mov", 2013, 2);
  // Same stem as the photo in lib but in another folder, so it must not be paired with it.
  Touch("lib/other/IMG_0001.mov", 2014);
  Touch("lib/.hiddendir/c.png", 2015);
  Touch("lib/copied.jpg", 2009);  // copied in after the scan with an older time kept
  // From here to the symlink nothing may be found: names starting with a dot or "$~", folders with
  // "cache" in their name in either case, and extensions that are not media. A dot folder, unlike
  // a dot file, is scanned, as c.png above shows.
  Touch("lib/.hidden.jpg", 2016);
  Touch("lib/$~temp.jpg", 2016);
  Touch("lib/Photo Cache/d.jpg", 2016);
  Touch("lib/x/CACHE_1/e.jpg", 2016);
  Touch("lib/notes.txt", 2016);
  Touch("lib/a.jpg.txt", 2016);
  Touch("outside/f.jpg", 2016);
  // A linked folder must not be followed, or f.jpg would turn up as a ninth item.
  fs::create_directory_symlink(dir_ / "outside", root / "linked");

  // A relative folder path still gives absolute references.
  const std::string relative = fs::relative(root, fs::current_path()).string();
  auto capture = std::make_shared<utils::testing::CaptureHandler>();
  ScanResult res = ScanSupportedFilesWithPaginationAndSort(utils::Logger(capture), relative, *since);
  ASSERT_FALSE(res.err) << res.err.message();
  // Ten media files are newer than the cut-off; the MOV halves of IMG_0001 and IMG_0002 are folded
  // into their photos, which leaves 8.
  ASSERT_EQ(res.count, 8);
  std::vector<std::pair<std::string, int64_t>> got;
  for (size_t i = 0; i < res.items.size(); ++i) got.emplace_back(Rel(res.items, i), res.items[i].Type);
  EXPECT_THAT(got, ElementsAre(Pair("lib/copied.jpg", kTypePhoto), Pair("lib/IMG_0001.JPG", kTypeLivePhoto),
                               Pair("lib/sub/IMG_0002.HEIC", kTypeLivePhoto), Pair("lib/sub/IMG_0002.MP4", kTypeVideo),
                               Pair("lib/img_0003.jpg", kTypePhoto), Pair("lib/img_0003.mov", kTypeVideo),
                               Pair("lib/other/IMG_0001.mov", kTypeVideo), Pair("lib/.hiddendir/c.png", kTypePhoto)));
  for (const auto& item : res.items) {
    EXPECT_TRUE(item.LocalReference.starts_with("/")) << item.LocalReference;
    EXPECT_EQ(item.Name, fs::path(item.LocalReference).filename().string());
  }
  // The date comes from the kept modification time, although the file was let in by a later change
  // time.
  EXPECT_EQ(res.items[0].DateAdded, "2009-01-01T00:00:00Z");
  EXPECT_EQ(res.items[0].Collection, "");
  EXPECT_EQ(res.items[2].Collection, "sub");
  // The dot of ".hiddendir" is dropped from the collection name, while a file directly in the
  // scanned folder has an empty one.
  EXPECT_EQ(res.items[7].Collection, "hiddendir");

  // Never scanned: everything after 1970, the old file included.
  ScanResult all = ScanSupportedFilesWithPaginationAndSort(utils::Logger(capture), root.string(), utils::Time::Unix(0));
  // The 8 items from before plus old.jpg.
  EXPECT_EQ(all.count, 9);
}

// One folder succeeds, one doesn't exist and one can't have its scan time stored. None of these
// may stop the folders after it.
TEST_F(ScanTest, ScanDirectoriesRecordsEachFolderStartAndKeepsFailedOnes) {
  Touch("a/IMG_1.jpg", 2011);
  Touch("b/IMG_2.jpg", 2012);
  const utils::Time start = utils::Time::Date(2024, 5, 6, 7, 8, 9, 0, 0);
  // An empty last scan stands for a folder never scanned, so the 2011 and 2012 files count as new.
  std::vector<SyncDirectory> dirs = {{1, (dir_ / "a").string(), std::nullopt},
                                     {2, (dir_ / "missing").string(), std::nullopt},
                                     {3, (dir_ / "b").string(), std::nullopt}};
  std::vector<std::pair<int64_t, utils::Time>> stored;
  std::vector<std::string> names;
  auto capture = std::make_shared<utils::testing::CaptureHandler>();
  ScanDirectories(
      utils::Context::Background(), dirs, utils::Logger(capture),
      [&](const utils::ContextPtr&, int64_t id, const utils::Time& t) {
        // Recorded before the error is returned, so `stored` lists attempts. That is why folder 3
        // appears in it below although its store fails.
        stored.emplace_back(id, t);
        return id == 3 ? utils::NewError("disk full") : utils::Error();
      },
      [&](const utils::ContextPtr&, const LocalMediaItem& item) {
        names.push_back(item.Name);
        return utils::Error();
      }, FixedClock(start));
  EXPECT_THAT(names, ElementsAre("IMG_1.jpg", "IMG_2.jpg"));
  // The missing folder keeps its last scan, so nothing it holds is skipped later.
  EXPECT_THAT(stored, ElementsAre(Pair(1, start), Pair(3, start)));
  // Each failure must be logged exactly once, so the matching records are counted and not merely
  // looked for.
  int walk_errors = 0, store_errors = 0;
  for (const auto& r : capture->Records()) {
    if (r.message == "failed to walk directory " + dirs[1].Path) ++walk_errors;
    if (r.message == "failed to set directory last scan time") {
      ++store_errors;
      EXPECT_EQ(utils::testing::CaptureHandler::Attr(r, "err"), "disk full");
    }
  }
  EXPECT_EQ(walk_errors, 1);
  EXPECT_EQ(store_errors, 1);
}

// Runs two scans over the same folders, with the stored times of the first feeding the second, to
// show that a failed add is tried again.
TEST_F(ScanTest, FolderWithAFailedAddKeepsItsLastScanAndIsFoundAgain) {
  Touch("a/IMG_1.jpg", 2011);
  Touch("a/IMG_2.jpg", 2012);
  Touch("b/IMG_3.jpg", 2013);
  // Later than every file time, status changes included, so a stored folder
  // finds nothing old again.
  const utils::Time start = utils::Time::Date(2100, 5, 6, 7, 8, 9, 0, 0);
  std::vector<SyncDirectory> dirs = {{1, (dir_ / "a").string(), std::nullopt},
                                     {2, (dir_ / "b").string(), std::nullopt}};
  std::map<int64_t, utils::Time> last_scan;
  std::vector<std::string> taken;
  bool fail_img1 = true;
  // One complete scan. It can be called twice because everything it changes lives outside it.
  auto run = [&] {
    ScanDirectories(
        utils::Context::Background(), dirs, utils::Logger(),
        [&](const utils::ContextPtr&, int64_t id, const utils::Time& t) {
          last_scan[id] = t;
          // Writes the time back into `dirs`, as a database would, so the next run sees it as the
          // last scan of that folder.
          for (auto& d : dirs) {
            if (d.ID == id) d.LastScan = t;
          }
          return utils::Error();
        },
        [&](const utils::ContextPtr&, const LocalMediaItem& item) {
          // Only IMG_1.jpg fails, and only while the flag is set. A refused item is not put in
          // `taken`.
          if (fail_img1 && item.Name == "IMG_1.jpg") return utils::NewError("database is locked");
          taken.push_back(item.Name);
          return utils::Error();
        },
        FixedClock(start));
  };
  run();
  // The failure in "a" does not keep its other item or folder "b" from being taken in.
  EXPECT_THAT(taken, ElementsAre("IMG_2.jpg", "IMG_3.jpg"));
  // Folder 1 is absent: one failed add is enough to hold back the time of the whole folder.
  EXPECT_THAT(last_scan, ElementsAre(Pair(2, start)));

  // The next scan sees "a" in full again and its failed item gets in.
  fail_img1 = false;
  taken.clear();
  run();
  // IMG_2.jpg is handed over a second time, since "a" is scanned again as a whole; an add callback
  // has to cope with items it already took. IMG_3.jpg is not, because "b" now has a last scan in
  // 2100.
  EXPECT_THAT(taken, ElementsAre("IMG_1.jpg", "IMG_2.jpg"));
  EXPECT_THAT(last_scan, ElementsAre(Pair(1, start), Pair(2, start)));
}

// Builds a/<deep chain> whose full path is longer than the system allows, so
// the walk fails after it has seen a/IMG_1.jpg.
void MakeTooDeep(const fs::path& base) {
  // ASSERT macros return from the function they stand in, so a failure here ends this helper but
  // not the test that called it.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string part(200, 'd');
  // 25 levels of 200 letters and a slash make 5025 characters, past the 4096 that Linux allows for
  // a path. Each call names just one level relative to an open descriptor, so the chain can be
  // built although its full path can't be used.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // Lies at the bottom of the chain, where no path reaches it, so it must not show up among the
  // found names.
  int file = ::openat(fd, "IMG_2.jpg", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(fd);
}

// The deep chain and a/z are siblings: finding IMG_3.jpg shows that the walk goes on past the
// branch it can't read.
TEST_F(ScanTest, AnUnreadableSubFolderIsPassedOverOnceTheRestIsFoundAndTheLastScanKept) {
  Touch("a/IMG_1.jpg", 2011);
  MakeTooDeep(dir_ / "a");
  Touch("a/z/IMG_3.jpg", 2013);
  auto capture = std::make_shared<utils::testing::CaptureHandler>();
  std::vector<int64_t> stored;
  std::vector<std::string> names;
  std::vector<std::string> skipped;
  ScanDirectories(
      utils::Context::Background(), {{1, (dir_ / "a").string(), std::nullopt}}, utils::Logger(capture),
      [&](const utils::ContextPtr&, int64_t id, const utils::Time&) {
        stored.push_back(id);
        return utils::Error();
      },
      [&](const utils::ContextPtr&, const LocalMediaItem& item) {
        names.push_back(item.Name);
        return utils::Error();
      },
      utils::SystemClock(), [&](const utils::ContextPtr&, const ScanSkip& skip) { skipped.push_back(skip.reason); });
  // rm walks by descriptor, so it can remove what a path can't name.
  ASSERT_EQ(std::system(("rm -rf '" + (dir_ / "a").string() + "'").c_str()), 0);
  EXPECT_THAT(names, ElementsAre("IMG_1.jpg", "IMG_3.jpg"));
  ASSERT_EQ(skipped.size(), 1u);
  // Only the start and the end are compared, because the level at which the path gets too long
  // depends on the length of the temporary folder's name.
  EXPECT_THAT(skipped[0], ::testing::StartsWith("cannot read " + (dir_ / "a").string() + "/ddd"));
  EXPECT_THAT(skipped[0], ::testing::EndsWith(": File name too long"));
  // Something in the folder was not seen, so its scan time must not be stored, or files there
  // could be missed later.
  EXPECT_TRUE(stored.empty());
}

TEST_F(ScanTest, OnlyRegularFilesAreMediaAndEveryNameTheFileSystemAllowsIsScanned) {
  Touch("a/new\nline.jpg", 2011);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name passes only if it is handled
  // as plain bytes.
  Touch("a/bad\xff\xfe.JPG", 2012);
  Touch("a/plain.jpg", 2013);
  // A link to a regular file counts as media under its own name, unlike a link to a folder, which
  // is not entered.
  fs::create_symlink(dir_ / "a" / "plain.jpg", dir_ / "a" / "link.jpg");
  // Opening a pipe for reading normally waits for a writer, so a scan that treated this as a photo
  // could hang.
  ASSERT_EQ(::mkfifo((dir_ / "a" / "pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir_ / "a" / "pipe.txt").c_str(), 0644), 0);  // no media name: not told
  ScanResult res = ScanSupportedFilesWithPaginationAndSort(utils::Logger(), (dir_ / "a").string(), utils::Time::Unix(0));
  ASSERT_FALSE(res.err) << res.err.message();
  std::vector<std::string> names;
  for (const auto& item : res.items) names.push_back(item.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("new\nline.jpg", "bad\xff\xfe.JPG", "plain.jpg", "link.jpg"));
  ASSERT_EQ(res.skipped.size(), 1u);
  EXPECT_EQ(res.skipped[0].reason, "not a regular file: " + (dir_ / "a" / "pipe.jpg").string());
}

// However the sync folder was written down, each file found has the one clean
// absolute path that names it, in every sub-folder.
TEST_F(ScanTest, FoundFilesHaveCleanAbsolutePathsHoweverTheFolderIsWritten) {
  Touch("lib/a.jpg", 2010);
  Touch("lib/sub/b.jpg", 2011);
  const std::string root = fs::canonical(dir_).string();
  const std::vector<std::string> want = {root + "/lib/a.jpg", root + "/lib/sub/b.jpg"};
  const std::string cwd = fs::current_path().string();
  // The working folder belongs to the whole process. It is moved so that "lib" and "./lib/" in the
  // cases resolve inside the test folder.
  fs::current_path(root);
  struct Case {
    std::string folder;
  } cases[] = {{root + "/lib"}, {root + "/lib/"}, {root + "//lib"}, {root + "/./lib/."}, {root + "/lib/sub/.."},
               {"lib"}, {"./lib/"}};
  for (const Case& c : cases) {
    ScanResult found = ScanSupportedFilesWithPaginationAndSort(utils::Logger(), c.folder, utils::Time::Unix(0));
    // EXPECT and not ASSERT: an early return would skip the line that restores the working folder,
    // and later tests would start in a deleted one.
    EXPECT_FALSE(found.err) << c.folder;
    std::vector<std::string> refs;
    for (const LocalMediaItem& item : found.items) refs.push_back(item.LocalReference);
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, want) << c.folder;
  }
  fs::current_path(cwd);
}

// Cancelling takes effect between folders. The one in progress is finished and stored, so no
// folder is left half taken in with its time recorded.
TEST_F(ScanTest, EndedContextStopsBeforeTheNextFolder) {
  Touch("a/IMG_1.jpg", 2011);
  Touch("a/IMG_2.jpg", 2012);
  Touch("b/IMG_3.jpg", 2013);
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  std::vector<int64_t> stored;
  std::vector<std::string> names;
  ScanDirectories(
      ctx, {{1, (dir_ / "a").string(), std::nullopt}, {2, (dir_ / "b").string(), std::nullopt}}, utils::Logger(),
      [&](const utils::ContextPtr&, int64_t id, const utils::Time&) {
        stored.push_back(id);
        return utils::Error();
      },
      [&](const utils::ContextPtr&, const LocalMediaItem& item) {
        names.push_back(item.Name);
        // Called on the first item already, yet IMG_2.jpg still arrives. The second call, on that
        // item, changes nothing.
        cancel();
        return utils::Error();
      },
      utils::SystemClock());
  EXPECT_THAT(names, ElementsAre("IMG_1.jpg", "IMG_2.jpg"));
  EXPECT_THAT(stored, ElementsAre(1));
}

// A link given as the sync folder yields an empty result without an error, so callers can't tell
// it from an empty folder by `err`.
TEST_F(ScanTest, SyncFolderThatIsASymlinkIsNotEntered) {
  Touch("real/IMG_1.jpg", 2011);
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  ScanResult res = ScanSupportedFilesWithPaginationAndSort(utils::Logger(), (dir_ / "link").string(),
                                                           utils::Time::Unix(0));
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.count, 0);
  // "real/../real" is reduced to "real" before the walk, so the reference found holds no dots.
  ScanResult through_parent = ScanSupportedFilesWithPaginationAndSort(utils::Logger(), (dir_ / "real").string() + "/../real",
                                                              utils::Time::Unix(0));
  EXPECT_EQ(through_parent.count, 1);
  EXPECT_EQ(through_parent.items[0].LocalReference, (dir_ / "real/IMG_1.jpg").string());
}

TEST_F(ScanTest, SidecarVideoByName) {
  Touch("p/img_0001.jpg", 2011);
  Touch("p/img_0001.mov", 2011);
  Touch("p/IMG_0001.MP4", 2011);
  Touch("q/Photo.HEIC", 2011);
  Touch("q/photo.mp4", 2011);
  Touch("q/photo.txt", 2011);
  Touch("r/x.jpg", 2011);
  Touch("r/x.mkv", 2011);
  Touch("r/x.avi", 2011);
  Touch("s/y.jpg", 2011);
  fs::create_directory(dir_ / "s/y.mov");
  struct Case {
    std::string photo, want;
  } cases[] = {
      {"p/img_0001.jpg", "p/img_0001.mov"},
      {"q/Photo.HEIC", "q/photo.mp4"},
      {"r/x.jpg", "r/x.avi"},
      {"s/y.jpg", ""},          // a folder is no video
      {"p/img_0001.mov", ""},   // no photo
      {"p/none.jpg", ""},
  };
  for (const auto& c : cases) {
    auto [path, found] = findLivePhotoSidecarVideoByFilename((dir_ / c.photo).string());
    EXPECT_EQ(found, !c.want.empty()) << c.photo;
    if (found) EXPECT_EQ(path, (dir_ / c.want).string());
  }
  // A photo inside an archive has no sidecar: the answer is "not found".
  EXPECT_FALSE(findLivePhotoSidecarVideoByFilename("/x/a.zip/img_0001.jpg").second);
}

// Pairs items by reference alone, so the paths needn't exist.
TEST(LivePhotoPairing, PreferenceAndKeys) {
  auto item = [](std::string ref, int64_t type) {
    LocalMediaItem i;
    i.LocalReference = std::move(ref);
    i.Type = type;
    return i;
  };
  std::vector<LocalMediaItem> items = {
      item("/a/IMG_1.jpg", kTypePhoto), item("/a/IMG_1.png", kTypePhoto), item("/a/IMG_1.avi", kTypeVideo),
      item("/a/IMG_1.MP4", kTypeVideo), item("/b/IMG_1.mov", kTypeVideo), item("/a/IMG_2.jpg", kTypePhoto),
  };
  // The arguments and the result are indexes into `items`: of 2 (.avi) and 3 (.MP4) the MP4 is
  // preferred, while a lone candidate is taken as it is.
  EXPECT_EQ(pickPreferredLivePhotoVideoIndex({2, 3}, items), 3);
  EXPECT_EQ(pickPreferredLivePhotoVideoIndex({2}, items), 2);
  auto out = markAndFilterFilenameLivePhotos(items);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& i : out) got.emplace_back(i.LocalReference, i.Type);
  // Six items go in and five come out in the same order. IMG_1.jpg takes the MP4, which is
  // dropped; IMG_1.png shares the stem but gets no video, and the .mov in /b belongs to another
  // folder.
  EXPECT_THAT(got, ElementsAre(Pair("/a/IMG_1.jpg", kTypeLivePhoto), Pair("/a/IMG_1.png", kTypePhoto),
                               Pair("/a/IMG_1.avi", kTypeVideo), Pair("/b/IMG_1.mov", kTypeVideo),
                               Pair("/a/IMG_2.jpg", kTypePhoto)));
}

// Folder levels below the sync folder are joined with "|||" and lose their dots. Blanks are
// trimmed at the ends of the joined text and not per level: " y " keeps its leading blank in "x|||
// y", while " Album " becomes "Album". A file outside the folder gives an empty name.
TEST(ExtractCollection, SubFolderLevels) {
  struct Case {
    std::string file, folder, want;
  } cases[] = {
      {"/d/Pictures/2023/Trip.Rome/a.jpg", "/d/Pictures", "2023|||TripRome"},
      {"/d/Pictures/a.jpg", "/d/Pictures/", ""},
      {"/d/Pictures//x/ y /a.jpg", "/d/Pictures", "x||| y"},
      {"/d/Pictures/ Album /a.jpg", "/d/Pictures", "Album"},
      {"/e/a.jpg", "/d/Pictures", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractCollection(c.file, c.folder), c.want) << c.file;
}

}  // namespace
}  // namespace vantorelm::platform
