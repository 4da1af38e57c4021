// The host platform of desktop computers and the command line.
//
// DesktopPlatform answers everything the core asks of its host: the data and
// cache folders (created 0700: they hold private media and the library), a
// device id, name and version, the user's locale and UTC offset, the
// connection type (always "wifi"), the worker count, descriptions of local
// files, image dimensions, video metadata, previews, resized images,
// transcoding, text recognition and model runs. It opens originals, plain
// files and zip entries alike, and scans the sync folders for new media.
// The command line builds one per command and sets its public fields before
// other threads use it; afterwards it holds no lock and many upload and
// indexing workers call it at once, only reading its fields.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/platform/desktop_logger.h"
#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/platform/resize.h"
#include "core/pkg/platform/scan.h"
#include "core/pkg/utils/os.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

// The locale when the user's culture can't be learned.
inline constexpr std::string_view kUnknownLocale = "unknown (error getting Windows locale)";

class DesktopPlatform : public Platform, public PlatformOriginalReader, public ToolRunner {
 public:
  // The sync folders, in the host's order; empty at construction.
  std::vector<SyncDirectory> Directories;
  // Logical processors available to the process, at least 2.
  int64_t WorkerCount = 2;
  bool SessionInvalid = false;
  // Text recognition, when a host attaches one (the command line does not).
  std::shared_ptr<platform::OcrRunner> OcrRunner;
  // Model runs; attached by the dependency container.
  std::shared_ptr<platform::OnnxRunner> OnnxRunner;
  std::function<void(const std::string& message, const std::string& stack)> CrashHandler;
  // Stores a folder's new last-scan time; set before the first scan.
  SetLastScanFunc SetDirectoryLastScan;

  bool AutoUpdateSupported() const { return false; }
  utils::Result<std::string> CacheDirectory() override { return cache_directory_; }
  utils::Result<std::string> DataDirectory() override { return data_directory_; }
  utils::Result<std::string> DeviceID() override { return id_; }
  std::string GetConnectionType() override { return std::string(kConnectionWifi); }
  utils::Result<int64_t> GetCurrenUTCOffsetMinutes() override { return tz_minutes_; }
  // Image classification does not exist on the desktop: "not implemented".
  utils::Result<AsyncTaskPtr> GetImageClassification(const std::string& path) override;
  utils::Result<std::string> GetLocale() override { return locale_; }
  // The displayed size from the image header (orientation applied).
  utils::Result<Dimensions> GetOriginalImageDimensions(const std::string& path) override;
  // An archive path (SplitZipPath) opens as an archive entry, any other as a file.
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override;
  // -1 and the open error when the original can't be opened.
  utils::Result<int64_t> GetOriginalSize(const std::string& path);
  // The probe of the video; it can't be cancelled from outside.
  utils::Result<VideoMetaData> GetVideoMetaData(const std::string& path) override;
  utils::Result<AsyncTaskPtr> GetVideoPreview(const std::string& path, const ResizeSettingList& settings) override;
  utils::Result<int64_t> GetWorkerCount() override { return WorkerCount; }
  // The first sync folder's path; "" (and a warning) without one.
  std::string LibraryDirectory() const;
  // A file's description; an archive path is not looked up on disk (size 0,
  // no date, no collection). A file whose status can't be read fails.
  utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string& path) override;
  std::shared_ptr<platform::Logger> Logger() override;
  utils::Result<std::string> Name() override { return name_; }
  // Calls CrashHandler when one is set.
  void ReportCrash(const std::string& message, const std::string& stack) const;
  // The attached runner's task, or one that fails with "not available".
  utils::Result<AsyncTaskPtr> RunOcr(const std::string& path) override;
  AsyncDataTaskPtr RunOnnxModel(const std::string& model_name, const ByteString& input,
                                const IntegerList& shape) override;
  // A task over the resizer; its result is "ok" or "error".
  utils::Result<AsyncTaskPtr> ScaleMediaAll(const std::string& path, const ResizeSettingList& settings) override;
  // Walks the sync folders (see ScanDirectories); the time is not used.
  void ScanForNewItems(const utils::ContextPtr& ctx, const utils::Time& unused, const ScanItemFunc& on_item,
                      const ScanSkipFunc& on_skip = {});
  void SessionInvalidated() { SessionInvalid = true; }
  void SetLocale(std::string locale) { locale_ = std::move(locale); }
  void SetTimeZoneMinutes(int64_t minutes) { tz_minutes_ = minutes; }
  // Digests of the original's bytes, streamed; open and read errors unchanged.
  utils::Result<ByteString> Sha1HashMedia(const std::string& path);
  utils::Result<ByteString> XxHashMedia(const std::string& path);
  // An ffmpeg task writing an H.264/AAC MP4; an archive entry is unpacked
  // into the cache folder first and removed when the task has run.
  utils::Result<AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                           int64_t width, int64_t height, int64_t mbps) override;
  utils::Result<std::string> Version() override;

  const utils::Logger& StructuredLogger() const { return logger_; }
  // Built on first use: asking vipsthumbnail for its version and formats runs
  // it twice, which a command that makes no preview need not wait for.
  DesktopResizer& ImageResizer();

 private:
  friend utils::Result<std::unique_ptr<DesktopPlatform>> NewDesktopPlatform(const std::string& device_id,
                                                                           const std::string& data_directory,
                                                                           utils::Logger logger, bool cli);
  DesktopPlatform(std::shared_ptr<platform::Logger> tool_logger, int64_t tz_minutes)
      : ToolRunner(std::move(tool_logger), tz_minutes) {}

  std::string data_directory_;
  std::string cache_directory_;
  std::string id_;
  utils::Logger logger_;
  std::string locale_;
  std::string name_;
  std::once_flag resizer_once_;
  std::unique_ptr<DesktopResizer> resizer_;
};

// Creates the data folder and its "cache" folder (0700, with missing parents;
// existing ones lose group and other access, a failure to narrow them only
// warns) and builds the platform: name "cli" for the command line, else
// "desktop"; the UTC offset and locale as they are now. Fails when a folder
// can't be created.
utils::Result<std::unique_ptr<DesktopPlatform>> NewDesktopPlatform(const std::string& device_id,
                                                                  const std::string& data_directory,
                                                                  utils::Logger logger, bool cli);

// The user's culture name ("de-AT" for LANG=de_AT.UTF-8), or kUnknownLocale.
std::string getLocale(const utils::Os& os = utils::DefaultOs());

}  // namespace vantorelm::platform
