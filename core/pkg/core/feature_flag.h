// `FeatureFlags`: the ten named switches of the core, stored as the settings
// "feature_" + name.
//
// "album" and "search_categories" always read as on; the others read their
// row ("true" is on, anything else or no row is off). Setting a flag stores
// it, marks it for the service and runs one sync cycle on the caller's thread
// so the change reaches the service at once. No state in memory; safe for
// concurrent use.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/core/interface.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::core {

class VantorelmCore;

// In this order in every listing.
inline constexpr std::array<std::string_view, 10> kFeatureFlagNames = {
    "album",          "share_links", "no_ai",      "no_crash_log", "search_categories", "face_recognition",
    "face_sync",      "face_debug",  "disable_parallel_processing", "debug_logs"};

class FeatureFlags {
 public:
  FeatureFlags(db::Repo& repo, VantorelmCore& core) : repo_(repo), core_(core) {}

  // The ten names joined by ",".
  std::string GetFlags() const;
  // A name outside the list reads its row like the others.
  bool IsFeatureEnabled(const std::string& name);
  std::vector<FeatureFlagState> GetAllFlagStates();
  // "invalid feature: <name>" for a name outside the list, nothing stored;
  // otherwise the store's failure, or none once the sync cycle has run.
  utils::Error SetFeatureEnabled(const std::string& name, bool enabled);

 private:
  db::Repo& repo_;
  VantorelmCore& core_;
};

}  // namespace vantorelm::core
