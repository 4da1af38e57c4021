/*
 * Drives the desktop platform against real files in a temporary folder, with python3, convert,
 * exiftool and ffmpeg run to make the input. The fixture builds a fresh platform over an empty
 * data folder for each of its tests; a test then writes files or zips, calls the platform and
 * reads back what landed on disk. Previews, transcodes and model runs come back as tasks that do
 * their work in StartTask, so tests check the call and the run separately. The log handler is
 * shared with the platform, which lets tests count and compare its messages.
 */
#include "core/pkg/platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pkg/crypto/file.h"
#include "core/pkg/platform/protobuf.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/platform/scan.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The command goes through the shell, so callers quote their paths. A failed ASSERT leaves only
// this function, and the calling test carries on; the message names the command because its output
// is discarded.
void RunTool(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "desktop-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // Neither "data" nor "data/lib" exists yet, so construction has to create the missing parent
    // too.
    auto p = NewDesktopPlatform("cli", (dir_ / "data/lib").string(), utils::Logger(capture_), true);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    p_ = std::move(*p);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Creates missing parents and replaces an existing file. The stream is a temporary that closes
  // at the end of its statement, so the content is written out before the path is returned.
  fs::path Write(const std::string& rel, const std::string& content) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A zip with the given entries (name -> file below dir_).
  fs::path Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The script sits in double quotes for the shell and uses single quotes for Python, so neither
    // kind may appear in a name or path.
    std::string py = "import zipfile; z=zipfile.ZipFile('" + (dir_ / name).string() + "','w'); ";
    // The pair {"dir/clip.bin", "v/clip.bin"} stores the file dir_/v/clip.bin under the entry name
    // dir/clip.bin.
    for (const auto& [entry, file] : entries) py += "z.write('" + (dir_ / file).string() + "','" + entry + "'); ";
    RunTool("python3 -c \"" + py + "z.close()\"");
    return dir_ / name;
  }
  fs::path dir_;
  std::shared_ptr<utils::testing::CaptureHandler> capture_ = std::make_shared<utils::testing::CaptureHandler>();
  std::unique_ptr<DesktopPlatform> p_;
};

// Every command builds the platform; only one that makes previews runs
// vipsthumbnail to learn what it can do, and then once.
TEST_F(DesktopTest, TheResizerAsksTheToolOnFirstUseOnly) {
  // Counts probes by their log messages, which start with the tool's name.
  auto probes = [&] {
    size_t n = 0;
    for (const auto& r : capture_->Records()) n += r.message.starts_with("vipsthumbnail ");
    return n;
  };
  // SetUp has already built the platform, so zero here shows that construction alone runs no
  // probe.
  EXPECT_EQ(probes(), 0u);
  DesktopResizer* first = &p_->ImageResizer();
  EXPECT_EQ(probes(), 1u);
  EXPECT_TRUE(first->VipsAvailable());
  std::vector<std::thread> users;
  std::vector<DesktopResizer*> seen(4);
  // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; i is
  // captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) users.emplace_back([&, i] { seen[i] = &p_->ImageResizer(); });
  for (auto& t : users) t.join();
  for (DesktopResizer* r : seen) EXPECT_EQ(r, first);
  EXPECT_EQ(probes(), 1u);
}

TEST_F(DesktopTest, ConstructionMakesPrivateFoldersAndFixedAnswers) {
  struct stat st {};
  // "data" is only a parent of the requested folder, yet it must be private as well when the
  // platform creates it.
  for (const auto& f : {dir_ / "data", dir_ / "data/lib", dir_ / "data/lib/cache"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0700) << f;
  }
  EXPECT_EQ(*p_->DataDirectory(), (dir_ / "data/lib").string());
  EXPECT_EQ(*p_->CacheDirectory(), (dir_ / "data/lib/cache").string());
  EXPECT_EQ(*p_->Name(), "cli");
  EXPECT_EQ(*p_->DeviceID(), "cli");
  EXPECT_EQ(p_->GetConnectionType(), "wifi");
  EXPECT_GE(*p_->GetWorkerCount(), 2);
  EXPECT_FALSE(p_->AutoUpdateSupported());
  EXPECT_THAT(*p_->Version(), HasSubstr("linux"));
  // The offset helper answers in seconds: two hours east is 7200, which becomes 120 minutes.
  EXPECT_EQ(*p_->GetCurrenUTCOffsetMinutes(), utils::LocalOffsetAt(utils::Time::Now().UnixSeconds()) / 60);
  p_->SetTimeZoneMinutes(-300);
  EXPECT_EQ(*p_->GetCurrenUTCOffsetMinutes(), -300);
  // Both getters must follow the setter, since the platform declares no offset field of its own
  // and hands the value to its ToolRunner base.
  EXPECT_EQ(p_->TzMinutes(), -300);
  EXPECT_EQ(p_->GetImageClassification("x.jpg").error().message(), "not implemented");
  // No sync folder has been set, so the answer is empty and the warning is the newest captured
  // record.
  EXPECT_EQ(p_->LibraryDirectory(), "");
  EXPECT_EQ(capture_->Records().back().message,
            "LibraryDirectory called without a library directory, returning empty string");

  // Building a second platform over the same folders must succeed; only the last argument changes
  // the name.
  auto desktop = NewDesktopPlatform("dev", (dir_ / "data/lib").string(), utils::Logger(capture_), false);
  ASSERT_TRUE(desktop.has_value());
  EXPECT_EQ(*(*desktop)->Name(), "desktop");

  // A regular file stands where a parent folder is needed, so creating "file/sub" fails whatever
  // rights the test runs with.
  Write("file", "x");
  auto bad = NewDesktopPlatform("cli", (dir_ / "file/sub").string(), utils::Logger(capture_), true);
  EXPECT_FALSE(bad.has_value());
}

// Replaces just the culture lookup and keeps the rest of PosixOs; the public field lets a test
// change the answer between calls.
class FakeOs : public utils::PosixOs {
 public:
  std::string culture;
  std::string UserCulture() const override { return culture; }
};

TEST(DesktopLocale, FromTheUsersCulture) {
  FakeOs os;
  os.culture = "de-AT";
  EXPECT_EQ(getLocale(os), "de-AT");
  os.culture = "";
  EXPECT_EQ(getLocale(os), "unknown (error getting Windows locale)");
  // The encoding after the dot is dropped and the underscore becomes a hyphen; the two null
  // arguments stand for unset values and are passed over.
  EXPECT_EQ(utils::CultureFromLocale(nullptr, nullptr, "de_AT.UTF-8"), "de-AT");
}

TEST_F(DesktopTest, LocalMediaItemFindsItsSyncFolder) {
  fs::path a = Write("Pics2/2023/Trip.Rome/a.jpg", "aaaa");
  fs::path b = Write("Pics/b.MOV", "bb");
  // The first entry is the access time, the second the modification time. 1500000000 is
  // 2017-07-14T02:40:00Z, and the extra nanoseconds must not show up in DateAdded.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  // "Pics" is a string prefix of "Pics2", so matching by plain prefix would put a.jpg in the wrong
  // folder. The match has to end at a path separator.
  p_->Directories = {{1, (dir_ / "Pics").string(), std::nullopt}, {2, (dir_ / "Pics2").string(), std::nullopt}};
  auto item = p_->LocalMediaItem(a.string());
  ASSERT_TRUE(item.has_value()) << item.error().message();
  // Below Pics2 the photo's folders are "2023" and "Trip.Rome"; they are joined with "|||" and the
  // dot is dropped.
  EXPECT_EQ(item->Collection, "2023|||TripRome");  // not Pics, listed first
  EXPECT_EQ(item->DateAdded, "2017-07-14T02:40:00Z");
  EXPECT_EQ(item->Size, 4);
  EXPECT_EQ(item->Type, kTypePhoto);
  EXPECT_EQ(item->Name, "a.jpg");
  auto video = p_->LocalMediaItem(b.string());
  ASSERT_TRUE(video.has_value());
  // The video lies directly in its sync folder, so no folder name is left for a collection. Its
  // upper-case extension must still count as video.
  EXPECT_EQ(video->Collection, "");
  EXPECT_EQ(video->Type, kTypeVideo);

  // With Pics2 gone the photo belongs to no sync folder; that empties the collection but is no
  // error.
  p_->Directories = {{1, (dir_ / "Pics").string(), std::nullopt}};
  EXPECT_EQ(p_->LocalMediaItem(a.string())->Collection, "");

  auto missing = p_->LocalMediaItem((dir_ / "none.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(utils::Is(missing.error(), utils::kErrNotFound));

  Write("src/IMG_1.HEIC", "heic");
  fs::path zip = Zip("photos.zip", {{"2019/IMG_1.HEIC", "src/IMG_1.HEIC"}});
  auto entry = p_->LocalMediaItem(zip.string() + "/2019/IMG_1.HEIC");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // The entry holds four bytes, but its size is reported as 0 because describing an archive path
  // doesn't look into the archive.
  EXPECT_EQ(entry->Size, 0);
  EXPECT_EQ(entry->DateAdded, "");
  EXPECT_EQ(entry->Collection, "");
  EXPECT_EQ(entry->Name, "IMG_1.HEIC");
  EXPECT_EQ(entry->Type, kTypePhoto);
}

TEST_F(DesktopTest, OriginalsHashesAndSizesOfFilesAndZipEntries) {
  // 300000 filler bytes plus 4 make the 300004 expected below. The different ending makes a digest
  // that misses the last bytes come out wrong.
  fs::path f = Write("v/clip.bin", std::string(300000, 'z') + "tail");
  fs::path zip = Zip("a.zip", {{"dir/clip.bin", "v/clip.bin"}});
  const std::string entry = zip.string() + "/dir/clip.bin";
  auto want = crypto::Sha1HashFile(f.string());
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*p_->Sha1HashMedia(f.string()), *want);
  EXPECT_EQ(*p_->Sha1HashMedia(entry), *want);
  EXPECT_EQ(*p_->XxHashMedia(entry), *p_->XxHashMedia(f.string()));
  // The digest is 8 raw bytes, not 16 hexadecimal digits.
  EXPECT_EQ(p_->XxHashMedia(f.string())->size(), 8u);
  EXPECT_EQ(*p_->GetOriginalSize(entry), 300004);
  EXPECT_EQ(*p_->GetOriginalSize(f.string()), 300004);
  EXPECT_FALSE(p_->GetOriginalSize((dir_ / "none").string()).has_value());
  // The archive itself exists here; it is the missing entry that must fail.
  EXPECT_FALSE(p_->Sha1HashMedia(zip.string() + "/other.bin").has_value());
}

// ".zip" inside a folder name makes no archive path: such photos are read,
// described, hashed and previewed like any other file.
TEST_F(DesktopTest, ZipInAFolderNameIsAnOrdinaryFolder) {
  RunTool("convert -size 640x480 gradient:red-blue '" + (dir_ / "src.jpg").string() + "'");
  // The copies below are made from these exact bytes, so one expected hash serves all the folders.
  const std::string bytes = [&] {
    std::ifstream in(dir_ / "src.jpg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto want = crypto::Sha1HashFile((dir_ / "src.jpg").string());
  ASSERT_TRUE(want.has_value());
  // The last folder is named exactly like an archive, so the name alone can't decide; what is on
  // disk has to. Collections are again the folder names without dots.
  for (const auto& [folder, collection] : std::vector<std::pair<std::string, std::string>>{
           {"backup.zip.d", "backupzipd"}, {"x.zipper", "xzipper"}, {"photos.zip", "photoszip"}}) {
    SCOPED_TRACE(folder);
    const fs::path photo = Write("lib/" + folder + "/IMG_7.jpg", bytes);
    // This video shares the photo's base name and is there for the sidecar lookup below.
    Write("lib/" + folder + "/IMG_7.mov", "video");
    p_->Directories = {{1, (dir_ / "lib").string(), std::nullopt}};

    auto item = p_->LocalMediaItem(photo.string());
    ASSERT_TRUE(item.has_value()) << item.error().message();
    EXPECT_EQ(item->Size, static_cast<int64_t>(bytes.size()));
    EXPECT_THAT(item->DateAdded, ::testing::EndsWith("Z"));
    EXPECT_EQ(item->Collection, collection);
    EXPECT_EQ(*p_->Sha1HashMedia(photo.string()), *want);
    EXPECT_EQ(*p_->GetOriginalSize(photo.string()), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(*p_->GetOriginalImageDimensions(photo.string()), (Dimensions{640, 480}));
    EXPECT_EQ(findLivePhotoSidecarVideoByFilename(photo.string()),
              std::make_pair((photo.parent_path() / "IMG_7.mov").string(), true));

    ResizeSettingList list;
    const fs::path out = dir_ / "previews" / folder;
    // 480x360 keeps the 4:3 shape of the 640x480 source; the square can't, yet must come out at
    // exactly 250x250. The output folder doesn't exist yet, so the run has to create it.
    list.Items = {{480, 360, 85, (out / "a.webp").string()}, {250, 250, 85, (out / "b.webp").string()}};
    auto task = p_->ScaleMediaAll(photo.string(), list);
    ASSERT_TRUE(task.has_value());
    auto err = (*task)->StartTask();
    ASSERT_FALSE(err) << err.message();
    for (const auto& [name, size] : std::vector<std::pair<std::string, Dimensions>>{{"a.webp", {480, 360}},
                                                                                   {"b.webp", {250, 250}}}) {
      auto in = NewPathReadCloserSizer((out / name).string());
      ASSERT_TRUE(in.has_value()) << name;
      EXPECT_EQ(*getImageSize(**in, "webp"), size) << name;
    }
  }
}

TEST_F(DesktopTest, ScaleMediaAllWritesTheThreePreviews) {
  const fs::path photo = dir_ / "IMG_1.jpg";
  RunTool("convert -size 4032x3024 gradient:red-blue '" + photo.string() + "'");
  // Orientation 6 is a quarter turn, so the stored 4032x3024 is displayed as 3024x4032. The #
  // makes exiftool take the number as it is.
  RunTool("exiftool -q -overwrite_original -Orientation#=6 '" + photo.string() + "'");
  EXPECT_EQ(*p_->GetOriginalImageDimensions(photo.string()), (Dimensions{3024, 4032}));

  // Back to upright, so that the previews below start from a landscape picture.
  RunTool("exiftool -q -overwrite_original -Orientation#=1 '" + photo.string() + "'");
  ResizeSettingList list;
  const fs::path out = dir_ / "data/lib/cache/previews";
  list.Items = {{1920, 1440, 85, (out / "a.webp").string()},
                {334, 250, 85, (out / "b.webp").string()},
                {250, 250, 85, (out / "c.webp").string()}};
  auto task = p_->ScaleMediaAll(photo.string(), list);
  ASSERT_TRUE(task.has_value());
  ASSERT_FALSE((*task)->StartTask());
  EXPECT_EQ((*task)->Result(), "ok");
  // At height 250 a 4:3 picture is 333.33 wide, which gives 333, inside the 334 asked for. Sizes
  // are limits for such previews, while the square one is filled exactly.
  for (const auto& [name, want] : std::vector<std::pair<std::string, Dimensions>>{
           {"a.webp", {1920, 1440}}, {"b.webp", {333, 250}}, {"c.webp", {250, 250}}}) {
    auto in = NewPathReadCloserSizer((out / name).string());
    ASSERT_TRUE(in.has_value()) << name;
    EXPECT_EQ(*getImageSize(**in, "webp"), want) << name;
  }

  // A missing source still yields a task; the error appears when it is started.
  auto failing = p_->ScaleMediaAll((dir_ / "none.jpg").string(), list);
  ASSERT_TRUE(failing.has_value());
  EXPECT_TRUE((*failing)->StartTask());
  EXPECT_EQ((*failing)->Result(), "error");
}

TEST_F(DesktopTest, TranscodeArchiveEntryUnpacksIntoTheCacheAndCleansUp) {
  // The source uses other codecs than H.264 and AAC, so its streams can't simply be copied to the
  // target.
  RunTool("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi "
          "-i sine=frequency=440:duration=1 -c:v mpeg4 -c:a mp2 -shortest -y '" + (dir_ / "src.avi").string() + "'");
  fs::path zip = Zip("videos.zip", {{"trip/clip.avi", "src.avi"}});
  const fs::path target = dir_ / "out/sub/clip.mp4";
  auto task = p_->TranscodeOriginalVideoH264AAC(zip.string() + "/trip/clip.avi", target.string(), 32, 24, 1);
  ASSERT_TRUE(task.has_value()) << task.error().message();
  auto err = (*task)->StartTask();
  ASSERT_FALSE(err) << err.message();
  auto md = p_->GetVideoMetaData(target.string());
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(md->Width, 32);
  EXPECT_EQ(md->Height, 24);
  EXPECT_GT(md->Size, 0);
  // The unpacked copy of the entry went into this folder, so an empty folder shows it was removed
  // after the run.
  EXPECT_TRUE(fs::is_empty(dir_ / "data/lib/cache"));

  auto from_zip = p_->GetVideoMetaData(zip.string() + "/trip/clip.avi");
  ASSERT_TRUE(from_zip.has_value()) << from_zip.error().message();
  EXPECT_EQ(from_zip->Width, 64);
  // The size is that of the unpacked video, not of the zip around it.
  EXPECT_EQ(from_zip->Size, static_cast<int64_t>(fs::file_size(dir_ / "src.avi")));

  // The entry is unpacked while the task is being made, so a missing one fails this call and there
  // is no task to start.
  auto missing = p_->TranscodeOriginalVideoH264AAC(zip.string() + "/trip/none.avi", target.string(), 0, 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to get unzipped path: "));
}

TEST_F(DesktopTest, TranscodeKilledMidWriteLeavesNoFileAndTheNextRunMakesIt) {
  // Long enough that the tool is still writing when it is cancelled.
  RunTool("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=20 -c:v mpeg4 -q:v 2 -y '" +
          (dir_ / "long.avi").string() + "'");
  const fs::path out = dir_ / "data/lib/cache/live_web";
  const fs::path target = out / "000007.mp4";
  auto task = p_->TranscodeOriginalVideoH264AAC((dir_ / "long.avi").string(), target.string(), 0, 0, 4);
  ASSERT_TRUE(task.has_value()) << task.error().message();
  // Written by the worker thread and read only after the join, so it needs no lock.
  utils::Error ran;
  std::thread run([&] { ran = (*task)->StartTask(); });
  // Cancel once the tool has written part of its output.
  bool writing = false;
  // Polls for up to 6000 rounds of 5 ms, about 30 seconds, and stops at the first sign of output.
  for (int i = 0; i < 6000 && !writing; ++i) {
    std::error_code ec;
    // The folder may not exist yet; with an error code the loop then simply has nothing to visit.
    for (const auto& e : fs::directory_iterator(out, ec)) {
      const auto size = fs::file_size(e.path(), ec);
      // The tool writes under another name until it is done, so the target itself doesn't count. A
      // file that vanished before its size was read sets ec and is ignored.
      writing |= !ec && e.path() != target && size > 0;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*task)->CancelTask();
  // The join comes before the assertions because a failed ASSERT returns, and destroying a thread
  // that is still joinable ends the process.
  run.join();
  // Had nothing been written, the checks for leftovers below would prove nothing.
  ASSERT_TRUE(writing) << "the tool never wrote";
  EXPECT_TRUE(ran) << "a killed run is no success";
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(out)) << "the part-written temporary file is gone";

  // The same target is used again, so remains of the killed run would get in its way. The width of
  // 80 also marks this result for the check after the failed run.
  auto again = p_->TranscodeOriginalVideoH264AAC((dir_ / "long.avi").string(), target.string(), 80, 60, 1);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto err = (*again)->StartTask();
  ASSERT_FALSE(err) << err.message();
  auto md = p_->GetVideoMetaData(target.string());
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(md->Width, 80);
  EXPECT_NEAR(md->DurationInSeconds, 20, 1);
  // One entry means the finished file is there and no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  // A failed run keeps the finished file from before.
  std::ofstream(dir_ / "broken.avi") << "not a video";
  auto failing = p_->TranscodeOriginalVideoH264AAC((dir_ / "broken.avi").string(), target.string(), 0, 0, 1);
  ASSERT_TRUE(failing.has_value());
  EXPECT_TRUE((*failing)->StartTask());
  // Still 80 wide: the earlier result was neither replaced nor cut short.
  EXPECT_EQ(p_->GetVideoMetaData(target.string())->Width, 80);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// Narrowing covers the data folder and its cache folder and stops there: a parent that already
// existed and folders deeper in the cache keep their mode.
TEST_F(DesktopTest, ExistingFoldersOpenToOthersAreMadePrivate) {
  const fs::path data = dir_ / "shared/lib";
  fs::create_directories(data / "cache/250h");
  // Modes are set explicitly because those given at creation depend on the process's umask.
  fs::permissions(dir_ / "shared", fs::perms(0755));
  fs::permissions(data, fs::perms(0777));
  fs::permissions(data / "cache", fs::perms(0755));
  fs::permissions(data / "cache/250h", fs::perms(0755));
  auto p = NewDesktopPlatform("cli", data.string(), utils::Logger(capture_), true);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  struct stat st {};
  for (const auto& [folder, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {data, 0700}, {data / "cache", 0700}, {dir_ / "shared", 0755}, {data / "cache/250h", 0755}}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, mode) << folder;
  }
}

// Echoes what it was given: one row with the input's byte count and one with the shape, so a test
// can see that both arrived. The model name "broken" gives the failing path.
class FakeOnnx : public OnnxRunner {
 public:
  utils::Result<std::vector<std::vector<float>>> RunOnnx(const std::string& model, const ByteString& input,
                                                        const std::vector<int64_t>& shape) override {
    if (model == "broken") return utils::Unexpected(utils::NewError("bad input"));
    return std::vector<std::vector<float>>{{static_cast<float>(input.size())},
                                           std::vector<float>(shape.begin(), shape.end())};
  }
};

TEST_F(DesktopTest, ModelRunsAndTextRecognition) {
  p_->OnnxRunner = std::make_shared<FakeOnnx>();
  auto task = p_->RunOnnxModel("facenet", ByteString(6, 1), NewIntegerList({112, 112, 3}));
  ASSERT_FALSE(task->StartTask());
  // The task carries its result as encoded bytes; decoded, the 6-byte input gives the row {6} and
  // the shape the row {112, 112, 3}.
  auto rows = DecodeFloatsArray(task->Result());
  ASSERT_TRUE(rows.has_value());
  EXPECT_THAT(*rows, ElementsAre(ElementsAre(6.0f), ElementsAre(112.0f, 112.0f, 3.0f)));
  auto broken = p_->RunOnnxModel("broken", {}, NewIntegerList({}));
  // The runner's own error is kept at the end, behind a prefix that names the model.
  EXPECT_EQ(broken->StartTask().message(), "failed to run ONNX model broken: bad input");

  // No text recognition is attached, yet the call itself succeeds; the failure comes from the
  // task.
  auto ocr = p_->RunOcr("x.jpg");
  ASSERT_TRUE(ocr.has_value());
  EXPECT_EQ((*ocr)->StartTask().message(), "not available");
  EXPECT_EQ((*ocr)->Result(), "");
}

TEST_F(DesktopTest, ScanForNewItemsStoresEachFoldersStart) {
  Write("lib/IMG_1.jpg", "x");
  Write("lib/IMG_1.mov", "y");
  p_->Directories = {{7, (dir_ / "lib").string(), std::nullopt}};
  std::vector<std::pair<int64_t, utils::Time>> stored;
  // Has to be in place before the scan, which reports each folder's new time through it.
  p_->SetDirectoryLastScan = [&](const utils::ContextPtr&, int64_t id, const utils::Time& t) {
    stored.emplace_back(id, t);
    return utils::Error();
  };
  std::vector<LocalMediaItem> items;
  // Taken before the scan and compared with the stored time below, which must lie between this
  // moment and the end of the test.
  const utils::Time before = utils::Time::Now();
  p_->ScanForNewItems(utils::Context::Background(), utils::Time(),
                      [&](const utils::ContextPtr&, const LocalMediaItem& item) {
                        items.push_back(item);
                        return utils::Error();
                      });
  // The photo and the video share a base name, so two files on disk become one live photo.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Type, kTypeLivePhoto);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, 7);
  // Checked as "not before" rather than "after", since two clock readings may be equal.
  EXPECT_FALSE(stored[0].second.Before(before));
  EXPECT_FALSE(utils::Time::Now().Before(stored[0].second));
}

}  // namespace
}  // namespace vantorelm::platform
