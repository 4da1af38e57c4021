/*
 * Takes creation time, position and description for a media item from the JSON file an export left
 * next to it. The item's reference is split into folder and base name, so "trip/a.jpg" leads to
 * "trip/metadata/a.jpg.json"; without that file the metadata stays as given. Each of the three
 * values has its own rule for when the sidecar wins.
 */
#include <filesystem>

#include "core/pkg/photo/exif.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/takeout/export_sidecar.h"
#include "core/pkg/utils/json_file.h"

namespace vantorelm::sync {

namespace {

// Folder and base name of a "/"-separated reference, as path semantics give
// them: "." for a reference without folder or an empty one.
std::pair<std::string, std::string> SplitReference(std::string reference) {
  while (reference.size() > 1 && reference.back() == '/') reference.pop_back();
  // "/a/b.jpg" gives "/a" and "b.jpg"; "/b.jpg" has its slash at 0 and keeps the root as folder.
  size_t slash = reference.rfind('/');
  if (slash == std::string::npos) return {".", reference.empty() ? "." : reference};
  std::string dir = slash == 0 ? "/" : reference.substr(0, slash);
  return {dir, reference.substr(slash + 1)};
}

}  // namespace

void UploadService::checkForExportSidecar(const platform::LocalMediaItem& item, api::MediaMetaData& md) const {
  namespace fs = std::filesystem;
  auto [dir, base] = SplitReference(item.LocalReference);
  std::error_code ec;
  const fs::path sidecar_dir = fs::path(dir) / "metadata";
  // With an error code these checks don't throw; a folder that can't be examined counts as absent.
  if (!fs::is_directory(sidecar_dir, ec)) return;
  const fs::path sidecar = sidecar_dir / (base + ".json");
  if (!fs::exists(sidecar, ec) || fs::is_directory(sidecar, ec)) return;
  takeout::ExportSidecarRead read;
  utils::Error err = utils::ParseJsonFromFile(sidecar, read);
  if (!err) err = read.Err;
  const takeout::ExportSidecarItem& exported = read.Item;
  if (!err) {
    utils::Time t = exported.CreationTime.ToTime();
    // The earlier time wins, and a zero timestamp takes any.
    if (md.Timestamp.IsZero() || t.Before(md.Timestamp)) {
      md.Timestamp = t;
      logger_.Debug("Using export sidecar timestamp for " + item.Name);
    }
  }
  // A position already in the metadata is kept.
  if (!md.GpsCoords && exported.GeoData.Latitude != 0 && exported.GeoData.Longitude != 0) {
    md.GpsCoords = api::GpsCoordinates{exported.GeoData.Latitude, exported.GeoData.Longitude};
    logger_.Debug("Using export sidecar gps coordinates for " + item.Name);
  }
  // A non-empty description replaces the one already held.
  if (exported.Description && !exported.Description->empty()) {
    md.Description = photo::CutAtCharacter(*exported.Description, photo::kMaxDescriptionBytes);
  }
}

}  // namespace vantorelm::sync
