/*
 * Imports a folder of takeout archives by pairing media entries with JSON sidecars. ProcessTakeout
 * scans the archives into tables, matches within groups of equal base name and then among
 * neighbouring sidecars, and last sends albums, matched media and leftover media to the importer.
 * The phases share these tables: a file leaves media_table_ once it is matched or found to be a
 * copy, and a group leaves match_table_ once it is imported. What stays in match_table_ lets a
 * further call for the same folder resume without a new scan. Contents are opened by full path
 * through entries_, which the scan fills.
 */
#include "core/pkg/takeout/takeout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/pkg/crypto/hash.h"
#include "core/pkg/platform/formats.h"
#include "core/pkg/utils/timeutil.h"

namespace vantorelm::takeout {

namespace fs = std::filesystem;

namespace {

std::string FileNameOf(std::string_view entry_name) {
  const size_t slash = entry_name.rfind('/');
  return std::string(slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1));
}

// Cuts at the first dot, so "IMG_1.jpg" and "IMG_1.jpg.json" share the key "IMG_1". "IMG_1(1).jpg"
// and "IMG_1.jpg(1).json" do not (keys "IMG_1(1)" and "IMG_1"); such pairs are left to the
// neighbour search in getMatches.
std::string GroupKey(std::string_view file_name) {
  return std::string(file_name.substr(0, file_name.find('.')));
}

// An album's folder as the album table keys it: the entry's name up to its
// last "/".
std::string FolderOf(std::string_view entry_name) {
  const size_t slash = entry_name.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : entry_name.substr(0, slash));
}

// Meant for the reference given to the importer. Lookups in entries_ need the path as it was
// catalogued.
std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A name fit for a log line and a report: a NUL shown as "\0".
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tells a stopped run from a failed item, so that processMatches ends at once instead of reporting
// the group as failed.
bool IsCancellation(const utils::Error& err) {
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded);
}

// Folders in lexical order, depth first; symbolic links to folders are not
// followed, so a link loop can't make the walk endless.
utils::Error Walk(const fs::path& dir, std::vector<std::string>& archives) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return utils::NewError(fmt::format("read folder {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // An error while stepping through the folder fails the walk; a partial listing would silently
  // drop archives.
  if (ec) return utils::NewError(fmt::format("read folder {}: {}", dir.string(), ec.message()));
  // Directory order is unspecified. Sorting fixes the scan order for an unchanged folder, and with
  // it which of several identical copies comes first and is kept.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    const bool link = e.is_symlink(ec);
    if (!link && e.is_directory(ec)) {
      if (utils::Error err = Walk(e.path(), archives)) return err;
      continue;
    }
    // Only a regular file (or a link to one) can be an archive; a folder
    // named like an archive is walked as a folder.
    if (e.is_regular_file(ec) && IsTakeoutArchiveName(e.path().filename().string())) {
      archives.push_back(e.path().string());
    }
  }
  return {};
}

}  // namespace

bool IsTakeoutArchiveName(std::string_view file_name) {
  // Compiled once, on first use. "takeout-12345678T123456Z.zip" and
  // "takeout-12345678T123456Z-2-001.zip" fit; a hyphen without digits after it does not.
  static const RE2 kPattern(R"(^takeout-\d{8}T\d{6}Z(-\d+)*\.zip$)");
  return RE2::FullMatch(file_name, kPattern);
}

// importer is dereferenced without a null test, while a null clock makes now() use the current
// time.
GoogleTakeout::GoogleTakeout(utils::ContextPtr ctx, utils::Logger logger, GoogleTakeoutImporter* importer,
                             const utils::Clock* clock)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), importer_(importer), clock_(clock) {}

utils::Time GoogleTakeout::now() const { return clock_ != nullptr ? clock_->Now() : utils::Time::Now(); }

// Leftovers from an earlier folder would be matched and imported along with the new one, so
// scanFolder calls this before it reads anything.
void GoogleTakeout::clearTables() {
  match_table_.clear();
  file_groups_.clear();
  album_table_.clear();
  media_table_.clear();
  sidecars_.clear();
  entries_.clear();
  archives_.CloseAll();
}

// A first call for a folder scans, matches and imports; a repeat call while match_table_ still
// holds groups goes straight to importing. A match group that fails doesn't by itself make this
// return an error.
utils::Error GoogleTakeout::ProcessTakeout(const std::string& folder) {
  logger_.Debug(fmt::format("Previous path {} vs. current path {}", previous_path_, folder));
  // Archives are opened again by the next run; none stays open in between.
  struct CloseArchives {
    ArchiveSet& set;
    // Runs on every return below, early errors included.
    ~CloseArchives() { set.CloseAll(); }
  } close_archives{archives_};

  // processMatches erases each group it finishes, so groups still in the table failed or were not
  // reached. Albums are sent again ahead of them.
  if (folder == previous_path_ && !match_table_.empty()) {
    count_ = 0;
    importer_->TotalImportTakeout(total_);
    if (utils::Error err = processAlbums()) return utils::Errorf("failed to process albums: {}", err);
    if (utils::Error err = processMatches()) return utils::Errorf("failed to process matches: {}", err);
    const auto start = std::chrono::steady_clock::now();
    if (utils::Error err = processUnmatched()) return utils::Errorf("failed to process unmatched media: {}", err);
    logger_.Info(fmt::format("Time taken to processUnmatchedMedia {:f}", Seconds(std::chrono::steady_clock::now() - start)));
    count_ = 0;
    return {};
  }

  auto start = std::chrono::steady_clock::now();
  if (utils::Error err = scanFolder(folder)) return err;
  int64_t media_files = 0;
  for (const auto& [key, group] : file_groups_) media_files += static_cast<int64_t>(group.MediaFiles.size());
  logger_.Info("Found", {{"Media filesByBaseName", file_groups_.size()},
                         {"JSON Files", sidecars_.size()},
                         {"Collections", album_table_.size()},
                         {"total media files", media_files},
                         {"duration", std::chrono::steady_clock::now() - start}});
  // Albums alone are not imported: without media the run ends here, before matching and before the
  // folder is remembered.
  if (media_table_.empty()) {
    total_ = 0;
    logger_.Info("No media files to import");
    importer_->TotalImportTakeout(0);
    return {};
  }

  start = std::chrono::steady_clock::now();
  if (utils::Error err = getMatches()) return utils::Errorf("failed to get matches: {}", err);
  logger_.Info("produced matches", {{"matches", match_table_.size()}, {"duration", std::chrono::steady_clock::now() - start}});

  previous_path_ = folder;
  count_ = 0;
  total_ = static_cast<int64_t>(match_table_.size());
  importer_->TotalImportTakeout(total_);

  // getMatches has taken the matched files and the folded copies out, so what is left is media
  // without a sidecar.
  logger_.Debug(fmt::format("Total unmatched media filesByBaseName: {}", media_table_.size()));
  for (const auto& [path, info] : media_table_) logger_.Debug(fmt::format("Unmatched media file: {}", path));

  start = std::chrono::steady_clock::now();
  if (utils::Error err = processAlbums()) return utils::Errorf("failed to process albums: {}", err);
  logger_.Info("processed albums", {{"albums", album_table_.size()}, {"duration", std::chrono::steady_clock::now() - start}});

  start = std::chrono::steady_clock::now();
  if (utils::Error err = processMatches()) return utils::Errorf("failed to process matches: {}", err);
  logger_.Info("processed matches", {{"matches", match_table_.size()}, {"duration", std::chrono::steady_clock::now() - start}});

  start = std::chrono::steady_clock::now();
  if (utils::Error err = processUnmatched()) return utils::Errorf("failed to process unmatched media: {}", err);
  logger_.Info("processed unmatched media", {{"duration", std::chrono::steady_clock::now() - start}});
  count_ = 0;
  return {};
}

utils::Error GoogleTakeout::scanFolder(const std::string& folder) {
  clearTables();
  std::vector<std::string> archives;
  if (utils::Error err = Walk(folder, archives)) return err;
  archives_found_ = static_cast<int64_t>(archives.size());
  logger_.Info(fmt::format("Found {} ZIP files to process", archives.size()));
  std::vector<std::string> unsupported;
  for (size_t i = 0; i < archives.size(); ++i) {
    if (utils::Error err = ctx_->Err()) return err;
    importer_->SetTakeoutProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(archives.size()),
                                  fmt::format("Scanning ZIP file {}/{}: {}", i + 1, archives.size(),
                                              fs::path(archives[i]).filename().string()));
    auto found = scanArchive(archives[i]);
    // One archive that can't be scanned ends the whole run before anything is imported from the
    // others.
    if (!found) return found.error();
    unsupported.insert(unsupported.end(), found->begin(), found->end());
  }
  std::string list;
  for (const std::string& u : unsupported) {
    if (!list.empty()) list += " ";
    list += u;
  }
  logger_.Info(fmt::format("Unsupported: [{}]", list));
  return {};
}

// Maps a full path to its archive and entry number, which is how openEntry finds it again. A name
// that occurs twice in one archive keeps the later entry.
void GoogleTakeout::catalogue(const FileInfo& info, uint32_t archive, uint64_t index) {
  entries_[info.FullPath()] = EntryRef{archive, index};
}

// Sorts the entries of one archive into albums, sidecars and media, and returns the full paths of
// files of an unknown type. Refused and hidden entries are passed over first. The tables grow with
// each archive, so groups and albums can span several of them.
utils::Result<std::vector<std::string>> GoogleTakeout::scanArchive(const std::string& path) {
  logger_.Info(fmt::format("zip is {}", path));
  utils::Error nul_check;
  auto listed = ListArchive(path, &nul_check);
  if (!listed) return utils::Unexpected(listed.error());
  // A failed NUL check costs only this warning; the listing is still used.
  if (nul_check) logger_.Warn("entry names not checked for NUL bytes", {{"zipFile", path}, {"err", nul_check}});
  const uint32_t archive = archives_.Add(path);
  std::vector<std::string> unsupported;
  // Per-entry lines are only made when someone reads them.
  const bool debug = logger_.Enabled(utils::kLevelDebug);
  for (const ArchiveEntry& entry : *listed) {
    if (utils::Error err = ctx_->Err()) return utils::Unexpected(err);
    if (entry.is_dir) continue;
    // An entry whose path would leave the archive's folder when written out,
    // or that can't be named again, is never catalogued.
    if (std::string problem = EntryNameProblem(entry.name, entry.has_nul); !problem.empty()) {
      const std::string shown = path + "/" + Printable(entry.name);
      logger_.Warn("Refusing archive entry", {{"file", Printable(entry.name)}, {"zipFile", path}, {"reason", problem}});
      importer_->FailedImport(shown);
      continue;
    }
    FileInfo info;
    info.fileName = FileNameOf(entry.name);
    info.filePath = entry.name;
    info.zipPath = path;
    const std::string key = GroupKey(info.fileName);
    // The group is created even when the entry is then skipped, so getMatches has to cope with
    // groups that hold no media.
    FileInfos& group = file_groups_[key];
    if (debug) logger_.Debug("processing file", {{"file", entry.name}, {"zipFile", path}, {"baseName", key}});
    if (info.fileName.starts_with(".")) {
      logger_.Debug("Skipping hidden file", {{"file", entry.name}});
      continue;
    }
    const size_t dot = info.fileName.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(info.fileName).substr(dot);
    if (ext == ".json") {
      if (IsAlbumMetadataFileName(info.fileName)) {
        // Album files are read during the scan and stay out of the sidecar lists, so no matcher
        // sees them. One that can't be read or parsed fails the scan.
        auto text = archives_.ReadAll(EntryRef{archive, entry.index}, entry.name, kMaxJsonBytes);
        if (!text) return utils::Unexpected(utils::Errorf("failed to open file {}: {}", entry.name, text.error()));
        auto album = ParseAlbumInfo(*text);
        if (!album) {
          return utils::Unexpected(utils::Errorf("failed to get album info from json {}: {}", entry.name, album.error()));
        }
        // The key leaves out the archive, so media in one archive finds the album of the same
        // folder described in another. A later description of that folder replaces the earlier
        // one.
        album_table_[FolderOf(entry.name)] = std::move(*album);
        continue;
      }
      info.fileType = kFileTypeSidecar;
      catalogue(info, archive, entry.index);
      // Copied here and moved into sidecars_ just after; the two may not be swapped.
      group.JsonFiles.push_back(info);
      sidecars_.push_back(std::move(info));
      continue;
    }
    if (platform::MediaType(entry.name) == platform::kTypeUnknown) {
      unsupported.push_back(info.FullPath());
      continue;
    }
    info.fileType = kFileTypeMedia;
    catalogue(info, archive, entry.index);
    group.MediaFiles.push_back(info);
    // Taken before the move below: the right side of an assignment is evaluated first, so
    // info.FullPath() inside the brackets would read a moved-from value.
    const std::string full = info.FullPath();
    media_table_[full] = MediaFileInfo{std::move(info), {}};
  }
  return unsupported;
}

// Expects the name inside the archive, not the full path, because album_table_ is keyed that way.
// A folder without an album and an album without a name both give nullopt.
std::optional<std::string> GoogleTakeout::getCollection(const std::string& entry_name) {
  auto it = album_table_.find(FolderOf(entry_name));
  const std::string name = it == album_table_.end() ? std::string() : it->second.Name;
  if (logger_.Enabled(utils::kLevelDebug)) logger_.Debug(fmt::format("Collection for {} is {}", entry_name, name));
  if (name.empty()) return std::nullopt;
  return name;
}

utils::Result<std::unique_ptr<std::istream>> GoogleTakeout::openEntry(const std::string& full_path) {
  auto it = entries_.find(full_path);
  if (it == entries_.end()) return utils::Unexpected(utils::NewError(fmt::format("file {} not found in catalogue", full_path)));
  const std::string& zip = archives_.Path(it->second.archive);
  // The entry's name is the full path past its archive's path.
  std::string name = full_path.size() > zip.size() ? full_path.substr(zip.size() + 1) : std::string();
  return archives_.Open(it->second, name);
}

// Works in two passes. The first compares entry paths within a group, so the folder counts too,
// except where matchNormal compares a long cut name by its base. The second compares file names
// across all sidecars and so reaches other folders and groups. Sidecars are not used up: one may
// serve a photo and its edited copy.
utils::Error GoogleTakeout::getMatches() {
  const int64_t groups = static_cast<int64_t>(file_groups_.size());
  logger_.Info("Processing matches...", {{"distinct base filenames", groups}});
  importer_->SetTakeoutProgress(0, groups, "Matching media files with metadata...");

  const bool debug = logger_.Enabled(utils::kLevelDebug);
  int64_t number = 0;
  for (const auto& [key, group] : file_groups_) {
    if (number % 100 == 0) importer_->SetTakeoutProgress(number, groups, fmt::format("Matching files: {}/{}", number, groups));
    ++number;
    if (group.MediaFiles.empty()) continue;
    std::vector<MediaFileInfo> candidates;
    // A lone file can't have a copy in its group, so it needn't be opened and hashed.
    if (group.MediaFiles.size() == 1) {
      MediaFileInfo only{group.MediaFiles.front(), {}};
      if (auto album = getCollection(only.File.filePath)) only.Collections.push_back(*album);
      candidates.push_back(std::move(only));
    } else {
      auto deduplicated = deduplicateMediaFiles(group.MediaFiles);
      if (!deduplicated) return deduplicated.error();
      candidates = std::move(*deduplicated);
    }
    for (MediaFileInfo& candidate : candidates) {
      const std::string full = candidate.File.FullPath();
      bool matched = false;
      for (const FileInfo& sidecar : group.JsonFiles) {
        if (utils::Error err = ctx_->Err()) return err;
        // The first sidecar that a matcher accepts wins; later sidecars of the group are not tried
        // for a closer fit.
        for (Matcher matcher : kMatchers) {
          if (!matcher(sidecar.filePath, candidate.File.filePath)) continue;
          if (debug) {
            logger_.Debug("Found match in baseName matching", {{"file", candidate.File.filePath}, {"json", sidecar.filePath}});
          }
          match_table_[key].push_back(MatchInfo{candidate.Collections, sidecar.FullPath(), full});
          // Without this the second pass and processUnmatched would handle the file again.
          media_table_.erase(full);
          matched = true;
          break;
        }
        if (matched) break;
      }
      // Byte-identical copies were folded into this candidate; when it found
      // no sidecar here it keeps the albums of all of them for the neighbour
      // search and the unmatched phase, or the albums of the dropped copies
      // would be lost.
      if (!matched && group.MediaFiles.size() > 1) {
        if (auto it = media_table_.find(full); it != media_table_.end()) it->second.Collections = candidate.Collections;
      }
    }
  }

  if (media_table_.empty()) return {};
  logger_.Info("Processing unmatched media files...", {{"distinct base filenames", media_table_.size()}});
  const auto sort_start = std::chrono::steady_clock::now();
  // The lower_bound below needs this very ordering, and matchNeighbors relies on likely sidecars
  // standing close to the media name.
  std::sort(sidecars_.begin(), sidecars_.end(), [](const FileInfo& a, const FileInfo& b) { return a.Compare(b) < 0; });
  logger_.Debug("Sorted JSON files", {{"files", sidecars_.size()},
                                      {"duration", Seconds(std::chrono::steady_clock::now() - sort_start)}});

  for (auto it = media_table_.begin(); it != media_table_.end();) {
    if (utils::Error err = ctx_->Err()) return err;
    MediaFileInfo& media = it->second;
    const size_t position = static_cast<size_t>(
        std::lower_bound(sidecars_.begin(), sidecars_.end(), media.File,
                         [](const FileInfo& a, const FileInfo& b) { return a.Compare(b) < 0; }) -
        sidecars_.begin());
    const FileInfo* sidecar = matchNeighbors(media.File, position, 0, 3);
    if (sidecar == nullptr) {
      ++it;
      continue;
    }
    if (debug) logger_.Debug("Found match in search matching", {{"file", media.File.filePath}, {"json", sidecar->filePath}});
    std::vector<std::string> albums = media.Collections;
    // When the first pass recorded no albums, the folder of the sidecar is asked.
    if (albums.empty()) {
      if (auto album = getCollection(sidecar->filePath)) albums.push_back(*album);
    }
    // Appends to a group the first pass may already have filled. The path in it->first is copied
    // into the match here, before the erase below destroys it.
    match_table_[GroupKey(media.File.fileName)].push_back(MatchInfo{std::move(albums), sidecar->FullPath(), it->first});
    it = media_table_.erase(it);
  }
  return {};
}

// Widens the search one step at a time and takes the nearest fit: from position 10 with max_depth
// 3 it tries 10, 9, 11, 8, 12, 7 and 13. The result points into sidecars_, which must not change
// while it is in use; null means no fit within reach.
const FileInfo* GoogleTakeout::matchNeighbors(const FileInfo& media, size_t position, int depth, int max_depth) {
  // A media file that sorts after every sidecar still has neighbours before
  // it: a name cut by the export sorts right after its sidecar, and when that
  // sidecar is the last of all it must still be found.
  auto try_at = [&](int64_t at) -> const FileInfo* {
    if (at < 0 || at >= static_cast<int64_t>(sidecars_.size())) return nullptr;
    const FileInfo& s = sidecars_[static_cast<size_t>(at)];
    for (Matcher matcher : kMatchers) {
      if (matcher(s.fileName, media.fileName)) return &s;
    }
    return nullptr;
  };
  // Signed, so that position minus depth goes below zero and try_at refuses it, where size_t would
  // wrap.
  const int64_t pos = static_cast<int64_t>(position);
  if (depth == 0) {
    if (const FileInfo* s = try_at(pos)) return s;
  } else {
    if (const FileInfo* s = try_at(pos - depth)) return s;
    if (const FileInfo* s = try_at(pos + depth)) return s;
  }
  if (depth >= max_depth) return nullptr;
  return matchNeighbors(media, position, depth + 1, max_depth);
}

// Folds files with equal content hash into the first of them and gathers the albums of all, each
// name once. A photo found in the folders of albums A and B becomes one candidate with both. Files
// that differ in content stay separate candidates.
utils::Result<std::vector<MediaFileInfo>> GoogleTakeout::deduplicateMediaFiles(const std::vector<FileInfo>& files) {
  std::vector<MediaFileInfo> candidates;
  std::map<std::string, size_t> by_hash;
  for (const FileInfo& file : files) {
    const std::optional<std::string> album = getCollection(file.filePath);
    auto in = openEntry(file.FullPath());
    if (!in) return utils::Unexpected(utils::Errorf("failed to open file {}: {}", file.filePath, in.error()));
    auto hash = crypto::XxHash3Reader(**in);
    if (!hash) return utils::Unexpected(utils::Errorf("failed to hash file {}: {}", file.filePath, hash.error()));
    const std::string digest(hash->begin(), hash->end());
    // The map holds an index, not a pointer, since push_back may move the candidates. For a new
    // digest it is the index the next push_back fills.
    auto [at, fresh] = by_hash.try_emplace(digest, candidates.size());
    if (fresh) {
      candidates.push_back(MediaFileInfo{file, {}});
    } else {
      // Without this the copy would come back as unmatched media.
      media_table_.erase(file.FullPath());
    }
    std::vector<std::string>& albums = candidates[at->second].Collections;
    if (album && std::find(albums.begin(), albums.end(), *album) == albums.end()) albums.push_back(*album);
  }
  return candidates;
}

// Leaves out albums without a name, as getCollection does. The importer gets the list even when it
// is empty.
utils::Error GoogleTakeout::processAlbums() {
  std::vector<AlbumInfo> albums;
  for (const auto& [folder, album] : album_table_) {
    if (!album.Name.empty()) albums.push_back(album);
  }
  if (utils::Error err = importer_->ImportCollectionsFromTakeout(albums)) {
    return utils::Errorf("failed to import albums: {}", err);
  }
  return {};
}

// A finished group is erased; a failed one is reported by its key and stays for a later call while
// the loop goes on. Cancellation returns at once and leaves this group and the rest in place.
utils::Error GoogleTakeout::processMatches() {
  for (auto it = match_table_.begin(); it != match_table_.end();) {
    logger_.Debug(fmt::format("Check match for {}", it->first));
    utils::Error err = importMatches(it->second);
    if (!err) {
      it = match_table_.erase(it);
      continue;
    }
    if (IsCancellation(err)) return err;
    importer_->FailedImport(it->first);
    logger_.Error("failed to process match", {{"file", it->first}, {"error", err}});
    ++it;
  }
  return {};
}

// Imports the media of one group in order. The first error ends the group, but an unknown media
// type is only reported and skipped.
utils::Error GoogleTakeout::importMatches(const std::vector<MatchInfo>& matches) {
  for (const MatchInfo& match : matches) {
    if (utils::Error err = ctx_->Err()) return err;
    const std::string local_reference = ForwardSlashes(match.FilePath);
    const int64_t type = platform::MediaType(local_reference);
    if (type == platform::kTypeUnknown) {
      logger_.Error(fmt::format("Unsupported media type for file {}", match.FilePath));
      importer_->FailedImport(match.FilePath);
      continue;
    }
    platform::LocalMediaItem item;
    item.LocalReference = local_reference;
    item.Type = type;
    item.Name = FileNameOf(local_reference);
    api::MediaMetaData record;
    if (!match.Json.empty()) {
      auto in = openEntry(match.Json);
      if (!in) return utils::Errorf("failed to open file {}: {}", match.Json, in.error());
      auto read = GetMetadataFromJson(item, **in);
      if (!read) return utils::Errorf("failed to get metadata from json {}: {}", match.Json, read.error());
      record = std::move(*read);
    }
    // A sidecar without a time: a date in the file's name comes before now.
    if (record.Timestamp.IsZero()) {
      auto from_name = utils::ExtractTimeFromName(item.Name);
      record.Timestamp = from_name ? *from_name : now();
    }
    logger_.Debug("Adding match", {{"file", match.FilePath}, {"json", match.Json}, {"collections", fmt::format("{}", match.Collections)}});
    // Raised before the call, so the first item of a run is number 1; processUnmatched continues
    // the same count.
    ++count_;
    if (utils::Error err = importer_->ImportTakeout(record, item, match.Collections, count_)) return err;
  }
  return {};
}

// Unlike in processMatches, the first failed import ends this phase with an error.
utils::Error GoogleTakeout::processUnmatched() {
  for (const auto& [full, media] : media_table_) {
    if (utils::Error err = ctx_->Err()) return err;
    logger_.Debug("Adding unmatched media file", {{"file", full}});
    const std::string local_reference = ForwardSlashes(full);
    std::vector<std::string> albums = media.Collections;
    // Albums that getMatches kept for folded copies take precedence; otherwise the file's own
    // folder is asked.
    if (albums.empty()) {
      if (auto album = getCollection(media.File.filePath)) albums.push_back(*album);
    }
    platform::LocalMediaItem item;
    item.LocalReference = local_reference;
    item.Type = platform::MediaType(local_reference);
    item.Name = media.File.fileName;
    logger_.Debug("Adding unmatched media file", {{"file", full}, {"collections", fmt::format("{}", albums)}});
    ++count_;
    // nullopt tells the importer that there is no sidecar data; no time is worked out here, unlike
    // in importMatches.
    if (utils::Error err = importer_->ImportTakeout(std::nullopt, item, albums, count_)) {
      return utils::Errorf("failed to import unmatched media file {}: {}", full, err);
    }
  }
  return {};
}

}  // namespace vantorelm::takeout
