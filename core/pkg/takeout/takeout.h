// Import of a Google Takeout export: the zip archives found in a folder tree
// are catalogued from their directories without extracting anything, media
// files are paired with their JSON sidecars, byte-identical copies within a
// group are folded into one item that keeps every album, and each item goes
// to the caller's importer with its archive path as local reference, after
// the albums it belongs to.
//
// The command line builds one `GoogleTakeout` per command. A second
// `ProcessTakeout` over the same folder while groups of the last run failed
// retries only those groups. Not safe for concurrent use: one thread at a
// time, the importer is called on that thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/takeout/archive.h"
#include "core/pkg/takeout/matchers.h"
#include "core/pkg/takeout/types.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::takeout {

// "takeout-YYYYMMDDThhmmssZ[-n...].zip", the names the export gives its
// archives.
bool IsTakeoutArchiveName(std::string_view file_name);

class GoogleTakeout {
 public:
  // `importer` must outlive the object. `clock` gives "now" for items whose
  // sidecar and name carry no time; the system clock when null.
  GoogleTakeout(utils::ContextPtr ctx, utils::Logger logger, GoogleTakeoutImporter* importer,
                const utils::Clock* clock = nullptr);

  // The whole import of the archives below `folder`. A failure of the scan,
  // the matching, the album import or the unmatched phase ends the run with
  // its error; a failing group is reported to the importer and kept for a
  // resumed run; cancellation returns the context's error.
  utils::Error ProcessTakeout(const std::string& folder);

  // The tables, for inspection after a run.
  const std::map<std::string, std::vector<MatchInfo>>& MatchTable() const { return match_table_; }
  const std::map<std::string, MediaFileInfo>& MediaTable() const { return media_table_; }
  const std::map<std::string, AlbumInfo>& AlbumTable() const { return album_table_; }
  int64_t Total() const { return total_; }
  // The archives the last fresh run found below its folder.
  int64_t ArchivesFound() const { return archives_found_; }

  // The matching step over the catalogue; public for the benchmark.
  utils::Error getMatches();
  // Catalogues the archives below `folder` (fresh tables first).
  utils::Error scanFolder(const std::string& folder);

 private:
  utils::Result<std::vector<std::string>> scanArchive(const std::string& path);
  void catalogue(const FileInfo& info, uint32_t archive, uint64_t index);
  std::optional<std::string> getCollection(const std::string& entry_name);

  utils::Result<std::vector<MediaFileInfo>> deduplicateMediaFiles(const std::vector<FileInfo>& files);
  const FileInfo* matchNeighbors(const FileInfo& media, size_t position, int depth, int max_depth);

  utils::Error processAlbums();
  utils::Error processMatches();
  utils::Error importMatches(const std::vector<MatchInfo>& matches);
  utils::Error processUnmatched();

  utils::Result<std::unique_ptr<std::istream>> openEntry(const std::string& full_path);
  utils::Time now() const;
  void clearTables();

  utils::ContextPtr ctx_;
  utils::Logger logger_;
  GoogleTakeoutImporter* importer_;
  const utils::Clock* clock_;

  std::map<std::string, std::vector<MatchInfo>> match_table_;
  std::map<std::string, FileInfos> file_groups_;
  std::map<std::string, MediaFileInfo> media_table_;
  std::vector<FileInfo> sidecars_;
  std::map<std::string, AlbumInfo> album_table_;
  std::string previous_path_;
  int64_t count_ = 0;
  int64_t total_ = -1;
  int64_t archives_found_ = 0;

  // Where each catalogued entry lies: full path to archive and index.
  ArchiveSet archives_;
  std::unordered_map<std::string, EntryRef> entries_;
};

}  // namespace vantorelm::takeout
