// The steps of the facade's sync and upload tasks that services outside the
// facade carry out.
//
// The facade fills each step from the service that does it when it is built;
// a step whose service is not part of the build stays empty, and an empty step
// does nothing and succeeds. Tests replace steps to inject failures, hold an
// item in flight or count what runs. Steps are called from the sync task, the
// upload task and the upload workers at once: each must be safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/db/models.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::viewmodels {
class OnboardingViewModel;
}

namespace vantorelm::core {

// Whether a local-changes push stops after pulling the labels (the first sync
// of a device).
enum class LabelsOnly { kNo, kYes };

// The remote sync, in the order it runs them. The onboarding view model may
// be null.
struct SyncCycleSteps {
  std::function<utils::Error(const utils::ContextPtr&)> FetchCurrentAccountInfo;
  // Pushes the settings marked dirty.
  std::function<utils::Error(const utils::ContextPtr&)> SyncSettings;
  std::function<utils::Error(const utils::ContextPtr&, viewmodels::OnboardingViewModel*, LabelsOnly)>
      SyncLocalChanges;
  // `progress` hears the running count of repaired items.
  std::function<utils::Error(const utils::ContextPtr&, const std::function<void(int32_t)>& progress)>
      RepairAnonymousUploads;
  std::function<utils::Error(const utils::ContextPtr&, viewmodels::OnboardingViewModel*)> SyncRemoteChanges;
  // The date indexer over the items it has not indexed yet.
  std::function<utils::Error(const utils::ContextPtr&, viewmodels::OnboardingViewModel*)> IndexByDate;
};

// One item's import, upload and indexing.
struct UploadPipelineSteps {
  std::function<utils::Result<std::optional<db::Medium>>(const utils::ContextPtr&, const db::Medium&,
                                                         const platform::LocalMediaItem&, const std::string& backup_mode,
                                                         media::ReadCloserWithSize& original)>
      Import;
  // What became of the item: only kUploaded is a confirmed item.
  std::function<utils::Result<sync::UploadOutcome::Kind>(const utils::ContextPtr&, db::Medium, sync::UploadObserver*,
                                                         std::shared_ptr<media::ReadCloserWithSize> original)>
      Upload;
  // Runs every indexer over the uploaded item.
  std::function<utils::Error(const utils::ContextPtr&, const db::Medium&)> Index;
};

}  // namespace vantorelm::core
