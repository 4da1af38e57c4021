// The host abstraction: everything the core needs from the device it runs on.
//
// `Platform` is how the core reaches the data and cache folders, the host's
// name, version, device id, locale and time zone, the connection type, the
// worker count, the description of local media files, image dimensions, video
// metadata, previews, resized images, video transcoding, text recognition,
// model runs and the host's log sink. The desktop and command-line host
// implements `Platform`; the mobile hosts implement `IOSPlatform` or
// `AndroidPlatform`, which add their own operations. The dependency container
// wraps the host's platform in the measuring decorator and hands it to every
// service. One platform object is shared by all threads: implementations must
// allow concurrent calls. The records here are plain values; a task object is
// used by one caller, except that `CancelTask` may come from any thread.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/media/reader.h"
#include "core/pkg/platform/logger.h"
#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::platform {

using ByteString = std::vector<std::uint8_t>;

// Long platform operations hand out tasks: `StartTask` does the work on the
// calling thread, `Result` is read afterwards, `CancelTask` stops it.
using AsyncTask = utils::AsyncTask;
using AsyncDataTask = utils::AsyncDataTask;
using AsyncTaskPtr = std::shared_ptr<AsyncTask>;
using AsyncDataTaskPtr = std::shared_ptr<AsyncDataTask>;

// The list separator of joined texts: sub-folder levels of a collection, tool
// argument lists, Android buckets.
inline constexpr std::string_view kListSeparator = "|||";

// Kinds of local file, as `LocalMediaItem::Type` and `MediaType` give them.
inline constexpr int64_t kTypeUnknown = -1;
inline constexpr int64_t kTypePhoto = 0;
inline constexpr int64_t kTypeVideo = 1;
inline constexpr int64_t kTypeLivePhoto = 2;

// Connection types as `GetConnectionType` names them.
inline constexpr std::string_view kConnectionWifi = "wifi";
inline constexpr std::string_view kConnectionCellular = "cellular";
inline constexpr std::string_view kConnectionOffline = "offline";

// One media file that the platform found or a host handed in.
struct LocalMediaItem {
  // On the desktop the file's path (an archive path for a zip entry); on a
  // mobile host the host's own identifier.
  std::string LocalReference;
  // kTypePhoto, kTypeVideo, kTypeLivePhoto or kTypeUnknown.
  int64_t Type = kTypeUnknown;
  std::string Name;  // base name
  // The album: the sub-folder path below the sync folder, levels joined with
  // kListSeparator; empty for a file directly in the sync folder.
  std::string Collection;
  // RFC 3339, with or without fractional seconds; empty when unknown.
  std::string DateAdded;
  std::string MimeType;  // empty on the desktop
  int64_t Size = 0;      // bytes; 0 when unknown
  bool Liked = false;
  int64_t Width = 0;
  int64_t Height = 0;
  double GPSLatitude = 0;
  double GPSLongitude = 0;
  std::string Camera;

  // The SHA-1 of the content at LocalReference, or the error of reading it.
  utils::Result<ByteString> Sha1() const;
};

struct Dimensions {
  int64_t Width = 0;
  int64_t Height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

struct GPSCoordinates {
  double Latitude = 0;
  double Longitude = 0;
  // "lat=%f, long=%f".
  std::string String() const;
  friend bool operator==(const GPSCoordinates&, const GPSCoordinates&) = default;
};

struct DeviceInfo {
  std::string Model;
  std::string Maker;
  // "Model: %s, Maker: %s".
  std::string String() const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What a platform knows about one video.
struct VideoMetaData {
  int64_t Width = 0;   // as the probe reports it
  int64_t Height = 0;
  double DurationInSeconds = 0;
  int64_t Size = 0;  // bytes
  std::optional<platform::GPSCoordinates> GpsCoordinates;
  std::optional<platform::DeviceInfo> DeviceInfo;
  std::string Timestamp;  // capture time, RFC 3339
  std::string Codec;      // empty on the desktop
  int64_t BitsPerSecond = 0;
  // Display rotation in degrees; 0 where the probe already exchanged width
  // and height.
  int64_t Rotation = 0;
  std::string Name;
  double Fps = 0;

  // The 14-line description that the representation provider logs; absent
  // place and device print "nil".
  std::string String() const;
  // Width and height as displayed: exchanged for every rotation but 0 and 180.
  int64_t GetCorrectedWidth() const;
  int64_t GetCorrectedHeight() const;
  friend bool operator==(const VideoMetaData&, const VideoMetaData&) = default;
};

// One requested output of a preview or resize run.
struct ResizeSetting {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Quality = 0;  // encoder quality; 0 or less: the encoder's default
  std::string TargetPath;
  friend bool operator==(const ResizeSetting&, const ResizeSetting&) = default;
};

struct ResizeSettingList {
  std::vector<ResizeSetting> Items;

  int64_t Size() const { return static_cast<int64_t>(Items.size()); }
  // The setting at `index` (a reference into the list); nullptr outside
  // 0..Size()-1.
  ResizeSetting* Get(int64_t index);
  const ResizeSetting* Get(int64_t index) const;
};

// A tensor shape handed to `RunOnnxModel`.
class IntegerList {
 public:
  IntegerList() = default;
  explicit IntegerList(std::vector<int64_t> values) : values_(std::move(values)) {}
  int64_t Size() const { return static_cast<int64_t>(values_.size()); }
  // 0 outside 0..Size()-1.
  int64_t Get(int64_t index) const;
  const std::vector<int64_t>& Values() const { return values_; }

 private:
  std::vector<int64_t> values_;
};

IntegerList NewIntegerList(std::vector<int64_t> values);

// One watched library folder.
struct SyncDirectory {
  int64_t ID = 0;  // row id in the library
  std::string Path;
  std::optional<utils::Time> LastScan;  // when its last scan began
};

// The encoding of one video rendition.
struct EncodingSettings {
  std::string Codec = "h264";
  double Mbps = 0;
  double Fps = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// A rectangle in pixels, Min inclusive, Max exclusive.
struct PixelRectangle {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;
};

// Writes every requested size of the image at `path`.
class Resizer {
 public:
  virtual ~Resizer() = default;
  virtual utils::Error ResizeAll(const utils::ContextPtr& ctx, const std::string& path,
                                 const ResizeSettingList& settings) = 0;
};

// Opens the original named by a local reference.
class PlatformOriginalReader {
 public:
  virtual ~PlatformOriginalReader() = default;
  virtual utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) = 0;
};

class OcrRunner {
 public:
  virtual ~OcrRunner() = default;
  virtual utils::Result<AsyncTaskPtr> RunOcr(const std::string& path) = 0;
};

// Runs a neural-network model over raw input bytes of the given shape.
class OnnxRunner {
 public:
  virtual ~OnnxRunner() = default;
  virtual utils::Result<std::vector<std::vector<float>>> RunOnnx(const std::string& model_name,
                                                                const ByteString& input,
                                                                const std::vector<int64_t>& shape) = 0;
};

// A decoded image that hands out a view of one of its rectangles.
class SubImager {
 public:
  virtual ~SubImager() = default;
  virtual vips::VImage SubImage(const PixelRectangle& rect) const = 0;
};

// The next chunks of an original on an iOS host.
class IOSReader {
 public:
  virtual ~IOSReader() = default;
  virtual utils::Error Close() = 0;
  // An empty chunk marks the end.
  virtual utils::Result<ByteString> Read() = 0;
};

// An open descriptor of an original on an Android host.
class FileDescriptor {
 public:
  virtual ~FileDescriptor() = default;
  virtual utils::Error Close() = 0;
  virtual int64_t FD() = 0;
  virtual int64_t Size() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Below which the file cache, geodata, crash reports and working files live.
  virtual utils::Result<std::string> CacheDirectory() = 0;
  // Where the library database and working folders live.
  virtual utils::Result<std::string> DataDirectory() = 0;
  virtual utils::Result<std::string> DeviceID() = 0;
  // Exactly "wifi", "cellular" or "offline".
  virtual std::string GetConnectionType() = 0;
  // The local offset from UTC, applied to capture times without one.
  virtual utils::Result<int64_t> GetCurrenUTCOffsetMinutes() = 0;
  virtual utils::Result<AsyncTaskPtr> GetImageClassification(const std::string& path) = 0;
  // Language and optional region joined by "-" or "_".
  virtual utils::Result<std::string> GetLocale() = 0;
  // Pixel size of an image original as displayed.
  virtual utils::Result<Dimensions> GetOriginalImageDimensions(const std::string& path) = 0;
  virtual utils::Result<VideoMetaData> GetVideoMetaData(const std::string& path) = 0;
  // A task writing one still of the video per setting to its target path.
  // Here and in ScaleMediaAll and TranscodeOriginalVideoH264AAC a target
  // appears only complete: callers take an existing target for finished.
  virtual utils::Result<AsyncTaskPtr> GetVideoPreview(const std::string& path, const ResizeSettingList& settings) = 0;
  virtual utils::Result<int64_t> GetWorkerCount() = 0;
  virtual utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string& path) = 0;
  // The host's log sink; never null.
  virtual std::shared_ptr<platform::Logger> Logger() = 0;
  // Exactly "cli", "desktop", "iOS" or "android".
  virtual utils::Result<std::string> Name() = 0;
  virtual utils::Result<AsyncTaskPtr> RunOcr(const std::string& path) = 0;
  // A task whose result is the model output as an encoded NestedFloatArray
  // (see DecodeFloatsArray).
  virtual AsyncDataTaskPtr RunOnnxModel(const std::string& model_name, const ByteString& input,
                                        const IntegerList& shape) = 0;
  // A task writing one resized image per setting.
  virtual utils::Result<AsyncTaskPtr> ScaleMediaAll(const std::string& path, const ResizeSettingList& settings) = 0;
  // A task after which `target` holds an H.264/AAC MP4 of `source`; the
  // picture is scaled only when width or height is above 0.
  virtual utils::Result<AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                   const std::string& target, int64_t width,
                                                                   int64_t height, int64_t mbps) = 0;
  virtual utils::Result<std::string> Version() = 0;
};

class IOSPlatform : public virtual Platform {
 public:
  virtual utils::Error CopyLivePhotoVideoToPath(const std::string& reference, const std::string& target) = 0;
  virtual utils::Error CopyOriginalToPath(const std::string& reference, const std::string& target) = 0;
  virtual utils::Result<std::string> GetMediaAlbums() = 0;
  virtual utils::Result<std::shared_ptr<IOSReader>> GetOriginalIOSMediaReader(const std::string& reference) = 0;
  // One page of the device's media library as a serialized message.
  virtual utils::Result<ByteString> LocalMediaItems(const std::string& cursor) = 0;
  virtual bool OcrAvailable() = 0;
  virtual utils::Result<AsyncTaskPtr> TranscodeLivePhotoVideoH264AAC(const std::string& reference,
                                                                    const std::string& target, int64_t mbps) = 0;
};

class AndroidPlatform : public virtual Platform {
 public:
  virtual utils::Result<AsyncTaskPtr> FetchTranslationModel(const std::string& model, bool flag) = 0;
  virtual utils::Result<ByteString> GetImageEmbedding(const std::string& path) = 0;
  // Bucket names joined with kListSeparator; empty when there are none.
  virtual utils::Result<std::string> GetMediaBuckets() = 0;
  virtual utils::Result<std::shared_ptr<FileDescriptor>> GetOriginalFileDescriptor(const std::string& reference) = 0;
  virtual utils::Result<ByteString> GetTextEmbedding(const std::string& text) = 0;
  virtual utils::Result<ByteString> LocalMediaItems(const std::string& cursor) = 0;
  virtual utils::Result<AsyncTaskPtr> TranslateFromEnglish(const std::string& a, const std::string& b) = 0;
  virtual utils::Result<AsyncTaskPtr> TranslateToEnglish(const std::string& a, const std::string& b) = 0;
};

}  // namespace vantorelm::platform
