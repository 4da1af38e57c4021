// `sync`, `add-file` and `fetch-thumbnails`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli/cmd/root.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/di/di.h"
#include "core/pkg/platform/formats.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/filetime.h"

namespace vantorelm::cli {

namespace {

constexpr const char* kStartLine = "Starting sync with vantorelm-server ^°^";
constexpr const char* kFinishLine = "Finished sync with vantorelm-server ^°^";
constexpr const char* kCursor = "localMediaCursor";

// Every item added from here on is queued for upload.
void SetBackupModeAll(App& app) {
  if (auto err = app.Core().Settings().SetBackupMode(db::kBackupModeAll)) {
    app.Error(utils::Errorf("error setting backup mode: {}", err).message());
  }
}

// Queued items that no upload pass of this run has failed yet (the run
// cleared every error count first); 0 when the count can't be read.
int64_t UnsentItems(App& app) {
  auto n = app.Core().repo().CountUnfinishedItems(app.Context(), 1);
  return n ? *n : 0;
}

// Starts the upload task and waits for it. The task that NewApp's switch to
// "wifi" may have started in the background read its queue while the scan was
// still adding to it, and a start while it runs is ignored: items it did not
// see would stay queued although the command reports success. So a pass that
// still shrank the queue is followed by another; failed items are not retried.
void UploadAll(App& app) {
  core::VantorelmCore& core = app.Core();
  int64_t before = UnsentItems(app);
  core.StarUploads();
  core.WaitForUploads();
  for (int64_t left = UnsentItems(app); left > 0 && left < before; left = UnsentItems(app)) {
    before = left;
    core.StarUploads();
    core.WaitForUploads();
  }
}

// The items still waiting for upload after the run that no "❌ failed: "
// line named (the service never took them, or the upload never ran): their
// paths, or an error line when they can't be listed.
std::vector<std::string> NotUploaded(App& app, cliGridObserver& observer) {
  std::vector<std::string> lines;
  for (int64_t type : {platform::kTypePhoto, platform::kTypeVideo, platform::kTypeLivePhoto}) {
    int64_t after = 0;
    while (true) {
      auto page = app.Core().repo().GetUnfinishedItems(app.Context(), type, after, 500, INT64_MAX);
      if (!page) {
        lines.push_back(utils::Errorf("could not list the items waiting for upload: {}", page.error()).message());
        return lines;
      }
      if (page->empty()) break;
      for (const db::Medium& m : *page) {
        after = m.ID;
        if (!observer.ReportedFailed(m.ID)) lines.push_back("not uploaded: " + m.LocalReference.value_or(m.FileName));
      }
    }
  }
  return lines;
}

}  // namespace

void RunSync(const Command& cmd) {
  auto app = NewApp(cmd, StartUploads::kOnConnect);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  SetBackupModeAll(*app);
  app->Print(kStartLine);
  if (auto err = core.ResetUploadErrors()) app->Error(err.message());
  cliGridObserver observer(core, *app);
  if (auto err = core.RegisterGridObserver(&observer)) app->Error(err.message());
  if (auto err = core.RegisterDesktopSyncObserver(&observer)) app->Error(err.message());
  if (!app->ServerOnline()) app->Error("cannot reach vantorelm-server: " + app->ServerVersion());

  utils::Time since;
  auto setting = core.repo().GetSetting(app->Context(), kCursor);
  const std::string stored = setting && *setting ? **setting : "";
  if (!stored.empty()) {
    if (auto parsed = utils::Time::ParseRFC3339(stored)) {
      since = *parsed;
    } else {
      app->Error(parsed.error().message());
    }
  }
  app->Info("Last successful scan: " + since.FormatRFC3339Nano());

  bool failed = false;
  app->Platform().ScanForNewItems(
      app->Context(), since, [&](const utils::ContextPtr& scan_ctx, const platform::LocalMediaItem& item) {
        core::CoreContext ctx;
        utils::Error err =
            core.AddLocalMediaItem(ctx, item.LocalReference, item.DateAdded, item.Type, item.Collection);
        ctx.Cancel();
        if (err) {
          failed = true;
          app->ItemError(err.message());
        }
        return err;
      },
      [&](const utils::ContextPtr&, const platform::ScanSkip& skip) {
        failed = true;
        app->ItemError(skip.reason);
      });

  if (failed) {
    app->Print("Skipping update of localMediaCursor due to errors during scan/import");
  } else if (auto err = core.repo().SetSetting(app->Context(), kCursor, utils::Time::Now().FormatRFC3339Nano())) {
    app->Error(err.message());
  }

  core.StartSync();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  core.WaitForSync();
  UploadAll(*app);
  const std::vector<std::string> not_uploaded = NotUploaded(*app, observer);
  // A service found unreachable at the start was told already.
  if (utils::Error pull = core.LastMediaPullFailure(); pull && app->ServerOnline()) {
    app->Error("could not pull the media of the account from vantorelm-server: " + pull.message());
  }
  app->Print(kFinishLine);
  // The observer lives on this stack: take it out of the hub before it goes.
  (void)core.UnregisterGridObserver(&observer);
  (void)core.UnregisterDesktopSyncObserver(&observer);
  // Closing waits for a logout the service forced; after one, the session
  // line says what happened to the items and the library no longer has them.
  app->Close();
  if (!app->SessionEnded()) {
    for (const std::string& line : not_uploaded) app->ItemError(line);
  }
  app->Exit(failed ? 1 : 0);
}

void RunAddFile(const Command& cmd) {
  auto app = NewApp(cmd, StartUploads::kOnConnect);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  for (const std::string& arg : cmd.args) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(arg, ec)) || ec) {
      app->FatalError("cannot access file: " + (ec ? ec.message() : std::string("No such file or directory")));
    }
    auto oldest = utils::OldestTime(arg);
    if (!oldest) app->FatalError(oldest.error());
    core::CoreContext ctx;
    utils::Error err = core.AddLocalMediaItem(ctx, arg, oldest->FormatRFC3339(), platform::MediaType(arg), "");
    ctx.Cancel();
    if (err) app->FatalError(err);
    app->Info("file added successfully: " + arg);
  }
  core::CoreContext ctx;
  core.StartSyncBlocking(ctx);
  UploadAll(*app);
  app->Close();
}

void RunFetchThumbnails(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  if (cmd.args.empty()) {
    app->Print("Please provide a representation");
    app->Close();
    return;
  }
  core::CoreContext ctx;
  di::NilTaskObserver observer;
  utils::Error err = app->Core().CacheAllReps(ctx, cmd.args.front(), observer);
  ctx.Cancel();
  if (err) app->Error(err.message());
  app->Close();
}

}  // namespace vantorelm::cli
