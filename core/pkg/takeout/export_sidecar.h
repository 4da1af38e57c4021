// The JSON sidecar that the desktop export writes beside each file (in a folder
// "metadata" next to the files): capture time, position and caption.
//
// The upload service reads a sidecar while importing a local file and lets its
// time, position and caption take part in the item's metadata. Plain values,
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::takeout {

struct ExportTimestampDisplay {
  // Seconds since 1970-01-01T00:00:00Z; the export writes them as decimal
  // digits inside a JSON string.
  int64_t Timestamp = 0;
  std::string Formatted;  // read, not used

  // The zero time (unknown) for 0 or below, else that instant in the local zone.
  utils::Time ToTime() const;
};

struct ExportGeoData {
  double Latitude = 0;
  double Longitude = 0;
};

struct ExportSidecarItem {
  std::string Title;  // read, not used
  ExportTimestampDisplay CreationTime;
  ExportTimestampDisplay ModificationTime;
  ExportGeoData GeoData;
  std::optional<std::string> Description;  // null or absent: none
};

// A sidecar as decoded: every member that decodes is kept, and the first
// member that does not (a bare number as "timestamp", a text as "latitude")
// is named in `err` while the others are still read.
struct ExportSidecarRead {
  ExportSidecarItem Item;
  utils::Error Err;
};

void from_json(const nlohmann::json& j, ExportSidecarRead& out);

}  // namespace vantorelm::takeout
