/*
 * Runs the resizer end to end on real picture files made with command-line programs, and checks
 * its size arithmetic on plain numbers. The suite shares one temporary folder with a photo and
 * shell scripts that stand in for the resizing tool; each script logs its arguments beside itself,
 * so a test can tell whether the tool was started and with what. Those logs outlive a single test,
 * so counts are compared before and after a request. Previews go to a folder named after the
 * running test and are judged by format and dimensions, not by pixels. The machine needs convert,
 * exiftool, heif-enc, python3 and a real vipsthumbnail.
 */
#include "core/pkg/platform/resize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pkg/utils/atomic_file.h"

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The ASSERT leaves only this helper: the test is marked failed but its caller goes on, so a
// missing program is reported here first and then again by later checks. The command goes through
// the shell, which is why callers put paths in single quotes.
void RunTool(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Originals the way the desktop platform opens them: archive entries and files.
class Originals : public PlatformOriginalReader {
 public:
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    return OpenOriginal(path);
  }
};

// Reads the whole file and probes it from memory. A missing file reads as no data; a failed probe
// is recorded as a failure and returns an empty Dimensions, so the caller's comparison still runs
// and no absent header is dereferenced.
Dimensions WebPSize(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto header = media::ProbeImage(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_TRUE(header.has_value()) << p;
  if (!header) return {};
  EXPECT_EQ(header->format, media::ImageFormat::kWebp) << p;
  return {header->width, header->height};
}

class ResizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "resize-test-XXXXXX").string();
    // mkdtemp overwrites the X's of its argument in place, hence the mutable string rather than a
    // literal. The path lives on the heap until TearDownTestSuite deletes it, after the last test
    // of the suite.
    dir_ = new fs::path(mkdtemp(tmpl.data()));
    RunTool("convert -size 4032x3024 gradient:red-blue -fill white -draw 'circle 3000,1500 3300,1800' '" +
            (*dir_ / "photo.jpg").string() + "'");
    // Fake tools that answer like vipsthumbnail but fail, or lose the file, or
    // hang, and note every call.
    Script("failing", "echo 'VipsJpeg: out of order read' >&2; exit 1");
    // Differs from the failing script only in its message. MissingOriginalFailsWithoutSwitching
    // relies on that text to end the request instead of moving the format in process.
    Script("missing", "echo 'VipsForeignLoad: file \"x\" does not exist' >&2; exit 1");
    // With exec the sleep takes over the shell's process, so killing the tool ends the sleep too;
    // otherwise it would go on as a child of a dead shell.
    Script("slow", "exec sleep 10");
    Script("noheic", "exit 1", "JPEG load/save with libjpeg: true");
    // Hands resize runs to the real vipsthumbnail while still logging them. The version and format
    // queries are answered by the script, so the formats are the three listed below whatever the
    // installed tool supports.
    Script("passthrough", "exec vipsthumbnail \"$@\"");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // Writes an executable script that logs to "$0.calls", its own path plus a suffix, and then
  // answers by its first argument. The version and configuration queries have fixed answers;
  // anything else runs `on_resize`, which is pasted in as shell code. `config` stands between
  // single quotes and so must not contain one.
  static void Script(const std::string& name, const std::string& on_resize,
                     const std::string& config = "JPEG load/save with libjpeg: true\n"
                                                 "HEIC/AVIF load/save with libheif: true\n"
                                                 "WebP load/save with libwebp: true") {
    const fs::path p = *dir_ / name;
    std::ofstream out(p);
    out << "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\ncase \"$1\" in\n"
        << "--version) echo vips-8.14.1-fake ;;\n"
        << "--vips-config) printf '%s\\n' '" << config << "' ;;\n"
        << "*) " << on_resize << " ;;\nesac\n";
    // Closing flushes the text and gives up the write handle; Linux refuses to run a file that is
    // still open for writing.
    out.close();
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  static std::string Tool(const std::string& name) { return (*dir_ / name).string(); }
  // One logged line is one run, the queries made while a resizer is built included, so take the
  // starting count after construction. A script that has not run yet has no log and counts as 0.
  static int Calls(const std::string& name) {
    std::ifstream in(*dir_ / (name + ".calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The provider's list for a 4032 x 3024 photo; the 250h setting asks 334.
  ResizeSettingList Previews(const std::string& prefix, int64_t quality = 85) const {
    ResizeSettingList list;
    list.Items = {{1920, 1440, quality, (out_ / (prefix + "_1920le.webp")).string()},
                  {334, 250, quality, (out_ / (prefix + "_250h.webp")).string()},
                  {250, 250, quality, (out_ / (prefix + "_150sq.webp")).string()}};
    return list;
  }
  // Expects the three settings in the order Previews lists them, made from a 4:3 picture. The
  // second asks for 334x250, but the height is the tighter limit: 1920 x 250 / 1440 = 333.3, hence
  // 333.
  void ExpectPreviews(const ResizeSettingList& list) const {
    EXPECT_EQ(WebPSize(list.Items[0].TargetPath), (Dimensions{1920, 1440}));
    EXPECT_EQ(WebPSize(list.Items[1].TargetPath), (Dimensions{333, 250}));
    EXPECT_EQ(WebPSize(list.Items[2].TargetPath), (Dimensions{250, 250}));
  }
  // Counts over the whole test and every resizer built with logger_. GoogleTest makes a new
  // fixture object for each test, so the count starts at 0.
  int Warnings() const {
    int n = 0;
    for (const auto& r : capture_->Records()) n += r.level == utils::kLevelWarn;
    return n;
  }
  // The folder is only named here. Tests that don't create it themselves depend on ResizeAll
  // making it.
  void SetUp() override {
    out_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "previews";
  }

  static fs::path* dir_;
  fs::path out_;
  Originals originals_;
  std::shared_ptr<utils::testing::CaptureHandler> capture_ = std::make_shared<utils::testing::CaptureHandler>();
  // Must stay below capture_: members are initialised in the order of declaration, and the logger
  // would otherwise be built from a pointer that is not set yet.
  utils::Logger logger_{capture_};
};
fs::path* ResizeTest::dir_ = nullptr;

TEST_F(ResizeTest, ThreePreviewsThroughTheToolAndInProcess) {
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_);
  ASSERT_TRUE(resizer->VipsAvailable());
  auto tool_list = Previews("tool");
  auto tool_err = resizer->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), tool_list);
  ASSERT_FALSE(tool_err) << tool_err.message();
  ExpectPreviews(tool_list);

  auto inproc = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("does-not-exist"));
  ASSERT_FALSE(inproc->VipsAvailable());
  auto list = Previews("inproc");
  ASSERT_FALSE(inproc->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), list));
  ExpectPreviews(list);
  // Correct sizes alone would not show that the tool worked, because a failed run is redone in
  // process with the same sizes. The missing warning shows that no run failed, and that an absent
  // tool is no reason for one.
  EXPECT_EQ(Warnings(), 0);
}

// In process the previews are made side by side but written in setting order:
// the first setting that fails ends the list, the ones before it are written
// and none after it, and the failure names its own setting.
TEST_F(ResizeTest, InProcessFailureEndsTheListInSettingOrder) {
  auto inproc = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("does-not-exist"));
  fs::create_directories(out_);
  const fs::path blocker = out_ / "file";
  std::ofstream(blocker) << "x";  // a file where a folder is needed
  const std::string photo = (*dir_ / "photo.jpg").string();
  struct Case {
    size_t failing;  // which setting's folder is blocked
    std::string message;
  };
  // The messages name the size asked for, not the size that results: 334x250, although that
  // preview comes out 333 wide.
  const Case cases[] = {
      {0, "couldn't write 1920x1440 scaled image to "},
      {1, "couldn't write 334x250 scaled image to "},
      {2, "couldn't write 250x250 scaled image to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // A prefix of its own for each case, so files left by an earlier case can't pass for this
    // one's.
    auto list = Previews("fail" + std::to_string(c.failing));
    // The parent of this target is a regular file, so making the folder fails. Unlike a folder
    // without write permission, this also stops a test run as root.
    list.Items[c.failing].TargetPath = (blocker / "sub.webp").string();
    auto err = inproc->ResizeAll(utils::Context::Background(), photo, list);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.message + list.Items[c.failing].TargetPath + ": mkdir: "));
    for (size_t i = 0; i < list.Items.size(); ++i) {
      if (i == c.failing) continue;
      // With setting 1 blocked, preview 0 must exist and preview 2 must not, even if it had
      // already been computed.
      EXPECT_EQ(fs::exists(list.Items[i].TargetPath), i < c.failing) << i;
    }
  }
  // The same list without the blocked folder writes all three.
  auto list = Previews("whole");
  ASSERT_FALSE(inproc->ResizeAll(utils::Context::Background(), photo, list));
  ExpectPreviews(list);
}

TEST_F(ResizeTest, FailingToolSwitchesTheFormatToInProcessWithOneWarning) {
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("failing"));
  ASSERT_TRUE(resizer->VipsAvailable());
  const int before = Calls("failing");
  // A quality of -5 is outside the range writeWebP takes. The tool must receive it as it is,
  // checked at the end, and the in-process retry must still write all three files.
  auto list = Previews("first", -5);
  ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), list));
  ExpectPreviews(list);
  EXPECT_EQ(Warnings(), 1);
  EXPECT_TRUE(resizer->UseFallbackFor("jpg"));
  EXPECT_EQ(Calls("failing"), before + 1);  // the first setting only

  auto again = Previews("second");
  ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), again));
  ExpectPreviews(again);
  EXPECT_EQ(Warnings(), 1);
  // The second request never starts the tool, since the first one moved jpg in process for this
  // resizer's life.
  EXPECT_EQ(Calls("failing"), before + 1);

  // The tool is handed the quality unclamped and an absolute output name: a
  // temporary file beside the target, with the target's extension.
  std::ifstream calls(*dir_ / "failing.calls");
  // The log only grows, so its last line is the single resize run of the first request; the count
  // above shows that nothing followed it.
  std::string last, line;
  while (std::getline(calls, line)) last = line;
  const std::string head = (*dir_ / "photo.jpg").string() + " -s 1920x1440 -o " + out_.string() + "/.first_1920le.tmp-";
  EXPECT_THAT(last, ::testing::StartsWith(head));
  EXPECT_THAT(last, ::testing::EndsWith(".webp[Q=-5]"));
  // Six is the length of "[Q=-5]". What is left is still the whole command line, and filename()
  // keeps what follows its last slash: the temporary name.
  EXPECT_TRUE(utils::IsTemporaryName(fs::path(last.substr(0, last.size() - 6)).filename().string())) << last;
}

TEST_F(ResizeTest, ToolThatFailsOrIsKilledMidWriteLeavesNoFile) {
  // Writes half an output, then fails, hangs, or ends "well" with an empty
  // file: the targets never get a part-written file.
  const std::string write_half = "for a; do out=$a; done; out=${out%%\\[*}; ";
  // The loop in the prefix leaves the last argument in `out`, and the expansion cuts it at the
  // first "[", so "/p/a.webp[Q=85]" becomes "/p/a.webp", the file the tool is to write.
  Script("half-failing", write_half + "printf RIFF > \"$out\"; exit 1");
  Script("half-hanging", write_half + "printf RIFF > \"$out\"; exec sleep 10");
  // Reports success with an empty output, so the exit code alone can't reveal the failure.
  Script("empty-ok", write_half + ": > \"$out\"; exit 0");
  const fs::path photo = *dir_ / "photo.jpg";

  auto hanging = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("half-hanging"));
  ASSERT_TRUE(hanging->VipsAvailable());
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  const auto killed = Previews("killed");
  // Made beforehand so that the polling thread and the is_empty check have a folder to look at.
  fs::create_directories(out_);
  // The init-capture copies `cancel` into an ordinary variable, because a structured binding can't
  // be captured by name before C++20. After at most 2000 waits of 5 ms the thread cancels anyway,
  // so the join below can't hang on a tool that writes nothing.
  std::thread stop([&, cancel = cancel] {
    // Cancel once the tool has written part of its output.
    for (int i = 0; i < 2000; ++i) {
      bool written = false;
      std::error_code ec;
      // The file may vanish between listing and measuring. file_size then returns the largest
      // value of its type, which is above 0, so `ec` has to be tested after the call.
      for (const auto& e : fs::directory_iterator(out_, ec)) written |= fs::file_size(e.path(), ec) > 0 && !ec;
      if (written) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto err = hanging->ResizeAll(ctx, photo.string(), killed);
  // Joined before any check can leave the test: destroying a thread that is still joinable ends
  // the program.
  stop.join();
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  EXPECT_TRUE(fs::is_empty(out_)) << "neither a target nor a temporary file";

  // The next request makes the previews, in process after the failure.
  for (const char* tool : {"half-failing", "empty-ok"}) {
    auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool(tool));
    auto list = Previews(tool);
    ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), photo.string(), list)) << tool;
    ExpectPreviews(list);
    EXPECT_TRUE(resizer->UseFallbackFor("jpg")) << tool;
  }
  // The exact list proves more than the previews' presence: no temporary file is left by either
  // tool, and nothing of the cancelled request. It is sorted because directory order is
  // unspecified.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty-ok_150sq.webp", "empty-ok_1920le.webp", "empty-ok_250h.webp",
                                             "half-failing_150sq.webp", "half-failing_1920le.webp",
                                             "half-failing_250h.webp"}));
}

// The photo does exist; only the script's message says otherwise. The error therefore comes from
// the tool's output, and one missing file must not cost the whole format its tool.
TEST_F(ResizeTest, MissingOriginalFailsWithoutSwitching) {
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("missing"));
  auto err = resizer->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), Previews("m"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("couldn't resize non-existing file: " + (*dir_ / "photo.jpg").string() + ": "));
  EXPECT_FALSE(resizer->UseFallbackFor("jpg"));
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(ResizeTest, ZipEntriesAndUnknownFormatsGoInProcess) {
  const fs::path zip = *dir_ / "photos.zip";
  RunTool("cd '" + dir_->string() + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('photos.zip','w'); "
          "z.write('photo.jpg','2019/IMG_1.jpg'); z.close()\"");
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("failing"));
  const int before = Calls("failing");
  auto list = Previews("zip");
  ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), zip.string() + "/2019/IMG_1.jpg", list));
  ExpectPreviews(list);
  // The unchanged count is the real check, as a failed tool run would also end in correct
  // previews. It also means jpg is not yet switched, so the next request starts from the same
  // state.
  EXPECT_EQ(Calls("failing"), before);

  // The tool would put a target named with "%s" somewhere else.
  auto percent = Previews("%s");
  ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), (*dir_ / "photo.jpg").string(), percent));
  ExpectPreviews(percent);
  EXPECT_EQ(Calls("failing"), before);

  // A tool without HEIC support leaves heic and heif to the pipeline.
  auto noheic = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("noheic"));
  EXPECT_TRUE(noheic->VipsAvailable());
  EXPECT_TRUE(noheic->UseFallbackFor("heic"));
  EXPECT_TRUE(noheic->UseFallbackFor("heif"));
  // This script reports JPEG alone, so webp goes in process as well, while the tool's "jpeg"
  // covers the extension jpg.
  EXPECT_TRUE(noheic->UseFallbackFor("webp"));
  EXPECT_FALSE(noheic->UseFallbackFor("jpg"));
}

TEST_F(ResizeTest, CancellationEndsWithTheContextsError) {
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("slow"));
  ASSERT_TRUE(resizer->VipsAvailable());
  auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto err = resizer->ResizeAll(ctx, (*dir_ / "photo.jpg").string(), Previews("slow"));
  // The script sleeps for ten seconds, so returning within five shows that the tool was killed at
  // the deadline and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(utils::Is(err, utils::kErrDeadlineExceeded)) << err.message();
  // A run cut short by its context says nothing about the format, so jpg stays with the tool.
  EXPECT_FALSE(resizer->UseFallbackFor("jpg"));

  auto inproc = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("does-not-exist"));
  auto [ended, end] = utils::WithCancel(utils::Context::Background());
  end();
  auto err2 = inproc->ResizeAll(ended, (*dir_ / "photo.jpg").string(), Previews("ended"));
  EXPECT_TRUE(utils::Is(err2, utils::kErrCanceled)) << err2.message();
  EXPECT_FALSE(fs::exists(out_ / "ended_1920le.webp"));
}

// RightTop is EXIF orientation 6, a quarter turn: 64x48 as stored is shown as 48x64. At height 32
// the upright picture is 48 x 32 / 64 = 24 wide; resized as stored it would be about 43.
TEST_F(ResizeTest, RotatedTiffPreviewAgreesWithItsDimensions) {
  const fs::path tif = *dir_ / "rotated.tif";
  RunTool("convert -size 64x48 gradient:red-blue -orient RightTop '" + tif.string() + "'");
  auto in = NewPathReadCloserSizer(tif.string());
  ASSERT_TRUE(in.has_value());
  auto dims = getImageSize(**in, "tif");
  ASSERT_TRUE(dims.has_value()) << dims.error().message();
  EXPECT_EQ(*dims, (Dimensions{48, 64}));

  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("does-not-exist"));
  ResizeSettingList list;
  list.Items = {{0, 32, 85, (out_ / "tif.webp").string()}};
  ASSERT_FALSE(resizer->ResizeAll(utils::Context::Background(), tif.string(), list));
  EXPECT_EQ(WebPSize(out_ / "tif.webp"), (Dimensions{24, 32}));
}

// vipsthumbnail 8.14 leaves a HEIF picture as stored when only its EXIF
// orientation turns it: such originals are resized in process, upright and at
// the sizes asked for; other HEIF pictures still go to the tool.
TEST_F(ResizeTest, TurnedHeifPreviewsAreUpright) {
  const fs::path turned = *dir_ / "turned.heic";
  const fs::path plain = *dir_ / "plain.heic";
  for (const auto& [heic, orientation] : {std::pair{turned, 6}, std::pair{plain, 1}}) {
    const fs::path jpg = *dir_ / ("heic-src-" + std::to_string(orientation) + ".jpg");
    RunTool("convert -size 640x480 gradient:red-blue -fill white -draw 'circle 500,240 560,300' '" + jpg.string() +
            "'");
    // The "#" makes exiftool take the orientation as a number instead of a description.
    RunTool("exiftool -q -overwrite_original -Orientation#=" + std::to_string(orientation) + " '" + jpg.string() +
            "'");
    RunTool("heif-enc -q 80 '" + jpg.string() + "' -o '" + heic.string() + "'");
  }
  auto in = NewPathReadCloserSizer(turned.string());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*getImageSize(**in, "heic"), (Dimensions{480, 640}));

  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("passthrough"));
  ASSERT_TRUE(resizer->VipsAvailable());
  // Without this the unchanged call count below would prove nothing, because heic might be going
  // in process for every picture.
  ASSERT_FALSE(resizer->UseFallbackFor("heic"));
  ResizeSettingList list;
  list.Items = {{480, 640, 85, (out_ / "turned_a.webp").string()}, {250, 250, 85, (out_ / "turned_b.webp").string()}};
  int before = Calls("passthrough");
  auto err = resizer->ResizeAll(utils::Context::Background(), turned.string(), list);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Calls("passthrough"), before);
  EXPECT_EQ(WebPSize(list.Items[0].TargetPath), (Dimensions{480, 640}));
  EXPECT_EQ(WebPSize(list.Items[1].TargetPath), (Dimensions{250, 250}));

  list.Items = {{480, 640, 85, (out_ / "plain_a.webp").string()}, {250, 250, 85, (out_ / "plain_b.webp").string()}};
  before = Calls("passthrough");
  err = resizer->ResizeAll(utils::Context::Background(), plain.string(), list);
  ASSERT_FALSE(err) << err.message();
  // The tool runs once per setting, so two settings add two calls. The unturned 640x480 picture
  // fits the 480x640 box by its width: 480 x 480 / 640 = 360.
  EXPECT_EQ(Calls("passthrough"), before + 2);
  EXPECT_EQ(WebPSize(list.Items[0].TargetPath), (Dimensions{480, 360}));
  EXPECT_EQ(WebPSize(list.Items[1].TargetPath), (Dimensions{250, 250}));
  EXPECT_EQ(Warnings(), 0);
}

// Orientations 6 and 7 exchange the sides, 40x30 becoming 30x40; the mirror image (2) and the half
// turn (3) keep them.
TEST_F(ResizeTest, HeaderProbe) {
  struct Case {
    std::string name, make, ext;
    Dimensions want;
    std::string tag;
  } cases[] = {
      {"plain.jpg", "convert -size 40x30 xc:red", "jpg", {40, 30}},
      {"turned.jpg", "convert -size 40x30 xc:red", "jpg", {30, 40}, "-Orientation#=6"},
      {"transverse.jpg", "convert -size 40x30 xc:red", "jpg", {30, 40}, "-Orientation#=7"},
      {"mirrored.jpg", "convert -size 40x30 xc:red", "jpg", {40, 30}, "-Orientation#=2"},
      {"upside_down.jpg", "convert -size 40x30 xc:red", "jpg", {40, 30}, "-Orientation#=3"},
      {"plain.png", "convert -size 40x30 xc:red", "png", {40, 30}},
      {"named.png", "convert -size 40x30 xc:red", "gif", {40, 30}},  // content wins over the name
  };
  for (const auto& c : cases) {
    const fs::path p = *dir_ / c.name;
    RunTool(c.make + " '" + p.string() + "'");
    if (!c.tag.empty()) RunTool("exiftool -q -overwrite_original " + c.tag + " '" + p.string() + "'");
    auto in = NewPathReadCloserSizer(p.string());
    ASSERT_TRUE(in.has_value());
    auto dims = getImageSize(**in, c.ext);
    ASSERT_TRUE(dims.has_value()) << c.name << ": " << dims.error().message();
    EXPECT_EQ(*dims, c.want) << c.name;
  }
  // A HEIC file without EXIF data still has dimensions.
  const fs::path png = *dir_ / "h.png", heic = *dir_ / "h.heic";
  RunTool("convert -size 40x30 xc:red '" + png.string() + "'");
  RunTool("heif-enc -o '" + heic.string() + "' '" + png.string() + "'");
  auto in = NewPathReadCloserSizer(heic.string());
  ASSERT_TRUE(in.has_value());
  auto dims = getImageSize(**in, "heic");
  ASSERT_TRUE(dims.has_value()) << dims.error().message();
  EXPECT_EQ(*dims, (Dimensions{40, 30}));

  BufferReadSeeker text("just some text, no picture");
  auto bad = getImageSize(text, "txt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported format");
}

TEST_F(ResizeTest, DecodeErrors) {
  // The length is passed because the literal holds zero bytes, at which a plain C string would
  // end. The 24 bytes include the literal's own closing zero.
  BufferReadSeeker corrupt(std::string("RIFF\x10\0\0\0WEBPVP8 garbage", 24));
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger_, originals_, Tool("does-not-exist"));
  auto d = readAndDecode(corrupt, "webp", logger_);
  ASSERT_FALSE(d.has_value());
  // The literal is split after \x18 because a hex escape swallows every hex digit that follows,
  // and the "f" of "ftyp" is one.
  BufferReadSeeker hif(std::string("\0\0\0\x18" "ftypmif1", 12) + std::string(100, '\0'));
  auto h = readAndDecode(hif, "hif", logger_);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "unsupported image format: hif");
  ResizeSettingList empty;
  // No x.jpg is set up here; the message shows that the empty list is noticed before the original
  // is opened.
  EXPECT_EQ(resizer->ResizeAll(utils::Context::Background(), "x.jpg", empty).message(), "no resize settings provided");
  auto err = resizer->ResizeAll(utils::Context::Background(), (*dir_ / "nothing.jpg").string(), Previews("n"));
  EXPECT_THAT(err.message(), HasSubstr("couldn't get original reader for "));
}

// The provider's list over photos that shrink on load, and one too small to:
// every preview has the size a whole decode gives it (the sizes below).
TEST_F(ResizeTest, ShrunkDecodeGivesTheSizesOfAWholeDecode) {
  const fs::path wide = *dir_ / "photo.jpg", tall = *dir_ / "tall.jpg", turned = *dir_ / "turned.jpg",
                 small = *dir_ / "small.jpg";
  RunTool("convert -size 3024x4032 gradient:red-blue -fill white -draw 'circle 1500,3000 1800,3300' '" +
          tall.string() + "'");
  // The orientation is set on a copy because other tests share photo.jpg. HeaderProbe also leaves
  // a turned.jpg in this folder, and without overwrite_existing the copy would throw if that test
  // ran first.
  fs::copy_file(wide, turned, fs::copy_options::overwrite_existing);
  RunTool("exiftool -q -overwrite_original -Orientation#=6 '" + turned.string() + "'");
  RunTool("convert -size 800x600 gradient:red-blue '" + small.string() + "'");
  struct Case {
    fs::path file;
    // Half of 4032x3024 is 2016x1512, which still covers the 1920x1440 the list needs; a quarter,
    // 1008x756, would not. The 800x600 picture is already below the need and loads whole.
    int shrink;
    // For the tall photos the first box is limited by height: 3024 x 1440 / 4032 = 1080. The
    // second follows from that output: 1080 x 250 / 1440 = 187.5, rounded up to 188.
    Dimensions first, second;
  } cases[] = {
      {wide, 2, {1920, 1440}, {333, 250}},
      {tall, 2, {1080, 1440}, {188, 250}},
      {turned, 2, {1080, 1440}, {188, 250}},
      {small, 1, {1920, 1440}, {333, 250}},  // enlarged from the whole picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto list = Previews(c.file.stem().string());
    auto in = NewPathReadCloserSizer(c.file.string());
    ASSERT_TRUE(in);
    auto decoded = readAndDecode(**in, "jpg", logger_, DecodeHintFor(list));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->shrink, c.shrink);
    auto err = resizeAll(utils::Context::Background(), decoded->image, list, logger_,
                         Dimensions{decoded->width, decoded->height});
    ASSERT_FALSE(err) << err.message();
    std::vector<Dimensions> sizes;
    for (const auto& s : list.Items) sizes.push_back(WebPSize(s.TargetPath));
    EXPECT_THAT(sizes, ::testing::ElementsAre(c.first, c.second, Dimensions{250, 250}));
  }
}

// The two edges are collected separately over all settings: the largest long side and the largest
// short side, whichever way a box lies, so 1440x1920 needs the same as 1920x1440. With no sizes at
// all both stay 0.
TEST(ResizeSizes, DecodeHintCoversEverySetting) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> boxes;
    int long_edge, short_edge;
  } cases[] = {
      {{{1920, 1440}, {334, 250}, {250, 250}}, 1920, 1440},
      {{{250, 250}, {1920, 1440}}, 1920, 1440},  // the largest need, wherever it is
      {{{1440, 1920}}, 1920, 1440},
      {{{1920, 0}}, 1920, 1920},  // one side given: it may be either edge
      {{{0, 250}, {100, 100}}, 250, 250},
      {{{0, 0}}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    ResizeSettingList list;
    for (auto [w, h] : c.boxes) list.Items.push_back({w, h, 85, "x.webp"});
    const media::DecodeHint hint = DecodeHintFor(list);
    EXPECT_EQ(hint.min_long_edge, c.long_edge) << ::testing::PrintToString(c.boxes);
    EXPECT_EQ(hint.min_short_edge, c.short_edge) << ::testing::PrintToString(c.boxes);
  }
}

// The ratio is kept and the tighter side decides: 4000x3000 in a 1920 square gives 3000 x 1920 /
// 4000 = 1440. A side that would vanish is held at 1, as for 1000x1 in 10x10, where the height
// would be 0.01; with neither side given, both end at 1.
TEST(ResizeSizes, TargetSizeAndToolSizeText) {
  struct Case {
    int64_t sw, sh, tw, th;
    Dimensions want;
  } cases[] = {
      {4000, 3000, 1920, 1920, {1920, 1440}}, {100, 50, 0, 25, {50, 25}}, {1000, 1, 10, 10, {10, 1}},
      {3, 3, 2, 2, {2, 2}},                   {3000, 2000, 0, 0, {1, 1}}, {4032, 3024, 1920, 0, {1920, 1440}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeTargetSize(c.sw, c.sh, c.tw, c.th), c.want) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
  }
  EXPECT_EQ(formatSize(250, 250), "250x250");
  EXPECT_EQ(formatSize(0, 250), "x250");
  EXPECT_EQ(formatSize(1920, 0), "1920x");
  EXPECT_EQ(formatSize(0, 0), "x");
}

}  // namespace
}  // namespace vantorelm::platform
