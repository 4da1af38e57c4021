/*
 * Runs the provider against the real desktop platform and a real cache, with pictures and videos
 * that command-line tools make once for the whole suite. A wrapper around the platform counts its
 * work, remembers what was asked for and can spoil the output, while the calls themselves still
 * reach the real tools. Many tests end by comparing the files on disk with the cache's records,
 * since a file without a record could not be evicted. A second wrapper plays an iOS host, which
 * the provider recognises by its type.
 */
#include "core/pkg/platform/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/pkg/cache/cache_test_util_test.h"
#include "core/pkg/media/imaging.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using cache::testing::Bg;

std::string Slurp(const std::string& path) { return cache::testing::ReadFile(path); }

// Needs the named tools on the path of the shell. A failed ASSERT leaves this helper but not its
// caller, so the steps after it still run and may fail as a consequence.
void Make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The real desktop platform with a window onto its work: it counts preview
// runs and transcodes, can spoil a preview run's output (truncate or remove a
// target) and can turn the probe's answer into what another host reports.
template <typename Base>
class Watched : public Base {
 public:
  // The base is a template parameter so that the same wrapper can pass as a plain Platform or as
  // an IOSPlatform; the provider tells the two apart with a dynamic_cast. The wrapped platform
  // must outlive the wrapper.
  explicit Watched(Platform& inner) : inner_(inner) {}

  utils::Result<std::string> CacheDirectory() override { return inner_.CacheDirectory(); }
  utils::Result<std::string> DataDirectory() override { return inner_.DataDirectory(); }
  utils::Result<std::string> DeviceID() override { return inner_.DeviceID(); }
  std::string GetConnectionType() override { return inner_.GetConnectionType(); }
  utils::Result<int64_t> GetCurrenUTCOffsetMinutes() override { return inner_.GetCurrenUTCOffsetMinutes(); }
  utils::Result<AsyncTaskPtr> GetImageClassification(const std::string& path) override {
    return inner_.GetImageClassification(path);
  }
  utils::Result<std::string> GetLocale() override { return inner_.GetLocale(); }
  utils::Result<Dimensions> GetOriginalImageDimensions(const std::string& path) override {
    return inner_.GetOriginalImageDimensions(path);
  }
  utils::Result<VideoMetaData> GetVideoMetaData(const std::string& path) override {
    auto md = inner_.GetVideoMetaData(path);
    // Applied to a successful probe alone; an error passes through untouched, so tests of a
    // failing probe see the real platform's message.
    if (md && adjust_probe) adjust_probe(*md);
    return md;
  }
  utils::Result<AsyncTaskPtr> GetVideoPreview(const std::string& path, const ResizeSettingList& settings) override {
    // Counted before the platform is asked, so a run it refuses to start counts too. A value of 0
    // therefore proves that the provider did not even try.
    ++platform_calls;
    requested = settings.Items;
    auto task = inner_.GetVideoPreview(path, settings);
    if (!task) return task;
    return AfterTask(*task);
  }
  utils::Result<int64_t> GetWorkerCount() override { return inner_.GetWorkerCount(); }
  // Inside the class the method's name hides the type of the same name, which is why the return
  // type is written with its namespace.
  utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string& path) override {
    return inner_.LocalMediaItem(path);
  }
  std::shared_ptr<platform::Logger> Logger() override { return inner_.Logger(); }
  utils::Result<std::string> Name() override { return inner_.Name(); }
  utils::Result<AsyncTaskPtr> RunOcr(const std::string& path) override { return inner_.RunOcr(path); }
  AsyncDataTaskPtr RunOnnxModel(const std::string& model, const ByteString& input, const IntegerList& shape) override {
    return inner_.RunOnnxModel(model, input, shape);
  }
  utils::Result<AsyncTaskPtr> ScaleMediaAll(const std::string& path, const ResizeSettingList& settings) override {
    ++platform_calls;
    requested = settings.Items;
    auto task = inner_.ScaleMediaAll(path, settings);
    if (!task) return task;
    return AfterTask(*task);
  }
  utils::Result<AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                           int64_t width, int64_t height, int64_t mbps) override {
    // Transcodes have a counter of their own, so platform_calls stays the number of preview runs.
    ++transcodes;
    last_mbps = mbps;
    return inner_.TranscodeOriginalVideoH264AAC(source, target, width, height, mbps);
  }
  utils::Result<std::string> Version() override { return inner_.Version(); }

  // Both targets are full paths of output files, and empty means no fault. They are read when a
  // preview run is created, so a test has to set them before it calls the provider.
  std::string truncate_target;
  std::string remove_target;
  std::function<void(VideoMetaData&)> adjust_probe;
  std::vector<ResizeSetting> requested;  // of the last preview run
  std::atomic<int> platform_calls{0};
  std::atomic<int> transcodes{0};
  int64_t last_mbps = 0;

 private:
  // Runs the real task, then applies the requested fault to its outputs.
  AsyncTaskPtr AfterTask(AsyncTaskPtr inner) {
    // Copied now and captured by value, so the task depends neither on this object's fields nor on
    // a test that clears them later.
    std::string truncate = truncate_target, remove = remove_target;
    return utils::NewDefaultAsyncTask([inner, truncate, remove](const utils::ContextPtr&) {
      // The real work has to finish first: spoiling the file earlier would be undone when the tool
      // writes its output.
      utils::Error err = inner->StartTask();
      if (!truncate.empty()) std::ofstream(truncate, std::ios::trunc);
      if (!remove.empty()) std::filesystem::remove(remove);
      // The real result and error are passed on unchanged. The provider thus sees a run that
      // claims success while its file is empty or missing.
      return std::pair{inner->Result(), err};
    });
  }

  Platform& inner_;
};
using WatchedPlatform = Watched<Platform>;

// An iOS host over the desktop platform: its live photos keep their video
// beside the photo, where the host's own operations find it.
class WatchedIosPlatform : public Watched<IOSPlatform> {
 public:
  using Watched<IOSPlatform>::Watched;
  utils::Error CopyLivePhotoVideoToPath(const std::string& reference, const std::string& target) override {
    std::error_code ec;
    // copy_file refuses to replace an existing target, and that refusal comes back as this
    // method's error.
    std::filesystem::copy_file(Sidecar(reference), target, ec);
    return ec ? utils::NewError(ec.message()) : utils::Error{};
  }
  utils::Error CopyOriginalToPath(const std::string&, const std::string&) override { return utils::kErrUnsupported; }
  utils::Result<std::string> GetMediaAlbums() override { return std::string(); }
  utils::Result<std::shared_ptr<IOSReader>> GetOriginalIOSMediaReader(const std::string&) override {
    return utils::Unexpected(utils::kErrUnsupported);
  }
  utils::Result<ByteString> LocalMediaItems(const std::string&) override { return ByteString{}; }
  bool OcrAvailable() override { return false; }
  utils::Result<AsyncTaskPtr> TranscodeLivePhotoVideoH264AAC(const std::string& reference, const std::string& target,
                                                            int64_t mbps) override {
    // Goes through the wrapper's own transcode method, so a live photo transcoded by the iOS host
    // shows up in transcodes and last_mbps as well.
    return TranscodeOriginalVideoH264AAC(Sidecar(reference), target, 0, 0, mbps);
  }

 private:
  static std::string Sidecar(const std::string& reference) {
    // The name is fixed and does not match the photo's, so a video in the result must have come
    // from the host's operations and not from the search by file name.
    return (std::filesystem::path(reference).parent_path() / "live.mov").string();
  }
};

// An original that remembers being closed.
class WatchedReader : public media::ReadCloserWithSize, public media::Seeker {
 public:
  // Also implements Seeker, so the provider searches it directly for a motion video and needs no
  // buffer.
  explicit WatchedReader(std::unique_ptr<FileReader> inner) : inner_(std::move(inner)) {}
  utils::Result<size_t> Read(char* buf, size_t size) override { return inner_->Read(buf, size); }
  utils::Error Close() override {
    // Set before the inner close runs, so the flag records that closing was asked for even if it
    // fails.
    closed = true;
    return inner_->Close();
  }
  utils::Error Release() override { return inner_->Release(); }
  utils::Error Reset() override { return inner_->Reset(); }
  int64_t Size() override { return inner_->Size(); }
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override { return inner_->Seek(offset, whence); }
  bool closed = false;

 private:
  std::unique_ptr<FileReader> inner_;
};

// Reads from the current position and leaves the reader at its end, so a second call gives ""
// unless it is reset. A read error ends the loop like the end of the data and shows up as short
// content.
std::string ReadAll(media::ReadCloserWithSize& r) {
  std::string out;
  char buf[8192];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A WebP file is a RIFF container: the tag "RIFF", four bytes of length, then "WEBP" at offset 8.
bool IsWebP(const std::string& b) { return b.size() > 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0; }
// An MP4 file starts with a box whose first four bytes are its length, so the type "ftyp" stands
// at offset 4.
bool IsMp4(const std::string& b) { return b.size() > 12 && b.compare(4, 4, "ftyp") == 0; }
bool IsJpeg(const std::string& b) { return b.size() > 3 && b[0] == '\xFF' && b[1] == '\xD8'; }

class ProviderTest : public cache::testing::LibraryCacheTest {
 protected:
  // Runs once for the suite because encoding videos is slow. Tests work on copies or just read
  // these files, so one test can't change what the next one finds.
  static void SetUpTestSuite() {
    ASSERT_FALSE(utils::StartVips());
    char tmpl[] = "/tmp/vantorelm-provider-XXXXXX";
    // mkdtemp writes the final name into the array it is given, so the template must be a writable
    // array and can be copied into fixtures_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = new std::string(tmpl);
    const std::string& d = *fixtures_;
    // One second at 10 frames per second and 160x120 pixels: the metadata test expects just these
    // figures, and MediumOf stores the same size for videos.
    const std::string src = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -pix_fmt yuv420p";
    Make(fmt::format("convert -size 640x480 gradient:steelblue-orange {}/photo.jpg", d));
    Make(fmt::format("ffmpeg -nostdin -loglevel error -y {} -c:v libx264 -preset ultrafast "
                     "-metadata creation_time=2024-05-06T07:08:09Z {}/video.mp4",
                     src, d));
    // The same picture as HEVC gives the motion-photo tests a video that has to be transcoded,
    // next to the H.264 one that can be used as it is.
    Make(fmt::format("ffmpeg -nostdin -loglevel error -y {} -c:v libx265 -preset ultrafast -tag:v hvc1 "
                     "-x265-params log-level=none {}/hevc.mp4",
                     src, d));
    // Makes one motion photo per video in three steps: write XMP that announces an embedded video,
    // put it into a copy of the still, then append the video's bytes.
    for (const char* name : {"video", "hevc"}) {
      const std::string video = fmt::format("{}/{}.mp4", d, name);
      std::ofstream(fmt::format("{}/{}.xmp", d, name))
          << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
             "xmlns:Camera=\"http://ns.google.com/photos/1.0/camera/\" "
             "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
             "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" Camera:MotionPhoto=\"1\">"
             "<Container:Directory><rdf:Seq><rdf:li rdf:parseType=\"Resource\"><Container:Item "
             "Item:Mime=\"image/jpeg\" Item:Semantic=\"Primary\" Item:Length=\"0\"/></rdf:li><rdf:li "
             "rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" Item:Semantic=\"MotionPhoto\" "
             "Item:Length=\""
          << std::filesystem::file_size(video) << "\"/></rdf:li></rdf:Seq></Container:Directory>"
          << "</rdf:Description></rdf:RDF></x:xmpmeta>";
      // The length written into the XMP is that of the very file appended here. For "video" the
      // steps give still-video.jpg and then motion-video.jpg, which ends with the exact bytes of
      // video.mp4.
      Make(fmt::format("exiftool -q -o {0}/still-{1}.jpg '-xmp<={0}/{1}.xmp' {0}/photo.jpg && "
                       "cat {0}/still-{1}.jpg {2} > {0}/motion-{1}.jpg",
                       d, name, video));
    }
    // Changing into the folder first keeps folder names out of the archive, so the entry is
    // reached as "archive.zip/motion-video.jpg". The option -0 stores it without compression.
    Make(fmt::format("cd {} && zip -q -0 archive.zip motion-video.jpg", d));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*fixtures_);
    delete fixtures_;
  }

  void SetUp() override {
    // The base comes first because it sets up the cache, the folders and the quiet logger used
    // below.
    LibraryCacheTest::SetUp();
    auto desktop = NewDesktopPlatform("test-device", dir_, quiet_, true);
    ASSERT_TRUE(desktop) << desktop.error().message();
    desktop_ = std::move(*desktop);
    // The platform writes straight to paths the cache hands out, so both must mean the same
    // folder; otherwise the file comparisons would look in the wrong place.
    ASSERT_EQ(*desktop_->CacheDirectory(), cache_dir_);
    platform_ = std::make_unique<WatchedPlatform>(*desktop_);
    // Work goes through the watched platform, whereas originals are opened by the desktop platform
    // directly and leave the counters alone.
    provider_ = std::make_unique<Provider>(*cache_, *platform_, *desktop_, quiet_);
    media_dir_ = dir_ + "/media";
    std::filesystem::create_directories(media_dir_);
  }
  void TearDown() override {
    // Taken down in the reverse order of creation: the provider refers to both platforms and the
    // cache, and the wrapper refers to the desktop platform.
    provider_.reset();
    platform_.reset();
    desktop_.reset();
    LibraryCacheTest::TearDown();
  }

  // A medium of `type` over a copy of a fixture in the media folder, with the
  // stored metadata an import gives it.
  db::Medium MediumOf(int64_t id, int64_t type, const std::string& fixture, const std::string& name) {
    std::string path = media_dir_ + "/" + name;
    std::filesystem::copy_file(*fixtures_ + "/" + fixture, path);
    // The stored size has to match the fixture, 160x120 for the video and 640x480 for the photos,
    // because the provider computes preview sizes from it and not from the file.
    return MediumAt(id, type, path, name, type == kTypeVideo ? 160 : 640, type == kTypeVideo ? 120 : 480);
  }
  // Copies nothing and doesn't check the path, so it also suits an archive entry, which is no file
  // on disk.
  static db::Medium MediumAt(int64_t id, int64_t type, const std::string& path, const std::string& name,
                             int64_t width, int64_t height) {
    db::Medium m;
    m.ID = id;
    m.Type = type;
    m.LocalReference = path;
    m.FileName = name;
    api::MediaMetaData md;
    md.Name = name;
    md.Width = width;
    md.Height = height;
    m.MetaData = *db::EncodeMetaData(md);
    return m;
  }
  std::shared_ptr<media::ReadCloserWithSize> Original(const std::string& path) {
    auto r = desktop_->GetOriginalReader(path);
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  std::string CachePath(int64_t type, int64_t id, const std::string& ext) {
    return cache_->Reference(cache::Key{type, id, cache::kNoPart, ext});
  }
  // Every file below the cache folder that belongs to medium `id`.
  std::set<std::string> FilesOf(int64_t id) {
    std::set<std::string> out;
    // Cache names pad the id to six digits: medium 101 has the stem "000101.". The dot belongs to
    // the stem so that a longer number can't match by its beginning.
    const std::string stem = fmt::format("{:06d}.", id);
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache_dir_)) {
      if (e.is_regular_file() && e.path().filename().string().starts_with(stem)) {
        out.insert(e.path().parent_path().filename().string() + "/" + e.path().filename().string());
      }
    }
    return out;
  }
  std::set<std::string> RecordedFilesOf(int64_t id) {
    std::set<std::string> out;
    for (const db::CacheAccessStat& row : Rows(id)) {
      // An empty root gives the path below the cache folder, and cutting the leading slash brings
      // it to the form FilesOf uses, such as "250h/000101.webp". That makes the two sets directly
      // comparable.
      auto path = cache::KeyPath("", cache::Key{row.Type, row.Reference, row.Part, row.Extension});
      if (path) out.insert(path->substr(path->find_first_not_of('/')));
    }
    return out;
  }

  static std::string* fixtures_;
  std::unique_ptr<DesktopPlatform> desktop_;
  std::unique_ptr<WatchedPlatform> platform_;
  std::unique_ptr<Provider> provider_;
  std::string media_dir_;
};
std::string* ProviderTest::fixtures_ = nullptr;

// The map is sorted by name, which explains the order of the expected lists: digits before
// letters, then "live_orig", "live_web" and "orig".
std::vector<std::string> Names(const RepresentationReaders& readers) {
  std::vector<std::string> out;
  for (const auto& [name, reader] : readers) out.push_back(name);
  return out;
}

struct BundleCase {
  std::string name;  // the test's name
  int64_t type;
  std::string fixture;
  std::string file_name;
  std::vector<std::string> sidecars;  // "fixture:name" copied beside the photo
  std::vector<std::string> entries;
  int64_t type_after;
  bool transcoded;  // "live_web" is a fresh H.264 rendition
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

// The sidecar cases cover both answers of the name search: "img_0002.mov" belongs to
// "IMG_0002.JPG" despite the different case, while "IMG_0004.mov" beside "IMG_0003.jpg" must be
// ignored. The motion photos start as plain photos and have to come back as live photos.
const BundleCase kBundleCases[] = {
    {"Photo", kTypePhoto, "photo.jpg", "IMG_0001.jpg", {}, {"150sq", "1920le", "250h", "orig"}, kTypePhoto, false},
    {"LivePhotoWithSidecar", kTypeLivePhoto, "photo.jpg", "IMG_0002.JPG", {"video.mp4:img_0002.mov"},
     {"150sq", "1920le", "250h", "live_orig", "live_web", "orig"}, kTypeLivePhoto, true},
    {"LivePhotoWithoutSidecar", kTypeLivePhoto, "photo.jpg", "IMG_0003.jpg", {"video.mp4:IMG_0004.mov"},
     {"150sq", "1920le", "250h", "orig"}, kTypeLivePhoto, false},
    {"MotionPhotoSmallH264", kTypePhoto, "motion-video.jpg", "PXL_1.jpg", {},
     {"150sq", "1920le", "250h", "live_web", "orig"}, kTypeLivePhoto, false},
    {"MotionPhotoHevc", kTypePhoto, "motion-hevc.jpg", "PXL_2.jpg", {},
     {"150sq", "1920le", "250h", "live_web", "orig"}, kTypeLivePhoto, true},
    {"Video", kTypeVideo, "video.mp4", "clip.mp4", {}, {"150sq", "1920le", "250h"}, kTypeVideo, false},
};

class UploadBundleTest : public ProviderTest, public ::testing::WithParamInterface<BundleCase> {};

// Checks one kind of medium from request to disk: the names returned, the work asked of the
// platform, the content of each reader and the records left in the cache.
TEST_P(UploadBundleTest, HoldsExactlyTheEntriesOfItsKind) {
  const BundleCase& c = GetParam();
  const int64_t id = 101;
  for (const std::string& s : c.sidecars) {
    size_t colon = s.find(':');
    // Each entry is split at its first colon, so "video.mp4:img_0002.mov" copies the fixture video
    // under the second name.
    std::filesystem::copy_file(*fixtures_ + "/" + s.substr(0, colon), media_dir_ + "/" + s.substr(colon + 1));
  }
  db::Medium m = MediumOf(id, c.type, c.fixture, c.file_name);
  const std::string original_bytes = Slurp(*m.LocalReference);
  // A video is uploaded without an original reader, and the provider must accept null for it.
  auto original = c.type == kTypeVideo ? nullptr : Original(*m.LocalReference);
  int transcodes_before = platform_->transcodes;

  auto got = provider_->GetAllImageRepresentationReader(Bg(), &m, original);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Names(*got), c.entries);
  EXPECT_EQ(m.Type, c.type_after);
  EXPECT_EQ(platform_->transcodes - transcodes_before, c.transcoded ? 1 : 0);
  std::vector<ResizeSetting> asked;
  // The order is that of the provider's own preview list. The whole requests are compared, target
  // paths included, so a changed order, size, quality or folder shows up here.
  for (std::string_view rep : {"1920le", "250h", "150sq"}) {
    auto size = utils::CalculateWidthHeight(c.type == kTypeVideo ? 160 : 640, c.type == kTypeVideo ? 120 : 480, rep);
    asked.push_back({size->width, size->height, kPreviewQuality, fmt::format("{}/{}/{:06d}.webp", cache_dir_, rep, id)});
  }
  EXPECT_EQ(platform_->requested, asked) << "one run for the three previews";

  for (const auto& [name, reader] : *got) {
    std::string bytes = ReadAll(*reader);
    // Reading to the end must give as many bytes as Size() promises, which also proves that the
    // reader was handed over at its first byte.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), reader->Size()) << name;
    if (name == "orig") {
      // The very reader passed in has to come back, not a second one opened on the same file.
      EXPECT_EQ(reader.get(), original.get());
      EXPECT_EQ(bytes, original_bytes) << "the original is rewound";
    } else if (name.starts_with("live")) {
      EXPECT_TRUE(IsMp4(bytes)) << name;
    } else {
      EXPECT_TRUE(IsWebP(bytes)) << name;
      auto header = media::ProbeImage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      ASSERT_TRUE(header) << name;
      auto want = utils::CalculateWidthHeight(c.type == kTypeVideo ? 160 : 640, c.type == kTypeVideo ? 120 : 480, name);
      // The resizer keeps the aspect ratio where the even width asked for
      // is one pixel off it.
      EXPECT_NEAR(header->width, want->width, 1) << name;
      EXPECT_EQ(header->height, want->height) << name;
    }
  }
  if (c.name == "MotionPhotoSmallH264") {
    EXPECT_EQ(ReadAll(*got->at("live_web")), "") << "already read";
    // An H.264 video is served straight from the cached extract, so that entry must still exist
    // after the call.
    EXPECT_EQ(Slurp(CachePath(cache::kTypeLiveOrig, id, "webp")), Slurp(*fixtures_ + "/video.mp4"))
        << "the extracted video is the embedded one, byte for byte";
  }
  if (c.name == "MotionPhotoHevc") {
    EXPECT_FALSE(cache_->Has(cache::Key{cache::kTypeLiveOrig, id, cache::kNoPart, "webp"}))
        << "the extracted video goes once it is transcoded";
  }
  if (c.name == "LivePhotoWithSidecar") {
    EXPECT_EQ(ReadAll(*got->at("live_orig")), "");
    // The loop above has read this reader to its end. Reset has to bring it back to the start,
    // after which it gives the untouched bytes of the video beside the photo.
    ASSERT_FALSE(got->at("live_orig")->Reset());
    EXPECT_EQ(ReadAll(*got->at("live_orig")), Slurp(*fixtures_ + "/video.mp4"));
  }
  // Nothing the upload made is left on disk without a record.
  EXPECT_EQ(FilesOf(id), RecordedFilesOf(id));
  for (const auto& [name, reader] : *got) (void)reader->Close();
  // Checked for transcoded cases alone, since last_mbps stays 0 when no transcode ran.
  if (c.transcoded) EXPECT_EQ(platform_->last_mbps, kTranscodeMbps);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UploadBundleTest, ::testing::ValuesIn(kBundleCases),
                         [](const ::testing::TestParamInfo<BundleCase>& info) { return info.param.name; });

TEST_F(ProviderTest, MotionPhotoInsideAnArchiveIsFoundThroughTheBuffer) {
  // The reference names an entry inside the zip. The assertion below makes sure its reader can't
  // seek, because otherwise the buffered path would go untested.
  db::Medium m = MediumAt(7, kTypePhoto, *fixtures_ + "/archive.zip/motion-video.jpg", "motion-video.jpg", 640, 480);
  auto original = Original(*m.LocalReference);
  ASSERT_EQ(dynamic_cast<media::Seeker*>(original.get()), nullptr) << "an archive entry can't seek";

  auto got = provider_->GetAllImageRepresentationReader(Bg(), &m, original);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Names(*got), ElementsAre("150sq", "1920le", "250h", "live_web", "orig"));
  EXPECT_EQ(m.Type, kTypeLivePhoto);
  // Equality with the fixture shows that the cut was made at the right byte and that no transcode
  // took place.
  EXPECT_EQ(ReadAll(*got->at("live_web")), Slurp(*fixtures_ + "/video.mp4"));
  EXPECT_EQ(ReadAll(*original), Slurp(*fixtures_ + "/motion-video.jpg")) << "the entry is rewound";
}

TEST_F(ProviderTest, ReleasesLeaveOnlyTheSquareThumbnailOfAPhoto) {
  db::Medium photo = MediumOf(11, kTypePhoto, "motion-hevc.jpg", "PXL_3.jpg");
  db::Medium video = MediumOf(12, kTypeVideo, "video.mp4", "clip.mp4");
  for (db::Medium* m : {&photo, &video}) {
    auto got = provider_->GetAllImageRepresentationReader(
        Bg(), m, m->Type == kTypeVideo ? nullptr : Original(*m->LocalReference));
    ASSERT_TRUE(got) << got.error().message();
  }
  ASSERT_FALSE(provider_->ReleasePhotoUploadRepresentations(photo.ID, photo.FileName));
  // The preview "150sq" is kept on purpose. The extracted HEVC video is missing from the set
  // because the provider deleted it itself after the transcode.
  EXPECT_THAT(FilesOf(photo.ID), UnorderedElementsAreArray({"150sq/000011.webp", "live_web/000011.mp4"}));
  EXPECT_EQ(FilesOf(photo.ID), RecordedFilesOf(photo.ID)) << "what stays can be evicted or found again";

  ASSERT_FALSE(provider_->ReleaseVideoUploadRepresentations(video.ID, video.FileName));
  EXPECT_EQ(FilesOf(video.ID), RecordedFilesOf(video.ID));

  // The ids cover a photo and a video already partly released and an id that has no entries at
  // all, so releasing what isn't there must succeed.
  for (int64_t id : {photo.ID, video.ID, int64_t{999}}) {
    ASSERT_FALSE(provider_->ReleaseAllMediaKeys(Bg(), id)) << id;
    EXPECT_TRUE(FilesOf(id).empty()) << id;
    EXPECT_TRUE(Rows(id).empty()) << id;
  }
}

TEST_F(ProviderTest, PreviewsAndLiveVideosAfterTheCacheWasPurged) {
  // Clearing the cache removes its folders too, so the provider has to create them before the
  // platform writes.
  ASSERT_FALSE(cache_->ClearAll());
  db::Medium m = MediumOf(31, kTypePhoto, "motion-hevc.jpg", "PXL_4.jpg");
  auto got = provider_->GetAllImageRepresentationReader(Bg(), &m, Original(*m.LocalReference));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Names(*got), ElementsAre("150sq", "1920le", "250h", "live_web", "orig"));

  // The live video made for the upload is what a viewer gets afterwards.
  auto live = provider_->GetImageRepresentationPath(Bg(), "live_web", &m);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, cache_dir_ + "/live_web/000031.mp4");
  EXPECT_EQ(Slurp(*live), ReadAll(*got->at("live_web")));

  // The second purge covers the single-representation method, which creates the folder in a
  // separate step of its own.
  ASSERT_FALSE(cache_->ClearAll());
  db::Medium video = MediumOf(32, kTypeVideo, "video.mp4", "clip.mp4");
  auto path = provider_->GetImageRepresentationPath(Bg(), "250h", &video);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(IsWebP(Slurp(*path)));
}

TEST_F(ProviderTest, LivePhotoOfAnIosHostGetsTheHostsVideos) {
  WatchedIosPlatform ios(*desktop_);
  // The fixture's provider sits on a plain platform, so this test needs its own, whose platform
  // the dynamic_cast recognises as iOS.
  Provider provider(*cache_, ios, *desktop_, quiet_);
  std::filesystem::copy_file(*fixtures_ + "/video.mp4", media_dir_ + "/live.mov");
  db::Medium m = MediumOf(33, kTypeLivePhoto, "photo.jpg", "IMG_0033.jpg");

  auto got = provider.GetAllImageRepresentationReader(Bg(), &m, Original(*m.LocalReference));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Names(*got), ElementsAre("150sq", "1920le", "250h", "live_orig", "live_web", "orig"));
  EXPECT_EQ(ios.transcodes, 1);
  EXPECT_EQ(ios.last_mbps, kTranscodeMbps);
  EXPECT_EQ(ReadAll(*got->at("live_orig")), Slurp(*fixtures_ + "/video.mp4"));
  EXPECT_TRUE(IsMp4(ReadAll(*got->at("live_web"))));
  EXPECT_TRUE(std::filesystem::exists(cache_dir_ + "/live_web/33.mp4"));
  // Release goes further than Close: it gives up the copied file, whereas closing would just end
  // the reading.
  ASSERT_FALSE(got->at("live_orig")->Release());
  EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "/live_orig/33.mov")) << "the host's copy goes with its reader";
}

TEST_F(ProviderTest, FailedPreviewClosesEveryReaderGathered) {
  db::Medium m = MediumOf(21, kTypePhoto, "photo.jpg", "a.jpg");
  auto fr = NewFileReader(*m.LocalReference);
  ASSERT_TRUE(fr);
  auto original = std::make_shared<WatchedReader>(std::move(*fr));
  // "150sq" is opened last, so the original and the other two previews are already gathered when
  // it fails. The platform run itself reports success.
  platform_->remove_target = CachePath(cache::kType150sq, 21, "webp");

  auto got = provider_->GetAllImageRepresentationReader(Bg(), &m, original);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("failed to get 150sq representation for " + *m.LocalReference));
  EXPECT_TRUE(original->closed);
  // The removed file must not have a record either, or the two sets would differ.
  EXPECT_EQ(FilesOf(21), RecordedFilesOf(21)) << "the previews made before the failure are recorded";
}

TEST_F(ProviderTest, BundleRefusesMediaWithoutReferenceOrMetadata) {
  db::Medium no_ref;
  EXPECT_EQ(provider_->GetAllImageRepresentationReader(Bg(), &no_ref, nullptr).error().message(),
            "media item is nil or localReference is nil");
  EXPECT_EQ(provider_->GetAllImageRepresentationReader(Bg(), nullptr, nullptr).error().message(),
            "media item is nil or localReference is nil");
  db::Medium photo = MediumOf(23, kTypePhoto, "photo.jpg", "c.jpg");
  auto no_original = provider_->GetAllImageRepresentationReader(Bg(), &photo, nullptr);
  ASSERT_FALSE(no_original);
  EXPECT_EQ(no_original.error().message(), "original reader is nil for " + *photo.LocalReference);

  db::Medium bare = MediumOf(22, kTypePhoto, "photo.jpg", "b.jpg");
  bare.MetaData.reset();
  auto got = provider_->GetAllImageRepresentationReader(Bg(), &bare, Original(*bare.LocalReference));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("failed to get metadata for " + *bare.LocalReference));
  // All four refusals have to happen before the platform is asked for anything.
  EXPECT_EQ(platform_->platform_calls, 0);
}

TEST_F(ProviderTest, SingleRepresentationIsMadeOnceThenServedFromTheCache) {
  db::Medium video = MediumOf(42, kTypeVideo, "video.mp4", "clip.mp4");
  const std::string want = cache_dir_ + "/1920le/000042.webp";
  for (int call = 0; call < 2; ++call) {
    auto path = provider_->GetImageRepresentationPath(Bg(), "1920le", &video);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, want);
    // Stays at 1 in the second round, so that path came from the cache and not from another run.
    EXPECT_EQ(platform_->platform_calls, 1) << "call " << call;
  }
  EXPECT_TRUE(IsWebP(Slurp(want)));
  ASSERT_EQ(Rows(42).size(), 1u);
  EXPECT_EQ(Rows(42)[0].Type, cache::kType1920le);

  auto reader = provider_->GetImageRepresentationReader(Bg(), "150sq", &video);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(IsWebP(ReadAll(**reader)));

  db::Medium photo = MediumOf(43, kTypePhoto, "photo.jpg", "p.jpg");
  // For a photo both names mean the original, hence JPEG content and not WebP, and no file in the
  // cache at the end.
  for (std::string_view rep : {"orig", "1920le"}) {
    auto path = provider_->GetImageRepresentationPath(Bg(), rep, &photo);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, *photo.LocalReference) << rep;
    auto r = provider_->GetImageRepresentationReader(Bg(), rep, &photo);
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsJpeg(ReadAll(**r))) << rep;
  }
  EXPECT_TRUE(FilesOf(43).empty());
}

TEST_F(ProviderTest, SingleRepresentationErrors) {
  db::Medium photo = MediumOf(50, kTypePhoto, "photo.jpg", "p.jpg");
  struct Case {
    std::string rep;
    std::string error;
  };
  // The medium has metadata and the cache is empty, so the live names get past both earlier steps
  // and fail for want of a picture size.
  for (const Case& c : std::vector<Case>{{"live_web", "live_web is not a recognized representation"},
                                         {"live_orig", "live_orig is not a recognized representation"},
                                         {"thumb", "unknown rep: thumb"}}) {
    auto path = provider_->GetImageRepresentationPath(Bg(), c.rep, &photo);
    ASSERT_FALSE(path) << c.rep;
    EXPECT_EQ(path.error().message(), c.error);
  }
  EXPECT_EQ(provider_->GetImageRepresentationPath(Bg(), "250h", nullptr).error().message(),
            "media item is nil or localReference is nil");
  EXPECT_EQ(provider_->GetImageRepresentationReader(Bg(), "orig", nullptr).error().message(),
            "media item is nil or localReference is nil");

  photo.MetaData.reset();
  EXPECT_THAT(provider_->GetImageRepresentationPath(Bg(), "250h", &photo).error().message(),
              HasSubstr("failed to extract metadata from 50"));
}

TEST_F(ProviderTest, EmptyPreviewIsRefusedAndNotKept) {
  db::Medium photo = MediumOf(60, kTypePhoto, "photo.jpg", "p.jpg");
  const std::string target = CachePath(cache::kType250h, 60, "webp");
  platform_->truncate_target = target;
  auto path = provider_->GetImageRepresentationPath(Bg(), "250h", &photo);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(),
              HasSubstr(fmt::format("error resizing media validation {} -> {}", *photo.LocalReference, target)));
  EXPECT_TRUE(Rows(60).empty());
  // The existence test in the provider doesn't look at the size, so a leftover empty file would be
  // returned as finished.
  EXPECT_FALSE(std::filesystem::exists(target)) << "a later call must make it again, not serve an empty file";

  platform_->truncate_target.clear();
  // The same request without the fault has to generate the file again, which proves that nothing
  // of the failed attempt stands in the way.
  auto again = provider_->GetImageRepresentationPath(Bg(), "250h", &photo);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(IsWebP(Slurp(*again)));
}

TEST_F(ProviderTest, CancelledContextStopsGeneration) {
  db::Medium video = MediumOf(70, kTypeVideo, "video.mp4", "clip.mp4");
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // Cancelled before the call, so the outcome does not depend on how fast the platform works.
  cancel();
  auto path = provider_->GetImageRepresentationPath(ctx, "250h", &video);
  ASSERT_FALSE(path);
  EXPECT_TRUE(utils::Is(path.error(), utils::kErrCanceled)) << path.error().message();
  EXPECT_TRUE(Rows(70).empty());
}

TEST_F(ProviderTest, LiveVideoKilledMidTranscodeIsMadeAgainByTheNextRequest) {
  // A sidecar long enough that the transcode is still writing when the
  // upload is cancelled.
  Make(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=20 "
                   "-c:v mpeg4 -q:v 2 {}/IMG_0009.mov",
                   media_dir_));
  db::Medium m = MediumOf(80, kTypeLivePhoto, "photo.jpg", "IMG_0009.jpg");
  const std::string live_web = cache_dir_ + "/live_web";
  auto written = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(live_web, ec)) {
      // On error file_size returns the largest possible number, which is above zero, so the error
      // code must be tested as well. Files can vanish or be renamed while the loop looks at them.
      if (std::filesystem::file_size(e.path(), ec) > 0 && !ec) return true;
    }
    return false;
  };
  auto [ctx, cancel] = utils::WithCancel(Bg());
  std::thread stop([&, cancel = cancel] {
    // Waits at most 6000 times 5 ms, about 30 seconds, for the first bytes to appear and cancels
    // in any case, so the test can't hang if no file shows up.
    for (int i = 0; i < 6000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto killed = provider_->GetAllImageRepresentationReader(ctx, &m, Original(*m.LocalReference));
  // Joined before the assertions: an ASSERT that returned while the thread was still joinable
  // would end the whole test program.
  stop.join();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(utils::Is(killed.error(), utils::kErrCanceled)) << killed.error().message();
  // The caller returns at once; the tool is killed and its file removed
  // behind it.
  for (int i = 0; i < 2000 && !std::filesystem::is_empty(live_web); ++i) {
    // Up to 2000 rounds of 5 ms, about 10 seconds, for the killed tool to go away. The loop ends
    // as soon as the folder is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::filesystem::is_empty(live_web)) << "neither the video nor its temporary file";
  // The still previews of the cancelled upload may keep their records; just the live video must
  // have none.
  for (const auto& row : Rows(80)) EXPECT_NE(row.Type, cache::kTypeLiveWeb);

  auto again = provider_->GetAllImageRepresentationReader(Bg(), &m, Original(*m.LocalReference));
  ASSERT_TRUE(again) << again.error().message();
  const std::string video = ReadAll(*again->at("live_web"));
  EXPECT_TRUE(IsMp4(video));
  // What the reader delivers is the cached file itself, so the new transcode has replaced nothing
  // but an absent entry.
  EXPECT_EQ(video, Slurp(CachePath(cache::kTypeLiveWeb, 80, "mp4")));
  for (const auto& [name, reader] : *again) (void)reader->Close();
}

TEST_F(ProviderTest, VideoMetaDataFromTheProbe) {
  const std::string path = media_dir_ + "/clip.mp4";
  std::filesystem::copy_file(*fixtures_ + "/video.mp4", path);
  LocalMediaItem item;
  item.LocalReference = path;
  auto md = provider_->GetVideoMetaData(Bg(), item);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->MediaType, api::kMediaTypeVideo);
  EXPECT_EQ(md->Name, "clip.mp4");
  EXPECT_EQ(md->FileSize, std::filesystem::file_size(path));
  EXPECT_EQ(md->Width, 160);
  EXPECT_EQ(md->Height, 120);
  ASSERT_TRUE(md->VideoMetaData);
  // Encoders round durations to whole frames or time units, hence a tolerance instead of equality.
  EXPECT_NEAR(md->VideoMetaData->DurationInSeconds, 1.0, 0.05);
  EXPECT_NEAR(md->VideoMetaData->Fps, 10.0, 0.01);
  EXPECT_EQ(md->Timestamp.FormatRFC3339(), "2024-05-06T07:08:09Z");
  EXPECT_FALSE(md->GpsCoords);
  EXPECT_FALSE(md->PhotoMetaData);

  item.LocalReference = media_dir_ + "/missing.mp4";
  auto missing = provider_->GetVideoMetaData(Bg(), item);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("unable to get video metadata for " + item.LocalReference + ": "));
  EXPECT_TRUE(missing.error().cause().message().empty()) << "the cause is told, not wrapped";
}

TEST_F(ProviderTest, VideoMetaDataTurnsRotatedPicturesUpright) {
  const std::string path = media_dir_ + "/clip.mp4";
  std::filesystem::copy_file(*fixtures_ + "/video.mp4", path);
  LocalMediaItem item;
  item.LocalReference = path;
  struct Case {
    int64_t rotation;
    int64_t width, height;
  };
  // Quarter turns swap width and height and a half turn does not. The angles -90 and 270 are the
  // same position and must give the same result.
  for (const Case& c : std::vector<Case>{{0, 160, 120}, {90, 120, 160}, {180, 160, 120}, {-90, 120, 160}, {270, 120, 160}}) {
    platform_->adjust_probe = [&](VideoMetaData& md) {
      md.Rotation = c.rotation;
      // Larger than 32 bits can hold: 5,000,000,000 minus 4,294,967,296 leaves the 705,032,704
      // expected below.
      md.Size = 5'000'000'000;
      md.Timestamp = "not a time";
    };
    auto md = provider_->GetVideoMetaData(Bg(), item);
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ(md->Width, c.width) << c.rotation;
    EXPECT_EQ(md->Height, c.height) << c.rotation;
    EXPECT_EQ(md->FileSize, 705'032'704u) << "the low 32 bits of the size";
    EXPECT_EQ(md->Timestamp.FormatRFC3339(), "0001-01-01T00:00:00Z");
  }
}

TEST_F(ProviderTest, OriginalSizeOfFilesAndArchiveEntries) {
  auto plain = provider_->GetOriginalSize(*fixtures_ + "/photo.jpg");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, static_cast<int64_t>(std::filesystem::file_size(*fixtures_ + "/photo.jpg")));
  // The entry has to report the size of the unpacked picture, the same as the file it was made
  // from.
  auto entry = provider_->GetOriginalSize(*fixtures_ + "/archive.zip/motion-video.jpg");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(*entry, static_cast<int64_t>(std::filesystem::file_size(*fixtures_ + "/motion-video.jpg")));
  // A missing file is an error and not the value -1, which stands for an original that opens but
  // can't tell its size.
  EXPECT_FALSE(provider_->GetOriginalSize(*fixtures_ + "/nothing.jpg"));
}

}  // namespace
}  // namespace vantorelm::platform
