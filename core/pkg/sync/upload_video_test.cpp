// Video upload against the loopback fake with the real tools: the rendition's
// segments and the original's parts as the service receives them (opened with
// the keys the test holds), the cut of the original, the encoding settings,
// the file list, and the failures of the steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "core/pkg/photo/stub_platform_for_test.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/sync/upload_video.h"
#include "core/pkg/sync/upload_video_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using fakeservice::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one clip through import and upload, then checks both ends: the stored row and the
// observer's events on this side, the create request and the received files on the fake's side.
// The row's key opens what the fake holds, so the contents are compared in plain form.
TEST_F(VideoUploadTest, ClipBecomesRenditionSegmentsAndAsManyOriginalParts) {
  RecordingObserver observer;
  db::Medium row = UploadClip(&observer, /*liked=*/true);
  // An ASSERT, since both optionals are dereferenced further down.
  ASSERT_TRUE(row.RemoteID && row.Key);
  EXPECT_EQ(row.State, 1);
  EXPECT_THAT(observer.Events(), ElementsAre(fmt::format("processing {}", row.ID), fmt::format("uploading {}", row.ID),
                                             fmt::format("confirming {}", row.ID), fmt::format("uploaded {}", row.ID)));
  EXPECT_EQ(observer.last_done, observer.last_total);
  EXPECT_FALSE(fs::exists(WorkDirOf(row.ID)));

  auto media = media_->Media();
  ASSERT_EQ(media.size(), 1u);
  const auto& m = media[0];
  EXPECT_EQ(std::to_string(m.id), *row.RemoteID);
  EXPECT_TRUE(m.confirmed);
  const nlohmann::json& req = m.request;
  EXPECT_EQ(req["type"], 1);
  EXPECT_EQ(req["format"], 2);
  EXPECT_EQ(req["mf"], 3);
  EXPECT_EQ(req["liked"], true);
  EXPECT_EQ(req["hidden"], false);
  EXPECT_FLOAT_EQ(req["aspectRatio"].get<float>(), 320.0f / 240.0f);
  std::vector<std::string> previews;
  // The JSON object iterates in key order, so the expected names are sorted as strings: "150sq"
  // before "1920le" before "250h".
  for (const auto& [name, size] : req["preview"]["uploadSizes"].items()) previews.push_back(name);
  EXPECT_THAT(previews, ElementsAre("150sq", "1920le", "250h"));

  // The rendition: an init segment, then media segments of about 5 s.
  const nlohmann::json& rendition = req["chunks"]["1920le"];
  // At a target of 5 s, a 12-second clip gives an init segment and pieces of about 5, 5 and 2 s,
  // so four files. The check asks for at least three, because the cuts depend on where the encoder
  // puts its key frames.
  ASSERT_GE(rendition.size(), 3u);
  EXPECT_EQ(rendition[0]["d"], 0);
  int64_t total_ms = 0;
  // Starts at 1 because entry 0 is the init segment, which carries no playing time.
  for (size_t i = 1; i < rendition.size(); ++i) {
    const int64_t d = rendition[i]["d"].get<int64_t>();
    total_ms += d;
    // The last segment holds whatever remains, about 2 s of the 12, so it counts towards the total
    // but isn't held to the target.
    if (i + 1 < rendition.size()) {
      EXPECT_NEAR(d, 5000, 200) << "segment " << i;
    }
  }
  EXPECT_NEAR(total_ms, 12000, 200);

  // The original: as many parts, of the stored duration's share each, which
  // together hold the file byte for byte.
  const nlohmann::json& parts = req["chunks"]["orig"];
  // The init segment counts too: four rendition files mean four original parts, not three.
  ASSERT_EQ(parts.size(), rendition.size());
  auto md = row.GetMetaData();
  ASSERT_TRUE(md && *md && (*md)->VideoMetaData);
  // Divides first, then scales to milliseconds and drops the fraction. A stored duration of 12 s
  // in four parts gives 3000.
  const auto part_ms = static_cast<int32_t>((*md)->VideoMetaData->DurationInSeconds / parts.size() * 1000);
  const std::string original = ReadFile(Fixture("clip.mp4"));
  const crypto::ByteString key = *row.Key;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["d"], part_ms);
    const std::string name = fmt::format("chunks/orig/{:04d}", i);
    const std::string plain = Unseal(m, name, key);
    // The request announces sealed sizes and Unseal returns plain bytes, so the two differ by the
    // 28 bytes that sealing adds.
    EXPECT_EQ(parts[i]["s"].get<int64_t>(), static_cast<int64_t>(plain.size()) + 28) << name;
    // The last part takes the rest and is left out here. 1000 bytes in four parts would be 251,
    // 251, 251 and 247.
    if (i + 1 < parts.size()) {
      EXPECT_EQ(plain.size(), original.size() / parts.size() + 1) << name;
    }
    joined += plain;
  }
  EXPECT_EQ(joined, original);

  // The rendition's files together play as a 12-second H.264 video.
  std::string stream;
  // Index order matters: a player needs the init segment ahead of the media segments, and the
  // joined files form one fragmented MP4.
  for (size_t i = 0; i < rendition.size(); ++i) stream += Unseal(m, fmt::format("chunks/1920le/{:04d}", i), key);
  const std::string played = dir_ + "/played.mp4";
  std::ofstream(played, std::ios::binary) << stream;
  // std::stod stops at the trailing newline of the output. It throws when ffprobe prints nothing,
  // so an unreadable stream also ends the test here.
  EXPECT_NEAR(std::stod(Output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + played)), 12.0, 0.3);
  EXPECT_EQ(Output("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " +
                   played),
            "h264,320,240\n");

  // Every file went to its own storage key, confirmed by its checksum.
  auto puts = fake_.RequestsTo("PUT", fmt::format("/storage/{}/chunks/1920le/0002", m.id));
  // Exactly one PUT for this key: the file was neither skipped nor sent again.
  EXPECT_EQ(puts.size(), 1u);
  auto confirm = fake_.RequestsTo("PUT", "/api/v1/media/confirm-upload");
  ASSERT_EQ(confirm.size(), 1u);
  nlohmann::json sums = nlohmann::json::parse(confirm[0].body)["checksums"];
  // One checksum per file sent: the rendition's files, the original's parts and the three stills.
  EXPECT_EQ(sums.size(), rendition.size() + parts.size() + 3);
  EXPECT_TRUE(sums.contains(fmt::format("{}/chunks/1920le/0002", m.id)));
  EXPECT_TRUE(sums.contains(fmt::format("{}/chunks/orig/0000", m.id)));
  EXPECT_TRUE(sums.contains(fmt::format("{}/250h", m.id)));
  // The stills decode as WebP of the first frame's size rules.
  EXPECT_EQ(Unseal(m, "250h", key).substr(8, 4), "WEBP");
}

// Sets the create route's answer before each upload and follows it to the error, the last event,
// the row and the work folder. The cases share one fixture and one database, so each must clear
// what it leaves.
TEST_F(VideoUploadTest, CreateAnswersShapeTheOutcome) {
  struct Case {
    std::string name;
    Answer answer;
    bool fails;
    std::string error;
    bool row_kept;
  };
  // The 409 counts as success although nothing is sent: the item already exists there, and the
  // queued row goes away. The 507 and the 500 are failures that keep the row.
  for (const Case& c : std::vector<Case>{
           {"already on the service", Answer{409, R"({"i":"9","s":1})"}, false, "", false},
           {"storage quota", Answer{507, "full", "text/plain"}, true, "storage quota exceeded", true},
           {"refused", Answer{500, "boom", "text/plain"}, true, "failed to create media for: ", true},
       }) {
    SCOPED_TRACE(c.name);
    fake_.On("POST", "/api/v1/media/video", c.answer);
    db::Medium queued = PlaceVideo("clip.mp4", c.name + "/clip.mp4");
    auto imported = Import(queued);
    ASSERT_TRUE(imported && *imported);
    RecordingObserver observer;
    utils::Error err = Upload(**imported, &observer);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    if (c.fails) {
      EXPECT_THAT(err.message(), StartsWith(c.error));
      EXPECT_EQ(observer.Events().back(), fmt::format("error {}", queued.ID));
    }
    // Callers can tell a full quota apart with utils::Is, so the error's identity is checked as
    // well as its text.
    if (c.name == "storage quota") {
      EXPECT_TRUE(utils::Is(err, ErrStorageQuotaExceeded));
    }
    EXPECT_EQ(repo_->FindMediaById(Bg(), queued.ID).has_value(), c.row_kept);
    EXPECT_FALSE(fs::exists(WorkDirOf(queued.ID)));
    // The next case's copy is not taken for a duplicate of this one.
    if (c.row_kept) {
      ASSERT_FALSE(repo_->DeleteMedia(Bg(), queued.ID));
    }
  }
  // Covers all three cases at once: the 409 ends without a confirm request too, even though its
  // upload reports no error.
  EXPECT_TRUE(fake_.RequestsTo("PUT", "/api/v1/media/confirm-upload").empty());
}

// Each case uploads twice. The first run fails after the create was answered and leaves a pending
// record beside the queued row. The second starts from the stored row and must end with a single
// confirmed item.
TEST_F(VideoUploadTest, InterruptedUploadsEndStoredOnce) {
  using Route = fakeservice::FakeMediaService::Route;
  struct Case {
    std::string name;
    std::function<void(fakeservice::FakeMediaService&)> fault;
    int creates;  // create requests in all
  };
  // The storage case queues as many 500s as one file has attempts. With files sent one at a time,
  // the first file uses them all up, and the second run meets a working storage route.
  const std::vector<Case> cases = {
      // The create was answered, then storage refused every attempt at the
      // first file (files go one at a time): the next run can't confirm what
      // never arrived and creates the item anew.
      {"create answered",
       [](auto& m) { m.FailNext(Route::kStorage, std::vector<Answer>(kFileUploadAttempts, Answer{500})); }, 2},
      // The service confirmed, every answer was lost on the way back: the next
      // run confirms the same record.
      {"confirmation lost",
       [](auto& m) {
         // Together these give the confirm route three 502 answers: one for a confirmation that
         // the service did record, two for plain failures. The first run therefore sees no
         // success, though the item is already confirmed.
         m.LoseNextConfirmAnswers(1, Answer{502, "gateway"});
         m.FailNext(Route::kConfirm, {Answer{502}, Answer{502}});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that the create and confirm counts start at zero and no queued
    // fault carries over.
    fakeservice::FakeService fake;
    fakeservice::FakeMediaService media(fake, kApiKey);
    fakeservice::FakeVideoService video(fake, media, kApiKey);
    api_->SetBaseUrl(fake.BaseUrl());
    // With parallel transfers the queued storage failures would be spread over several files, and
    // none might run out of attempts.
    service_->SetUploadConcurrencyOverride(1);
    db::Medium queued = PlaceVideo("clip.mp4", c.name + "/clip.mp4");
    c.fault(media);
    auto imported = Import(queued);
    ASSERT_TRUE(imported && *imported);
    // The returned error is true when set: the first run has to fail.
    EXPECT_TRUE(Upload(**imported));
    EXPECT_FALSE(fs::exists(WorkDirOf(queued.ID)));
    auto again = repo_->FindMediaById(Bg(), queued.ID);
    ASSERT_TRUE(again);
    // The row is back at the state PlaceVideo queued it with, so a later run can take it up again.
    EXPECT_EQ(again->State, -5);
    // The answered create waits beside the row: the row is not on the service.
    EXPECT_FALSE(again->RemoteID);
    auto pending = repo_->GetPendingUpload(Bg(), queued.ID);
    // The first check is that the query worked, the next that it found a record.
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
    // Passes the row as read back from the database, not the one from the import, so that the
    // second run has nothing but stored state to go by.
    ASSERT_FALSE(Upload(*again));
    auto done = repo_->FindMediaById(Bg(), queued.ID);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->State, 1);
    EXPECT_EQ(media.ConfirmedCount(), 1);
    // In the storage case the fake has two records, the first of them unconfirmed. In the
    // confirmation case the second run reuses the first record, so the count stays at one.
    EXPECT_EQ(media.CreateCount(), c.creates);
    // Looks for the confirmed record because its id, not that of an abandoned create, must end up
    // in the row.
    for (const auto& m : media.Media()) {
      if (m.confirmed) {
        EXPECT_EQ(std::to_string(m.id), done->RemoteID.value_or(""));
      }
    }
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), queued.ID));
  }
  // The local fakes are gone after the loop, so the client goes back to the fixture's fake and the
  // service to its own concurrency.
  api_->SetBaseUrl(fake_.BaseUrl());
  service_->ClearUploadConcurrencyOverride();
}

// The context is cancelled before the call, which makes the outcome independent of timing. The
// test calls the service directly, with a context and a reader of its own, and releases that
// reader itself.
TEST_F(VideoUploadTest, CancelledUploadLeavesNothingBehind) {
  db::Medium queued = PlaceVideo("clip.mp4", "Trip/clip.mp4");
  auto imported = Import(queued);
  ASSERT_TRUE(imported && *imported);
  auto [ctx, cancel] = utils::WithCancel(Bg());
  cancel();
  auto reader = UploadTest::Open(**imported);
  ASSERT_TRUE(reader);
  utils::Error err = utils::ErrorOf(service_->UploadMediaItem(ctx, **imported, nullptr, reader));
  (void)reader->Release();
  ASSERT_TRUE(err);
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  EXPECT_FALSE(fs::exists(WorkDirOf(queued.ID)));
  EXPECT_EQ(repo_->FindMediaById(Bg(), queued.ID)->State, -5);
  // The cancelled run stopped before the create request, so the service has no record of the item.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/api/v1/media/video").empty());
}

// The cut of the original: exactly `count` parts, none empty.
class SplitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorelm-split-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  utils::Logger quiet_{std::make_shared<QuietHandler>()};
};

TEST_F(SplitFileTest, CutsIntoAsManyNonEmptyParts) {
  struct Case {
    int64_t size;
    int64_t count;
    std::vector<int64_t> parts;  // plain sizes; empty: the cut fails
    std::string error;
  };
  // The usual size is total / count + 1. For 1000 and 3 that is 334, leaving 332 for the last
  // part; for 5000 and 13 it is 385, and twelve such parts leave 380. For 3 and 3 it would be 2,
  // giving 2, 1 and nothing, so the bytes are spread as 1, 1, 1.
  for (const Case& c : std::vector<Case>{
           {1000, 3, {334, 334, 332}, ""},
           {5000, 13, {385, 385, 385, 385, 385, 385, 385, 385, 385, 385, 385, 385, 380}, ""},
           {10, 5, {2, 2, 2, 2, 2}, ""},  // 3, 3, 3, 1 would make four parts
           {9, 4, {3, 2, 2, 2}, ""},      // 3, 3, 3 and an empty one otherwise
           {3, 3, {1, 1, 1}, ""},
           {1, 1, {1}, ""},
           {2, 3, {}, "cannot cut an original of 2 bytes into 3 parts"},
           {5, 0, {}, "cannot cut a file into 0 parts"},
       }) {
    SCOPED_TRACE(fmt::format("{} bytes into {}", c.size, c.count));
    const std::string folder = fmt::format("{}/{}_{}", dir_, c.size, c.count);
    fs::create_directories(folder);
    std::string content(static_cast<size_t>(c.size), '\0');
    // The pattern repeats only after 256 bytes and neighbours differ, so swapped, shifted or
    // missing bytes show up when the parts are joined.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    const std::string source = folder + ".bin";
    std::ofstream(source, std::ios::binary) << content;
    auto reader = platform::NewPathReadCloserSizer(source);
    ASSERT_TRUE(reader);
    auto parts = SplitFile(quiet_, **reader, c.size, folder, c.count, 12.5);
    // An empty list marks a case that must fail, and the checks on the parts are skipped for it.
    if (c.parts.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_THAT(parts.error().message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), c.parts.size());
    std::string joined;
    for (size_t i = 0; i < parts->size(); ++i) {
      const api::Segment& p = (*parts)[i];
      EXPECT_EQ(p.Path, fmt::format("{}/seg{:04d}.m4s", folder, i));
      EXPECT_EQ(p.Size, c.parts[i] + 28);
      // The fraction is dropped: 12.5 s in three parts is 4166 ms each, in thirteen parts 961 ms.
      EXPECT_EQ(p.Duration, static_cast<int32_t>(12.5 / c.count * 1000));
      joined += ReadFile(p.Path);
    }
    EXPECT_EQ(joined, content);
  }
}

// The caller claims 1000 bytes but the file has 100. The first part alone would need 334, so the
// read ends inside it, and the error names both the bytes read and the bytes expected.
TEST_F(SplitFileTest, AnOriginalThatEndsEarlyFails) {
  const std::string source = dir_ + "/short.bin";
  std::ofstream(source, std::ios::binary) << std::string(100, 'x');
  auto reader = platform::NewPathReadCloserSizer(source);
  ASSERT_TRUE(reader);
  auto parts = SplitFile(quiet_, **reader, 1000, dir_, 3, 3);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "original ended after 100 of 1000 bytes");
}

TEST(CalculateEncodingSettingsTest, BitRateFrameRateAndSize) {
  auto details = [](uint64_t bits, float fps) { return std::optional<api::VideoMetaData>(api::VideoMetaData{10, fps, bits}); };
  struct Case {
    std::string name;
    std::optional<api::VideoMetaData> details;
    int64_t width, height;
    double mbps;
    int64_t transcode_mbps;
    double fps;
    int64_t out_width, out_height;
  };
  // Rates are counted in units of 2^20 and multiplied by 0.75. 2 << 20 gives 1.5, which the
  // transcoder gets as 1. 1000000 gives about 0.715, which would be cut to 0 and is raised to 1. 8
  // << 20 gives 6 and is capped at 4.
  for (const Case& c : std::vector<Case>{
           {"no details", std::nullopt, 320, 240, 4, 4, 30, 320, 240},
           {"no bit rate", details(0, 60), 320, 240, 4, 4, 30, 320, 240},
           {"two binary megabits", details(2 << 20, 24), 320, 240, 1.5, 1, 30, 320, 240},
           {"a decimal megabit", details(1000000, 24), 320, 240, 0.75 * 1e6 / (1 << 20), 1, 30, 320, 240},
           {"60 fps", details(8 << 20, 60), 1280, 720, 4, 4, 60, 1280, 720},
           {"high rate capped", details(100 << 20, 30), 3840, 2160, 4, 4, 30, 1920, 1080},
           {"portrait", details(4 << 20, 25), 1080, 1920, 3, 3, 30, 1080, 1920},
       }) {
    SCOPED_TRACE(c.name);
    auto settings = CalculateEncodingSettings(c.details, c.width, c.height);
    ASSERT_TRUE(settings) << settings.error().message();
    ASSERT_EQ(settings->size(), 1u);
    const platform::EncodingSettings& s = settings->at("1920le");
    EXPECT_EQ(s.Codec, "h264");
    EXPECT_DOUBLE_EQ(s.Mbps, c.mbps);
    EXPECT_EQ(TranscodeMbps(s), c.transcode_mbps);
    // 24 and 25 fps are raised to 30, and 60 is kept. Where the bit rate is 0 the frame rate is
    // ignored as well, so that case expects 30 despite its 60.
    EXPECT_DOUBLE_EQ(s.Fps, c.fps);
    // 3840x2160 shrinks to 1920x1080, while 320x240 isn't enlarged and the portrait 1080x1920
    // keeps its size.
    EXPECT_EQ(s.Width, c.out_width);
    EXPECT_EQ(s.Height, c.out_height);
  }
  // A width of 0 is refused by the size rule, and the refusal comes back as an error instead of an
  // empty map.
  EXPECT_FALSE(CalculateEncodingSettings(std::nullopt, 0, 240));
}

// A transcoder that records its call and writes what the test asks for.
class TranscodingStub : public photo::testing::StubPlatform {
 public:
  // kNothing reports success without writing a file, kEmpty reports success and leaves a file of
  // zero bytes, and kFails returns an error with the text "exit 1".
  enum class Outcome { kNothing, kEmpty, kFails };
  Outcome outcome = Outcome::kNothing;
  int64_t width = 0, height = 0, mbps = 0;
  // The size and rate are recorded when the call is made, the outcome is read when the task runs.
  // The task holds a pointer to this stub, which must outlive it.
  utils::Result<platform::AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string&, const std::string& target,
                                                                     int64_t w, int64_t h, int64_t m) override {
    width = w;
    height = h;
    mbps = m;
    platform::AsyncTaskPtr task = utils::NewDefaultAsyncTask([this, target](const utils::ContextPtr&) {
      if (outcome == Outcome::kFails) return std::pair<std::string, utils::Error>{"exit 1", utils::NewError("ffmpeg failed")};
      if (outcome == Outcome::kEmpty) std::ofstream(target, std::ios::binary).flush();
      return std::pair<std::string, utils::Error>{"ok", {}};
    });
    return task;
  }
};

// A transcoder's success isn't enough: PrepareHLS has to look at the file it left. kNothing comes
// first, while the folder holds no video.mp4, because it expects the stat error of a missing file.
TEST_F(SplitFileTest, TranscoderFailuresStopBeforeTheCut) {
  db::Medium row;
  row.ID = 3;
  // This file is never created: the stub ignores its source path.
  row.LocalReference = dir_ + "/clip.mp4";
  EncodingSettingsMap settings{{"1920le", platform::EncodingSettings{"h264", 1.5, 30, 320, 240}}};
  TranscodingStub stub;
  for (auto [outcome, error] : std::vector<std::pair<TranscodingStub::Outcome, std::string>>{
           {TranscodingStub::Outcome::kNothing,
            "could not write intermediateFile, due to some trascoding error, file must not be empty stat "},
           {TranscodingStub::Outcome::kEmpty,
            "could not write intermediateFile, due to some trascoding error, file must not be empty file is empty: " +
                dir_ + "/1920le/video.mp4"},
           {TranscodingStub::Outcome::kFails, "task failed: ffmpeg failed: exit 1"},
       }) {
    stub.outcome = outcome;
    auto chunks = PrepareHLS(Bg(), quiet_, row, dir_, settings, stub);
    ASSERT_FALSE(chunks);
    EXPECT_THAT(chunks.error().message(), StartsWith(error));
    EXPECT_EQ(stub.mbps, 1);  // 1.5 cut to whole megabits
    EXPECT_EQ(stub.width, 320);
    EXPECT_EQ(stub.height, 240);
    // No init segment means that the splitter produced nothing after the failure.
    EXPECT_FALSE(fs::exists(dir_ + "/1920le_0000.mp4"));
  }
}

// Builds a result by hand, with three files per representation and one still, so the list can be
// checked without tools or a service. The later calls each take away one thing the list needs.
TEST_F(SplitFileTest, UploadFilesNameEveryFileAndNeedAnAddressEach) {
  VideoPreProcessingResult r;
  auto touch = [&](const std::string& name, size_t size) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, 'v');
    return dir_ + "/" + name;
  };
  for (int i = 0; i < 3; ++i) {
    // The segment carries the sealed size, 38, while its file holds the 10 plain bytes. The entry
    // checked below must keep both figures apart.
    r.Chunks["1920le"].push_back(api::Segment{10 + 28, i == 0 ? 0 : 5000, touch(fmt::format("r{}", i), 10)});
    r.Chunks["orig"].push_back(api::Segment{20 + 28, 4000, touch(fmt::format("o{}", i), 20)});
  }
  r.Preview = std::make_shared<PhotoPreProcessResult>();
  auto still = platform::NewPathReadCloserSizer(touch("still", 7));
  ASSERT_TRUE(still);
  r.Preview->FileMap["250h"] = std::move(*still);
  std::map<std::string, std::vector<std::string>> urls{{"1920le", {"https://s/r0", "https://s/r1", "https://s/r2"}},
                                                       {"orig", {"https://s/o0", "https://s/o1", "https://s/o2"}}};
  // The query part is there for the log check below, which looks for its value.
  std::map<std::string, std::string> preview_urls{{"250h", "https://s/p?X-Signature=secret"}};

  auto files = r.UploadFiles("/lib/clip.mp4", "77", preview_urls, urls, true);
  ASSERT_TRUE(files) << files.error().message();
  // Three rendition files, three original parts and one still. Representations come in name order
  // with the stills last, so index 2 ends "1920le", 3 starts "orig" and 6 is the still.
  ASSERT_EQ(files->Files.size(), 7u);
  const UploadFile& third = files->Files[2];
  EXPECT_EQ(third.S3Key, "77/chunks/1920le/0002");
  EXPECT_EQ(third.ProgressKey, "video_1920le_0002");
  EXPECT_EQ(third.Url, "https://s/r2");
  EXPECT_EQ(third.Name, dir_ + "/r2");
  EXPECT_EQ(third.Size, 38);
  EXPECT_EQ(third.Source->Size(), 10);
  EXPECT_EQ(files->Files[3].S3Key, "77/chunks/orig/0000");
  const UploadFile& preview = files->Files[6];
  EXPECT_EQ(preview.Name, "/lib/clip.mp4_preview_250h");
  EXPECT_EQ(preview.S3Key, "77/250h");
  EXPECT_EQ(preview.ProgressKey, "preview_250h");
  // The still's reader has 7 plain bytes, and the 28 for sealing are added when the list is built.
  // Segments arrive with them included.
  EXPECT_EQ(preview.Size, 35);
  for (const UploadFile& f : files->Files) EXPECT_TRUE(f.UseXXH3ChecksumHeader);
  // Presigned queries never reach the log line.
  EXPECT_THAT(DescribeUploadFiles(*files), StartsWith("UploadFiles{UploadFiles: [UploadFile{Name: " + dir_ + "/r0, Url: https://s/r0} "));
  EXPECT_THAT(DescribeUploadFiles(*files), ::testing::Not(HasSubstr("secret")));

  // The segment reader opens its file only while it is read.
  char buf[16];
  auto n = third.Source->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_FALSE(third.Source->Close());

  auto short_urls = urls;
  // Two addresses for three segments fail the whole list; no shorter list is returned.
  short_urls["orig"].pop_back();
  auto missing = r.UploadFiles("/lib/clip.mp4", "77", preview_urls, short_urls, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the service gave 2 upload addresses for the 3 segments of orig");
  auto no_preview = r.UploadFiles("/lib/clip.mp4", "77", {}, urls, false);
  ASSERT_FALSE(no_preview);
  EXPECT_EQ(no_preview.error().message(), "the service gave no upload address for preview 250h");
  // Removed last, since the calls above need the file. Contents are opened late, but a missing
  // file is already noticed while the list is built, before a transfer could start.
  fs::remove(dir_ + "/o1");
  auto gone = r.UploadFiles("/lib/clip.mp4", "77", preview_urls, urls, false);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), StartsWith("could not open upload reader for " + dir_ + "/o1: "));
}

}  // namespace
}  // namespace vantorelm::sync::testing
