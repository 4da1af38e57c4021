// `sync`, `add-file` and `fetch-thumbnails`.
#include <cstdio>
#include <cstdlib>

#include "cli/cmd/root.h"
#include "core/pkg/di/di.h"

namespace vantorelm::cli {

namespace {

// The facade's intake of local items and its sync and upload tasks are not
// part of this build yet: say so plainly instead of pretending to sync.
[[noreturn]] void IntakeMissing(App& app, const std::string& name) {
  app.FatalError("the command \"" + name + "\" is not available yet in this build");
}

}  // namespace

void RunSync(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  IntakeMissing(*app, "sync");
}

void RunAddFile(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  IntakeMissing(*app, "add-file");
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
  app->Core().cacheItems(ctx.ctx(), cmd.args.front(), observer);
  ctx.Cancel();
  app->Close();
}

}  // namespace vantorelm::cli
