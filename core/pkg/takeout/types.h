// The records of the Google Takeout import: catalogue entries, matches,
// albums, the JSON files of an export (album metadata and sidecars), and the
// interface through which the import hands albums and items to the library.
//
// Plain values; the importer is called from the import's one thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::takeout {

inline constexpr int kFileTypeMedia = 0;
inline constexpr int kFileTypeSidecar = 1;

// Captions are cut to this many bytes.
inline constexpr size_t kMaxDescriptionBytes = 2000;
// Sidecars and album metadata files are small; a larger one is refused rather
// than read into memory.
inline constexpr size_t kMaxJsonBytes = 4 << 20;

// One catalogued entry of an archive.
struct FileInfo {
  std::string fileName;  // last element of the entry's name
  std::string filePath;  // the entry's name inside its archive, "/"-separated
  std::string zipPath;   // the archive's path
  int fileType = kFileTypeMedia;

  // By file name, then entry name, in byte order.
  int Compare(const FileInfo& other) const;
  // The archive's path and the entry's name joined and cleaned.
  std::string FullPath() const;
};

struct FileInfos {
  std::vector<FileInfo> JsonFiles;
  std::vector<FileInfo> MediaFiles;
};

struct MediaFileInfo {
  FileInfo File;
  std::vector<std::string> Collections;  // album names
};

struct MatchInfo {
  std::vector<std::string> Collections;  // album names
  std::string Json;                      // the sidecar's full path
  std::string FilePath;                  // the media file's full path
};

struct AlbumInfo {
  std::string Name;
  utils::Time CreationTime;  // zero when the album file gives none
};

// The seven file names under which an export stores an album's metadata,
// compared exactly.
bool IsAlbumMetadataFileName(std::string_view file_name);

// Decodes an album metadata file: its "title" and the "date" object's
// "timestamp" as the creation time (local zone; zero when absent, 0 or not a
// decimal number). Fails on text that is no JSON object of that form.
utils::Result<AlbumInfo> ParseAlbumInfo(std::string_view json);

// Reads a sidecar (at most kMaxJsonBytes) into a metadata record: the capture
// time from "photoTakenTime", else "creationTime", else "date" (UTC; none when
// all are absent), the position of "geoDataExif", the caption cut to 2000
// bytes (never inside a character), and `item.Liked` set when "favorited" is
// true. A sidecar wrapped as {"albumData": ...} is unwrapped. Fails on a read
// or decode failure and on a timestamp that is not a decimal number.
utils::Result<api::MediaMetaData> GetMetadataFromJson(platform::LocalMediaItem& item, std::istream& in);

// Receives what the import finds. Albums come first, then the items.
class GoogleTakeoutImporter {
 public:
  virtual ~GoogleTakeoutImporter() = default;
  // A group key or a media file's full path whose import failed, or an entry
  // that was refused.
  virtual void FailedImport(const std::string& what) = 0;
  // Once per run, before any item.
  virtual utils::Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>& albums) = 0;
  // Once per item: its metadata record (none for a media file without
  // sidecar), the item with its archive path as local reference, its album
  // names and the running count of items handed over in this run. The
  // importer must accept an item that it holds already.
  virtual utils::Error ImportTakeout(const std::optional<api::MediaMetaData>& record,
                                     const platform::LocalMediaItem& item, const std::vector<std::string>& albums,
                                     int64_t count) = 0;
  virtual void SetTakeoutProgress(int64_t done, int64_t total, const std::string& message) = 0;
  virtual void TotalImportTakeout(int64_t total) = 0;
};

}  // namespace vantorelm::takeout
