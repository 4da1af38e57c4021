// The account and library commands `status`, `logout`, `set-flags`,
// `get-flags`, `get-flag`, `trash-all` and `trash-empty`.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/root.h"
#include "cli/cmd/tool_versions.h"
#include "core/pkg/core/feature_flag.h"
#include "core/pkg/ml/onnx.h"
#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseFile = "data.sqlite";

// The boolean forms a flag value may take.
utils::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return utils::Unexpected(utils::NewError(
      fmt::format("parsing {:?}: not a boolean (1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False)", text)));
}

// The first line of a tool's `-version` output, or why it could not be had.
utils::Result<std::string> ToolVersionLine(const utils::ContextPtr& ctx, const platform::ToolRunner& runner,
                                           const std::string& tool) {
  auto task = runner.CallFFMPEG(tool, {"-version"});
  if (!task) return utils::Unexpected(task.error());
  if (auto err = utils::NewAsyncTaskWrapper(ctx, *task).Run()) return utils::Unexpected(err);
  std::string text = (*task)->Result();
  return text.substr(0, text.find('\n'));
}

// The version probes of the tools, each on a thread of its own from the
// moment it is made: a start of ffmpeg or ffprobe loads a large set of
// libraries and takes longer than opening a large library, so status starts
// them before anything else and prints their lines, in the order given, last.
// A tool whose binary gave its line to an earlier run (`ToolVersionCache` in
// the data folder) is not started at all.
class ToolProbes {
 public:
  ToolProbes(std::vector<std::string> tools, const fs::path& data_dir)
      : tools_(std::move(tools)), cache_(ToolVersionCacheFile(data_dir)), probes_(tools_.size()) {
    for (size_t i = 0; i < tools_.size(); ++i) {
      Probe& p = probes_[i];
      p.binary = FindToolBinary(tools_[i]);
      if (auto kept = p.binary ? cache_.Find(*p.binary) : std::nullopt) {
        p.line = std::move(*kept);
        continue;
      }
      p.needed = true;
      try {
        runs_.emplace_back([this, i] { probe(i); });
        p.started = true;
      } catch (const std::system_error&) {
        // No thread to be had: it runs in Print.
      }
    }
  }
  ~ToolProbes() {
    run_.second();
    join();
  }
  ToolProbes(const ToolProbes&) = delete;
  ToolProbes& operator=(const ToolProbes&) = delete;

  void Print(App& app) {
    for (size_t i = 0; i < tools_.size(); ++i) {
      if (probes_[i].needed && !probes_[i].started) probe(i);
    }
    join();
    for (size_t i = 0; i < tools_.size(); ++i) {
      const Probe& p = probes_[i];
      if (p.line) {
        app.Info(fmt::format("{}\t\t\t\t✅ {}", tools_[i], *p.line));
        if (p.needed && p.binary) cache_.Put(*p.binary, *p.line);
      } else {
        app.Info(fmt::format("{}\t\t\t\t❌: {}", tools_[i], p.line.error().message()));
      }
    }
    // A line that could not be kept only costs the next run its probe.
    (void)cache_.Save();
  }

 private:
  struct Probe {
    // Looked at before the probe starts: a binary replaced meanwhile is
    // probed again next time.
    std::optional<ToolBinary> binary;
    utils::Result<std::string> line = std::string();
    bool needed = false;  // no kept line: the tool runs
    bool started = false;
  };

  void probe(size_t i) {
    std::string fault;
    if (!utils::RunRecovered([&] { probes_[i].line = ToolVersionLine(run_.first, runner_, tools_[i]); }, &fault)) {
      probes_[i].line = utils::Unexpected(utils::NewError(fault));
    }
  }
  void join() {
    for (auto& run : runs_) {
      if (run.joinable()) run.join();
    }
  }

  const std::vector<std::string> tools_;
  ToolVersionCache cache_;
  std::vector<Probe> probes_;
  // Runs before the program's platform exists: the tools are found the same
  // way, only the platform's debug lines about the call are not written.
  const platform::ToolRunner runner_{nullptr, 0};
  // Ends the probes still running when the command ends early.
  const std::pair<utils::ContextPtr, utils::CancelFunc> run_ = utils::WithCancel(utils::Context::Background());
  std::vector<std::thread> runs_;
};

std::string ModelPath(std::string_view model) {
  auto path = ml::GetONNXModelPath(model);
  return path ? *path : path.error().message();
}

void PrintAccount(App& app, const core::CoreContext& ctx) {
  core::VantorelmCore& core = app.Core();
  // Each figure comes from the library; one that can't be read gets a line
  // that says so instead of a made-up zero.
  if (auto account = core.AccountInfo()) {
    app.Info(fmt::format("vantorelm-account\t\t✅\t{}", account->Email));
  } else {
    app.Info("vantorelm-account\t\t✅\t(account details not available)");
  }
  if (auto storage = core.StorageInfo()) {
    app.Info(fmt::format("\t {} \tused storage", storage->StorageUsedHuman));
    app.Info(fmt::format("\t {} \tavailable storage", storage->StorageAvailableHuman));
  } else {
    app.Info("\t storage figures not available");
  }
  if (auto media = core.MediaInfo()) {
    app.Info(fmt::format("\t {} photos, {} videos, {} live-photos", media->Photos, media->Videos, media->LivePhotos));
  } else {
    app.Info("\t media counts not available");
  }
  auto folders = core.GetSyncDirectories(ctx.ctx());
  if (!folders) {
    app.Error(folders.error().message());
    return;
  }
  if (folders->empty()) return;
  app.Info("Scanned directories:");
  for (const auto& folder : *folders) app.Info("\t" + folder.Directory);
}

utils::Error RemoveEntry(const fs::path& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return utils::NewError(fmt::format("could not remove {}: {}", path.string(), ec.message()));
  return {};
}

bool IsEmptyFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

// Removes what the library keeps in its data folder: the database with the
// files SQLite keeps beside it, the cache and the upload working folders.
// The user's originals in "library" stay unless that folder is empty, and
// the data folder itself goes only when nothing else is left in it.
utils::Error PurgeDataFolder(App& app, const fs::path& dir) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto err = RemoveEntry(dir / (std::string(kDatabaseFile) + suffix), false)) return err;
  }
  for (const char* folder : {"cache", "uploads"}) {
    if (auto err = RemoveEntry(dir / folder, true)) return err;
  }
  const fs::path library = dir / "library";
  std::error_code ec;
  if (IsEmptyFolder(library)) {
    if (auto err = RemoveEntry(library, false)) return err;
  } else if (fs::exists(fs::symlink_status(library, ec))) {
    app.Info("kept " + library.string() + ": it is not empty");
  }
  // The lock file goes last; this process still holds its lock until it ends.
  if (auto err = RemoveEntry(dir / kLockFile, false)) return err;
  if (IsEmptyFolder(dir)) return RemoveEntry(dir, false);
  app.Info("kept " + dir.string() + ": it still holds other files");
  return {};
}

void PrintFlag(App& app, const std::string& name) {
  app.Print(name + "=" + (app.Core().FeatureFlags().IsFeatureEnabled(name) ? "true" : "false"));
}

}  // namespace

void RunStatus(const Command& cmd) {
  ToolProbes probes({"ffmpeg", "ffprobe"}, cmd.flags->directory);
  auto app = NewApp(cmd);
  core::VantorelmCore& core = app->Core();
  core::CoreContext ctx;
  const core::ServerInfo server = core.ServerInfo(ctx);
  if (server.Online) {
    app->Info(fmt::format("vantorelm-server\t\t✅\t {} - {}", server.Version, server.Url));
  } else {
    app->Info(fmt::format("vantorelm-server\t\t❌\t{} - {}", server.Version, server.Url));
  }
  app->Info("vantorelm-client\t\t✅\t " + utils::ProcessBuildInfo().String());
  app->Info("sqlite-db: " + app->DataDir() + "/" + kDatabaseFile);
  app->Info("ONNX-Runtime: " + ml::GetOnnxLibPath());
  app->Info("MobileFaceNet: " + ModelPath(ml::kEmbedderModel));
  app->Info("YoloV5: " + ModelPath(ml::kDetectorModel));
  if (core.IsLoggedIn()) {
    PrintAccount(*app, ctx);
  } else {
    app->Info("vantoerlm-account\t\t❌\t not logged in");
  }
  probes.Print(*app);
  ctx.Cancel();
  app->Close();
}

void RunLogout(const Command& cmd) {
  const bool purge = cmd.BoolFlag("delete");
  const fs::path dir = cmd.flags->directory;
  if (purge) {
    // Checked before anything is built, which would create a library here.
    std::error_code ec;
    if (!fs::is_regular_file(dir / kDatabaseFile, ec)) {
      WriteLine(stderr, "❌ refusing to delete " + dir.string() + ": it holds no vantorelm library (no " +
                            kDatabaseFile + ")");
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  auto app = NewApp(cmd);
  if (app->Core().IsLoggedIn()) {
    if (auto err = app->Core().Logout()) app->FatalError(err);
    app->Info("logout successful");
  }
  if (!purge) {
    app->Info("cleared local database");
    app->Close();
    return;
  }
  app->Info("purging data directory: " + app->DataDir());
  app->Close();
  if (auto err = PurgeDataFolder(*app, dir)) app->FatalError(err);
}

void RunSetFlags(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  core::FeatureFlags& flags = app->Core().FeatureFlags();
  for (const std::string& arg : cmd.args) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      // Without a value there is nothing to store; the next pair may still be
      // good.
      app->Error(fmt::format("Invalid feature flag argument {}: want <flag_name>=<flag_value>", arg));
      continue;
    }
    const std::string name = arg.substr(0, eq);
    auto value = ParseBool(std::string_view(arg).substr(eq + 1));
    if (!value) app->Error("Invalid feature flag value " + value.error().message());
    if (auto err = flags.SetFeatureEnabled(name, value.value_or(false))) {
      app->Error(fmt::format("Failed to set feature flag {}: {}", name, err.message()));
    }
  }
  app->Close();
}

void RunGetFlags(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  for (std::string_view name : core::kFeatureFlagNames) PrintFlag(*app, std::string(name));
  app->Close();
}

void RunGetFlag(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  for (const std::string& name : cmd.args) PrintFlag(*app, name);
  app->Close();
}

namespace {

using TrashOperation = std::pair<int64_t, utils::Error> (core::VantorelmCore::*)(const utils::ContextPtr&);

// Both trash commands: one account-wide operation and the line with its count.
void RunTrashOperation(const Command& cmd, TrashOperation operation, std::string (*done)(int64_t count)) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  auto [count, err] = (app->Core().*operation)(app->Context());
  if (err) {
    app->StepError(err);
  } else {
    app->Info(done(count));
  }
  app->Close();
}

}  // namespace

void RunTrashAll(const Command& cmd) {
  RunTrashOperation(cmd, &core::VantorelmCore::TrashAll,
                    [](int64_t n) { return fmt::format("put {} items in trash", n); });
}

void RunTrashEmpty(const Command& cmd) {
  RunTrashOperation(cmd, &core::VantorelmCore::EmptyTrashSync,
                    [](int64_t n) { return fmt::format("removed {} items permanently", n); });
}

}  // namespace vantorelm::cli
