// The command line's shared layer: the command tree, the per-invocation
// application object `App`, its output rules and the observers that print
// progress.
//
// `Execute` parses the process's arguments, builds nothing for the root
// command (it prints its help) and runs the one selected command's handler.
// Handlers build an `App` with `NewApp` first; the `App` owns the facade for
// the handler's run and the handler closes it before it returns, or ends the
// process through `FatalError`. Output: `Info`/`InfoF` go to standard output
// unless `--quiet` is set, `Error`/`ErrorF`/`FatalError` write "❌ " and the
// text to standard error always, and `Print` writes a line that `--quiet`
// does not hide. Each line is written with one call, so lines written by
// several upload workers at once never interleave inside a line.
//
// Exit status: every "❌ " line counts as one failed item or step in the
// invocation's `Outcome`; a command that printed any ends with status 1 and a
// closing count on standard error, also when its handler returned normally.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/core/core.h"
#include "core/pkg/logging/logger.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/takeout/types.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/id_runs.h"

namespace CLI {
class App;
}

namespace vantorelm::core {
class TakeoutImporter;
}

namespace vantorelm::cli {

// The persistent flags of every command, as parsed.
struct GlobalFlags {
  std::string loglevel = "ERROR";
  std::string environment = "PROD";
  bool quiet = false;
  int64_t worker = 1;
  std::string directory;
};

// What one invocation failed at, counted as its "❌ " lines are written.
// Safe for concurrent use (upload workers report through it).
class Outcome {
 public:
  // One more failed item or step.
  void Failed() { failed_.fetch_add(1); }
  // `n` more items the command worked on; commands that go through items
  // (files, media) say how many, so the closing line can count them.
  void Items(int64_t n) { items_.fetch_add(n); }
  int64_t FailedCount() const { return failed_.load(); }
  // 1 once anything failed, else 0.
  int Status() const { return FailedCount() > 0 ? 1 : 0; }
  // The closing line: "3 of 131 items failed" for a command that counted
  // items, "2 steps failed" for one that failed at several steps; "" when
  // nothing failed or a single failed step already said everything.
  std::string Summary() const;

 private:
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> items_{0};
};

// The running command: its parser node, the persistent flags and its
// positional arguments.
struct Command {
  CLI::App* cmd = nullptr;
  const GlobalFlags* flags = nullptr;
  std::vector<std::string> args;
  // Where failures are counted; null only in code that prints no failure.
  Outcome* outcome = nullptr;
  // Ends when the user interrupts the command (SIGINT, SIGTERM); null: never.
  utils::ContextPtr interrupted;
  // A local flag's text, "" when the command has none of that name.
  std::string Flag(const std::string& name) const;
  // A local bool flag; false when absent or unreadable.
  bool BoolFlag(const std::string& name) const;
};

// The logical processors this process may run on.
int64_t LogicalProcessors();

// Writes one whole line (text + "\n") to the stream at once.
void WriteLine(FILE* out, std::string_view text);

// A path from the command line as the library stores it: absolute (a
// relative one is taken against the working folder) and lexically normal
// ("a/./b/../c" is "a/c"). Fails only when the working folder can't be read.
utils::Result<std::string> AbsolutePath(const std::string& path);

// A grid observer that reacts to state changes only; every other event is
// ignored.
class StateGridObserver : public core::GridObserver {
 public:
  std::string Identifier() override { return ""; }
  void MediaAdded(const core::MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}
};

class App : public StateGridObserver,
            public takeout::GoogleTakeoutImporter,
            public core::SessionInvalidatedObserver {
 public:
  App(std::unique_ptr<core::VantorelmCore> core, Command cmd, std::shared_ptr<platform::DesktopPlatform> platform,
      std::string data_dir, int lock_fd = -1);
  ~App() override;

  core::VantorelmCore& Core() { return *core_; }
  const Command& Cmd() const { return cmd_; }
  platform::DesktopPlatform& Platform() { return *platform_; }
  const std::string& DataDir() const { return data_dir_; }
  // The command's context: ends when the user interrupts the command.
  const utils::ContextPtr& Context() const { return ctx_; }

  // Standard output unless --quiet; the text is written unchanged.
  void Info(std::string_view text) const;
  template <typename... Args>
  void InfoF(fmt::format_string<Args...> format, Args&&... args) const {
    Info(fmt::format(format, std::forward<Args>(args)...));
  }
  // "❌ " + text on standard error, whatever --quiet says; counts as one
  // failed item or step.
  void Error(std::string_view text) const;
  // The failure of a step of the command: its "❌ " line, or, when the step
  // was not sent because the service had been found unreachable, the run's
  // one line that says so (see ReportUnreachable).
  void StepError(const utils::Error& err);
  // `n` more items the command works on (see Outcome::Items).
  void CountItems(int64_t n) const {
    if (cmd_.outcome != nullptr) cmd_.outcome->Items(n);
  }
  template <typename... Args>
  void ErrorF(fmt::format_string<Args...> format, Args&&... args) const {
    Error(fmt::format(format, std::forward<Args>(args)...));
  }
  // Standard output whatever --quiet says.
  void Print(std::string_view text) const;
  // Closes the facade, writes "❌ " + the error's text and ends the process
  // with status 1.
  [[noreturn]] void FatalError(const utils::Error& err);
  [[noreturn]] void FatalError(std::string_view message);
  // FatalError unless an account is logged in.
  void RequireLoggedIn();
  // Whether the service answered while the App was built, and the facade's
  // text for it ("offline (…)" when it did not).
  bool ServerOnline() const { return server_online_; }
  const std::string& ServerVersion() const { return server_version_; }
  void SetServerState(bool online, std::string version) {
    server_online_ = online;
    server_version_ = std::move(version);
  }
  bool IsQuiet() const { return cmd_.flags != nullptr && cmd_.flags->quiet; }
  // Closes the facade once; later calls do nothing. When the service ended
  // the session meanwhile (the facade then logs the library out), that is
  // reported as a failure; so is a remote step the run skipped because the
  // service was found unreachable, unless the command reported a failure
  // already.
  void Close();
  // "❌ cannot reach vantorelm-server: " + `state` (the facade's "offline
  // (…)"), once per run whoever asks.
  void ReportUnreachable(std::string_view state);
  // Closes the facade and ends the process with `status`, or 1 when anything
  // failed, after the closing count.
  [[noreturn]] void Exit(int status);

  // The service refused the session: the facade logs the library out.
  void SessionInvalidated() override { session_ended_.store(true); }
  // Whether that happened; final once the facade is closed.
  bool SessionEnded() const { return session_ended_.load(); }

  // Grid observer (identifier ""): per-item progress of uploads the facade
  // runs on its own, through Info.
  void MediaStateUpdated(int64_t id, int state) override;

  // Google Takeout importer, handed in by `takeout`: items and albums go to
  // the facade's intake; progress is written without a line break every ten
  // items and at the end, whatever --quiet says.
  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>& record, const platform::LocalMediaItem& item,
                             const std::vector<std::string>& albums, int64_t count) override;
  utils::Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) override;
  void SetTakeoutProgress(int64_t done, int64_t total, const std::string& name) override;
  void TotalImportTakeout(int64_t) override {}
  void FailedImport(const std::string&) override {}

 private:
  std::unique_ptr<core::VantorelmCore> core_;
  Command cmd_;
  std::shared_ptr<platform::DesktopPlatform> platform_;
  std::string data_dir_;
  utils::ContextPtr ctx_;
  bool closed_ = false;
  // The "offline (…)" text of the service found unreachable (`verdict`).
  std::string UnreachableState(const utils::Error& verdict) const;

  bool server_online_ = false;
  std::string server_version_;
  std::atomic<bool> session_ended_{false};
  std::atomic<bool> unreachable_reported_{false};
  std::mutex failed_mu_;
  std::set<int64_t> failed_ids_;
  // The data folder's lock, held until the App goes (or the process ends).
  int lock_fd_ = -1;
  // Built on the first imported item.
  std::unique_ptr<core::TakeoutImporter> takeout_;
};

// Whether the command lets the facade start the upload of waiting items as
// soon as the server answered at start-up. Only commands that upload do: the
// others would send, and print, items the user did not ask them to.
enum class StartUploads { kNo, kOnConnect };

// Builds the application object for the running command; a start-up failure
// (data folder, facade, environment) ends the process with status 1. The data
// folder must be an absolute path. Before the library is opened the process
// takes the data folder's lock, held until it ends; while another process
// holds it, it waits a few seconds and then ends with status 1.
std::unique_ptr<App> NewApp(const Command& cmd, StartUploads uploads = StartUploads::kNo);

// The name of the lock file inside the data folder.
inline constexpr const char* kLockFile = "vantorelm-cli.lock";

// Per-item lines of `sync` (and imports): the large representation's address
// per state change, whatever --quiet says. Replaces the App in the hub (same
// identifier). Several parts of the facade report the same change (the
// pipeline and the upload service, a pull that sees the confirmed record
// again), so each item's state is printed only when it differs from the one
// printed last for it. A failed upload is a "❌ failed: " line on standard
// error and counts once per item; every item that got a line counts as one
// item of the command.
class cliGridObserver : public StateGridObserver {
 public:
  cliGridObserver(core::VantorelmCore& core, const App& app) : core_(core), app_(app) {}
  void MediaStateUpdated(int64_t id, int state) override;
  // Whether a "❌ failed: " line was printed for the item.
  bool ReportedFailed(int64_t id);
  // Whether the item got a line, and so counts as an item of the command.
  bool Counted(int64_t id);

 private:
  core::VantorelmCore& core_;
  const App& app_;
  std::mutex mu_;
  // Media id to the state printed last, as runs of ids: a long sync moves
  // thousands of consecutive rows to the same final state, so this stays a
  // few entries instead of one per item.
  utils::IdRuns<int> printed_;
};

class cliIndexObserver : public core::IndexObserver {
 public:
  explicit cliIndexObserver(core::VantorelmCore& core) : core_(core) {}
  std::string Identifier() override { return "cli-index-observer"; }
  void IndexStateChanged(const core::IndexState& state) override;

 private:
  core::VantorelmCore& core_;
};

// The log level of a --loglevel value: debug, info, warn; anything else error.
int ParseLogLevel(std::string_view value);

// Runs the command tree on the arguments and returns the exit status.
int Execute(int argc, char** argv);

// Handlers of the command groups (one file each).
void RunLogin(const Command& cmd);
void RunDoctor(const Command& cmd);
void RunSync(const Command& cmd);
void RunAddDirectory(const Command& cmd);
void RunRemoveDirectory(const Command& cmd);
void RunAdd(const Command& cmd);
void RunRm(const Command& cmd);
void RunAddFile(const Command& cmd);
void RunFetchThumbnails(const Command& cmd);
void RunTasks(const Command& cmd);
void RunStatus(const Command& cmd);
void RunLogout(const Command& cmd);
void RunSetFlags(const Command& cmd);
void RunGetFlags(const Command& cmd);
void RunGetFlag(const Command& cmd);
void RunTrashAll(const Command& cmd);
void RunTrashEmpty(const Command& cmd);
void RunIndex(const Command& cmd);
void RunCluster(const Command& cmd);
void RunExport(const Command& cmd);
void RunTakeout(const Command& cmd);

}  // namespace vantorelm::cli
