// The video upload's own steps and records: the encoding of the "1920le"
// rendition, its transcode and cut into fragmented-MP4 segments, the cut of the
// original into as many parts, and the file list of the transfer.
//
// A video goes to the service as files of a few seconds each: the H.264
// rendition in segments of about five seconds (init segment first) and the
// original cut into as many parts as the rendition has segments, beside three
// still previews of the first frame. Every file lies in the item's video
// working folder, which the upload service creates before and removes after
// the upload; the original is copied part by part and never held in memory.
// The functions run on the calling upload worker and keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/api/upload.h"
#include "core/pkg/db/models.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/sync/upload_files.h"
#include "core/pkg/sync/upload_photo.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// The rendition's target segment duration.
inline constexpr uint32_t kVideoSegmentTargetMs = 5000;
// The rendition's highest bit rate, in megabits per second.
inline constexpr double kMaxRenditionMbps = 4;
// The lowest frame rate written into the settings.
inline constexpr double kMinRenditionFps = 30;

// Rendition name to its encoding.
using EncodingSettingsMap = std::map<std::string, platform::EncodingSettings>;

// One entry, "1920le": h264, the target size of the "1920le" rule, 4 Mbit/s
// and 30 fps; with a known bit rate (not 0) the smaller of 4 and bits / 2^20 ×
// 0.75, and the larger of 30 and the details' frame rate. A size the rule
// refuses fails with its error.
utils::Result<EncodingSettingsMap> CalculateEncodingSettings(const std::optional<api::VideoMetaData>& details,
                                                             int64_t width, int64_t height);

// The whole megabits the transcoder is asked for: the settings' value cut to
// an integer, at least 1.
int64_t TranscodeMbps(const platform::EncodingSettings& settings);

// Transcodes the row's original into "<rendition>/video.mp4" inside
// `work_dir` and cuts it into "<work_dir>/<rendition>_0000.mp4" and
// "<work_dir>/<rendition>_%04d.m4s"; the segment list per rendition, init
// first, sizes sealed (+28). Failures: "task failed: %w: %s", "could not write
// intermediateFile, due to some trascoding error, file must not be empty %w:
// %s", "failed to split mp4 %s: %w".
utils::Result<api::Chunks> PrepareHLS(const utils::ContextPtr& ctx, const utils::Logger& logger,
                                      const db::Medium& row, const std::string& work_dir,
                                      const EncodingSettingsMap& settings, platform::Platform& platform);

// Cuts `total` bytes read from `original` (from its current position) into
// exactly `count` non-empty parts "seg%04d.m4s" (from 0) inside `folder`, each
// of duration_s / count seconds. Parts are total / count + 1 bytes but the
// last; where that would leave the last parts empty, the bytes are spread
// evenly instead (the sizes differ by at most one). Fewer bytes than parts, a
// count below 1 or an original that ends early fail. Sizes are sealed (+28).
utils::Result<std::vector<api::Segment>> SplitFile(const utils::Logger& logger, media::ReadCloserWithSize& original,
                                                   int64_t total, const std::string& folder, int64_t count,
                                                   double duration_s);

struct VideoPreProcessingResult {
  std::shared_ptr<api::MediaMetaData> MetaData;
  api::Chunks Chunks;
  std::shared_ptr<PhotoPreProcessResult> Preview;  // only FileMap is set
  std::string WorkDir;

  // Every segment of every representation (file opened when it is sent,
  // stored under "<storage prefix>/chunks/<rep>/%04d", progress key
  // "video_<rep>_%04d"), then every still preview ("<name prefix>_preview_<name>",
  // stored under "<storage prefix>/<name>", progress key "preview_<name>").
  // Fewer addresses than segments, or a preview without address, fail.
  utils::Result<sync::UploadFiles> UploadFiles(const std::string& name_prefix, const std::string& storage_prefix,
                                               const std::map<std::string, std::string>& preview_urls,
                                               const std::map<std::string, std::vector<std::string>>& chunk_urls,
                                               bool checksum_header) const;
};

// Decodes the row's metadata ("failed to get metadata for %d: %w"), computes
// the encoding, runs PrepareHLS and cuts `original` into as many parts as the
// rendition has files (init segment included), over the stored duration (the
// rendition's own when none is stored).
utils::Result<VideoPreProcessingResult> prepareVideo(const utils::ContextPtr& ctx, const utils::Logger& logger,
                                                     const db::Medium& row, const std::string& work_dir,
                                                     platform::Platform& platform,
                                                     media::ReadCloserWithSize& original);

// The create request: metadata sealed with the media key (its errors as they
// are), the key sealed with the collection key ("failed to encrypt media key:
// %w"), the previews' and segments' sealed sizes, aspect ratio, capture time,
// type 1, format 2.
utils::Result<api::CreateVideoRequest> prepareVideoUploadRequest(const VideoPreProcessingResult& result,
                                                                 api::ID collection_id, crypto::ByteView media_key,
                                                                 crypto::ByteView collection_key, bool liked,
                                                                 bool hidden);

// "UploadFiles{UploadFiles: [<file> <file> ...]}".
std::string DescribeUploadFiles(const sync::UploadFiles& files);

}  // namespace vantorelm::sync
