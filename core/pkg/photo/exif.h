// What a photo says about itself, in the service's terms: the metadata record
// of one local photo, and the keywords stored in it.
//
// The upload service builds the record of every photo and live photo it
// imports with ExtractPhotoMetaData (camera, exposure, position, capture time,
// description, dimensions); the keyword indexer turns what ExtractPhotoTags
// lists into search labels. Both read the original through the EXIF/IPTC/XMP
// reader of this package and keep their state in locals, so they run on
// several workers at once; they share only the source they are given, which
// must itself be safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::photo {

// Descriptions longer than this are cut (at a character boundary).
inline constexpr std::size_t kMaxDescriptionBytes = 2000;

// The most of an original that is read for its EXIF block when it is no plain
// file (a plain file is read only where its metadata lies); an EXIF block
// lies near the start of a file, or in a HEIF file's item data well inside
// this.
inline constexpr std::size_t kMaxExifScanBytes = std::size_t{64} << 20;

// What the extraction needs of the representation provider: the originals,
// the platform they live on, and their sizes.
class OriginalSource {
 public:
  virtual ~OriginalSource() = default;
  virtual utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) = 0;
  virtual platform::Platform& GetPlatform() = 0;
  // The original's size in bytes.
  virtual utils::Result<int64_t> GetOriginalSize(const std::string& path) = 0;
};

// The metadata record of the photo at item.LocalReference. A photo without
// (readable) EXIF data is no error: its dimensions then come from the
// platform and its time from the file name, the date added or now. On the
// desktop ("cli", "desktop") the platform's positive dimensions always win,
// since its probe orients the picture itself. Fails when the original can't
// be opened or the platform can't give dimensions, size or UTC offset. `ctx`
// is not consulted: the work is short.
utils::Result<api::MediaMetaData> ExtractPhotoMetaData(const utils::ContextPtr& ctx,
                                                      const platform::LocalMediaItem& item, OriginalSource& source);

// The texts of the "Subject" and "Keywords" tags (EXIF of the first image
// directory, IPTC, XMP), trimmed, in the order found, duplicates kept; a
// single keyword text is split at ",". `in` must be seekable and positioned at
// its start; `fallback` is the file's lower-case extension, used when the
// content names no format. Formats without a metadata reader (GIF, BMP) fail
// with "unsupported image format: <name>".
utils::Result<std::vector<std::string>> ExtractPhotoTags(std::istream& in, const std::string& fallback);
// As ExtractPhotoTags, from a plain file, which is mapped rather than read:
// only the pages that hold metadata are ever loaded, also for a TIFF or raw
// photo whose directories may lie anywhere in it.
utils::Result<std::vector<std::string>> ExtractPhotoTagsFile(const std::filesystem::path& path,
                                                             const std::string& fallback);
// As ExtractPhotoTagsFile, from the regular file open at `fd` (it stays
// open): the file a caller checked is the one read, whatever its name points
// at by now.
utils::Result<std::vector<std::string>> ExtractPhotoTagsDescriptor(int fd, const std::string& fallback);

// `text` cut to at most `max_bytes` without splitting a UTF-8 character.
std::string CutAtCharacter(std::string_view text, std::size_t max_bytes);

// "2019:12:31 10:00:00" and "+02:00" as an instant at that offset; the hour
// may have one digit. Anything else (also a date of zeros) fails.
utils::Result<utils::Time> ParseExifTime(std::string_view date, std::string_view offset);

}  // namespace vantorelm::photo
