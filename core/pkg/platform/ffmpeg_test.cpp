/*
 * Checks the tool runner against real child processes. One fixture generates small clips with
 * ffmpeg once per suite and probes them from disk and from a zip entry, makes previews and reads
 * the encoder list and version. The other mostly runs plain shell commands to pin down argument
 * passing, the failure text, cancellation and the lookup of the program. A recording logger shared
 * with the runner lets a test see what was logged. The tests need ffmpeg, ffprobe and the usual
 * Unix commands, and the cancellation tests rely on short sleeps to let the child start.
 */
#include "core/pkg/platform/ffmpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A tool run may log from a thread other than the test's, so both methods take the lock, and Lines
// returns a copy that later logging cannot change.
class RecordingLogger : public platform::Logger {
 public:
  void Log(int level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(text));
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

// The videos every probe test reads, made once for the suite.
class VideoFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folders.
    dir_ = new fs::path(fs::path(testing::TempDir()) / ("videos_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string src =
        "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=frequency=440:duration=1 ";
    Make("ffmpeg -v error -y " + src +
         "-c:v libx264 -preset ultrafast -c:a aac -metadata location=+48.2082+016.3738/ "
         "-metadata creation_time=2023-04-15T14:30:12Z " + Path("h264.mp4"));
    // This clip has no audio input, which is what lets the HEVC test expect GetAudioStream to be
    // absent.
    Make("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v libx265 "
         "-x265-params log-level=none -tag:v hvc1 " + Path("hevc.mp4"));
    for (int r : {90, 270, 180}) {
      // Stream copy leaves the coded frames at 160x120, so an exchanged width and height in a
      // probe can only come from the rotation.
      Make("ffmpeg -v error -y -i " + Path("h264.mp4") + " -c copy -metadata:s:v:0 rotate=" + std::to_string(r) + " " +
           Path("rot" + std::to_string(r) + ".mp4"));
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  // ASSERT_EQ needs a function returning void. On failure it leaves only this helper; the setup
  // that called it goes on.
  static void Make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // Follows the production path in two steps, report first and conversion second. The second
  // runner exists to carry the time zone offset in minutes, while the report comes from the
  // fixture's own runner with offset 0.
  utils::Result<VideoMetaData> Probe(const std::string& name, int64_t tz = 0) {
    auto data = ExtractProbeData(utils::Context::Background(), Path(name), runner_);
    if (!data) return utils::Unexpected(data.error());
    LocalMediaItem item;
    item.Name = name;
    item.LocalReference = Path(name);
    ToolRunner runner(logger_, tz);
    return ConvertFFMpegDataToVideoMetaData(*data, item, static_cast<int64_t>(fs::file_size(Path(name))), runner);
  }

  static fs::path* dir_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // Must stay below logger_, since members are initialised in the order of their declaration and
  // this one copies the pointer.
  ToolRunner runner_{logger_, 0};
};

fs::path* VideoFixture::dir_ = nullptr;

TEST_F(VideoFixture, H264WithLocationAndCreationTime) {
  auto v = Probe("h264.mp4");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Name, "h264.mp4");
  EXPECT_EQ(v->Width, 160);
  EXPECT_EQ(v->Height, 120);
  EXPECT_EQ(v->Rotation, 0);
  EXPECT_EQ(v->Codec, "");
  EXPECT_NEAR(v->DurationInSeconds, 1.0, 0.1);
  EXPECT_DOUBLE_EQ(v->Fps, 10.0);
  EXPECT_GT(v->BitsPerSecond, 0);
  EXPECT_EQ(v->Size, static_cast<int64_t>(fs::file_size(Path("h264.mp4"))));
  ASSERT_TRUE(v->GpsCoordinates);
  // The expected value is rounded to float before it is widened, because the comparison is exact
  // and 48.2082 as a double differs from 48.2082f.
  EXPECT_EQ(v->GpsCoordinates->Latitude, static_cast<double>(48.2082f));
  EXPECT_EQ(v->GpsCoordinates->Longitude, static_cast<double>(16.3738f));
  EXPECT_FALSE(v->DeviceInfo);
  EXPECT_EQ(v->Timestamp, "2023-04-15T14:30:12Z");
  // A time in UTC is read as wall-clock time of the device's zone.
  auto local = Probe("h264.mp4", 120);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Timestamp, "2023-04-15T14:30:12+02:00");
}

TEST_F(VideoFixture, HevcAndRotations) {
  auto hevc = Probe("hevc.mp4");
  ASSERT_TRUE(hevc) << hevc.error().message();
  EXPECT_EQ(hevc->Width, 160);
  EXPECT_EQ(hevc->Height, 120);
  auto data = ExtractProbeData(utils::Context::Background(), Path("hevc.mp4"), runner_);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->GetVideoStream());
  EXPECT_EQ(data->GetVideoStream()->CodecName, "hevc");
  EXPECT_FALSE(data->GetAudioStream());

  struct Case {
    const char* name;
    int64_t width, height;
  } cases[] = {{"rot90.mp4", 120, 160}, {"rot270.mp4", 120, 160}, {"rot180.mp4", 160, 120}};
  for (const auto& c : cases) {
    auto v = Probe(c.name);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->Width, c.width) << c.name;
    EXPECT_EQ(v->Height, c.height) << c.name;
    // The exchange is already contained in Width and Height, so no rotation is left to report and
    // the corrected width equals the plain one.
    EXPECT_EQ(v->Rotation, 0) << c.name;
    EXPECT_EQ(v->GetCorrectedWidth(), c.width) << c.name;
  }
}

TEST_F(VideoFixture, StdinProbeOfAZipEntry) {
  fs::path zip = *dir_ / "videos.zip";
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_source_t* src = zip_source_file(za, Path("h264.mp4").c_str(), 0, -1);
  ASSERT_GE(zip_file_add(za, "2023/clip.mp4", src, 0), 0);
  // libzip reads the source file and writes the archive at this call, so it must succeed before
  // the reader below opens the entry.
  ASSERT_EQ(zip_close(za), 0);

  auto reader = NewZipFileReader(zip.string() + "/2023/clip.mp4");
  ASSERT_TRUE(reader) << reader.error().message();
  LocalMediaItem item;
  item.Name = "clip.mp4";
  item.LocalReference = zip.string() + "/2023/clip.mp4";
  // StdinFrom keeps only a reference to the reader, which is why the reader is released after this
  // call has returned and not earlier.
  auto v = ExtractVideoMetaDataReader(utils::Context::Background(), item, StdinFrom(**reader), (*reader)->Size(),
                                      runner_);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Width, 160);
  EXPECT_EQ(v->Height, 120);
  // The expected size is that of the original clip, not of the archive or of the compressed entry.
  EXPECT_EQ(v->Size, static_cast<int64_t>(fs::file_size(Path("h264.mp4"))));
  EXPECT_TRUE(v->GpsCoordinates);
  (*reader)->Release();
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives names in no fixed order, so they are sorted to be comparable with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VideoFixture, FirstFramePreviewsAtTwoSizes) {
  const fs::path out = *dir_ / "previews";
  fs::create_directories(out);
  ResizeSettingList settings{{{64, 64, 0, (out / "p0.jpg").string()}, {100, 50, 2, (out / "p1.jpg").string()}}};

  // A run that fails, and a task dropped before it ran, leave nothing under
  // the targets' names, nor a temporary file.
  std::ofstream(Path("not-a-video.mp4")) << "no video in here";
  // Preparing the task does not look into the video, so even this text file yields a task. The
  // failure shows only when the task is started.
  auto failing = PrepareScaledVideoPreview(Path("not-a-video.mp4"), settings, runner_);
  ASSERT_TRUE(failing) << failing.error().message();
  EXPECT_TRUE((*failing)->StartTask());
  // The failed task is still alive here, so it was the run that removed the reserved files and not
  // the destruction of the task.
  EXPECT_TRUE(fs::is_empty(out));
  // The returned task is a temporary that is gone after this statement, so the empty folder
  // afterwards shows that dropping it cleans up.
  ASSERT_TRUE(PrepareScaledVideoPreview(Path("h264.mp4"), settings, runner_));
  EXPECT_TRUE(fs::is_empty(out));

  auto task = PrepareScaledVideoPreview(Path("h264.mp4"), settings, runner_);
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_FALSE((*task)->StartTask()) << (*task)->Result();
  // The exact list also proves that no temporary name is left beside the two targets.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
  for (auto [name, w, h] : {std::tuple{"p0.jpg", 64, 64}, std::tuple{"p1.jpg", 100, 50}}) {
    auto data = ExtractProbeData(utils::Context::Background(), (out / name).string(), runner_);
    ASSERT_TRUE(data) << name;
    ASSERT_FALSE(data->Streams.empty());
    EXPECT_EQ(data->Streams[0].Width, w) << name;
    EXPECT_EQ(data->Streams[0].Height, h) << name;
  }
  EXPECT_FALSE(PrepareScaledVideoPreview(Path("h264.mp4"), {}, runner_));
  // The missing folder is noticed while the task is being prepared, before any tool is started.
  EXPECT_FALSE(PrepareScaledVideoPreview(Path("h264.mp4"), {{{64, 64, 0, Path("missing/p.jpg")}}}, runner_))
      << "the target's folder must exist";
}

TEST_F(VideoFixture, EncodersAndVersions) {
  auto enc = GetSupportedEncoders(utils::Context::Background(), runner_);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_THAT(*enc, testing::Contains("libx264"));
  EXPECT_EQ(enc->back(), "libx264");  // the last in order of preference
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    auto version = GetFFMPEGVersion(tool, utils::Context::Background(), runner_);
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_FALSE(version->empty());
    // The version is a single word cut out of the banner, so it cannot contain a space.
    EXPECT_EQ(version->find(' '), std::string::npos);
  }
}

TEST(CodecListingTest, ParsesEncoderListsInPreferenceOrder) {
  const std::string listing =
      "Codecs:\n"
      " D..... = Decoding supported\n"
      " -------\n"
      " DEV.LS h264                 H.264 / AVC / MPEG-4 AVC (decoders: h264 h264_v4l2m2m ) (encoders: libx264 "
      "libx264rgb h264_nvenc h264_vaapi )\n"
      " DEV.L. mpeg4                MPEG-4 part 2 (encoders: mpeg4 libxvid )\n"
      " D.A.L. aac_latm             AAC LATM\n";
  // Only the h264 and mpeg4 lines carry an encoders list. The three heading lines and aac_latm
  // have none, which leaves two entries.
  auto codecs = ParseCodecs(listing);
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0].Flags, "DEV.LS");
  EXPECT_EQ(codecs[0].Codec, "h264");
  EXPECT_EQ(codecs[0].Description, "H.264 / AVC / MPEG-4 AVC");
  EXPECT_EQ(codecs[0].Decoders, (std::vector<std::string>{"h264", "h264_v4l2m2m"}));
  EXPECT_TRUE(codecs[1].Decoders.empty());
  // libx264 stands first in the listing but last in the result, because the order comes from the
  // preference list. libx264rgb is missing since names are compared whole.
  EXPECT_EQ(SupportedEncoders(codecs), (std::vector<std::string>{"h264_nvenc", "h264_vaapi", "libx264"}));
  EXPECT_TRUE(ParseCodecs(" D.A.L. aac_latm AAC LATM\n").empty());
  EXPECT_TRUE(SupportedEncoders({}).empty());
}

class ToolRunTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  ToolRunner runner_{logger_, 0};
};

TEST_F(ToolRunTest, ArgumentsTravelAsAVector) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each argument, and the brackets show where one ends: two arguments arrive with their space and
  // quotes intact.
  auto out = CallFFMPEG(utils::Context::Background(), "sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "\"q\" 'x'"});
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.Stdout, "[a b][\"q\" 'x']");
  EXPECT_EQ(out.ExitCode, 0);

  auto refused = runner_.CallFFMPEG("ffprobe", {"-i", "clip|||-y.mp4"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("|||"));
  // Calls the direct form, which has no task to refuse. "true" would exit with 0 if it ran, so -1
  // shows that it was never started.
  auto direct = CallFFMPEG(utils::Context::Background(), "true", {"a|||b"});
  EXPECT_TRUE(direct.Err);
  EXPECT_EQ(direct.ExitCode, -1);
}

TEST_F(ToolRunTest, RelativePathsGetADotSlash) {
  EXPECT_EQ(ToolPathArg("-y.mp4"), "./-y.mp4");
  EXPECT_EQ(ToolPathArg("dir/x.mp4"), "./dir/x.mp4");
  EXPECT_EQ(ToolPathArg("./x.mp4"), "./x.mp4");
  EXPECT_EQ(ToolPathArg("/abs/x.mp4"), "/abs/x.mp4");
}

TEST_F(ToolRunTest, FailureLayout) {
  auto task = runner_.CallFFMPEG("sh", {"-c", "echo partial; echo oops >&2; exit 1"});
  ASSERT_TRUE(task);
  auto err = (*task)->StartTask();
  ASSERT_TRUE(err);
  // The message is the cause's own text followed by the sections. Output is trimmed inside the
  // sections, while Result below keeps both line breaks.
  EXPECT_EQ(err.message(),
            err.cause().message() +
                "\nexit_code:\n1\n\ncommand:\nsh -c echo partial; echo oops >&2; exit 1\n\nstdout:\npartial\n\n"
                "stderr:\noops");
  EXPECT_EQ((*task)->Result(), "partial\noops\n");
  auto lines = logger_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{utils::kLevelDebug,
                                                   "calling sh -c echo partial; echo oops >&2; exit 1"}));

  // The error alone decides: without one there is nothing to wrap, even with exit code 1 and
  // output present.
  EXPECT_FALSE(WrapCommandOutputError({}, 1, "sh", {}, "x", "y"));
}

TEST_F(ToolRunTest, MissingToolHasCommandButNoExitCode) {
  auto task = runner_.CallFFMPEG("vantorelm-no-such-tool", {"-version"});
  ASSERT_TRUE(task);
  auto err = (*task)->StartTask();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("\ncommand:\nvantorelm-no-such-tool -version"));
  // The child never started, so ExitCode stays at -1 and its section is left out, while the
  // command is still shown.
  EXPECT_THAT(err.message(), testing::Not(HasSubstr("exit_code:")));
  auto version = GetFFMPEGVersion("vantorelm-no-such-tool", utils::Context::Background(), runner_);
  ASSERT_FALSE(version);
  // rfind with position 0 can match only at the start, so this checks for a prefix.
  EXPECT_EQ(version.error().message().rfind("ffmpeg-error: ", 0), 0u);
}

TEST_F(ToolRunTest, NilOrEndedContextStartsNothing) {
  auto nil = CallFFMPEG(nullptr, "true", {});
  EXPECT_EQ(nil.Err.message(), "nil context");
  EXPECT_EQ(nil.ExitCode, -1);
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  cancel();
  auto ended = CallFFMPEG(ctx, "true", {});
  EXPECT_TRUE(utils::Is(ended.Err, utils::kErrCanceled));
  EXPECT_EQ(ended.ExitCode, -1);

  auto task = runner_.CallFFMPEG("true", {});
  (*task)->CancelTask();
  // The task was cancelled before its start. The run's error is wrapped with the command text, and
  // utils::Is still finds the cancellation inside it.
  EXPECT_TRUE(utils::Is((*task)->StartTask(), utils::kErrCanceled));
}

TEST_F(ToolRunTest, CancellingKillsTheChildAtOnce) {
  auto task = runner_.CallFFMPEG("sleep", {"30"});
  ASSERT_TRUE(task);
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // The first half cancels through the context given to the wrapper; the second half cancels the
  // task itself while another thread is running it.
  auto err = utils::NewAsyncTaskWrapper(ctx, *task).Run();
  canceller.join();
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled));
  // The task's own run ends as soon as the child is killed.
  utils::Error run_err;
  {
    auto again = runner_.CallFFMPEG("sleep", {"30"});
    std::thread t([&] { run_err = (*again)->StartTask(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*again)->CancelTask();
    // run_err is written by the thread, so it may be read only after this join.
    t.join();
  }
  // Either sleep would take 30 seconds if left alone, so staying under 10 for both shows that
  // neither was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(utils::Is(run_err, utils::kErrCanceled));
  EXPECT_THAT(run_err.message(), HasSubstr("command:\nsleep 30"));
}

TEST_F(ToolRunTest, StdinProbeCancelReturnsAfterTheToolEnded) {
  // The source hands the tool no byte until the cancellation: ffprobe waits
  // on an open, empty pipe and never gives up by itself (a stream of zeros
  // makes it give up after about a megabyte), so only the kill can stop it.
  // After the cancellation the source keeps yielding bytes, so the pipe only
  // ends when the killed tool closes its end.
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  // Both flags are atomic because the reader may be called on a thread other than the test's.
  std::atomic<bool> reading_after_return{false};
  std::atomic<bool> returned{false};
  exec::Reader endless = [&, ctx = ctx](char* buf, size_t size) -> utils::Result<size_t> {
    if (returned) reading_after_return = true;
    // Blocks until the context is cancelled, so the tool has received nothing by the time of the
    // kill.
    ctx->Wait();
    std::memset(buf, 0, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return size;
  };
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  LocalMediaItem item;
  item.Name = "endless.mp4";
  auto v = ExtractVideoMetaDataReader(ctx, item, endless, 0, runner_);
  returned = true;
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(utils::Is(v.error(), utils::kErrCanceled));
  EXPECT_EQ(v.error().message().rfind("call to ffmpeg failed: ", 0), 0u);
  // The reader pauses 5 ms per call, so 50 ms gives a reader that is still running several chances
  // to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reading_after_return);
}

TEST_F(ToolRunTest, ThirdPartyFolderBesideTheProgramNotTheWorkingFolder) {
  auto exe = fs::read_symlink("/proc/self/exe");
  fs::path beside = exe.parent_path() / "3rdparty";
  std::string name = "vantorelm-test-tool-" + std::to_string(::getpid());
  bool made_dir = !fs::exists(beside);
  fs::create_directories(beside);
  fs::path tool = beside / name;
  // The stream is a temporary and closes at the end of the statement. The script must be written
  // out and closed before it is run, since Linux refuses to execute a file that is open for
  // writing.
  std::ofstream(tool) << "#!/bin/sh\necho from-3rdparty \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);

  // A planted copy below the working folder is never taken.
  fs::path cwd_dir = fs::current_path() / "3rdparty";
  bool made_cwd = !fs::exists(cwd_dir);
  std::string planted = name + "-planted";
  fs::create_directories(cwd_dir);
  std::ofstream(cwd_dir / planted) << "#!/bin/sh\necho planted\n";
  fs::permissions(cwd_dir / planted, fs::perms::owner_all);

  EXPECT_EQ(GetExecutablePath(name), tool.string());
  // The bare name comes back because only the program's own folder is looked at. The call below
  // then fails, as the name is not on the search path either.
  EXPECT_EQ(GetExecutablePath(planted), planted);
  auto out = CallFFMPEG(utils::Context::Background(), name, {"x y"});
  EXPECT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.Stdout, "from-3rdparty x y\n");
  EXPECT_TRUE(CallFFMPEG(utils::Context::Background(), planted, {}).Err);

  std::error_code ec;
  fs::remove(tool, ec);
  fs::remove(cwd_dir / planted, ec);
  // Folders that existed before the test are left alone; the two flags remember which ones it
  // created.
  if (made_dir) fs::remove(beside, ec);  // only when empty
  if (made_cwd) fs::remove(cwd_dir, ec);
}

}  // namespace
}  // namespace vantorelm::platform
