// `index`, `cluster`, `export` and `takeout`, and the App's side of the
// Google Takeout import.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/bar.h"
#include "cli/cmd/root.h"
#include "core/pkg/core/export.h"
#include "core/pkg/core/takeout.h"
#include "core/pkg/db/repo.h"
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
  if (err) app->Error(err.message());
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
  app->Print("Starting import from takeout");
  takeout::GoogleTakeout importer(utils::Context::Background(), utils::DefaultLogger(), app.get());
  if (utils::Error err = importer.ProcessTakeout(cmd.args.front())) {
    ErrorWithCause(*app, "Error processing takeout:", err);
  }

  app->Print(kSyncStartLine);
  core.StartSync();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  core.WaitForSync();
  app->Print(kSyncFinishLine);
  leave(0);
}

}  // namespace vantorelm::cli
