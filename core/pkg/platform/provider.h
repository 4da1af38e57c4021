// The representation provider: originals of local media and the files made
// from them.
//
// `Provider` decides which files an upload consists of. For a photo, live
// photo or video the upload engine asks `GetAllImageRepresentationReader` for
// every representation (the original, the "1920le", "250h" and "150sq" WebP
// previews, and for live and motion photos the short video) as open readers.
// Viewers, the cache fetcher and the thumbnail cache provider ask for one
// representation at a time; it is generated once through the platform and then
// served from the representation cache. The provider also releases the cache
// entries an upload leaves behind, builds the service's metadata record of a
// local video and reports the size of an original. Every generated file is
// registered with the cache, so eviction and the release operations can find
// it. The provider holds no lock and no state of its own: upload workers call
// it for different media at the same time; calls for the same medium at the
// same time are not coordinated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/api/metadata.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/db/models.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

// Representation names.
inline constexpr std::string_view kRepOrig = "orig";
inline constexpr std::string_view kRep1920le = "1920le";
inline constexpr std::string_view kRep250h = "250h";
inline constexpr std::string_view kRep150sq = "150sq";
inline constexpr std::string_view kRepLiveOrig = "live_orig";
inline constexpr std::string_view kRepLiveWeb = "live_web";

// Encoder quality of every generated preview.
inline constexpr int64_t kPreviewQuality = 85;
// Bit rate of every video transcode, in megabits per second.
inline constexpr int64_t kTranscodeMbps = 4;
// How much of an original that can't seek is buffered for the motion-photo
// search.
inline constexpr int64_t kMotionPhotoBufferLimit = 40LL * 1024 * 1024;

// An upload's readers by representation name. The caller owns every reader
// (the original it passed in included) and closes them.
using RepresentationReaders = std::map<std::string, std::shared_ptr<media::ReadCloserWithSize>, std::less<>>;

class Provider : public PlatformOriginalReader {
 public:
  // Every reference must outlive the provider.
  Provider(cache::AccessCache& cache, Platform& platform, PlatformOriginalReader& original_reader,
           utils::Logger logger = {});

  // The original reader's reader of `path`; its error unchanged.
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override;

  // The local path of one representation. "orig" and "1920le" of anything but
  // a video are the original itself. Otherwise the cached file, generated and
  // registered on the first call; later calls only test that it exists.
  // Without a medium or local reference: "media item is nil or localReference
  // is nil". A cancelled context cancels the platform's work.
  utils::Result<std::string> GetImageRepresentationPath(const utils::ContextPtr& ctx, std::string_view rep,
                                                        const db::Medium* medium);

  // One representation as an open reader: the original's reader for "orig" of
  // anything but a video, else the file of GetImageRepresentationPath.
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetImageRepresentationReader(const utils::ContextPtr& ctx,
                                                                                        std::string_view rep,
                                                                                        const db::Medium* medium);

  // Every upload representation of `medium`: "1920le", "250h" and "150sq";
  // "orig" (= `original`) for anything but a video; "live_orig" and
  // "live_web" for a live photo whose video is found; "live_web" for a photo
  // carrying an embedded video, whose `Type` is then set to live photo.
  // `original` is rewound before the call returns. When a preview can't be
  // opened, every reader gathered so far (`original` included) is closed.
  utils::Result<RepresentationReaders> GetAllImageRepresentationReader(
      const utils::ContextPtr& ctx, db::Medium* medium, std::shared_ptr<media::ReadCloserWithSize> original);

  // Deletes what a finished photo upload leaves behind: the original's copy,
  // "250h" and "1920le"; "150sq" stays for the local grid, a live video stays
  // recorded (evictable) for local playback. The first failure ends it.
  utils::Error ReleasePhotoUploadRepresentations(int64_t reference, std::string_view file_name);
  // Deletes every representation the provider makes of the medium; missing
  // entries are no error.
  utils::Error ReleaseAllMediaKeys(const utils::ContextPtr& ctx, int64_t reference);
  // Deletes the original's copy and rendition a video upload leaves behind;
  // its recorded still previews stay until evicted.
  utils::Error ReleaseVideoUploadRepresentations(int64_t reference, std::string_view file_name);

  // The service's metadata record of a local video, from the platform's probe;
  // "unable to get video metadata for <ref>: <cause text>" otherwise.
  utils::Result<api::MediaMetaData> GetVideoMetaData(const utils::ContextPtr& ctx, const LocalMediaItem& item);

  // The size of the original at `path` (an archive entry's uncompressed size;
  // -1 when it can't be told); the reader is closed again. The open error
  // otherwise.
  utils::Result<int64_t> GetOriginalSize(const std::string& path);

 private:
  utils::Error RunTask(const utils::ContextPtr& ctx, const AsyncTaskPtr& task);
  // Registers a file the platform wrote straight into the cache folders.
  void RecordGenerated(const cache::Key& key, const db::Medium& medium);
  utils::Error DeleteKeys(std::initializer_list<cache::Key> keys);
  utils::Error AddIosLiveVideos(const utils::ContextPtr& ctx, IOSPlatform& ios, const db::Medium& medium,
                                RepresentationReaders& out);
  utils::Error AddSidecarLiveVideos(const utils::ContextPtr& ctx, const db::Medium& medium,
                                    RepresentationReaders& out);
  // Transcodes a live video into its "live_web" entry and opens it; what it
  // is names it in the error texts.
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> TranscodeToLiveWeb(const utils::ContextPtr& ctx,
                                                                               const std::string& source,
                                                                               const db::Medium& medium,
                                                                               std::string_view what);
  utils::Error AddMotionPhotoVideo(const utils::ContextPtr& ctx, db::Medium& medium, const api::MediaMetaData& md,
                                   media::ReadCloserWithSize& original, RepresentationReaders& out);

  cache::AccessCache& cache_;
  Platform& platform_;
  PlatformOriginalReader& original_reader_;
  utils::Logger logger_;
};

}  // namespace vantorelm::platform
