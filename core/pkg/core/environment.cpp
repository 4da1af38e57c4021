// Language, service environment and connectivity: what front ends tell the
// core about its surroundings.
#include <utility>

#include "core/pkg/api/base_url.h"
#include "core/pkg/core/core.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

// The comparison is exact, with no trimming or folding of case, so "WIFI" and "offline " are both
// refused.
bool IsConnectionType(std::string_view type) {
  return type == platform::kConnectionWifi || type == platform::kConnectionCellular ||
         type == platform::kConnectionOffline;
}

}  // namespace

utils::Error VantorelmCore::SetLanguage(const std::string& locale) {
  logger_.Debug("setting locale", {{"locale", locale}});
  return Guard("SetLanguage", [&] {
    return utils::MeasureDurationE(logger_, "SetLanguage", [&] { return account_service_->SetLanguage(Bg(), locale); });
  });
}

std::string VantorelmCore::GetLanguage() {
  return Guard("GetLanguage", [&] {
    // MeasureDurationV works on a pair of value and error; the service's getter has no error to
    // pass on, so an empty one is paired with the value and dropped again by .first.
    return utils::MeasureDurationV(logger_, "GetLanguage", [&] {
             return std::pair<std::string, utils::Error>{account_service_->GetLanguage(Bg()), {}};
           }).first;
  });
}

utils::Error VantorelmCore::SetEnvironment(const std::string& name) {
  logger_.Debug("setting environment to " + name);
  return Guard("SetEnvironment", [&] {
    return utils::MeasureDurationE(logger_, "SetEnvironment", [&]() -> utils::Error {
      // The account service has to go first: the crash address is built from the client's base
      // URL, which this call moves. A refused name returns here and leaves the crash endpoint as
      // it was.
      if (auto err = account_service_->SetEnvironment(Bg(), name)) return err;
      crash_handler_->SetEndpoint(api_client_->GetBaseUrl() + "/api/v1/crash");
      return {};
    });
  });
}

std::string VantorelmCore::GetEnvironment() {
  return Guard("GetEnvironment", [&] {
    return utils::MeasureDurationV(logger_, "GetEnvironment", [&] {
             std::string stored = account_service_->GetEnvironment(Bg());
             // With nothing stored the caller gets "PROD", so an empty name never reaches it.
             return std::pair<std::string, utils::Error>{stored.empty() ? "PROD" : stored, {}};
           }).first;
  });
}

utils::Error VantorelmCore::OverrideApiEndpoint(const std::string& address) {
  // Checked before it is applied, so a refused address leaves the client on its present one.
  if (auto err = api::CheckBaseUrl(address)) return err;
  api_client_->SetBaseUrl(address);
  return {};
}

std::string VantorelmCore::GetConnectionType() {
  logger_.Debug("GetConnectionType");
  // Asks the platform directly; last_connection_type_, the type a front end reported last, plays
  // no part and may differ.
  return system_interface_->GetConnectionType();
}

bool VantorelmCore::WouldUpload() {
  if (!ShouldUpload()) return false;
  // A failed count is treated as nothing waiting.
  const auto media = MediaInfo();
  return media && media->NotUploaded > 0;
}

utils::Error VantorelmCore::SetConnectionType(const std::string& type) {
  if (!IsConnectionType(type)) return utils::Errorf("invalid connection type: {}", type);
  logger_.Info("SetConnectionType", {{"connection", type}});
  Guard("SetConnectionType", [&] {
    // One call at a time: the comparison with the type reported last and its
    // update belong together.
    std::lock_guard lock(connection_mu_);
    if (type == last_connection_type_) {
      logger_.Debug("ignoring set connection type because it is not a change", {{"connection", type}});
      return;
    }
    // The old type is kept because the upload start below depends on the step from offline to
    // online, not on the new type alone.
    const std::string previous = std::exchange(last_connection_type_, type);
    // The host reports another network: whether the service answers there
    // is yet to be seen.
    if (type != platform::kConnectionOffline) api_client_->ResetReachability();
    if (repo_->IsLoggedIn(Bg())) {
      if (sync_task_->IsRunning() && !shouldSyncRemote()) {
        logger_.Info("should no longer sync, cancelling");
        sync_task_->Cancel();
      }
      if (upload_task_->IsRunning() && !ShouldUpload()) {
        logger_.Info("should no longer upload, cancelling");
        upload_task_->Cancel();
      }
      if (previous == platform::kConnectionOffline && type != platform::kConnectionOffline && WouldUpload()) {
        // The lock is held over both the check of closed_ and the launch, so whoever sets the flag
        // under start_mu_ can't slip in between.
        std::lock_guard start(start_mu_);
        if (!closed_) {
          logger_.Info("connection became available, starting uploads");
          threads_->Go([this] { StarUploads(); });
        }
      }
    }
    // Outside the login check: the screens follow each change of type even when no account is
    // logged in.
    view_models_->Settings().SetConnectionType(type);
    view_models_->Sync().SetConnectionType(type);
  });
  // Reached for an ignored repeat too, so reporting the same type twice is a success.
  return {};
}

}  // namespace vantorelm::core
