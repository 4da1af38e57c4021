// `sync`, `add-file` and `fetch-thumbnails`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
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

// Queued items that no upload pass of this run has failed yet (the facade's
// first pass or sync cleared every error count); 0 when the count can't be read.
int64_t UnsentItems(App& app) {
  auto n = app.Core().repo().CountUnfinishedItems(app.Context(), 1);
  return n ? *n : 0;
}

// Starts the upload task and waits for it. The task that NewApp's switch to
// "wifi" may have started in the background read its queue while the scan was
// still adding to it, and a start while it runs is ignored: items it did not
// see would stay queued although the command reports success. So a pass that
// still shrank the queue is followed by another; failed items are not retried
// (a command's facade takes each item once), and after the service ended the
// session no pass starts.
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
// paths, or an error line when they can't be listed, and how many of them no
// line of the run counted yet.
struct Unsent {
  std::vector<std::string> lines;
  int64_t uncounted = 0;
};
Unsent NotUploaded(App& app, cliGridObserver& observer) {
  Unsent out;
  for (int64_t type : {platform::kTypePhoto, platform::kTypeVideo, platform::kTypeLivePhoto}) {
    int64_t after = 0;
    while (true) {
      auto page = app.Core().repo().GetUnfinishedItems(app.Context(), type, after, 500, INT64_MAX);
      if (!page) {
        out.lines.push_back(utils::Errorf("could not list the items waiting for upload: {}", page.error()).message());
        ++out.uncounted;
        return out;
      }
      if (page->empty()) break;
      for (const db::Medium& m : *page) {
        after = m.ID;
        if (observer.ReportedFailed(m.ID)) continue;
        out.lines.push_back("not uploaded: " + m.LocalReference.value_or(m.FileName));
        if (!observer.Counted(m.ID)) ++out.uncounted;
      }
    }
  }
  return out;
}

}  // namespace

void RunSync(const Command& cmd) {
  auto app = NewApp(cmd, StartUploads::kOnConnect);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  SetBackupModeAll(*app);
  app->Print(kStartLine);
  cliGridObserver observer(core, *app);
  if (auto err = core.RegisterGridObserver(&observer)) app->Error(err.message());
  if (!app->ServerOnline()) app->ReportUnreachable(app->ServerVersion());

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
          app->CountItems(1);
          app->Error(err.message());
        }
        return err;
      },
      [&](const utils::ContextPtr&, const platform::ScanSkip& skip) {
        failed = true;
        app->CountItems(1);
        app->Error(skip.reason);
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
  const Unsent not_uploaded = NotUploaded(*app, observer);
  app->Print(kFinishLine);
  // The observer lives on this stack: take it out of the hub before it goes.
  (void)core.UnregisterGridObserver(&observer);
  // Closing waits for a logout the service forced; after one, the session
  // line says what happened to the items and the library no longer has them.
  app->Close();
  if (!app->SessionEnded()) {
    // An item that got a processing line counts once, not again here.
    app->CountItems(not_uploaded.uncounted);
    for (const std::string& line : not_uploaded.lines) app->Error(line);
  }
  app->Exit(failed ? 1 : 0);
}

namespace {

// Per-item lines of `add-file`: the App's lines for every item, and the
// failure of a given file counted as the command's. The upload also takes
// items that were queued before; their failure is shown, but it is not the
// command's: it was asked about its files.
class AddFileObserver : public StateGridObserver {
 public:
  explicit AddFileObserver(App& app) : app_(app) {}
  // The row of a given file.
  void Given(int64_t id) {
    std::lock_guard lock(mu_);
    given_.insert(id);
  }
  bool ReportedFailed(int64_t id) {
    std::lock_guard lock(mu_);
    return failed_.contains(id);
  }
  void MediaStateUpdated(int64_t id, int state) override {
    bool given = false;
    {
      std::lock_guard lock(mu_);
      given = given_.contains(id);
      if (state == -5 && !failed_.insert(id).second) return;
    }
    if (given || state != -5) {
      app_.MediaStateUpdated(id, state);
      return;
    }
    auto row = app_.Core().repo().FindMediaById(app_.Context(), id);
    const std::string name = row && row->LocalReference ? *row->LocalReference : std::to_string(id);
    WriteLine(stderr, "⚠️ an item queued earlier failed to upload: " + name);
  }

 private:
  App& app_;
  std::mutex mu_;
  std::set<int64_t> given_;
  std::set<int64_t> failed_;
};

// Ends `add-file` with a failure of its own; the observer leaves the hub first.
[[noreturn]] void FailAddFile(App& app, AddFileObserver& observer, const std::string& text) {
  (void)app.Core().UnregisterGridObserver(&observer);
  app.FatalError(text);
}

// Why a given file is not backed up after the upload, "" when it is: it
// waits (not queued in backup mode "manual", or the service was out of
// reach) or left the library because it was gone.
std::string NotBackedUp(App& app, const std::string& path) {
  auto row = app.Core().repo().LookupMediaByLocalReference(app.Context(), path);
  if (!row) return row.error().message();
  if (!*row) return "it is gone";
  if ((*row)->State >= 1) return "";
  if (!app.ServerOnline()) return "cannot reach vantorelm-server: " + app.ServerVersion();
  if ((*row)->State == -6) return "the backup mode is \"manual\"";
  return "the upload did not take it";
}

}  // namespace

void RunAddFile(const Command& cmd) {
  // Nothing is uploaded before the given files are in and watched: the
  // command's status is about them.
  auto app = NewApp(cmd, StartUploads::kNo);
  app->RequireLoggedIn();
  core::VantorelmCore& core = app->Core();
  AddFileObserver observer(*app);
  if (auto err = core.RegisterGridObserver(&observer)) app->Error(err.message());
  std::vector<std::pair<std::string, int64_t>> given;
  for (const std::string& arg : cmd.args) {
    app->CountItems(1);
    // A relative reference would name another file to a later run in
    // another folder.
    auto path = AbsolutePath(arg);
    if (!path) {
      FailAddFile(*app, observer, utils::Errorf("failed to get absolute path for {}: {}", arg, path.error()).message());
    }
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(*path, ec)) || ec) {
      FailAddFile(*app, observer,
                  "cannot access file: " + (ec ? ec.message() : std::string("No such file or directory")));
    }
    auto oldest = utils::OldestTime(*path);
    if (!oldest) FailAddFile(*app, observer, oldest.error().message());
    core::CoreContext ctx;
    utils::Error err = core.AddLocalMediaItem(ctx, *path, oldest->FormatRFC3339(), platform::MediaType(*path), "");
    ctx.Cancel();
    if (err) FailAddFile(*app, observer, err.message());
    auto row = core.repo().LookupMediaByLocalReference(app->Context(), *path);
    if (!row) FailAddFile(*app, observer, row.error().message());
    // No row: the backup settings pass this type over.
    if (*row) {
      observer.Given((*row)->ID);
      given.emplace_back(*path, (*row)->ID);
    }
    app->Info("file added successfully: " + *path);
  }
  // Without the service every remote step would only fail again.
  if (app->ServerOnline()) {
    core::CoreContext ctx;
    core.StartSyncBlocking(ctx);
    UploadAll(*app);
  }
  // A given file that is neither backed up nor told failed would pass for
  // done.
  for (const auto& [path, id] : given) {
    if (observer.ReportedFailed(id)) continue;
    if (const std::string why = NotBackedUp(*app, path); !why.empty()) app->Error("not uploaded: " + path + ": " + why);
  }
  (void)core.UnregisterGridObserver(&observer);
  app->Exit(0);
}

void RunFetchThumbnails(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  core::CoreContext ctx;
  di::NilTaskObserver observer;
  utils::Error err = app->Core().CacheAllReps(ctx, cmd.args.front(), observer);
  ctx.Cancel();
  if (err) app->StepError(err);
  app->Close();
}

}  // namespace vantorelm::cli
