// The road a local medium takes on this device, over the real parts: the
// folder scan finds it, the import reads its metadata into a real library, the
// representation provider builds its upload bundle through the desktop
// platform and its tools, a video's rendition is transcoded and cut into
// fragmented-MP4 segments as the upload engine does it, the release operations
// clean the cache up again, and the thumbnail cache provider makes the
// representations of a never-uploaded medium locally.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/pkg/cache/cache_test_util_test.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/photo/exif.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::media_cache {
namespace {

namespace fs = std::filesystem;
using cache::testing::Bg;
using cache::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using platform::kTypeLivePhoto;
using platform::kTypePhoto;
using platform::kTypeVideo;

void Make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// What a tool prints on standard output, and whether it ended well.
struct ToolRun {
  std::string out;
  bool ok = false;
};

ToolRun Run(const std::string& cmd) {
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.ok = ::pclose(p) == 0;
  return r;
}

// Width and height as webpinfo reads them from the WebP container; a file
// that webpinfo does not accept gives 0 × 0.
utils::ImageSize WebPSize(const std::string& path) {
  ToolRun r = Run(fmt::format("webpinfo '{}'", path));
  utils::ImageSize size{0, 0};
  if (!r.ok || r.out.find("No error detected.") == std::string::npos) return size;
  std::sscanf(r.out.c_str() + r.out.find("Width:"), "Width: %d", &size.width);
  std::sscanf(r.out.c_str() + r.out.find("Height:"), "Height: %d", &size.height);
  return size;
}

// One line per stream as ffprobe reports it: "h264 video 320x240", "aac audio".
std::vector<std::string> Streams(const std::string& path) {
  ToolRun r = Run(fmt::format(
      "ffprobe -v error -show_entries stream=codec_name,codec_type,width,height -of compact=p=0:nk=1 '{}'", path));
  std::vector<std::string> out;
  if (!r.ok) return out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t s = 0;
    while (true) {
      size_t bar = line.find('|', s);
      f.push_back(line.substr(s, bar == std::string::npos ? std::string::npos : bar - s));
      if (bar == std::string::npos) break;
      s = bar + 1;
    }
    out.push_back(f.size() >= 4 && !f[2].empty() ? fmt::format("{} {} {}x{}", f[0], f[1], f[2], f[3])
                                                 : fmt::format("{} {}", f[0], f[1]));
  }
  return out;
}

// Every frame of the file decodes: the number of video frames ffmpeg decoded,
// -1 when it reported any error.
int DecodedVideoFrames(const std::string& path) {
  ToolRun r = Run(fmt::format(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '{}' 2>&1",
      path));
  if (!r.ok) return -1;
  try {
    return std::stoi(r.out);
  } catch (const std::exception&) {
    return -1;
  }
}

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

std::vector<std::string> Names(const platform::RepresentationReaders& readers) {
  std::vector<std::string> out;
  for (const auto& [name, reader] : readers) out.push_back(name);
  return out;
}

// The representation provider as the import's source of originals.
class ProviderSource : public photo::OriginalSource {
 public:
  ProviderSource(platform::Provider& provider, platform::Platform& platform)
      : provider_(provider), platform_(platform) {}
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    return provider_.GetOriginalReader(path);
  }
  platform::Platform& GetPlatform() override { return platform_; }
  utils::Result<int64_t> GetOriginalSize(const std::string& path) override {
    return provider_.GetOriginalSize(path);
  }

 private:
  platform::Provider& provider_;
  platform::Platform& platform_;
};

// A motion photo's XMP: the container directory names the primary image and
// the appended video of `video_length` bytes.
std::string MotionPhotoXmp(uintmax_t video_length) {
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://ns.google.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" Camera:MotionPhoto=\"1\">"
      "<Container:Directory><rdf:Seq>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" Item:Semantic=\"Primary\" "
      "Item:Length=\"0\"/></rdf:li>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" Item:Semantic=\"MotionPhoto\" "
      "Item:Length=\"{}\"/></rdf:li>"
      "</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>",
      video_length);
}

// What the upload bundle of each scanned file holds, its kind after the
// bundle was made and the picture size its import stored.
struct Want {
  std::string file;
  std::vector<std::string> entries;
  int64_t type_after;
  int width, height;
};
const Want kWants[] = {
    {"DSC_0003.jpg", {"150sq", "1920le", "250h", "orig"}, kTypePhoto, 640, 480},
    {"IMG_0001.JPG", {"150sq", "1920le", "250h", "live_orig", "live_web", "orig"}, kTypeLivePhoto, 640, 480},
    {"PXL_0002.jpg", {"150sq", "1920le", "250h", "live_web", "orig"}, kTypeLivePhoto, 640, 480},
    {"clip.mp4", {"150sq", "1920le", "250h"}, kTypeVideo, 320, 240},
};

// The four kinds of media in a sync folder, made once: a photo, a live photo
// (IMG_0001.JPG beside IMG_0001.MOV), a motion photo with an embedded H.264
// video, and a two-second H.264/AAC video whose picture changes half-way, so
// that its rendition has a second key frame.
class MediaRoadTest : public cache::testing::LibraryCacheTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(utils::StartVips());
    char tmpl[] = "/tmp/vantorelm-road-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = new std::string(tmpl);
    const std::string& d = *fixtures_;
    const std::string quiet = "ffmpeg -nostdin -loglevel error -y";
    Make(fmt::format("convert -size 640x480 gradient:steelblue-orange {}/photo.jpg", d));
    Make(fmt::format("{} -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=duration=1 "
                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest {}/live.mov",
                     quiet, d));
    Make(fmt::format("{} -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v libx264 -preset ultrafast "
                     "-pix_fmt yuv420p {}/embedded.mp4",
                     quiet, d));
    Make(fmt::format("{} -f lavfi -i testsrc=size=320x240:rate=25:duration=1 "
                     "-f lavfi -i smptebars=size=320x240:rate=25:duration=1 -f lavfi -i sine=duration=2 "
                     "-filter_complex '[0:v][1:v]concat=n=2:v=1:a=0[v]' -map '[v]' -map 2:a -c:v libx264 "
                     "-preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k -shortest {}/clip.mp4",
                     quiet, d));
    std::ofstream(d + "/motion.xmp") << MotionPhotoXmp(fs::file_size(d + "/embedded.mp4"));
    Make(fmt::format("exiftool -q -o {0}/still.jpg '-xmp<={0}/motion.xmp' {0}/photo.jpg && "
                     "cat {0}/still.jpg {0}/embedded.mp4 > {0}/motion.jpg",
                     d));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*fixtures_);
    delete fixtures_;
  }

  void SetUp() override {
    LibraryCacheTest::SetUp();
    auto desktop = platform::NewDesktopPlatform("road-device", dir_, quiet_, true);
    ASSERT_TRUE(desktop) << desktop.error().message();
    desktop_ = std::move(*desktop);
    ASSERT_EQ(*desktop_->CacheDirectory(), cache_dir_);
    provider_ = std::make_unique<platform::Provider>(*cache_, *desktop_, *desktop_, quiet_);
    // The scan passes over every path that mentions a cache, which the
    // library's temporary folder does: the sync folder lies elsewhere.
    char tmpl[] = "/tmp/vantorelm-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sync_dir_ = tmpl;
  }
  void TearDown() override {
    provider_.reset();
    desktop_.reset();
    fs::remove_all(sync_dir_);
    LibraryCacheTest::TearDown();
  }

  void Place(const std::string& fixture, const std::string& name) {
    fs::copy_file(*fixtures_ + "/" + fixture, sync_dir_ + "/" + name);
  }

  // Scans the sync folder and imports what it finds as the upload queue does
  // (metadata read from the file, a not-yet-imported row in state -5); the
  // rows by file name.
  std::map<std::string, db::Medium> ScanAndImport() {
    desktop_->Directories = {{1, sync_dir_, std::nullopt}};
    int scans = 0;
    desktop_->SetDirectoryLastScan = [&](const utils::ContextPtr&, int64_t, const utils::Time&) {
      ++scans;
      return utils::Error{};
    };
    std::vector<platform::LocalMediaItem> found;
    desktop_->ScanForNewItems(Bg(), utils::Time{},
                              [&](const utils::ContextPtr&, const platform::LocalMediaItem& item) {
                                found.push_back(item);
                                return utils::Error();
                              });
    EXPECT_EQ(scans, 1);
    ProviderSource source(*provider_, *desktop_);
    std::map<std::string, db::Medium> out;
    for (const platform::LocalMediaItem& item : found) {
      auto md = item.Type == kTypeVideo ? provider_->GetVideoMetaData(Bg(), item)
                                        : photo::ExtractPhotoMetaData(Bg(), item, source);
      EXPECT_TRUE(md) << item.LocalReference << ": " << md.error().message();
      if (!md) continue;
      auto blob = db::EncodeMetaData(*md);
      EXPECT_TRUE(blob);
      auto row = repo_->InsertNotImported(Bg(), item.LocalReference, utils::Time::Unix(1'700'000'000, 0), item.Type,
                                          -5, item.Collection, *blob);
      EXPECT_TRUE(row) << row.error().message();
      if (!row) continue;
      auto medium = repo_->FindMediaById(Bg(), row->ID);
      EXPECT_TRUE(medium.has_value());
      if (medium) out[item.Name] = *medium;
    }
    return out;
  }

  // One file of each kind of kWants, the live photo's video beside it.
  std::map<std::string, db::Medium> ScanAndImportEveryKind() {
    Place("photo.jpg", "DSC_0003.jpg");
    Place("photo.jpg", "IMG_0001.JPG");
    Place("live.mov", "IMG_0001.MOV");
    Place("motion.jpg", "PXL_0002.jpg");
    Place("clip.mp4", "clip.mp4");
    return ScanAndImport();
  }

  std::string CachePath(int64_t id, std::string_view rep) { return cache_->Reference(*cache::KeyForRep(id, rep)); }

  // Every regular file below `root`, relative to it.
  static std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    }
    return out;
  }
  // The cache files the library has an access record of.
  std::set<std::string> RecordedFiles(const std::vector<int64_t>& ids) {
    std::set<std::string> out;
    for (int64_t id : ids) {
      for (const db::CacheAccessStat& row : Rows(id)) {
        auto path = cache::KeyPath("", cache::Key{row.Type, row.Reference, row.Part, row.Extension});
        if (path) out.insert(path->substr(path->find_first_not_of('/')));
      }
    }
    return out;
  }

  // Checks one upload preview: a WebP file of the size its name asks for,
  // whose reader hands out exactly the cached file.
  void ExpectPreview(const db::Medium& m, const std::string& rep, media::ReadCloserWithSize& reader, int width,
                     int height) {
    const std::string path = CachePath(m.ID, rep);
    const std::string bytes = ReadAll(reader);
    EXPECT_EQ(bytes, ReadFile(path)) << m.FileName << " " << rep;
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), reader.Size()) << m.FileName << " " << rep;
    auto want = utils::CalculateWidthHeight(width, height, rep);
    ASSERT_TRUE(want) << rep;
    utils::ImageSize got = WebPSize(path);
    EXPECT_EQ(got.height, want->height) << m.FileName << " " << rep;
    // The resizer keeps the aspect ratio where the even width asked for is one
    // pixel off it (334 asked, 333 made for 640 × 480 at 250 high).
    EXPECT_NEAR(got.width, want->width, 1) << m.FileName << " " << rep;
  }

  // Builds the upload bundle of one imported medium and checks every entry:
  // exactly the entries of its kind, the original rewound, the live video as
  // found, "live_web" a playable H.264 video, the previews WebP files of their
  // sizes. The readers are closed again.
  void ExpectBundle(db::Medium& m, const Want& w) {
    SCOPED_TRACE(w.file);
    auto md = m.GetMetaData();
    ASSERT_TRUE(md && md->has_value());
    EXPECT_EQ((*md)->Width, w.width) << "the import stored the picture's size";
    EXPECT_EQ((*md)->Height, w.height);

    std::shared_ptr<media::ReadCloserWithSize> original;
    if (m.Type != kTypeVideo) {
      auto r = provider_->GetOriginalReader(*m.LocalReference);
      ASSERT_TRUE(r) << r.error().message();
      original = std::move(*r);
    }
    auto bundle = provider_->GetAllImageRepresentationReader(Bg(), &m, original);
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_THAT(Names(*bundle), ElementsAreArray(w.entries));
    EXPECT_EQ(m.Type, w.type_after);

    for (auto& [name, reader] : *bundle) {
      SCOPED_TRACE(name);
      if (name == "orig") {
        EXPECT_EQ(ReadAll(*reader), ReadFile(*m.LocalReference)) << "the original, rewound";
      } else if (name == "live_orig") {
        EXPECT_EQ(ReadAll(*reader), ReadFile(*fixtures_ + "/live.mov")) << "the sidecar as found";
      } else if (name == "live_web") {
        const std::string bytes = ReadAll(*reader);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), reader->Size());
        const std::string copy = dir_ + "/live_web-" + w.file + ".mp4";
        std::ofstream(copy, std::ios::binary) << bytes;
        if (w.file == "PXL_0002.jpg") {
          EXPECT_EQ(bytes, ReadFile(*fixtures_ + "/embedded.mp4")) << "a small H.264 video is used as it is";
          EXPECT_THAT(Streams(copy), ElementsAre("h264 video 160x120"));
        } else {
          EXPECT_THAT(Streams(copy), ElementsAre("h264 video 160x120", "aac audio")) << "transcoded";
        }
        EXPECT_EQ(DecodedVideoFrames(copy), 10);
        fs::remove(copy);
      } else {
        ExpectPreview(m, name, *reader, w.width, w.height);
      }
    }
    for (auto& [name, reader] : *bundle) EXPECT_FALSE(reader->Close()) << name;
  }

  static std::string* fixtures_;
  std::unique_ptr<platform::DesktopPlatform> desktop_;
  std::unique_ptr<platform::Provider> provider_;
  std::string sync_dir_;
};
std::string* MediaRoadTest::fixtures_ = nullptr;

TEST_F(MediaRoadTest, ScannedMediaGoThroughUploadBundleRenditionSegmentsAndRelease) {
  std::map<std::string, db::Medium> media = ScanAndImportEveryKind();
  ASSERT_THAT(media, ::testing::SizeIs(4)) << "the live photo's video is part of its photo";
  ASSERT_EQ(media.count("IMG_0001.MOV"), 0u);
  EXPECT_EQ(media.at("IMG_0001.JPG").Type, kTypeLivePhoto);
  EXPECT_EQ(media.at("PXL_0002.jpg").Type, kTypePhoto) << "a motion photo is known as one only at upload";
  EXPECT_EQ(media.at("DSC_0003.jpg").Type, kTypePhoto);
  EXPECT_EQ(media.at("clip.mp4").Type, kTypeVideo);

  std::vector<int64_t> ids;
  for (const Want& w : kWants) {
    ids.push_back(media.at(w.file).ID);
    ExpectBundle(media.at(w.file), w);
  }

  // The video's rendition, as the upload engine makes it: transcoded into
  // "video.mp4" of a working folder named after the representation, then cut
  // with that folder's path as the prefix.
  const db::Medium& video = media.at("clip.mp4");
  const std::string upload_dir = fmt::format("{}/uploads/{}", dir_, video.ID);
  const std::string prefix = upload_dir + "/1920le";
  ASSERT_TRUE(fs::create_directories(prefix));
  auto size = utils::CalculateWidthHeight(320, 240, "1920le");
  ASSERT_TRUE(size);
  auto task = desktop_->TranscodeOriginalVideoH264AAC(*video.LocalReference, prefix + "/video.mp4", size->width,
                                                      size->height, platform::kTranscodeMbps);
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_FALSE(utils::NewAsyncTaskWrapper(Bg(), *task).Run());
  EXPECT_THAT(Streams(prefix + "/video.mp4"), ElementsAre("h264 video 320x240", "aac audio"));

  auto source = mp4ffseg::FileReadSeeker::Open(prefix + "/video.mp4");
  ASSERT_TRUE(source) << source.error().message();
  auto segments = mp4ffseg::SplitMP4ToFMP4(**source, prefix, 5);
  ASSERT_TRUE(segments) << segments.error().message();
  source->reset();
  ASSERT_GE(segments->size(), 3u) << "the init segment and one media segment per key frame";
  std::set<std::string> written = {"1920le/video.mp4"};
  uint64_t total_ms = 0;
  std::string joined;
  for (size_t i = 0; i < segments->size(); ++i) {
    const mp4ffseg::Segment& s = (*segments)[i];
    SCOPED_TRACE(s.Path);
    EXPECT_EQ(s.Index, static_cast<int64_t>(i));
    EXPECT_EQ(s.IsInit, i == 0);
    EXPECT_EQ(s.Path, i == 0 ? prefix + "_0000.mp4" : fmt::format("{}_{:04d}.m4s", prefix, i));
    ASSERT_TRUE(fs::exists(s.Path));
    EXPECT_EQ(fs::file_size(s.Path), s.Size);
    EXPECT_EQ(s.StartMs, total_ms);
    total_ms += s.DurationMs;
    written.insert(fs::relative(s.Path, upload_dir).string());
    joined += ReadFile(s.Path);
  }
  EXPECT_NEAR(static_cast<double>(total_ms), 2000, 50) << "the segments cover the whole video";
  EXPECT_THAT(Streams((*segments)[0].Path), ElementsAre("h264 video 320x240", "aac audio"))
      << "the init segment describes both tracks";
  const std::string presentation = dir_ + "/presentation.mp4";
  std::ofstream(presentation, std::ios::binary) << joined;
  EXPECT_EQ(DecodedVideoFrames(presentation), 50) << "init and media segments play as one";
  EXPECT_EQ(FilesBelow(upload_dir), written) << "nothing but the rendition and its segments";
  fs::remove(presentation);

  // After the uploads: what stays in the cache has an access record, and
  // releasing every key of the media leaves the cache folders empty.
  for (const Want& w : kWants) {
    const db::Medium& m = media.at(w.file);
    utils::Error err = m.Type == kTypeVideo ? provider_->ReleaseVideoUploadRepresentations(m.ID, m.FileName)
                                            : provider_->ReleasePhotoUploadRepresentations(m.ID, m.FileName);
    EXPECT_FALSE(err) << w.file << ": " << err.message();
  }
  EXPECT_EQ(FilesBelow(cache_dir_), RecordedFiles(ids));
  for (const Want& w : kWants) {
    const db::Medium& m = media.at(w.file);
    EXPECT_TRUE(fs::exists(CachePath(m.ID, "150sq"))) << w.file << ": square thumbnails stay for the local grid";
    // A video's stills stay recorded until evicted; a photo's larger previews
    // go with the upload.
    EXPECT_EQ(fs::exists(CachePath(m.ID, "250h")), m.Type == kTypeVideo) << w.file;
  }
  for (int64_t id : ids) EXPECT_FALSE(provider_->ReleaseAllMediaKeys(Bg(), id)) << id;
  EXPECT_THAT(FilesBelow(cache_dir_), ::testing::IsEmpty());
  EXPECT_THAT(RecordedFiles(ids), ::testing::IsEmpty());
}

// Upload workers prepare different media at the same time over the one
// platform and cache: every bundle is whole, and what they leave in the cache
// is recorded.
TEST_F(MediaRoadTest, UploadWorkersPrepareDifferentMediaAtOnce) {
  std::map<std::string, db::Medium> media = ScanAndImportEveryKind();
  ASSERT_THAT(media, ::testing::SizeIs(4));
  std::vector<int64_t> ids;
  std::vector<std::thread> workers;
  for (const Want& w : kWants) {
    db::Medium& m = media.at(w.file);
    ids.push_back(m.ID);
    workers.emplace_back([this, &m, &w] { ExpectBundle(m, w); });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(FilesBelow(cache_dir_), RecordedFiles(ids));
  for (int64_t id : ids) EXPECT_FALSE(provider_->ReleaseAllMediaKeys(Bg(), id)) << id;
  EXPECT_THAT(FilesBelow(cache_dir_), ::testing::IsEmpty());
}

// The thumbnail cache provider over the real representation provider: media
// that never reached the service get their "250h" made locally, stored and
// recorded in the cache, online and offline, without a request to the
// service. A photo's "orig" is the original itself; a video's is a full-size
// still, recorded as well.
TEST_F(MediaRoadTest, ThumbnailsOfNeverUploadedMediaAreMadeLocally) {
  Place("photo.jpg", "DSC_0003.jpg");
  Place("clip.mp4", "clip.mp4");
  std::map<std::string, db::Medium> media = ScanAndImport();
  ASSERT_EQ(media.size(), 2u);

  fakeservice::FakeService service;
  auto api = api::NewApiClient(api::NewRestClientWithAuthKey(service.BaseUrl(), "vantorelm/test", quiet_));
  for (const auto& [file, m] : media) {
    ASSERT_FALSE(m.RemoteID.has_value()) << file;
    const bool video = m.Type == kTypeVideo;
    for (std::string connection : {"wifi", "offline"}) {
      SCOPED_TRACE(file + " " + connection);
      auto thumbnails = NewThumbnailCacheProvider(*cache_, *repo_, *api, RepresentationPathOf(*provider_),
                                                  [connection] { return connection; }, quiet_);

      std::optional<std::string> path = thumbnails->GetThumbnailPath(Bg(), m.ID, "250h");
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, CachePath(m.ID, "250h"));
      EXPECT_EQ(WebPSize(*path).height, 250);
      std::optional<std::string> orig = thumbnails->GetThumbnailPath(Bg(), m.ID, "orig");
      ASSERT_TRUE(orig.has_value());
      if (video) {
        EXPECT_EQ(*orig, CachePath(m.ID, "orig"));
        EXPECT_EQ(WebPSize(*orig), (utils::ImageSize{320, 240}));
      } else {
        EXPECT_EQ(*orig, *m.LocalReference);
      }
      std::set<std::string> want = {fmt::format("250h/{:06d}.webp", m.ID)};
      if (video) want.insert(fmt::format("orig/{:06d}.webp", m.ID));
      EXPECT_EQ(RecordedFiles({m.ID}), want) << "what was made is recorded";
      EXPECT_EQ(FilesBelow(cache_dir_), want);
      for (const db::CacheAccessStat& row : Rows(m.ID)) {
        EXPECT_EQ(row.Size, static_cast<int64_t>(fs::file_size(cache_->Reference(
                                cache::Key{row.Type, row.Reference, row.Part, row.Extension}))));
      }
      // Made afresh on the next round.
      ASSERT_FALSE(provider_->ReleaseAllMediaKeys(Bg(), m.ID));
      ASSERT_THAT(FilesBelow(cache_dir_), ::testing::IsEmpty());
    }
  }
  EXPECT_THAT(service.Requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantorelm::media_cache
