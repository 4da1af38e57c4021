// The library export into a temporary folder: the media folder, the album
// tree of hard links, name collisions, repeated runs, failed downloads,
// cancellation and file systems that refuse hard links.
#include "core/pkg/core/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/core/shares_fixture_test.h"

namespace vantorelm::core {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each of the thirteen separator and wildcard characters turns into one underscore, while spaces
// and letters such as "Ü" pass through unchanged.
TEST(ExportNamesTest, SanitisingAndAlbumParts) {
  EXPECT_EQ(sanitizeDirName("a/b\\c?d%e*f:g|h\"i<j>k,l;m=n"), "a_b_c_d_e_f_g_h_i_j_k_l_m_n");
  EXPECT_EQ(sanitizeDirName("Ürlaub 2024"), "Ürlaub 2024");
  EXPECT_EQ(exportExtension("IMG_1.JPG"), ".JPG");
  // The dot belongs to the folder "dir.v2", so only the part after the last slash is searched and
  // nothing is found.
  EXPECT_EQ(exportExtension("dir.v2/noext"), "");
  EXPECT_EQ(exportExtension("a.tar.gz"), ".gz");
  // The path has to be split before its parts are sanitised, because sanitising replaces "|" and
  // would destroy the "|||" separators. A leading separator adds no part, while a trailing one
  // leaves an empty last part.
  EXPECT_THAT(collectionPathParts("|||Trips|||Rome: 2024"), ElementsAre("Trips", "Rome_ 2024"));
  EXPECT_THAT(collectionPathParts("Solo"), ElementsAre("Solo"));
  EXPECT_THAT(collectionPathParts("Empty|||"), ElementsAre("Empty", ""));
}

// The extension follows the first bytes of the video and not a file name. An "ftyp" box at offset
// 4 is told apart by the brand after it: "qt  " gives .mov, "3gp4" gives .3gp. Empty or
// unrecognised bytes fall back to .mov.
TEST(ExportNamesTest, PairedVideoExtensionFromItsContainer) {
  // Heads with zero bytes pass an explicit length, since a plain literal would end at its first
  // zero. The literals are split before "ftyp" because "f" is a hex digit and would be read as
  // part of the escape in front of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\0\0\0\x14" "ftypqt  \0\0\0\0", 16), ".mov"},
      {std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16), ".mp4"},
      {std::string("\0\0\0\x18" "ftyp3gp4\0\0\0\0", 16), ".3gp"},
      {std::string("\0\0\x10\0" "moov", 8), ".mov"},
      {std::string("RIFF\x10\0\0\0" "AVI LIST", 16), ".avi"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", ".webm"},
      {"\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x88matroska", ".mkv"},
      {std::string("\0\0\x01\xBA\x44", 5), ".mpg"},
      {"", ".mov"},
      {"ftyp", ".mov"},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(liveVideoExtension(head), want) << ::testing::PrintToString(head);
}

// Gives each test an empty destination folder inside dir_ and one observer that is shared by all
// runs of that test.
class ExportTest : public SharesFacadeTest {
 protected:
  // The destination is created here because an export refuses a missing folder instead of making
  // it.
  void SetUp() override {
    SharesFacadeTest::SetUp();
    dest_ = dir_ + "/export";
    std::filesystem::create_directories(dest_);
  }
  // The report and the error are not alternatives: a run in which some items fail fills both, so
  // tests look at each.
  std::pair<DownloadReport, utils::Error> Run() { return core_->ExportCtx(Bg(), dest_, observer_); }
  std::string dest_;
  RecordingObserver observer_;
};

TEST_F(ExportTest, DestinationMustBeAnExistingFolder) {
  const std::string file = dir_ + "/plain-file";
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // export looks at the path.
  std::ofstream(file) << "x";
  auto [report, err] = core_->ExportCtx(Bg(), file, observer_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), file + " is not a directory");
  auto [r2, missing] = core_->ExportCtx(Bg(), dir_ + "/nowhere", observer_);
  EXPECT_TRUE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
}

// A file where a folder must go is no folder: creating the folders fails
// instead of writing into a path that is not there.
TEST_F(ExportTest, AFileWhereAFolderMustGoFails) {
  std::ofstream(dest_ + "/media") << "x";
  auto [report, err] = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not create media directory: mkdir " + dest_ + "/media: File exists");

  const std::string file = dir_ + "/plain-file";
  std::ofstream(file) << "x";
  // The message names the component that blocks the way, so "plain-file/below" also reports
  // "plain-file" and not the full path.
  for (const std::string& path : {file, file + "/below"}) {
    utils::Error made = MakeDirs0755(path);
    ASSERT_TRUE(made) << path;
    EXPECT_THAT(made.message(), ::testing::StartsWith("mkdir " + file + ": "));
  }
  // A folder that already exists counts as success, which repeated exports into the same
  // destination depend on. Missing parents are created on the way down.
  EXPECT_FALSE(MakeDirs0755(dest_));
  EXPECT_FALSE(MakeDirs0755(dir_ + "/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
}

TEST_F(ExportTest, EmptyLibraryStillBuildsTheFolders) {
  auto [report, err] = Run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(report.DownloadedIds.empty() && report.FailedIds.empty() && report.DownloadedPaths.empty());
  // The two special folders are made even when no item goes into them.
  for (const char* sub : {"media", "collections", "collections/Trash", "collections/not in any collection"}) {
    struct stat st;
    ASSERT_EQ(stat((dest_ + "/" + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755) << sub;
  }
  // One run pulls the remote library exactly once, even when it turns out to be empty.
  EXPECT_EQ(remote_pulls_, 1);
}

// Files in the media folder are named by remote id plus the extension of the item's name, so equal
// names can't clash there. In an album folder the first item keeps its plain name and the next
// gets its remote id in front: two items called a.jpg become "a.jpg" and "102_a.jpg".
TEST_F(ExportTest, AlbumTreeOfHardLinks) {
  ServeOriginals();
  const int64_t album = AddAlbum("|||Trips|||Rome: 2024", "501");
  // Taken literally, the ".." parts would lead out of the collections folder. Each becomes "_", so
  // this album ends up in "collections/_/_/x".
  const int64_t escape = AddAlbum("..|||..|||x", "502");
  const int64_t a = AddUploaded("101", "a.jpg");
  const int64_t b = AddUploaded("102", "a.jpg");
  // This item is put into the album below, yet it must appear under Trash alone: the trashed state
  // outranks membership.
  const int64_t trashed = AddUploaded("103", "t.png", 2);
  const int64_t loose = AddUploaded("104", "dir/sub:name.heic");
  // For the name ".." the extension starts at the last dot and is just ".", hence "media/105.".
  // The link name is sanitised as a whole and becomes "_".
  const int64_t deep = AddUploaded("105", "..");
  Join(album, a);
  Join(album, b);
  Join(album, trashed);
  Join(escape, deep);
  auto [report, err] = Run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(report.DownloadedIds, UnorderedElementsAre(a, b, trashed, loose, deep));
  EXPECT_TRUE(report.FailedIds.empty());
  EXPECT_THAT(Tree(dest_), ElementsAre("collections/Trash/t.png", "collections/Trips/Rome_ 2024/102_a.jpg",
                                       "collections/Trips/Rome_ 2024/a.jpg", "collections/_/_/x/_",
                                       "collections/not in any collection/dir_sub_name.heic", "media/101.jpg",
                                       "media/102.jpg", "media/103.png", "media/104.heic", "media/105."));
  EXPECT_EQ(ReadFile(dest_ + "/media/101.jpg"), "original of 101");
  // Equal inodes prove a hard link; comparing the contents would also pass for a copy.
  EXPECT_EQ(Inode(dest_ + "/collections/Trips/Rome_ 2024/a.jpg"), Inode(dest_ + "/media/101.jpg"));
  EXPECT_EQ(Inode(dest_ + "/collections/Trips/Rome_ 2024/102_a.jpg"), Inode(dest_ + "/media/102.jpg"));
  EXPECT_EQ(Inode(dest_ + "/collections/Trash/t.png"), Inode(dest_ + "/media/103.png"));
  // The total is announced once, before or during the run, and the finished count must reach that
  // same number.
  EXPECT_EQ(observer_.totals, std::vector<int>{5});
  EXPECT_EQ(observer_.last_finished, 5);
}

// Files that are already in place are neither fetched nor linked again, so an export can be
// repeated to fill gaps. The test opens one gap in the media folder and one in the album, then
// runs twice more.
TEST_F(ExportTest, SecondRunAddsOnlyWhatIsMissing) {
  ServeOriginals();
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t a = AddUploaded("101", "a.jpg");
  const int64_t b = AddUploaded("102", "b.jpg");
  Join(album, a);
  Join(album, b);
  ASSERT_FALSE(Run().second);
  const auto first = Tree(dest_);
  // Removing this name leaves the data alive through the album's link. The new download gets an
  // inode of its own, so b.jpg in the album and media/102.jpg are no longer the same file.
  std::filesystem::remove(dest_ + "/media/102.jpg");
  std::filesystem::remove(dest_ + "/collections/Album/a.jpg");
  // The journal is emptied so that the request count below covers the second run only.
  fake_.ClearJournal();
  auto [report, err] = Run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(report.DownloadedIds, ElementsAre(b));
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/media/url").size(), 1u);
  // b.jpg in the album still links the old file; a.jpg is linked again; no
  // second name appears for either.
  EXPECT_EQ(Tree(dest_), first);
  EXPECT_EQ(Inode(dest_ + "/collections/Album/a.jpg"), Inode(dest_ + "/media/101.jpg"));
  // With nothing missing, the third run downloads nothing. The differing inodes of b.jpg must
  // still not be taken for a name collision, which would add "102_b.jpg".
  auto [third, err3] = Run();
  ASSERT_FALSE(err3);
  EXPECT_TRUE(third.DownloadedIds.empty());
  EXPECT_EQ(Tree(dest_), first);
}

TEST_F(ExportTest, FailedDownloadIsReportedAndTheRestIsLinked) {
  // The service refuses the original of 102 and serves the others.
  ServeOriginals({"102"});
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t a = AddUploaded("101", "a.jpg");
  const int64_t b = AddUploaded("102", "b.jpg");
  const int64_t c = AddUploaded("103", "c.jpg");
  Join(album, a);
  Join(album, b);
  Join(album, c);
  auto [report, err] = Run();
  ASSERT_TRUE(err);
  // Named with its cause.
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed to export 1 of 3 media, the first: b.jpg: "));
  EXPECT_THAT(report.FailedIds, ElementsAre(b));
  EXPECT_THAT(report.DownloadedIds, UnorderedElementsAre(a, c));
  // No link is made for b, as it has no file to link to, but its failure doesn't stop the album
  // step. The tree lists files only, so the empty Trash folder doesn't show.
  EXPECT_THAT(Tree(dest_), ElementsAre("collections/Album/a.jpg", "collections/Album/c.jpg", "media/101.jpg",
                                       "media/103.jpg"));
  // The front-end form hands out the report with the failure.
  CoreContext ctx;
  auto [again, err2] = core_->Export(ctx, dest_, observer_);
  ASSERT_TRUE(err2);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->FailedIds, ElementsAre(b));
}

// A live photo comes back as the two files that were added: the still and,
// under the still's name with its own extension, the paired video; a motion
// photo (its video inside the still's file) as its one original file.
TEST_F(ExportTest, LivePhotosComeBackAsTheirOriginalFiles) {
  const std::string qt_video = std::string("\0\0\0\x14" "ftypqt  \0\0\0\0", 16) + "moving pictures";
  // Stills are served for every id, the paired video for 201 alone. The bodies are sealed, so the
  // plain text checked further down also shows that the export opens them before writing.
  fake_.Handle("GET", "/api/v1/media/url", [this, qt_video](const RecordedRequest& r) {
    const std::string id = fakeservice::QueryValue(r.query, "id");
    const std::string rep = fakeservice::QueryValue(r.query, "rep");
    if (rep == "orig") return Answer{200, Seal("original of " + id), "application/octet-stream"};
    if (rep == "live_orig" && id == "201") return Answer{200, Seal(qt_video), "application/octet-stream"};
    return Answer{404, "{}"};
  });
  // Inserts the row directly because the type and format have to be set. Format 0 stands for a
  // still with a separate video, format 1 for a motion photo in one file.
  auto add = [&](const std::string& remote_id, const std::string& name, int64_t format) {
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = name;
    info.Key = key_;
    info.State = 1;
    info.Type = platform::kTypeLivePhoto;
    info.Format = format;
    auto m = core_->repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  };
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t live = add("201", "IMG_1.jpg", 0);
  const int64_t motion = add("202", "MVIMG_2.jpg", 1);
  const int64_t loose = add("203", "IMG_3.heic", 0);  // its video is missing on the service
  Join(album, live);
  Join(album, motion);
  auto [report, err] = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed to export 1 of 3 media, the first: IMG_3.heic: "));
  EXPECT_THAT(report.FailedIds, ElementsAre(loose));
  EXPECT_THAT(report.DownloadedIds, UnorderedElementsAre(live, motion));
  // Paths are counted per file and ids per item, so two finished items give three paths. The still
  // of 203 is on disk but not listed, because its item failed.
  EXPECT_THAT(report.DownloadedPaths, UnorderedElementsAre(dest_ + "/media/201.jpg", dest_ + "/media/201.mov",
                                                           dest_ + "/media/202.jpg"));
  // The still of the failed item stays; its link is made, its video is not.
  const std::vector<std::string> tree = {"collections/Album/IMG_1.jpg", "collections/Album/IMG_1.mov",
                                         "collections/Album/MVIMG_2.jpg", "collections/not in any collection/IMG_3.heic",
                                         "media/201.jpg", "media/201.mov", "media/202.jpg", "media/203.heic"};
  EXPECT_EQ(Tree(dest_), tree);
  EXPECT_EQ(ReadFile(dest_ + "/collections/Album/IMG_1.jpg"), "original of 201");
  EXPECT_EQ(ReadFile(dest_ + "/collections/Album/IMG_1.mov"), qt_video);
  EXPECT_EQ(ReadFile(dest_ + "/collections/Album/MVIMG_2.jpg"), "original of 202");
  // The video is linked like the still, not copied into the album.
  EXPECT_EQ(Inode(dest_ + "/collections/Album/IMG_1.mov"), Inode(dest_ + "/media/201.mov"));
  // The id and rep are joined so that one comparison rules out a video request for 202, whose
  // video is already inside its original.
  for (const auto& r : fake_.RequestsTo("GET", "/api/v1/media/url")) {
    EXPECT_NE(fakeservice::QueryValue(r.query, "id") + fakeservice::QueryValue(r.query, "rep"), "202live_orig");
  }

  // Again: only the missing video is asked for, nothing is written twice.
  fake_.ClearJournal();
  auto [again, err2] = Run();
  ASSERT_TRUE(err2);
  EXPECT_THAT(again.FailedIds, ElementsAre(loose));
  EXPECT_TRUE(again.DownloadedIds.empty());
  // The single request is for the video of 203; its still is kept from the first run and isn't
  // fetched again.
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/media/url").size(), 1u);
  EXPECT_EQ(Tree(dest_), tree);
}

// A link the album folder can't hold is reported with its item, never left
// out quietly; the other links are still made.
TEST_F(ExportTest, ALinkThatCannotBeMadeFailsItsItem) {
  ServeOriginals();
  const int64_t album = AddAlbum("|||Album", "501");
  // The plain name fits the file system's limit of 255 bytes, the collision
  // name "<remote id>_<name>" does not.
  const std::string name = std::string(249, 'n') + ".jpg";
  // The name has 249 + 4 = 253 bytes and fits. With "102_" in front it has 257, two over the
  // limit, so only the second of the two equal names fails.
  const int64_t a = AddUploaded("101", name);
  const int64_t b = AddUploaded("102", name);
  const int64_t c = AddUploaded("103", "c.jpg");
  Join(album, a);
  Join(album, b);
  Join(album, c);
  auto [report, err] = Run();
  ASSERT_TRUE(err);
  // The error comes from looking up the collision name, before any link is tried. The download of
  // 102 itself worked, but the item still counts as failed.
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("failed to export 1 of 3 media, the first: lstat " + dest_ + "/collections/Album/102_"));
  EXPECT_THAT(report.FailedIds, ElementsAre(b));
  EXPECT_THAT(Tree(dest_ + "/collections/Album"), ElementsAre("c.jpg", name));
  EXPECT_EQ(Inode(dest_ + "/collections/Album/" + name), Inode(dest_ + "/media/101.jpg"));

  // Restoring the collections meets the same overlong name and reports it too, with a count of
  // media that could not be linked.
  utils::Error restore = core_->RestoreCollectionsCtx(Bg(), dest_, observer_);
  ASSERT_TRUE(restore);
  EXPECT_THAT(restore.message(), ::testing::StartsWith("could not link 1 media: lstat " + dest_ + "/collections/Album/102_"));
}

// A cancelled export ends with an error that matches kErrCanceled and keeps the files that are
// complete.
TEST_F(ExportTest, CancellationStopsNewDownloadsAndKeepsWrittenFiles) {
  ServeOriginals();
  for (int j = 0; j < 40; ++j) AddUploaded(std::to_string(100 + j), "f" + std::to_string(j) + ".jpg");
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // The observer cancels from inside the run after its first finished item, so the cancellation
  // arrives while downloads are still waiting.
  observer_.cancel_after = 1;
  observer_.cancel = cancel;
  auto [report, err] = core_->ExportCtx(ctx, dest_, observer_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  const auto files = Tree(dest_ + "/media");
  // The bounds are loose because downloads already under way may still finish after the cancel.
  // Only "at least one" and "not all forty" hold on every run.
  EXPECT_GE(files.size(), 1u);
  EXPECT_LT(files.size(), 40u);
  EXPECT_LT(fake_.RequestsTo("GET", "/api/v1/media/url").size(), 40u);
  // No album tree is built after a cancellation.
  EXPECT_FALSE(std::filesystem::exists(dest_ + "/collections/Trash"));
  // A ".tmp" name would be a partly written download, which must not remain among the finished
  // files.
  for (const auto& f : files) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;

  // With a context cancelled beforehand, the front-end form returns neither a report nor an error.
  // Callers have to read that pair as a cancellation before they use the report.
  CoreContext cancelled;
  cancelled.Cancel();
  auto [none, no_err] = core_->Export(cancelled, dest_, observer_);
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_err);
}

// An album tree on another file system (here tmpfs in /dev/shm) can't hold
// hard links to D/media: the entries are copies.
TEST_F(ExportTest, CopiesWhereHardLinksAreRefused) {
  struct stat tmp_st, shm_st;
  // Equal device numbers mean both folders share one file system, where hard links would succeed
  // and the copy path would not be reached.
  if (stat(dir_.c_str(), &tmp_st) != 0 || stat("/dev/shm", &shm_st) != 0 || tmp_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/vantorelm-export-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  // Putting the link in place before the run sends the whole album tree to the other file system,
  // while the media folder stays on the first.
  std::filesystem::create_directory_symlink(other, dest_ + "/collections");
  ServeOriginals();
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t a = AddUploaded("101", "a.jpg");
  Join(album, a);
  auto [report, err] = Run();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(other + "/Album/a.jpg"), "original of 101");
  // A different inode shows that the entry is a copy; the line above shows that its content is the
  // same.
  EXPECT_NE(Inode(other + "/Album/a.jpg"), Inode(dest_ + "/media/101.jpg"));
  // A second run recognises the copy and adds no second name.
  EXPECT_FALSE(Run().second);
  EXPECT_THAT(Tree(other + "/Album"), ElementsAre("a.jpg"));
  // This folder lies outside dir_, so the test removes it itself.
  std::filesystem::remove_all(other);
}

// The path is worked out from the stored row alone: "/d" doesn't have to exist. Of the name
// "x/y.jpeg" only the extension is used.
TEST_F(ExportTest, FindExportPathAndEstimate) {
  const int64_t a = AddUploaded("101", "x/y.jpeg");
  auto path = core_->FindExportPath("/d", a);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/d/media/101.jpeg");
  auto none = core_->FindExportPath("/d", 999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not find media with id: 999");
  CoreContext ctx;
  auto estimate = core_->GetEstimatedExportSize(ctx);
  ASSERT_TRUE(estimate) << estimate.error().message();
  EXPECT_EQ(estimate->Photos + estimate->Videos, 1);
}

// The first call passes a valid rep, so the connection is the only thing that can fail it. The
// second is online, which leaves the name as the only cause.
TEST_F(ExportTest, CacheAllRepsChecksConnectionAndName) {
  CoreContext ctx;
  SetConnection("offline");
  auto err = core_->CacheAllReps(ctx, "orig", observer_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "need internet connection");
  SetConnection("wifi");
  err = core_->CacheAllReps(ctx, "thumb_square", observer_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid rep value: thumb_square");
}

}  // namespace
}  // namespace testing
}  // namespace vantorelm::core
