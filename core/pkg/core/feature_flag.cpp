/*
 * Reads and stores feature flags straight through the repo, with a background context that no
 * caller can cancel. Both listings and the name check run over kFeatureFlagNames, and
 * GetAllFlagStates asks IsFeatureEnabled for each name. Setting a flag stores the value, then
 * marks it dirty, and only then syncs; a failed step ends the call.
 */
#include "core/pkg/core/feature_flag.h"

#include <algorithm>

#include "core/pkg/core/core.h"

namespace vantorelm::core {

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

bool IsKnownFlag(std::string_view name) {
  return std::find(kFeatureFlagNames.begin(), kFeatureFlagNames.end(), name) != kFeatureFlagNames.end();
}

}  // namespace

std::string FeatureFlags::GetFlags() const {
  std::string out;
  for (auto name : kFeatureFlagNames) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool FeatureFlags::IsFeatureEnabled(const std::string& name) {
  // These two are answered before the repo is asked, so a stored "false" doesn't switch them off.
  if (name == "album" || name == "search_categories") return true;
  return repo_.IsFeatureEnabled(Bg(), name);
}

std::vector<FeatureFlagState> FeatureFlags::GetAllFlagStates() {
  std::vector<FeatureFlagState> out;
  for (auto name : kFeatureFlagNames) {
    const std::string n(name);
    out.push_back({IsFeatureEnabled(n), n});
  }
  return out;
}

utils::Error FeatureFlags::SetFeatureEnabled(const std::string& name, bool enabled) {
  utils::DefaultLogger().Info("Set feature flag", {{"feature", name}, {"enabled", enabled}});
  if (!IsKnownFlag(name)) return utils::Errorf("invalid feature: {}", name);
  if (auto err = repo_.SetFeatureEnabled(Bg(), name, enabled)) return err;
  if (auto err = repo_.SetFeatureDirty(Bg(), name, true)) return err;
  core_.StartSyncBlocking(CoreContext());
  return {};
}

}  // namespace vantorelm::core
