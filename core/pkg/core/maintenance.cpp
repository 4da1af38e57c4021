// The named maintenance tasks of the facade: one table of names and bodies,
// the dispatch by name, and the steps that belong to no other component
// (cursor resets, label clearing, cache purge, face-data removal, counting).
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/pkg/core/core.h"
#include "core/pkg/core/index.h"
#include "core/pkg/crash/handler.h"
#include "core/pkg/search/indexer.h"

namespace vantorelm::core {

// Returned as it is by `RunTaskCtx`, unwrapped, so callers can tell an unknown name from a task
// that failed.
const utils::Error kErrInvalidTaskName = utils::Error::Sentinel("invalid task name");

namespace {

// Removes one folder directly below the cache folder with its contents. A
// missing folder is fine. Without a cache folder nothing is touched: a bare
// name would otherwise resolve against the working folder.
std::error_code RemoveCacheSubfolder(const std::string& cache_dir, const char* name) {
  if (cache_dir.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // This overload reports failures through `ec` instead of throwing, and a folder that doesn't
  // exist leaves it clear.
  std::error_code ec;
  // remove_all does not follow a symbolic link: a link in place of the folder
  // goes, whatever it points to stays.
  std::filesystem::remove_all(std::filesystem::path(cache_dir) / name, ec);
  return ec;
}

}  // namespace

// Builds the table anew on each call. The names serve both as the list shown by `TaskNames` and as
// the keys of `RunTaskCtx`, so renaming a row changes what callers must pass. The bodies hold
// `this` and must not outlive the core.
std::vector<std::pair<std::string_view, VantorelmCore::MaintenanceTask>> VantorelmCore::maintenanceTasks() {
  using Ctx = const utils::ContextPtr&;
  using Obs = AsyncTaskObserver&;
  // Makes a body for one label type. The inner lambda copies `type`, as the outer call has
  // returned long before the task runs.
  auto index_for_type = [this](int64_t type) {
    return [this, type](Ctx ctx, Obs observer) {
      // Translates the indexer's progress for the task's observer. It lives on the stack for the
      // length of this call only.
      taskIndexObserver progress(observer);
      return index_service_->IndexMediaItemsForType(ctx, type, &progress);
    };
  };
  auto clustering = [this](bool rebuild) {
    return [this, rebuild](Ctx ctx, Obs observer) -> utils::Error {
      // Checked when the task runs, not when the table is built, so both clustering names are
      // listed even without the service.
      if (!cluster_service_) return utils::NewError(kErrNoClusterService);
      taskIndexObserver progress(observer);
      return rebuild ? cluster_service_->RebuildFaceClusters(ctx, progress)
                     : cluster_service_->RunClustering(ctx, progress);
    };
  };
  // `rep` is kept as a bare pointer, so it has to be a string literal. The task reports success
  // whatever `cacheItems` meets.
  auto prefetch = [this](const char* rep) {
    return [this, rep](Ctx ctx, Obs observer) -> utils::Error {
      cacheItems(ctx, rep, observer);
      return {};
    };
  };
  return {
      {"Reset Local Cursor",
       [this](Ctx ctx, Obs) -> utils::Error {
         // The scan times go first; if that fails the cursor is left alone and the error says
         // which of the two steps stopped.
         if (auto err = repo_->ResetSyncFoldersLastScan(ctx)) {
           return utils::Errorf("failed to reset last scan for sync directories: {}", err);
         }
         if (auto err = repo_->SetSetting(ctx, "localMediaCursor", "")) {
           return utils::Errorf("failed to reset local media cursor: {}", err);
         }
         return {};
       }},
      {"Run Search Indexer", [this](Ctx ctx, Obs observer) { return triggerReIndex(ctx, observer); }},
      {"Clear Search Index", [this](Ctx ctx, Obs) { return resetSearchIndex(ctx); }},
      {"Clear Tombstones", [this](Ctx ctx, Obs) { return repo_->ClearTombstoneMedia(ctx); }},
      {"Reset Remote Cursor",
       [this](Ctx ctx, Obs) -> utils::Error {
         // Stops at the first failure with the earlier cursors already cleared. Running the task
         // again is harmless, as it writes the same values.
         for (const char* key : {"remoteCollectionCursor", "remoteMediaCursor", "remoteSearchLabelCursor",
                                 "remoteCollectionMediaCursor"}) {
           if (auto err = repo_->SetSetting(ctx, key, "")) return err;
         }
         return {};
       }},
      // Every evictable entry: a byte target of 0 means "free everything".
      {"Clear media cache", [this](Ctx, Obs) { return cache_->RunCleanup(0); }},
      {"Reset face clusters", clustering(true)},
      {"Cluster unclustered faces", clustering(false)},
      {"Delete duplicate media", [this](Ctx ctx, Obs observer) { return deduplicate(ctx, observer); }},
      {"Boom!",
       [this](Ctx, Obs) -> utils::Error {
         FailingMethod();
         return {};
       }},
      {"Send Crash Report",
       [this](Ctx, Obs) -> utils::Error {
         // Reports the current stack without ending the process, so the task itself succeeds.
         crash_handler_->CaptureCrashWithTrace("something stupid happened", crash::CurrentStackTrace());
         return {};
       }},
      {"Cache square thumbnails", prefetch("150sq")},
      {"Cache 1920le thumbnails", prefetch("1920le")},
      {"Purge cache",
       [this](Ctx, Obs) -> utils::Error {
         // Failures inside are only logged, so this task can't report one.
         purgeCache();
         return {};
       }},
      {"Clean OCR Labels", [this](Ctx ctx, Obs) { return clearSearchLabelsForType(ctx, search::kLabelTypeText); }},
      {"Reindex OCR Labels", index_for_type(search::kLabelTypeText)},
      {"Clean Classification Labels",
       [this](Ctx ctx, Obs) { return clearSearchLabelsForType(ctx, search::kLabelTypeThings); }},
      {"Reindex Classification Labels", index_for_type(search::kLabelTypeThings)},
      {"Remove all Face Data", [this](Ctx ctx, Obs) { return cleanFaceData(ctx); }},
      {"Count 100", [this](Ctx ctx, Obs observer) { return Count100(ctx, observer); }},
  };
}

std::string VantorelmCore::TaskNames() {
  logger_.Debug("called TaskNames");
  std::string out;
  // Only the names are used here; no body runs.
  for (const auto& [name, task] : maintenanceTasks()) {
    // The comma is the separator, so no task name may contain one.
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

utils::Error VantorelmCore::RunTaskCtx(const utils::ContextPtr& ctx, const std::string& name,
                                       AsyncTaskObserver& observer) {
  return Guard(
      "RunTask",
      [&]() -> utils::Error {
        // The comparison is exact, including case and spaces, and the first match wins if a name
        // were listed twice. The table stays alive for the whole loop, so the body can run from
        // inside it.
        for (auto& [task_name, task] : maintenanceTasks()) {
          if (task_name == name) return task(ctx, observer);
        }
        return kErrInvalidTaskName;
      },
      {{"taskName", name}});
}

utils::Error VantorelmCore::RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& observer) {
  return RunTaskCtx(ctx.ctx(), name, observer);
}

// Labels are deleted before the index state is reset. If the second step fails, the labels are
// gone but their media are not yet marked for indexing again; a repeated run makes up for it.
utils::Error VantorelmCore::clearSearchLabelsForType(const utils::ContextPtr& ctx, int64_t label_type) {
  if (auto err = repo_->DeleteMediaRelationsForLabelType(ctx, label_type)) return err;
  return repo_->ResetIndexForLabelType(ctx, label_type);
}

// Works through all steps even if some fail, as each folder can be emptied independently of the
// others.
void VantorelmCore::purgeCache() {
  logger_.Info("purging cache access stat");
  if (auto err = cache_->ClearAll()) logger_.Error("failed to clear cache stats", {{"err", err}});
  // Only the cache's own folders: crash reports, geodata and import working
  // folders live beside them in the cache folder.
  static constexpr std::pair<const char*, const char*> kFolders[] = {{"150sq", "purging 150sq"},
                                                                       {"250h", "purging 250h"},
                                                                       {"1920le", "purging 1920le"},
                                                                       {"chunk", "purging chunks"},
                                                                       {"orig", "purging orig"}};
  for (const auto& [folder, message] : kFolders) {
    logger_.Info(message);
    // An error code is true on failure. With no cache folder configured, every one of the five
    // names is logged as failed and nothing is deleted.
    if (auto ec = RemoveCacheSubfolder(cache_dir_, folder)) {
      logger_.Error("failed to clear cache",
                    {{"err", utils::Errorf("remove {}: {}", folder, utils::NewError(ec.message()))}});
    }
  }
}

// Clears the server before the library. If a server step fails, the local face data is still in
// place and the whole task can be run again.
utils::Error VantorelmCore::cleanFaceData(const utils::ContextPtr& ctx) {
  // The ids come from the local library, so they have to be read before anything is cleared.
  auto clusters = repo_->GetRemoteClusters(ctx);
  if (!clusters) return utils::Errorf("failed to get clusters: {}", clusters.error());
  // Also with no ids: the purge below must see the deletions of earlier runs.
  if (auto err = api_client_->RemoveSearchLabels(ctx, *clusters)) {
    return utils::Errorf("failed to remove clusters from server: {}", err);
  }
  // Removal and purge are separate requests: the first marks the labels as deleted, this one drops
  // what is so marked.
  if (auto err = api_client_->PurgeDeletedSearchLabels(ctx)) {
    return utils::Errorf("failed to purge deleted clusters from server: {}", err);
  }
  if (auto err = repo_->ClearFaceEmbeddings(ctx)) return utils::Errorf("failed to clear face embeddings: {}", err);
  // Face crops and cluster thumbnails are made again from the library.
  for (const char* folder : {"face", "clusters"}) (void)RemoveCacheSubfolder(cache_dir_, folder);
  // Reached even if a folder could not be removed: the results above are dropped, as leftover
  // images don't undo the removal of the data.
  return {};
}

// A task of about 100 seconds that changes nothing and exercises progress reports and
// cancellation.
utils::Error VantorelmCore::Count100(const utils::ContextPtr& ctx, AsyncTaskObserver& observer) {
  observer.SetTotal(100);
  for (int i = 0; i < 100; ++i) {
    // The pause comes before each report and ends early with an error when the context is
    // cancelled, so no further progress is sent after that.
    if (auto err = utils::SleepContext(ctx, std::chrono::seconds(1))) return err;
    observer.SetFinished(i);
    observer.SetMessage(fmt::format("Counting {}", i));
  }
  return {};
}

}  // namespace vantorelm::core
