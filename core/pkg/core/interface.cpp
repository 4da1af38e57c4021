/*
 * Builds the text forms of the facade's small records, reads key/value lists within their bounds
 * and removes temporary share copies.
 */
#include "core/pkg/core/interface.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/pkg/utils/format.h"

namespace vantorelm::core {

std::string VersionInfo::String() const {
  return fmt::format("Version: {}, Commit: {}, BuildTime: {}, Toolchain: {}", Version, Commit, BuildTime,
                     ToolchainVersion);
}

std::string MediaInfo::String() const {
  return fmt::format("Photos: {}, Videos: {}, Live: {}, NotUploaded: {}", Photos, Videos, LivePhotos, NotUploaded);
}

std::string GPSCoordinates::FormattedString() const { return utils::FormatLatLong(Lat, Long); }

void ShareableFile::Finish() const {
  if (!should_delete_) return;
  // With an error code passed, a file system failure is stored in `ec` instead of thrown.
  std::error_code ec;
  std::filesystem::remove(Path, ec);
}

std::string KeyValueList::GetKey(int64_t index) const {
  // The sign is tested before the cast, since -1 as size_t would be a huge index.
  return index >= 0 && index < Size() ? keyValues[static_cast<size_t>(index)].Key : std::string();
}

std::string KeyValueList::GetValue(int64_t index) const {
  return index >= 0 && index < Size() ? keyValues[static_cast<size_t>(index)].Value : std::string();
}

std::string UploadSettings::String() const {
  // Doubled braces are fmt's escape for literal ones; bools print as true or false.
  return fmt::format("UploadSettings{{BackupMode: {}, Cellular: {}, Videos: {}, Camera: {}, ShowMap: {}}}", BackupMode,
                     Cellular, Videos, Camera, ShowMap);
}

}  // namespace vantorelm::core
