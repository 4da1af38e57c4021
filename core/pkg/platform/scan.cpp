#include "core/pkg/platform/scan.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/pkg/platform/formats.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/filetime.h"

namespace vantorelm::platform {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Text from the last "." of the name, "" when there is none.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string TrimSpaces(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

class Walker {
 public:
  Walker(const utils::Logger& logger, std::string directory, utils::Time since)
      : logger_(logger), directory_(std::move(directory)), since_(since) {}

  // Fails only when the sync folder itself can't be read; an entry below it
  // that can't be read is skipped (see Skipped) and the walk goes on.
  utils::Error Walk() {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(directory_, ec);
    if (ec) return utils::NewError(fmt::format("cannot read {}: {}", directory_, ec.message()));
    if (st.type() != fs::file_type::directory) {
      Entry(directory_);
      return {};
    }
    if (auto err = Folder(directory_)) return utils::NewError(fmt::format("cannot read {}: {}", directory_, err.message()));
    return {};
  }
  std::vector<LocalMediaItem>& Items() { return items_; }
  std::vector<ScanSkip>& Skipped() { return skipped_; }

 private:
  void Skip(const std::string& path, std::string reason) {
    logger_.Debug("skipping " + path, {{"reason", reason}});
    skipped_.push_back(ScanSkip{path, std::move(reason)});
  }

  // The folder's entries, each in lexical order of its name. The listing
  // tells each entry's type, so a name that is no media name is passed over
  // without looking at the file; an entry that is gone by the time it is
  // looked at (an editor's or a browser's temporary file) was never there.
  utils::Error Folder(const std::string& path) {
    std::vector<std::pair<std::string, unsigned char>> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
      if (!dir) return ListingError(errno);
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name, entry->d_type);
      }
      if (errno != 0) return ListingError(errno);
    }
    std::sort(names.begin(), names.end());
    // The children of a clean folder path are clean paths themselves.
    const bool clean = CleanPath(path) == path;
    for (const auto& [n, listed] : names) {
      std::string child = path;
      if (child.empty() || child.back() != '/') child += '/';
      child += n;
      fs::file_type type = ListedType(listed);
      if (type == fs::file_type::unknown) {
        std::error_code ec;
        type = fs::symlink_status(child, ec).type();
        if (ec && Gone(ec.value())) {
          logger_.Debug("skipping " + child + ": gone since the listing");
          continue;
        }
        if (ec) {
          Skip(child, fmt::format("cannot read {}: {}", child, ec.message()));
          continue;
        }
      }
      if (type == fs::file_type::directory) {
        // One folder that can't be listed must not hide its siblings' files.
        if (auto err = Folder(child)) {
          if (utils::Is(err, utils::kErrNotFound)) {
            logger_.Debug("skipping " + child + ": gone since the listing");
          } else {
            Skip(child, fmt::format("cannot read {}: {}", child, err.message()));
          }
        }
        continue;
      }
      Entry(child, type == fs::file_type::regular, clean);
    }
    return {};
  }

  static utils::Error ListingError(int err) {
    if (Gone(err)) return utils::Error(std::strerror(err), utils::kErrNotFound);
    return utils::NewError(std::strerror(err));
  }

  // Nothing is at the path (any more).
  static bool Gone(int err) { return err == ENOENT || err == ENOTDIR; }

  // The type the listing gave, unknown when the file system gives none.
  static fs::file_type ListedType(unsigned char listed) {
    switch (listed) {
      case DT_DIR:
        return fs::file_type::directory;
      case DT_REG:
        return fs::file_type::regular;
      case DT_LNK:
        return fs::file_type::symlink;
      case DT_FIFO:
        return fs::file_type::fifo;
      case DT_SOCK:
        return fs::file_type::socket;
      case DT_CHR:
        return fs::file_type::character;
      case DT_BLK:
        return fs::file_type::block;
      default:
        return fs::file_type::unknown;
    }
  }

  // A file below the folder, or the sync folder itself when it is no folder.
  // Only regular files, and symbolic links to them, are media. A link to a
  // folder is not entered, and one that leads nowhere (or in a circle) has
  // nothing to back up; a link whose target can't be examined may hide a
  // medium and is told.
  // `listed_regular`: the listing named it a regular file; `clean`: `path`
  // is a clean path already.
  void Entry(const std::string& path, bool listed_regular = false, bool clean = false) {
    if (!Wanted(path)) return;
    // A regular file not changed since the last scan is what a walk of known
    // files meets at every step: one look at its times tells it.
    if (listed_regular && SeenBefore(path, clean)) return;
    auto kind = ExamineLocalFile(path);
    if (!kind) {
      Skip(path, kind.error().message());
      return;
    }
    switch (*kind) {
      case LocalFileKind::kRegular:
        File(path, clean);
        return;
      case LocalFileKind::kOther:
        Skip(path, NotARegularFile(path).message());
        return;
      case LocalFileKind::kMissing:
      case LocalFileKind::kFolder:
        logger_.Debug("skipping " + path);
        return;
    }
  }

  // A media name that is neither hidden nor in a cache folder.
  bool Wanted(const std::string& path) {
    const std::string lower = Lower(path);
    // MediaType judges the name as bytes, so every name the file system
    // allows (a line break, bytes that are not UTF-8) counts by its extension.
    if (MediaType(path) == kTypeUnknown || lower.find("cache") != std::string::npos) {
      logger_.Debug("skipping " + path);
      return false;
    }
    const std::string name = BaseName(path);
    if (name.starts_with(".") || name.starts_with("$~")) {
      logger_.Debug("skipping hidden file " + path);
      return false;
    }
    return true;
  }

  // The clean absolute path of a file; absent when there is none.
  static std::optional<std::string> Reference(const std::string& path, bool clean) {
    // POSIX file names may hold "\", so only the separators are normalised.
    if (path.starts_with('/')) return clean ? path : CleanPath(path);
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    return CleanPath(abs.string());
  }

  // The file was there, unchanged, when the folder was last scanned.
  bool SeenBefore(const std::string& path, bool clean) const {
    auto reference = Reference(path, clean);
    if (!reference) return false;
    auto recent = utils::MostRecentUpdate(*reference);
    return recent && !recent->After(since_);
  }

  void File(const std::string& path, bool clean) {
    auto found = Reference(path, clean);
    if (!found) return;
    std::string reference = std::move(*found);
    const std::string name = BaseName(reference);
    if (name.starts_with(".") || name.starts_with("$~")) {
      logger_.Debug("skipping hidden file " + path);
      return;
    }
    auto recent = utils::MostRecentUpdate(reference);
    if (recent && !recent->After(since_)) return;
    utils::Time date;
    if (auto oldest = utils::OldestTime(reference)) {
      date = *oldest;
    } else if (auto modified = utils::DefaultOs().ModificationTime(path)) {
      date = *modified;
    }
    LocalMediaItem item;
    item.LocalReference = reference;
    item.Type = MediaType(path);
    item.Name = name;
    item.Collection = ExtractCollection(path, directory_);
    item.DateAdded = date.FormatRFC3339Nano();
    items_.push_back(std::move(item));
  }

  const utils::Logger& logger_;
  std::string directory_;
  utils::Time since_;
  std::vector<LocalMediaItem> items_;
  std::vector<ScanSkip> skipped_;
};

}  // namespace

std::string ExtractCollection(const std::string& file_path, const std::string& folder_path) {
  const std::string file = CleanPath(file_path);
  const std::string folder = CleanPath(folder_path);
  if (!file.starts_with(folder)) return {};
  std::string rest = ParentOf(std::string_view(file).substr(folder.size()));
  for (std::string_view lead : {".", "/", "\\"}) {
    if (rest.starts_with(lead)) rest.erase(0, 1);
  }
  ReplaceAll(rest, "\\", std::string(kListSeparator));
  ReplaceAll(rest, "/", std::string(kListSeparator));
  std::erase(rest, '.');
  return TrimSpaces(rest);
}

ScanResult ScanSupportedFilesWithPaginationAndSort(const utils::Logger& logger, const std::string& directory,
                                                   const utils::Time& since) {
  logger.Debug("Scanning media source in " + directory, {{"lastScan", since.FormatRFC3339Nano()}});
  Walker walker(logger, directory, since);
  ScanResult res;
  if (auto err = walker.Walk()) {
    // The caller reports it to the user; it is no fault of the program.
    logger.Warn("failed to walk directory " + directory, {{"err", err.message()}});
    res.err = std::move(err);
    return res;
  }
  res.skipped = std::move(walker.Skipped());
  auto& items = walker.Items();
  std::stable_sort(items.begin(), items.end(),
                   [](const LocalMediaItem& a, const LocalMediaItem& b) { return a.DateAdded < b.DateAdded; });
  res.items = markAndFilterFilenameLivePhotos(std::move(items));
  res.count = static_cast<int64_t>(res.items.size());
  return res;
}

std::vector<LocalMediaItem> markAndFilterFilenameLivePhotos(std::vector<LocalMediaItem> items) {
  using Key = std::pair<std::string, std::string>;  // folder, name without extension
  std::map<Key, std::vector<int64_t>> photos, videos;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string ref = items[i].LocalReference;
    ReplaceAll(ref, "\\", "/");
    const std::string name = BaseName(ref);
    if (!name.starts_with("IMG_")) continue;
    const size_t dot = name.rfind('.');
    Key key{ParentOf(ref), dot == std::string::npos ? name : name.substr(0, dot)};
    if (items[i].Type == kTypePhoto) photos[key].push_back(static_cast<int64_t>(i));
    if (items[i].Type == kTypeVideo) videos[key].push_back(static_cast<int64_t>(i));
  }
  std::vector<bool> drop(items.size(), false);
  for (const auto& [key, photo_positions] : photos) {
    auto v = videos.find(key);
    if (v == videos.end() || v->second.empty()) continue;
    items[static_cast<size_t>(photo_positions.front())].Type = kTypeLivePhoto;
    drop[static_cast<size_t>(pickPreferredLivePhotoVideoIndex(v->second, items))] = true;
  }
  std::vector<LocalMediaItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!drop[i]) out.push_back(std::move(items[i]));
  }
  return out;
}

int64_t pickPreferredLivePhotoVideoIndex(const std::vector<int64_t>& positions,
                                         const std::vector<LocalMediaItem>& items) {
  for (std::string_view ext : {".mov", ".mp4", ".qt"}) {
    for (int64_t p : positions) {
      if (Lower(Extension(BaseName(items[static_cast<size_t>(p)].LocalReference))) == ext) return p;
    }
  }
  return positions.front();
}

std::pair<std::string, bool> findLivePhotoSidecarVideoByFilename(const std::string& photo_path) {
  if (SplitZipPath(photo_path) || MediaType(photo_path) != kTypePhoto) return {"", false};
  const std::string folder = ParentOf(photo_path);
  std::string stem = Lower(BaseName(photo_path));
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {"", false};
  std::map<std::string, std::string> found;  // extension -> path
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return {"", false};
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = Lower(n.substr(dot + 1));
    if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) == kVideoExtensions.end()) continue;
    if (Lower(n.substr(0, dot)) != stem) continue;
    found[ext] = (folder == "/" ? "" : folder) + "/" + n;
  }
  // "mov", then "mp4", then the other video types in their list order.
  for (std::string_view ext : {"mov", "mp4"}) {
    if (auto f = found.find(std::string(ext)); f != found.end()) return {f->second, true};
  }
  for (auto ext : kVideoExtensions) {
    if (auto f = found.find(std::string(ext)); f != found.end()) return {f->second, true};
  }
  return {"", false};
}

void ScanDirectories(const utils::ContextPtr& ctx, const std::vector<SyncDirectory>& directories,
                     const utils::Logger& logger, const SetLastScanFunc& set_last_scan, const ScanItemFunc& on_item,
                     const utils::Clock& clock, const ScanSkipFunc& on_skip) {
  for (const SyncDirectory& dir : directories) {
    logger.Info("scanning directory", {{"directory", dir.Path}});
    if (ctx->Err()) return;
    const utils::Time start = clock.Now();
    const utils::Time since = dir.LastScan.value_or(utils::Time::Unix(0));
    ScanResult found = ScanSupportedFilesWithPaginationAndSort(logger, dir.Path, since);
    logger.Debug(fmt::format("found {} items in {}", found.count, dir.Path));
    if (found.err && on_skip) on_skip(ctx, ScanSkip{dir.Path, found.err.message()});
    for (const ScanSkip& skip : found.skipped) {
      if (on_skip) on_skip(ctx, skip);
    }
    int64_t failed = 0;
    for (const LocalMediaItem& item : found.items) {
      if (on_item(ctx, item)) ++failed;
    }
    if (failed > 0) {
      // A failed add is found again only while the folder's last scan stays.
      logger.Warn("adding found items failed, keeping the directory's last scan time",
                  {{"directory", dir.Path}, {"failed", failed}});
      continue;
    }
    if (found.err || !found.skipped.empty()) {
      // Whatever the walk missed must still count as new next time.
      logger.Warn("directory scan incomplete, keeping its last scan time", {{"directory", dir.Path}});
      continue;
    }
    if (!set_last_scan) {
      logger.Error("failed to set directory last scan time",
                   {{"directory", dir.Path}, {"err", "no function to store the last scan time"}});
      continue;
    }
    if (auto err = set_last_scan(ctx, dir.ID, start)) {
      logger.Error("failed to set directory last scan time", {{"directory", dir.Path}, {"err", err.message()}});
    }
  }
}

}  // namespace vantorelm::platform
