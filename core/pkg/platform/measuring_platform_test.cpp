/*
 * Checks the timing records and the pass-through of the measuring decorators against fake hosts.
 * No test sleeps: a slow host call moves a time point that the fixture owns, and the decorator
 * reads that same point through Now(), so durations come out exact. Each test wraps a host, makes
 * calls and reads the captured records back in the order they were written. Hosts come from
 * MakeHost, which hands them the fixture's clock; a host on another clock would seem to take no
 * time. The last part covers the choice of decorator by the interfaces a host implements.
 */
#include "core/pkg/platform/measuring_platform.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::platform {
namespace {

using std::chrono::milliseconds;
using utils::testing::CaptureHandler;

// A host whose calls take as long as the test says, on a clock the test owns.
class FakeHost : public virtual Platform {
 public:
  // The time point is shared with the fixture, so a step made by the host shows up in the
  // decorator's next reading of the clock.
  explicit FakeHost(std::shared_ptr<std::chrono::steady_clock::time_point> clock) : clock_(std::move(clock)) {}
  // Stands in for time spent working. With the default delay of 0 the clock stays put.
  // CacheDirectory, GetWorkerCount and RunOnnxModel call it; the other fake methods take no time
  // whatever `delay` says.
  void Take() { *clock_ += delay; }

  // The comma operator runs Take() first, drops its void result and returns the string.
  utils::Result<std::string> CacheDirectory() override { return Take(), std::string("/cache"); }
  utils::Result<std::string> DataDirectory() override { return std::string("/data"); }
  utils::Result<std::string> DeviceID() override { return std::string("dev"); }
  std::string GetConnectionType() override { return "wifi"; }
  utils::Result<int64_t> GetCurrenUTCOffsetMinutes() override { return int64_t{60}; }
  utils::Result<AsyncTaskPtr> GetImageClassification(const std::string&) override { return AsyncTaskPtr{}; }
  utils::Result<std::string> GetLocale() override { return std::string("de-AT"); }
  utils::Result<Dimensions> GetOriginalImageDimensions(const std::string&) override { return Dimensions{4, 3}; }
  utils::Result<VideoMetaData> GetVideoMetaData(const std::string&) override {
    if (fail) return utils::Unexpected(utils::NewError("probe failed"));
    return VideoMetaData{};
  }
  utils::Result<AsyncTaskPtr> GetVideoPreview(const std::string&, const ResizeSettingList&) override {
    return AsyncTaskPtr{};
  }
  utils::Result<int64_t> GetWorkerCount() override {
    // Time passes before the failure check, so a failing call costs the same delay as a good one.
    Take();
    if (fail) return utils::Unexpected(utils::NewError("no count"));
    return int64_t{8};
  }
  utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string& path) override {
    platform::LocalMediaItem item;
    // Echoes the path, which lets a test see in one step that the argument reached the host and
    // the result came back.
    item.LocalReference = path;
    return item;
  }
  std::shared_ptr<platform::Logger> Logger() override { return nullptr; }
  utils::Result<std::string> Name() override { return std::string("cli"); }
  utils::Result<AsyncTaskPtr> RunOcr(const std::string&) override { return AsyncTaskPtr{}; }
  AsyncDataTaskPtr RunOnnxModel(const std::string&, const ByteString&, const IntegerList&) override {
    Take();
    return onnx_task;
  }
  utils::Result<AsyncTaskPtr> ScaleMediaAll(const std::string&, const ResizeSettingList&) override {
    return AsyncTaskPtr{};
  }
  utils::Result<AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string&, const std::string&, int64_t, int64_t,
                                                           int64_t) override {
    return AsyncTaskPtr{};
  }
  utils::Result<std::string> Version() override { return std::string("1.0"); }

  milliseconds delay{0};
  bool fail = false;
  // Made once per host and returned by each RunOnnxModel call, so a test can compare pointers to
  // prove that the decorator hands back the host's own task.
  AsyncDataTaskPtr onnx_task = utils::NewDefaultAsyncDataTask(
      [](const utils::ContextPtr&) { return std::pair{std::vector<uint8_t>{}, utils::Error()}; });

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> clock_;
};

// FakeHost inherits Platform virtually and shares that one base with IOSPlatform, so its overrides
// also answer calls made through the iOS interface. The inherited constructor takes the clock.
class FakeIOS : public FakeHost, public IOSPlatform {
 public:
  using FakeHost::FakeHost;
  utils::Error CopyLivePhotoVideoToPath(const std::string&, const std::string&) override {
    // Fails on each call, which gives the tests a failing method that returns a bare Error instead
    // of a Result.
    return utils::NewError("no video");
  }
  utils::Error CopyOriginalToPath(const std::string&, const std::string&) override { return {}; }
  utils::Result<std::string> GetMediaAlbums() override { return std::string(); }
  utils::Result<std::shared_ptr<IOSReader>> GetOriginalIOSMediaReader(const std::string&) override {
    return std::shared_ptr<IOSReader>();
  }
  utils::Result<ByteString> LocalMediaItems(const std::string&) override { return ByteString{1, 2}; }
  bool OcrAvailable() override { return true; }
  utils::Result<AsyncTaskPtr> TranscodeLivePhotoVideoH264AAC(const std::string&, const std::string&,
                                                            int64_t) override {
    return AsyncTaskPtr{};
  }
};

class FakeAndroid : public FakeHost, public AndroidPlatform {
 public:
  using FakeHost::FakeHost;
  utils::Result<AsyncTaskPtr> FetchTranslationModel(const std::string&, bool) override { return AsyncTaskPtr{}; }
  utils::Result<ByteString> GetImageEmbedding(const std::string&) override { return ByteString{}; }
  utils::Result<std::string> GetMediaBuckets() override { return std::string("Camera|||Screenshots"); }
  utils::Result<std::shared_ptr<FileDescriptor>> GetOriginalFileDescriptor(const std::string&) override {
    return std::shared_ptr<FileDescriptor>();
  }
  utils::Result<ByteString> GetTextEmbedding(const std::string&) override { return ByteString{}; }
  utils::Result<ByteString> LocalMediaItems(const std::string&) override { return ByteString{3}; }
  utils::Result<AsyncTaskPtr> TranslateFromEnglish(const std::string&, const std::string&) override {
    return AsyncTaskPtr{};
  }
  utils::Result<AsyncTaskPtr> TranslateToEnglish(const std::string&, const std::string&) override {
    return AsyncTaskPtr{};
  }
};

// A host with both mobile interfaces, needed to pin which one wins when the decorator is chosen.
class FakeBoth : public FakeIOS, public AndroidPlatform {
 public:
  using FakeIOS::FakeIOS;
  using FakeIOS::LocalMediaItems;
  utils::Result<AsyncTaskPtr> FetchTranslationModel(const std::string&, bool) override { return AsyncTaskPtr{}; }
  utils::Result<ByteString> GetImageEmbedding(const std::string&) override { return ByteString{}; }
  utils::Result<std::string> GetMediaBuckets() override { return std::string(); }
  utils::Result<std::shared_ptr<FileDescriptor>> GetOriginalFileDescriptor(const std::string&) override {
    return std::shared_ptr<FileDescriptor>();
  }
  utils::Result<ByteString> GetTextEmbedding(const std::string&) override { return ByteString{}; }
  // Both interfaces declare this method with the same signature, and this one override serves
  // both. The call must stay qualified: without `FakeIOS::` it would call itself without end.
  utils::Result<ByteString> LocalMediaItems(const std::string& c) override { return FakeIOS::LocalMediaItems(c); }
  utils::Result<AsyncTaskPtr> TranslateFromEnglish(const std::string&, const std::string&) override {
    return AsyncTaskPtr{};
  }
  utils::Result<AsyncTaskPtr> TranslateToEnglish(const std::string&, const std::string&) override {
    return AsyncTaskPtr{};
  }
};

// googletest builds a new fixture for each test, so each starts with the clock at its epoch and no
// records.
class MeasuringPlatformTest : public testing::Test {
 protected:
  template <typename Host>
  std::shared_ptr<Host> MakeHost() {
    return std::make_shared<Host>(clock_);
  }
  // Captures the shared pointer by value: the function keeps the time point alive and sees later
  // steps, where a copy of the time itself would stay frozen.
  utils::MonotonicNow Now() {
    return [c = clock_] { return *c; };
  }
  // (level, message, name) of each record.
  std::vector<std::tuple<int, std::string, std::string>> Lines() {
    std::vector<std::tuple<int, std::string, std::string>> out;
    for (const auto& r : capture_->Records()) out.emplace_back(r.level, r.message, CaptureHandler::Attr(r, "name"));
    return out;
  }

  std::shared_ptr<std::chrono::steady_clock::time_point> clock_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // Must be declared before logger_, which is built from it; members are initialised in the order
  // of their declaration.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  utils::Logger logger_{capture_};
};

using Line = std::tuple<int, std::string, std::string>;

// Pins the limit for a slow call from both sides: 250 ms must give a warning, 200 ms must not.
TEST_F(MeasuringPlatformTest, SlowAndQuickCalls) {
  auto host = MakeHost<FakeHost>();
  MeasuringPlatform m(host, logger_, Now());
  // Can be changed after wrapping, because the decorator holds this same host and not a copy.
  host->delay = milliseconds(250);
  auto n = m.GetWorkerCount();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8);
  host->delay = milliseconds(200);
  (void)m.GetWorkerCount();
  // Comparing the whole list also proves the order and that nothing else was logged.
  EXPECT_EQ(Lines(), (std::vector<Line>{
                         {utils::kLevelDebug, "⏱️ started", "Platform.GetWorkerCount"},
                         {utils::kLevelWarn, "⏱️🐢 ✅ finished slowly", "Platform.GetWorkerCount"},
                         {utils::kLevelDebug, "⏱️ started", "Platform.GetWorkerCount"},
                         {utils::kLevelDebug, "⏱️ ✅ finished", "Platform.GetWorkerCount"},
                     }));
  // Record 1 is the finish of the first call; record 0 is its start, written before a duration is
  // known.
  EXPECT_EQ(CaptureHandler::Attr(capture_->Records()[1], "duration"), "250ms");
}

TEST_F(MeasuringPlatformTest, FailuresPassThroughAndAreLoggedOnce) {
  auto host = MakeHost<FakeHost>();
  host->fail = true;
  MeasuringPlatform m(host, logger_, Now());
  auto meta = m.GetVideoMetaData("/v.mp4");
  ASSERT_FALSE(meta);
  // The message must arrive bare, without a prefix from the decorator.
  EXPECT_EQ(meta.error().message(), "probe failed");
  auto records = capture_->Records();
  // Start and failure only: a failed call gets no additional finish record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, utils::kLevelError);
  EXPECT_EQ(records[1].message, "⏱️ ❌ failed");
  EXPECT_EQ(CaptureHandler::Attr(records[1], "name"), "Platform.GetVideoMetaData");
  EXPECT_EQ(CaptureHandler::Attr(records[1], "err"), "probe failed");
}

TEST_F(MeasuringPlatformTest, EveryTimedCallCarriesItsName) {
  auto host = MakeHost<FakeHost>();
  MeasuringPlatform m(host, logger_, Now());
  ResizeSettingList none;
  // GetWorkerCount is left out because the first test covers its name. GetConnectionType, Logger
  // and RunOnnxModel are left out because they are not timed.
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"Platform.CacheDirectory", [&] { (void)m.CacheDirectory(); }},
      {"Platform.DataDirectory", [&] { (void)m.DataDirectory(); }},
      {"Platform.DeviceID", [&] { (void)m.DeviceID(); }},
      {"Platform.GetCurrenUTCOffsetMinutes", [&] { (void)m.GetCurrenUTCOffsetMinutes(); }},
      {"Platform.GetImageClassification", [&] { (void)m.GetImageClassification("p"); }},
      {"Platform.GetLocale", [&] { (void)m.GetLocale(); }},
      {"Platform.GetOriginalImageDimensions", [&] { (void)m.GetOriginalImageDimensions("p"); }},
      {"Platform.GetVideoMetaData", [&] { (void)m.GetVideoMetaData("p"); }},
      {"Platform.GetVideoPreview", [&] { (void)m.GetVideoPreview("p", none); }},
      {"Platform.LocalMediaItem", [&] { (void)m.LocalMediaItem("p"); }},
      {"Platform.Name", [&] { (void)m.Name(); }},
      {"Platform.RunOcr", [&] { (void)m.RunOcr("p"); }},
      {"Platform.ScaleMediaAll", [&] { (void)m.ScaleMediaAll("p", none); }},
      {"Platform.TranscodeOriginalVideoH264AAC", [&] { (void)m.TranscodeOriginalVideoH264AAC("a", "b", 0, 0, 4); }},
      {"Platform.Version", [&] { (void)m.Version(); }},
  };
  for (const auto& c : cases) {
    // Records pile up over the loop, so each case looks only at the two that follow this count.
    size_t before = capture_->Records().size();
    c.call();
    auto lines = Lines();
    // ASSERT ends the test on a wrong count, which keeps the two index accesses below in range.
    ASSERT_EQ(lines.size(), before + 2) << c.name;
    EXPECT_EQ(lines[before], (Line{utils::kLevelDebug, "⏱️ started", c.name}));
    EXPECT_EQ(lines[before + 1], (Line{utils::kLevelDebug, "⏱️ ✅ finished", c.name}));
  }
  auto item = m.LocalMediaItem("/x.jpg");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->LocalReference, "/x.jpg");
}

TEST_F(MeasuringPlatformTest, PlainForwardsLogNothing) {
  auto host = MakeHost<FakeIOS>();
  MeasuringIOSPlatform m(host, logger_, Now());
  EXPECT_EQ(m.GetConnectionType(), "wifi");
  EXPECT_EQ(m.Logger(), nullptr);
  EXPECT_TRUE(m.OcrAvailable());
  // The host is compared as a Platform pointer, since the address of that base may differ from the
  // address of the whole object.
  EXPECT_EQ(m.Delegate().get(), static_cast<Platform*>(host.get()));
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(MeasuringPlatformTest, OnnxRunsAreNotTimed) {
  auto host = MakeHost<FakeHost>();
  // Far above the slow limit, so a timed call would show up as a warning. The single debug record
  // below proves that no timing took place.
  host->delay = milliseconds(5000);
  MeasuringPlatform m(host, logger_, Now());
  auto task = m.RunOnnxModel("yolov5s", ByteString(12), NewIntegerList({2, 2, 3}));
  EXPECT_EQ(task, host->onnx_task);
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, utils::kLevelDebug);
  EXPECT_EQ(records[0].message, "called Platform.RunOnnxModel");
  EXPECT_EQ(CaptureHandler::Attr(records[0], "modelName"), "yolov5s");
}

// The factory takes no clock, so these wrappers do not follow clock_ and the checks leave
// durations out.
TEST_F(MeasuringPlatformTest, MobileHostsGetTheirDecorators) {
  auto ios = MakeHost<FakeIOS>();
  auto wrapped = NewMeasuringPlatformFor(ios, logger_);
  auto as_ios = std::dynamic_pointer_cast<IOSPlatform>(wrapped);
  // ASSERT, not EXPECT, since the pointer is dereferenced below.
  ASSERT_NE(as_ios, nullptr);
  EXPECT_EQ(wrapped->Delegate().get(), static_cast<Platform*>(ios.get()));
  (void)as_ios->LocalMediaItems("");
  EXPECT_EQ(as_ios->CopyLivePhotoVideoToPath("r", "t").message(), "no video");
  (void)wrapped->LocalMediaItem("x");
  std::vector<std::string> names;
  // One start record belongs to each timed call, so keeping only those gives the order of calls.
  // The base method called last must still carry the "Platform." prefix on an iOS decorator.
  for (const auto& [level, msg, name] : Lines()) {
    if (msg == "⏱️ started") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"IOSPlatform.LocalMediaItems", "IOSPlatform.CopyLivePhotoVideoToPath",
                                             "Platform.LocalMediaItem"}));
  // The failed copy is logged once at error level.
  EXPECT_EQ(std::get<0>(Lines()[3]), utils::kLevelError);

  auto android = MakeHost<FakeAndroid>();
  auto a = std::dynamic_pointer_cast<AndroidPlatform>(NewMeasuringPlatformFor(android, logger_));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->GetMediaBuckets(), "Camera|||Screenshots");
  // The capture still holds the iOS records from above; only the last record belongs to this call.
  EXPECT_EQ(std::get<2>(Lines().back()), "AndroidPlatform.GetMediaBuckets");

  // iOS takes precedence, and the wrapper must not offer the Android interface as well.
  auto both = NewMeasuringPlatformFor(MakeHost<FakeBoth>(), logger_);
  EXPECT_NE(std::dynamic_pointer_cast<IOSPlatform>(both), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<AndroidPlatform>(both), nullptr);

  auto plain = NewMeasuringPlatformFor(MakeHost<FakeHost>(), logger_);
  EXPECT_EQ(std::dynamic_pointer_cast<IOSPlatform>(plain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<AndroidPlatform>(plain), nullptr);
}

TEST_F(MeasuringPlatformTest, SlowErrorOnlyCallsUseThePlainSlowLine) {
  auto host = MakeHost<FakeIOS>();
  host->delay = milliseconds(300);
  // CopyOriginalToPath does not move the clock, so the readings do it: the first gives 0 ms, the
  // next 300 ms, which is over the slow limit.
  MeasuringIOSPlatform m(host, logger_, [this] {
    // Each reading of the clock moves it on, so the call counts as slow.
    auto t = *clock_;
    *clock_ += milliseconds(300);
    return t;
  });
  // An empty Error converts to false, so this expects success.
  EXPECT_FALSE(m.CopyOriginalToPath("r", "t"));
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, utils::kLevelWarn);
  // Calls that return a bare Error use this text without the turtle, unlike the slow
  // GetWorkerCount record in the first test.
  EXPECT_EQ(records[1].message, "⏱️ ✅ finished slowly");
}

}  // namespace
}  // namespace vantorelm::platform
