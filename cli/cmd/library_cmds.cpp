// `index`, `cluster`, `export` and `takeout`, and the App's side of the
// Google Takeout import.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/bar.h"
#include "cli/cmd/root.h"
#include "core/pkg/core/export.h"
#include "core/pkg/core/takeout.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/takeout/takeout.h"

namespace vantorelm::cli {

namespace {

constexpr const char* kSyncStartLine = "Starting sync with vantorelm-server ^°^";
constexpr const char* kSyncFinishLine = "Finished sync with vantorelm-server ^°^";

// A failed step: "❌ ", the text, one blank and the error's text.
void ErrorWithCause(App& app, std::string_view text, const utils::Error& err) {
  app.Error(std::string(text) + " " + err.message());
}

// Keeps a cliIndexObserver registered while the command runs; it must be out
// of the hub before the handler's stack goes.
class ScopedIndexObserver {
 public:
  explicit ScopedIndexObserver(core::VantorelmCore& core) : core_(core), observer_(core) {
    core_.RegisterIndexObserver(&observer_);
  }
  ~ScopedIndexObserver() { core_.UnregisterIndexObserver(&observer_); }
  ScopedIndexObserver(const ScopedIndexObserver&) = delete;
  ScopedIndexObserver& operator=(const ScopedIndexObserver&) = delete;

 private:
  core::VantorelmCore& core_;
  cliIndexObserver observer_;
};

// After an index run, the geotagged media whose place could not be looked
// up (the geodata could not be had) are still in the place backlog: one
// failed step for all of them.
void ReportPlacesLeft(App& app) {
  auto left = app.Core().repo().GetNotIndexedMediaItems(app.Context(), search::kLabelTypePlace, false);
  if (!left) {
    app.Error(utils::Errorf("could not read which media still lack their places: {}", left.error()).message());
    return;
  }
  if (left->empty()) return;
  std::string names;
  for (size_t i = 0; i < left->size() && i < 3; ++i) {
    const db::Medium& m = (*left)[i];
    names += (i == 0 ? "" : ", ") + (m.FileName.empty() ? m.LocalReference.value_or(std::to_string(m.ID)) : m.FileName);
  }
  if (left->size() > 3) names += ", …";
  app.ErrorF("could not look up the places of {} media ({}): their geodata could not be had; the next index run "
             "tries again",
             left->size(), names);
}

// The App as the import's importer, counting what the import found, took in
// and failed at for the closing lines.
class TakeoutTally : public takeout::GoogleTakeoutImporter {
 public:
  explicit TakeoutTally(App& app) : app_(app) {}

  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>& record, const platform::LocalMediaItem& item,
                             const std::vector<std::string>& albums, int64_t count) override {
    utils::Error err = app_.ImportTakeout(record, item, albums, count);
    if (err) {
      last_failure_ = item.LocalReference + ": " + err.message();
    } else {
      ++imported_;
    }
    return err;
  }
  utils::Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) override {
    return app_.ImportCollectionsFromTakeout(albums);
  }
  void SetTakeoutProgress(int64_t done, int64_t total, const std::string& name) override {
    app_.SetTakeoutProgress(done, total, name);
    if (done % 10 == 0 || done == total) progress_shown_ = true;
  }
  void TotalImportTakeout(int64_t total) override { app_.TotalImportTakeout(total); }
  // A group or entry that was not taken in: with the item's own failure when
  // the intake refused it.
  void FailedImport(const std::string& what) override {
    app_.FailedImport(what);
    EndProgressLine();
    app_.CountItems(1);
    app_.Error("could not import from takeout: " + (last_failure_.empty() ? what : last_failure_));
    last_failure_.clear();
  }

  int64_t Imported() const { return imported_; }
  // The progress is written without line breaks; the next line starts on a
  // line of its own.
  void EndProgressLine() {
    if (progress_shown_) std::fputs("\n", stdout);
    progress_shown_ = false;
  }

 private:
  App& app_;
  int64_t imported_ = 0;
  std::string last_failure_;
  bool progress_shown_ = false;
};

}  // namespace

utils::Error App::ImportTakeout(const std::optional<api::MediaMetaData>& record, const platform::LocalMediaItem& item,
                                const std::vector<std::string>& albums, int64_t count) {
  if (!takeout_) takeout_ = std::make_unique<core::TakeoutImporter>(*core_);
  return takeout_->ImportTakeout(record, item, albums, count);
}

utils::Error App::ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) {
  if (!takeout_) takeout_ = std::make_unique<core::TakeoutImporter>(*core_);
  return takeout_->ImportCollectionsFromTakeout(albums);
}

void App::SetTakeoutProgress(int64_t done, int64_t total, const std::string& name) {
  if (done % 10 != 0 && done != total) return;
  const std::string text = fmt::format("\r{} [{}/{}]", name, done, total);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void RunIndex(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  {
    ScopedIndexObserver observer(core);
    if (cmd.BoolFlag("reset-faces")) {
      app->Print("Resetting face index...");
      core::CoreContext reset;
      utils::Error err = core.ResetFaceIndex(reset);
      reset.Cancel();
      if (err) {
        ErrorWithCause(*app, "Failed to reset face index:", err);
        return;  // the observer leaves the hub first, then the App closes the facade
      }
    }
    app->Print("Starting indexing ^°^");
    core::CoreContext ctx;
    core.StartIndex(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    core.WaitForIndex();
    ctx.Cancel();
    app->Print("Finished indexing ^°^");
  }
  ReportPlacesLeft(*app);
  app->Close();
}

void RunCluster(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  {
    ScopedIndexObserver observer(core);
    core::CoreContext ctx;
    utils::Error err = core.ClusterFaces(ctx, cmd.BoolFlag("reset"));
    ctx.Cancel();
    if (err) {
      ErrorWithCause(*app, "Failed to cluster faces:", err);
    } else {
      app->Print("Finished clustering faces ^°^");
    }
  }
  app->Close();
}

void RunExport(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  const std::string target = cmd.Flag("target");
  if (target.empty()) app->FatalError("target directory is required");
  if (core::MakeDirs0755(target)) app->FatalError("could not create or access target directory: " + target);

  TerminalProgressBar bar(app->IsQuiet(), "⬇️ downloading");
  auto [report, err] = app->Core().ExportCtx(app->Context(), target, bar);
  if (err) app->StepError(err);
  app->Print("finished export");
  bar.Close();
  app->Close();
}

void RunTakeout(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  // Imported items wait in the library and are not queued for upload.
  if (auto err = core.Settings().SetBackupMode(db::kBackupModeManual)) {
    app->Error(utils::Errorf("error setting backup mode: {}", err).message());
  }
  if (auto err = core.ResetUploadErrors()) app->Error(err.message());
  cliGridObserver observer(core, *app);
  if (auto err = core.RegisterGridObserver(&observer)) app->Error(err.message());
  // The observer lives on this stack: take it out of the hub before it goes.
  auto leave = [&](int status) {
    (void)core.UnregisterGridObserver(&observer);
    app->Exit(status);
  };

  if (cmd.args.size() != 1) {
    app->Error("Please provide a path to the takeout archive");
    leave(1);
  }
  const std::string& folder = cmd.args.front();
  // The import reads the archives below a folder: an archive given itself
  // would be refused as "Not a directory" without saying what is wanted.
  if (std::error_code ec; std::filesystem::is_regular_file(folder, ec)) {
    app->Error(folder + " is a file: takeout wants the folder that holds the takeout-*.zip archives");
    leave(1);
  }
  app->Print("Starting import from takeout");
  TakeoutTally tally(*app);
  takeout::GoogleTakeout importer(utils::Context::Background(), utils::DefaultLogger(), &tally);
  utils::Error err = importer.ProcessTakeout(folder);
  tally.EndProgressLine();
  if (err) {
    ErrorWithCause(*app, "Error processing takeout:", err);
  } else if (importer.ArchivesFound() == 0) {
    app->Error("no takeout archives (takeout-*.zip) found in " + folder);
  } else {
    app->CountItems(tally.Imported());
    const int64_t archives = importer.ArchivesFound(), items = tally.Imported();
    app->Print(fmt::format("found {} takeout archive{} in {}, imported {} item{}", archives, archives == 1 ? "" : "s",
                           folder, items, items == 1 ? "" : "s"));
  }
  // The items are in the library; without the service the remote sync would
  // only fail again.
  if (!app->ServerOnline()) {
    app->Error("cannot reach vantorelm-server: " + app->ServerVersion());
    leave(1);
  }

  app->Print(kSyncStartLine);
  core.StartSync();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  core.WaitForSync();
  app->Print(kSyncFinishLine);
  leave(0);
}

}  // namespace vantorelm::cli
