#include "cli/cmd/root.h"

#include "cli/cmd/interrupt.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "core/pkg/core/takeout.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/webservice/security.h"

namespace vantorelm::cli {

namespace {

// The service client's record of an answer that ended the session.
constexpr std::string_view kSessionRejectedRecord = "got 401, invalidating session";

// Lets through what the leveler allows at the time of each record, so that a
// later change of the level (the "debug_logs" flag) takes effect at once.
//
// Once the service has ended the session, every request still on its way
// fails the same way and each part of the program logs its own failure; the
// command tells the user once ("❌ the service ended this session …"), so
// from then on those records count as warnings, not faults.
class LevelerHandler : public utils::LogHandler {
 public:
  explicit LevelerHandler(std::shared_ptr<logging::DefaultLeveler> leveler)
      : leveler_(std::move(leveler)),
        text_(stdout, std::make_shared<std::atomic<int>>(utils::kLevelTrace), /*with_time=*/true) {}
  // Warnings always reach Handle, which must see the session's end.
  bool Enabled(int level) const override { return level >= std::min<int>(leveler_->Level(), utils::kLevelWarn); }
  void Handle(const utils::LogRecord& record) override {
    if (record.message == kSessionRejectedRecord) session_rejected_.store(true);
    if (record.level >= utils::kLevelError && session_rejected_.load()) {
      utils::LogRecord demoted = record;
      demoted.level = utils::kLevelWarn;
      if (Shown(demoted.level)) text_.Handle(demoted);
      return;
    }
    if (Shown(record.level)) text_.Handle(record);
  }

 private:
  bool Shown(int level) const { return level >= leveler_->Level(); }

  std::shared_ptr<logging::DefaultLeveler> leveler_;
  utils::TextLogHandler text_;
  std::atomic<bool> session_rejected_{false};
};

[[noreturn]] void StartupFailure(const std::string& text) {
  WriteLine(stderr, "❌ " + text);
  std::fflush(stdout);
  std::_Exit(1);
}

std::string DefaultDataDir() {
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) dir = pw->pw_dir;
  }
  if (dir.empty()) return "vantorelm";
  return (std::filesystem::path(dir) / "vantorelm").string();
}

// How long a command waits for another process to let go of the data folder.
constexpr auto kLockWait = std::chrono::seconds(5);

// The process id the holder wrote into the lock file, "?" when there is none.
std::string LockHolder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  return digits ? text : "?";
}

// Creates the data folder when it is missing and takes the exclusive lock of
// the lock file inside it, so that no two processes work on one library. The
// descriptor is not inherited by the tools the program starts, which would
// otherwise keep the lock after the program ended. A lock on a file that the
// holder removed meanwhile (logout --delete) is given up and taken again on
// the file now at that name.
int LockDataDir(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kLockFile).string();
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    if (ec) StartupFailure("cannot create the data folder " + dir + ": " + ec.message());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) StartupFailure("cannot open " + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
          utils::DefaultLogger().Warn("could not record the process id in the lock file", {{"path", path}});
        }
        return fd;
      }
      ::close(fd);
      continue;
    }
    const int failure = errno;
    if (failure != EWOULDBLOCK && failure != EINTR) {
      ::close(fd);
      StartupFailure("cannot lock " + path + ": " + std::strerror(failure));
    }
    if (std::chrono::steady_clock::now() >= until) {
      const std::string holder = LockHolder(fd);
      ::close(fd);
      StartupFailure("another vantorelm-cli is using " + dir + " (pid " + holder + ")");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The usage line of a command names the arguments its handler reads (for
// instance "<path>"), not the catch-all positional every command declares; a
// command with a long help shows it in its own help only, and the help of a
// sub-command lists the shared flags, which work after it too.
class UseLineFormatter : public CLI::Formatter {
 public:
  void SetArguments(const CLI::App* app, std::string text) { arguments_[app] = std::move(text); }
  void SetLongHelp(const CLI::App* app, std::string text) { long_help_[app] = std::move(text); }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = arguments_.find(app);
    if (it == arguments_.end()) return CLI::Formatter::make_usage(app, std::move(name));
    std::string out = get_label("Usage") + ":" + (name.empty() ? "" : " ") + name;
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) {
      out += " [" + get_label("OPTIONS") + "]";
    }
    if (!it->second.empty()) out += " " + it->second;
    if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_disabled() && !sub->get_name().empty(); })
             .empty()) {
      out += " [" + get_label("SUBCOMMAND") + "]";
    }
    return out + "\n";
  }
  std::string make_description(const CLI::App* app) const override {
    auto it = long_help_.find(app);
    if (it == long_help_.end()) return CLI::Formatter::make_description(app);
    return it->second + "\n";
  }
  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    if (root == app) return footer;
    const std::vector<const CLI::Option*> shared =
        root->get_options([root](const CLI::Option* opt) { return opt != root->get_help_ptr(); });
    return make_group("Shared flags (before or after the command)", false, shared).substr(1) + footer;
  }

 private:
  std::map<const CLI::App*, std::string> arguments_;
  std::map<const CLI::App*, std::string> long_help_;
};

// The command's name as typed: "vantorelm-cli sync add-directory".
std::string FullName(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) name = up->get_name() + " " + name;
  return name;
}

// What a command reads from its positional arguments.
struct Arguments {
  // Shown after the command's name in its use line.
  std::string use;
  // The positional's name and help text in the command's help; a command
  // without them takes no arguments (it ignores any), and its help shows none.
  std::string name;
  std::string help;
  // The usage error of a command that needs at least one argument and got
  // none; empty for a command that needs none.
  std::string missing;
};

}  // namespace

std::string Outcome::Summary() const {
  const int64_t failed = FailedCount();
  if (failed == 0) return "";
  const int64_t items = items_.load();
  if (items > 0) return fmt::format("{} of {} items failed", failed, std::max(items, failed));
  if (failed == 1) return "";
  return fmt::format("{} steps failed", failed);
}

int64_t LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void WriteLine(FILE* out, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string Command::Flag(const std::string& name) const {
  if (cmd == nullptr) return "";
  try {
    const CLI::Option* opt = cmd->get_option_no_throw("--" + name);
    if (opt == nullptr || opt->empty()) return "";
    return opt->as<std::string>();
  } catch (const CLI::Error&) {
    return "";
  }
}

bool Command::BoolFlag(const std::string& name) const {
  if (cmd == nullptr) return false;
  try {
    const CLI::Option* opt = cmd->get_option_no_throw("--" + name);
    if (opt == nullptr || opt->empty()) return false;
    return opt->as<bool>();
  } catch (const CLI::Error&) {
    return false;
  }
}

int ParseLogLevel(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return utils::kLevelDebug;
  if (lower == "info") return utils::kLevelInfo;
  if (lower == "warn") return utils::kLevelWarn;
  return utils::kLevelError;
}

App::App(std::unique_ptr<core::VantorelmCore> core, Command cmd, std::shared_ptr<platform::DesktopPlatform> platform,
         std::string data_dir, int lock_fd)
    : core_(std::move(core)),
      cmd_(std::move(cmd)),
      platform_(std::move(platform)),
      data_dir_(std::move(data_dir)),
      ctx_(cmd_.interrupted ? cmd_.interrupted : utils::Context::Background()),
      lock_fd_(lock_fd) {}

App::~App() {
  Close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void App::Close() {
  if (closed_ || !core_) return;
  closed_ = true;
  if (auto err = core_->Close()) {
    utils::DefaultLogger().Error("error closing core", {{"err", err}});
  }
  if (const utils::Error unreachable = core_->apiClient().Unreachable();
      unreachable && core_->apiClient().Skipped() > 0 && (cmd_.outcome == nullptr || cmd_.outcome->FailedCount() == 0)) {
    ReportUnreachable(UnreachableState(unreachable));
  }
  // The facade's forced logout has finished once it is closed.
  if (session_ended_.load()) {
    Error("the service ended this session (logged out elsewhere?): the local library was logged out, "
          "please use vantorelm login");
  }
}

std::string App::UnreachableState(const utils::Error& verdict) const {
  // Found at the start: the version request's own failure says it best.
  if (!server_online_ && !server_version_.empty()) return server_version_;
  return "offline (" + verdict.message() + ")";
}

void App::StepError(const utils::Error& err) {
  if (utils::Is(err, api::ErrServiceUnreachable)) {
    ReportUnreachable(UnreachableState(core_->apiClient().Unreachable()));
  } else {
    Error(err.message());
  }
}

void App::ReportUnreachable(std::string_view state) {
  if (unreachable_reported_.exchange(true)) return;
  Error("cannot reach vantorelm-server: " + std::string(state));
}

void App::Info(std::string_view text) const {
  if (!IsQuiet()) WriteLine(stdout, text);
}

void App::Error(std::string_view text) const {
  if (cmd_.outcome != nullptr) cmd_.outcome->Failed();
  WriteLine(stderr, "❌ " + std::string(text));
}

void App::Print(std::string_view text) const { WriteLine(stdout, text); }

void App::FatalError(const utils::Error& err) { FatalError(err.message()); }

void App::FatalError(std::string_view message) {
  Close();
  Error(message);
  Exit(1);
}

void App::Exit(int status) {
  Close();
  std::fflush(stdout);
  if (cmd_.outcome != nullptr) {
    if (const std::string summary = cmd_.outcome->Summary(); !summary.empty()) WriteLine(stderr, summary);
    status = std::max(status, cmd_.outcome->Status());
  }
  std::fflush(stderr);
  std::_Exit(status);
}

void App::RequireLoggedIn() {
  if (!core_->IsLoggedIn()) FatalError("you must be logged in, please use vantorelm login");
}

void App::MediaStateUpdated(int64_t id, int state) {
  if (state == -5) {
    // A failed upload of work the facade runs on its own (add-file) is a
    // failed item of the command, told once.
    {
      std::lock_guard lock(failed_mu_);
      if (!failed_ids_.insert(id).second) return;
    }
    auto meta = core_->GetMetaData(id);
    Error("failed: " + (meta ? meta->Name : std::to_string(id)));
    return;
  }
  const char* prefix = nullptr;
  switch (state) {
    case -4:
      prefix = "🔄 processing: ";
      break;
    case -3:
      prefix = "⬆️ uploading: ";
      break;
    case 1:
      prefix = "⬆️ uploaded: ";
      break;
    default:
      return;
  }
  auto meta = core_->GetMetaData(id);
  Info(std::string(prefix) + (meta ? meta->Name : ""));
}

void cliGridObserver::MediaStateUpdated(int64_t id, int state) {
  if (state != 1 && state != -5 && state != -4 && state != -3) return;
  {
    std::lock_guard lock(mu_);
    const std::optional<int> last = printed_.Get(id);
    if (last == state) return;
    if (!last) app_.CountItems(1);
    printed_.Set(id, state);
  }
  if (state == -5) {
    app_.Error("failed: " + core_.GetMediaUrl(id, "large"));
    return;
  }
  const char* prefix = nullptr;
  switch (state) {
    case 1:
      prefix = "✅ uploaded: ";
      break;
    case -4:
      prefix = "⚙️ processing: ";
      break;
    case -3:
      prefix = "⏫ uploading: ";
      break;
    default:
      return;
  }
  // An item known only to the service is served by the local web service,
  // whose address carries its access token: that must not reach the output.
  const std::string address = core_.GetMediaUrl(id, "large");
  WriteLine(stdout, std::string(prefix) + (address.starts_with("http") ? webservice::StripToken(address) : address));
}

bool cliGridObserver::ReportedFailed(int64_t id) {
  std::lock_guard lock(mu_);
  return printed_.Get(id) == -5;
}

bool cliGridObserver::Counted(int64_t id) {
  std::lock_guard lock(mu_);
  return printed_.Get(id).has_value();
}

void cliIndexObserver::IndexStateChanged(const core::IndexState& state) {
  WriteLine(stdout, "Index state changed:  " + state.State + " " + std::to_string(state.Pending));
}

std::unique_ptr<App> NewApp(const Command& cmd, StartUploads uploads) {
  const GlobalFlags& flags = *cmd.flags;
  const std::string& dir = flags.directory;
  const int lock_fd = LockDataDir(dir);

  auto leveler = std::make_shared<logging::DefaultLeveler>(ParseLogLevel(flags.loglevel));
  auto handler = std::make_shared<LevelerHandler>(leveler);
  utils::SetDefaultLogger(handler);
  auto logger = std::make_shared<utils::Logger>(handler);

  auto built = platform::NewDesktopPlatform("cli", dir, *logger, /*cli=*/true);
  if (!built) StartupFailure(utils::Errorf("error creating platform: {}", built.error()).message());
  std::shared_ptr<platform::DesktopPlatform> desktop = std::move(*built);
  // The facade and its upload and index services read the worker count once,
  // while the facade is built.
  desktop->WorkerCount = std::max<int64_t>(1, flags.worker);
  desktop->OcrRunner = nullptr;

  auto made = core::NewVantorelmCore(logger, leveler, desktop);
  if (!made) StartupFailure(utils::Errorf("error creating core: {}", made.error()).message());
  std::unique_ptr<core::VantorelmCore> facade = std::move(*made);
  core::VantorelmCore* raw = facade.get();
  auto fail = [&](const utils::Error& err) {
    raw->Close();
    StartupFailure(err.message());
  };

  if (!facade->IsLoggedIn()) {
    if (auto err = facade->accountService().SetEnvironment(facade->coreContext(), flags.environment)) fail(err);
  }

  desktop->SetDirectoryLastScan = [raw](const utils::ContextPtr& ctx, int64_t id, const utils::Time& at) {
    return raw->UpdateSyncDirectoryLastScan(ctx, id, at);
  };

  bool online = false;
  std::string version;
  {
    core::CoreContext startup;
    const core::ServerInfo server = facade->ServerInfo(startup);
    online = server.Online;
    version = server.Version;
    startup.Cancel();
    // Only a server that answered makes the program count as online; the
    // change lets the facade start waiting uploads at once, which only a
    // command that uploads asks for.
    if (server.Online && uploads == StartUploads::kOnConnect) {
      if (auto err = facade->SetConnectionType(std::string(platform::kConnectionWifi))) {
        utils::DefaultLogger().Error("error setting connection type", {{"err", err}});
      }
    }
  }

  if (auto folders = facade->GetSyncDirectories(facade->coreContext())) {
    for (const auto& row : *folders) {
      desktop->Directories.push_back(platform::SyncDirectory{row.ID, row.Directory, row.LastScan});
    }
  }

  auto app = std::make_unique<App>(std::move(facade), cmd, desktop, dir, lock_fd);
  app->SetServerState(online, std::move(version));
  if (auto err = app->Core().RegisterGridObserver(app.get())) {
    utils::DefaultLogger().Error("error registering grid observer", {{"err", err}});
  }
  app->Core().RegisterSessionInvalidatedObserver(app.get());
  return app;
}

int Execute(int argc, char** argv) {
  GlobalFlags flags;
  flags.worker = LogicalProcessors();
  flags.directory = DefaultDataDir();

  CLI::App root{"vantorelm-cli gives you command line access to your vantorelm account\n\n"
                "an end-to-end encrypted photo and video backup and sharing solution",
                "vantorelm-cli"};
  root.fallthrough();
  root.add_option("--loglevel", flags.loglevel, "log level")->capture_default_str();
  root.add_option("--environment", flags.environment, "server used to connect to")->capture_default_str();
  root.add_flag("--quiet", flags.quiet, "quiet output");
  // The facade and its services must never work with fewer than one worker.
  const CLI::Validator at_least_one(
      [](const std::string& value) -> std::string {
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size() && n >= 1) return "";
        return "the number of workers must be a whole number of at least 1, not \"" + value + "\"";
      },
      "INT>=1");
  root.add_option("--worker", flags.worker, "parallel workers")->check(at_least_one)->capture_default_str();
  root.add_option("--directory", flags.directory, "directory for upload/download")->capture_default_str();

  auto formatter = std::make_shared<UseLineFormatter>();
  root.formatter(formatter);
  std::map<CLI::App*, std::function<void(const Command&)>> handlers;
  std::map<CLI::App*, std::vector<std::string>> positional;
  std::map<CLI::App*, std::string> missing;
  auto add = [&](CLI::App* parent, const std::string& name, const std::string& help,
                 std::function<void(const Command&)> handler, const Arguments& arguments = {}) {
    CLI::App* sub = parent->add_subcommand(name, help);
    // Every command takes positional arguments; only those that read them
    // show them.
    CLI::Option* args = sub->add_option(arguments.name.empty() ? "args" : arguments.name, positional[sub],
                                        arguments.help.empty() ? "arguments" : arguments.help);
    if (arguments.name.empty()) args->group("");
    formatter->SetArguments(sub, arguments.use);
    if (!arguments.missing.empty()) missing[sub] = arguments.missing;
    handlers[sub] = std::move(handler);
    return sub;
  };
  const Arguments folders{"<path>", "paths", "folders, absolute or relative to the working folder",
                          "Please provide a directory path"};

  std::string s;
  bool b = false;
  add(&root, "login", "Log in to the server", RunLogin)->add_option("--username", s, "vantorelm username");
  CLI::App* sync = add(&root, "sync", "sync with vantorelm server", RunSync);
  add(&root, "index", "run indexing of all media", RunIndex)->add_flag("--reset-faces", b, "reset face index");
  add(sync, "add-directory", "Adds a directory to scan for new media", RunAddDirectory, folders);
  add(sync, "remove-directory", "Removes a directory from scan, this wont delete any media", RunRemoveDirectory,
      folders);
  add(&root, "export", "export all photos and videos from vantorelm server", RunExport)
      ->add_option("--target", s, "export target directory");
  add(&root, "trash-all", "puts all media items in the trash", RunTrashAll);
  add(&root, "trash-empty", "permanently deletes all items in the trash", RunTrashEmpty);
  add(&root, "status", "Print client and server status information", RunStatus);
  add(&root, "logout", "Log out", RunLogout)->add_flag("--delete", b, "delete all local data");
  add(&root, "doctor", "Run a health check on the vantorelm client", RunDoctor);
  add(&root, "cluster", "run clustering of all faces", RunCluster)
      ->add_flag("--reset", b, "reset clusters and rebuild them from scratch");
  add(&root, "set-flags", "sets feature flags", RunSetFlags,
      {"<flag_name>=<flag_value> ...", "flags", "flag_name=flag_value pairs", "Please provide feature flags"});
  add(&root, "get-flags", "print values of feature flags", RunGetFlags);
  add(&root, "get-flag", "print value of given feature flags", RunGetFlag,
      {"<flag_name>", "names", "names of feature flags", "Please provide feature flags"});
  // The handler checks the number of arguments itself: the backup mode is
  // switched first.
  add(&root, "takeout", "import media from a google takeout archive", RunTakeout,
      {"[path to takeout]", "folder", "the folder that holds the takeout-*.zip archives", ""});
  CLI::App* thumbnails = add(&root, "fetch-thumbnails", "Fetch thumbnails for all media", RunFetchThumbnails,
                             {"<repr>", "repr", "150sq, 250h, 1920le or orig", "Please provide a representation"});
  formatter->SetLongHelp(thumbnails, "Fetch thumbnails for all media, repr can be one of: 150sq, 250h, 1920le, orig");
  add(&root, "tasks", "list or run maintenance tasks", RunTasks)->add_option("--task", s, "task to run");
  add(&root, "add", "add directory to scan for new media", RunAdd)->add_option("--dir", s, "directory to add");
  add(&root, "rm", "remove directory to scan for new media", RunRm)->add_option("--dir", s, "directory to remove");
  add(&root, "add-file", "add an image/video file to vantorelm", RunAddFile,
      {"", "files", "image and video files, absolute or relative to the working folder",
       "Please provide a file path"});

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    root.exit(e, std::cerr, std::cerr);
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  CLI::App* selected = &root;
  while (!selected->get_subcommands().empty()) selected = selected->get_subcommands().front();
  auto it = handlers.find(selected);
  if (it == handlers.end()) {
    std::cout << root.help() << std::flush;
    return 0;
  }
  // A command given nothing to do is a usage error; nothing is built.
  if (auto need = missing.find(selected); need != missing.end() && positional[selected].empty()) {
    WriteLine(stderr, "❌ " + need->second);
    std::fputs(formatter->make_usage(selected, FullName(selected)).c_str(), stderr);
    return 1;
  }
  // Settled before anything is created: a relative folder is the one below
  // the working folder now, whichever folder a later step runs in.
  if (flags.directory.empty()) StartupFailure("--directory must name a folder, not \"\"");
  if (auto absolute = AbsolutePath(flags.directory)) {
    flags.directory = *absolute;
  } else {
    StartupFailure(utils::Errorf("--directory {}: {}", flags.directory, absolute.error()).message());
  }
  Outcome outcome;
  Interrupts interrupts;
  Command cmd{selected, &flags, positional[selected], &outcome, interrupts.ctx()};
  it->second(cmd);
  std::fflush(stdout);
  if (const std::string summary = outcome.Summary(); !summary.empty()) WriteLine(stderr, summary);
  if (const int signal = interrupts.Signal()) return InterruptedStatus(signal);
  return outcome.Status();
}

}  // namespace vantorelm::cli
