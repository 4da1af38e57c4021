// Finding new photos and videos in the sync folders, and pairing a photo with
// the video of the same name into a live photo.
//
// The desktop platform's ScanForNewItems walks each sync folder with these
// functions and hands every new item to its caller; the representation
// provider finds a live photo's video again with
// findLivePhotoSidecarVideoByFilename. A folder's walk sees every sub-folder
// (hidden ones too) but follows no symbolic link into a folder; names starting
// with "." or "$~" and every path containing "cache" (any letter case) are
// skipped. A file is new when the latest of its creation, modification and
// status-change times is after the folder's last scan. The functions keep no
// state and run on the caller's thread; they are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

// An entry the walk passed over although it may hold media: a sub-folder it
// could not read, an entry with a media name that is no regular file, or a
// link with a media name whose target can't be examined. An entry gone since
// the folder was listed, a dangling link and a loop of links are no such
// entry: nothing is there to back up.
struct ScanSkip {
  std::string path;
  // What the user is told, e.g. "cannot read /p/x: Permission denied" or
  // "not a regular file: /p/pipe.jpg".
  std::string reason;
};

// What one folder's walk found.
struct ScanResult {
  // Sorted by DateAdded, live photos marked, their paired videos left out.
  std::vector<LocalMediaItem> items;
  int64_t count = 0;
  // Set when the walk could not read the sync folder itself; the items are
  // empty then.
  utils::Error err;
  // Entries below the folder that were passed over; the walk went on.
  std::vector<ScanSkip> skipped;
};

// Every supported file below `directory` that changed after `since`, each with
// an absolute LocalReference and DateAdded (RFC 3339 with up to nine fraction
// digits) from the earlier of its creation and modification time.
ScanResult ScanSupportedFilesWithPaginationAndSort(const utils::Logger& logger, const std::string& directory,
                                                   const utils::Time& since);

// The items with each "IMG_" photo that has a video of the same name in the
// same folder turned into a live photo (the first such photo in list order)
// and that video (see pickPreferredLivePhotoVideoIndex) removed.
std::vector<LocalMediaItem> markAndFilterFilenameLivePhotos(std::vector<LocalMediaItem> items);

// The first of `positions` whose item ends in ".mov", else ".mp4", else ".qt"
// (any letter case); else the first position. `positions` is not empty.
int64_t pickPreferredLivePhotoVideoIndex(const std::vector<int64_t>& positions,
                                         const std::vector<LocalMediaItem>& items);

// The video beside a photo whose name, without extension, equals the photo's
// (any letter case): a ".mov" before a ".mp4" before the other video types.
// Not found for an archive path or a path that is no photo.
std::pair<std::string, bool> findLivePhotoSidecarVideoByFilename(const std::string& photo_path);

// The album of a file below a sync folder: its sub-folder path with the levels
// joined by "|||", dots removed and spaces trimmed ("2023|||TripRome" for
// "<folder>/2023/Trip.Rome/a.jpg"); empty for a file directly in the folder
// or one that is not below it.
std::string ExtractCollection(const std::string& file_path, const std::string& folder_path);

// Takes one found item in; its failure means the item was not taken in.
using ScanItemFunc = std::function<utils::Error(const utils::ContextPtr&, const LocalMediaItem&)>;
using SetLastScanFunc = std::function<utils::Error(const utils::ContextPtr&, int64_t, const utils::Time&)>;
// Told of each entry a walk passed over, and of a sync folder that could not
// be read at all (its path and the error).
using ScanSkipFunc = std::function<void(const utils::ContextPtr&, const ScanSkip&)>;

// Walks the folders in order and hands each new item to `on_item`, then stores
// the moment the folder's walk began with `set_last_scan`. A folder whose walk
// failed or passed over an entry (each told to `on_skip`), or one of whose
// items `on_item` failed to take in, keeps its last-scan time, so the files it
// missed are found next time. Every item of a
// folder is handed on even after one failed. Once `ctx` has ended no further
// folder is started.
void ScanDirectories(const utils::ContextPtr& ctx, const std::vector<SyncDirectory>& directories,
                     const utils::Logger& logger, const SetLastScanFunc& set_last_scan, const ScanItemFunc& on_item,
                     const utils::Clock& clock, const ScanSkipFunc& on_skip = {});

}  // namespace vantorelm::platform
