// The image resizer: WebP previews of a photo, one per requested size, and the
// image-header probe that reports an original's displayed dimensions.
//
// The desktop platform builds one DesktopResizer at start-up and runs its
// ResizeAll in the task of ScaleMediaAll; upload workers call it at the same
// time. Two back ends: the external program vipsthumbnail (one run per size,
// reading the file itself), used while it is installed, knows the format and
// the original is a plain file that needs no turn the tool would miss (a HEIF
// picture turned by its EXIF orientation); and an in-process pipeline that
// decodes the original once (upright), resamples with Lanczos 3, smart-crops
// squares from the first output and writes lossy WebP. A tool run that fails moves its
// format to the in-process pipeline for the resizer's life. The set of such
// formats is the only shared state, guarded by a lock; everything else is
// fixed at construction, so the resizer is safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/media/imaging.h"
#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

inline constexpr std::string_view kVipsThumbnail = "vipsthumbnail";

// How many bytes the format sniffing looks at.
inline constexpr size_t kSniffBytes = 8096;

// The text after the last "." of the path's last element, lower-cased; "" when
// there is none.
std::string LowerExtension(std::string_view path);

// Opens an original the desktop way: an archive path (SplitZipPath) as an
// archive entry, any other as a plain file; the readers' errors unchanged.
utils::Result<std::unique_ptr<media::ReadCloserWithSize>> OpenOriginal(const std::string& path);

class DesktopResizer : public Resizer {
 public:
  // Writes every setting's WebP file. Fails with "no resize settings provided"
  // for an empty list; with the context's error when it ends (a running tool
  // is killed; files already written stay). A tool failure other than a
  // missing original logs one warning and redoes the whole list in process.
  utils::Error ResizeAll(const utils::ContextPtr& ctx, const std::string& path,
                         const ResizeSettingList& settings) override;

  bool VipsAvailable() const { return vips_available_; }
  // Whether originals of `format` (lower-case extension) always go in process.
  bool UseFallbackFor(std::string_view format) const;

 private:
  friend std::unique_ptr<DesktopResizer> NewDesktopResizer(const utils::ContextPtr& ctx, utils::Logger logger,
                                                           PlatformOriginalReader& reader, std::string tool);
  DesktopResizer(utils::Logger logger, PlatformOriginalReader& reader, std::string tool)
      : logger_(std::move(logger)), platform_reader_(reader), tool_(std::move(tool)) {}
  void AddFallback(std::string_view format);
  // Whether the original is a HEIF picture that its EXIF orientation turns
  // (the container itself does not); such a picture goes in process.
  bool OrientedHeif(const std::string& path);
  utils::Error ResizeInProcess(const utils::ContextPtr& ctx, const std::string& path, const std::string& format,
                               const ResizeSettingList& settings);

  utils::Logger logger_;
  bool vips_available_ = false;
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> use_vips_fallback_for_file_type_;
  PlatformOriginalReader& platform_reader_;
  std::string tool_;
};

// Asks `tool` (vipsthumbnail unless a test names another program) for its
// version and formats; a missing or unusable tool only makes every format go
// in process. `reader` must outlive the resizer.
std::unique_ptr<DesktopResizer> NewDesktopResizer(const utils::ContextPtr& ctx, utils::Logger logger,
                                                  PlatformOriginalReader& reader,
                                                  std::string tool = std::string(kVipsThumbnail));

// The displayed width and height of an image: the header's size, swapped for
// EXIF orientations 5 to 8 (the same orientation the decoder applies, so
// previews and reported dimensions agree). `fallback` is the lower-case
// extension, used when the content names no format. Only the header and the
// metadata it needs are read (media::ProbeImage of a stream).
utils::Result<Dimensions> getImageSize(media::ReadCloserWithSize& in, std::string_view fallback);

// Runs the tool with `args` (no shell) to its end or to the end of `ctx`,
// which kills it and gives the context's error. A failure is described with
// the exit code, the command line and both outputs.
ToolOutput CallVips(const utils::ContextPtr& ctx, std::string_view tool, const std::vector<std::string>& args);

// The formats the tool's configuration says it can read and write, in a fixed
// order: "png", "heic", "gif", "jpeg", "jxl", "jp2", "webp", "tiff".
utils::Result<std::vector<std::string>> VipsGetSupportedFormats(const utils::ContextPtr& ctx, std::string_view tool);

// One tool run: fit `source` into width x height (crop: fill it, cutting by
// attention) and write `target` as WebP at `quality` (given unclamped).
utils::Error VIPSResize(const utils::ContextPtr& ctx, std::string_view tool, const std::string& source, int64_t width,
                        int64_t height, bool crop, const std::string& target, int64_t quality);

// "250x250", "x250", "1920x", "x": a side of 0 or less is left out.
std::string formatSize(int64_t width, int64_t height);

// Decodes a whole original (upright). The format is sniffed from the first
// kSniffBytes, else `fallback`; anything but PNG, JPEG, GIF, BMP, TIFF, WebP
// and HEIF fails with "unsupported image format: <format>".
// A JPEG is shrunk while it loads as far as `hint` allows (the default hint
// decodes whole); a picture too large to hold whole comes back at the size
// `fit` gives (see media::DecodeImage). The reader is read once, from its
// start, as the codec asks for it.
utils::Result<media::DecodedImage> readAndDecode(media::ReadCloserWithSize& in, std::string_view fallback,
                                                 const utils::Logger& logger, const media::DecodeHint& hint = {},
                                                 const media::FitFunction& fit = {});

// What the decoded original must keep for every setting: the first output is
// fitted into its box (or follows its one given side) and the later ones come
// from it, so no setting is enlarged because the original was shrunk on load.
media::DecodeHint DecodeHintFor(const ResizeSettingList& settings);

// Writes every setting from one decoded image: the first fitted into its box,
// the later ones resampled from that first output (squares smart-cropped from
// it first), each to the setting's height. `original` is the displayed size of
// the whole picture when `image` was shrunk on load: the first output's size
// follows it, so it is the size a whole decode would give.
utils::Error resizeAll(const utils::ContextPtr& ctx, const vips::VImage& image, const ResizeSettingList& settings,
                       const utils::Logger& logger, std::optional<Dimensions> original = std::nullopt);

// The size of the first output: fitted into target width x height, or
// following the one side given; each side at least 1.
Dimensions computeTargetSize(int64_t source_width, int64_t source_height, int64_t target_width,
                             int64_t target_height);

// Lossy WebP at `quality` (0..100), written whole or not at all.
utils::Error writeWebP(const std::string& target, const vips::VImage& image, const utils::Logger& logger,
                       float quality);

}  // namespace vantorelm::platform
