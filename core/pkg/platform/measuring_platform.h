// The measuring decorator: times every call into the host's platform.
//
// The dependency container wraps the host's platform once, when it is built,
// and hands the wrapped platform to every service, so each host call leaves a
// timing record in the core's log ("⏱️ started", then finished, finished
// slowly or failed, under a name such as "Platform.LocalMediaItem"). Calls
// that hand out tasks are timed only for obtaining the task. Errors and values
// pass through unchanged. The decorators hold no mutable state and take no
// lock: they may be called from any number of threads as far as the host
// allows.
#pragma once

#include <memory>

#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

class MeasuringPlatform : public virtual Platform {
 public:
  // `now` is the clock of the timing records (tests fix it).
  MeasuringPlatform(std::shared_ptr<Platform> delegate, utils::Logger logger,
                    utils::MonotonicNow now = utils::SteadyNow());

  // The host's platform itself, never another decorator.
  std::shared_ptr<Platform> Delegate() const { return delegate_; }

  utils::Result<std::string> CacheDirectory() override;
  utils::Result<std::string> DataDirectory() override;
  utils::Result<std::string> DeviceID() override;
  std::string GetConnectionType() override;
  utils::Result<int64_t> GetCurrenUTCOffsetMinutes() override;
  utils::Result<AsyncTaskPtr> GetImageClassification(const std::string& path) override;
  utils::Result<std::string> GetLocale() override;
  utils::Result<Dimensions> GetOriginalImageDimensions(const std::string& path) override;
  utils::Result<VideoMetaData> GetVideoMetaData(const std::string& path) override;
  utils::Result<AsyncTaskPtr> GetVideoPreview(const std::string& path, const ResizeSettingList& settings) override;
  utils::Result<int64_t> GetWorkerCount() override;
  utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string& path) override;
  std::shared_ptr<platform::Logger> Logger() override;
  utils::Result<std::string> Name() override;
  utils::Result<AsyncTaskPtr> RunOcr(const std::string& path) override;
  AsyncDataTaskPtr RunOnnxModel(const std::string& model_name, const ByteString& input,
                                const IntegerList& shape) override;
  utils::Result<AsyncTaskPtr> ScaleMediaAll(const std::string& path, const ResizeSettingList& settings) override;
  utils::Result<AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                           int64_t width, int64_t height, int64_t mbps) override;
  utils::Result<std::string> Version() override;

 protected:
  // Times `op` under `name` with the value-and-error timing.
  template <typename F>
  auto TimeV(std::string_view name, F&& op) {
    return utils::MeasureDurationV(logger_, name, std::forward<F>(op), now_);
  }

  std::shared_ptr<Platform> delegate_;
  utils::Logger logger_;
  utils::MonotonicNow now_;
};

class MeasuringIOSPlatform : public MeasuringPlatform, public IOSPlatform {
 public:
  MeasuringIOSPlatform(std::shared_ptr<IOSPlatform> delegate, utils::Logger logger,
                       utils::MonotonicNow now = utils::SteadyNow());

  utils::Error CopyLivePhotoVideoToPath(const std::string& reference, const std::string& target) override;
  utils::Error CopyOriginalToPath(const std::string& reference, const std::string& target) override;
  utils::Result<std::string> GetMediaAlbums() override;
  utils::Result<std::shared_ptr<IOSReader>> GetOriginalIOSMediaReader(const std::string& reference) override;
  utils::Result<ByteString> LocalMediaItems(const std::string& cursor) override;
  bool OcrAvailable() override;
  utils::Result<AsyncTaskPtr> TranscodeLivePhotoVideoH264AAC(const std::string& reference, const std::string& target,
                                                            int64_t mbps) override;

 private:
  std::shared_ptr<IOSPlatform> ios_;
};

class MeasuringAndroidPlatform : public MeasuringPlatform, public AndroidPlatform {
 public:
  MeasuringAndroidPlatform(std::shared_ptr<AndroidPlatform> delegate, utils::Logger logger,
                           utils::MonotonicNow now = utils::SteadyNow());

  utils::Result<AsyncTaskPtr> FetchTranslationModel(const std::string& model, bool flag) override;
  utils::Result<ByteString> GetImageEmbedding(const std::string& path) override;
  utils::Result<std::string> GetMediaBuckets() override;
  utils::Result<std::shared_ptr<FileDescriptor>> GetOriginalFileDescriptor(const std::string& reference) override;
  utils::Result<ByteString> GetTextEmbedding(const std::string& text) override;
  utils::Result<ByteString> LocalMediaItems(const std::string& cursor) override;
  utils::Result<AsyncTaskPtr> TranslateFromEnglish(const std::string& a, const std::string& b) override;
  utils::Result<AsyncTaskPtr> TranslateToEnglish(const std::string& a, const std::string& b) override;

 private:
  std::shared_ptr<AndroidPlatform> android_;
};

std::shared_ptr<MeasuringPlatform> NewMeasuringPlatform(std::shared_ptr<Platform> host, utils::Logger logger);
std::shared_ptr<MeasuringIOSPlatform> NewMeasuringIOSPlatform(std::shared_ptr<IOSPlatform> host, utils::Logger logger);
std::shared_ptr<MeasuringAndroidPlatform> NewMeasuringAndroidPlatform(std::shared_ptr<AndroidPlatform> host,
                                                                      utils::Logger logger);

// The decorator that fits the host: iOS when it implements IOSPlatform (also
// when it implements both), else Android, else the plain one.
std::shared_ptr<MeasuringPlatform> NewMeasuringPlatformFor(std::shared_ptr<Platform> host, utils::Logger logger);

}  // namespace vantorelm::platform
