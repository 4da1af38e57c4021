// Registering and removing sync folders: `sync add-directory`, `sync
// remove-directory` (positional paths) and `add`, `rm` (the --dir flag).
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "cli/cmd/root.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::cli {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) closedir(d);
  }
};

// The argument as an absolute, normalised path; the failure is reported.
std::optional<std::string> AbsoluteArgument(const App& app, const std::string& arg) {
  auto abs = AbsolutePath(arg);
  if (!abs) {
    app.ErrorF("failed to get absolute path for {}: {}\n", arg, abs.error().message());
    return std::nullopt;
  }
  return *abs;
}

// The refusal of a path that is no folder, by either way of registering.
std::string NotAFolder(const std::string& path) { return fmt::format("Path {} is not a directory", path); }

// The refusal of a path that no sync folder has, by either way of removing.
std::string NotRegistered(const std::string& path) { return "not a registered folder: " + path; }

// The text for a folder the library refused: a second registration of the
// same folder in the program's own words, anything else as it came.
std::string AddFailure(const std::string& path, const utils::Error& err) {
  if (db::IsConstraintError(err)) return "already registered: " + path;
  return fmt::format("Failed to add directory {}: {}", path, err.message());
}

}  // namespace

void RunAddDirectory(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  // Folders opened for the checks stay open until the handler returns.
  std::vector<std::unique_ptr<DIR, DirCloser>> opened;
  for (const std::string& arg : cmd.args) {
    const auto abs = AbsoluteArgument(*app, arg);
    if (!abs) break;
    const std::string& path = *abs;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
      app->ErrorF("failed to access directory {}: {}", path, ec.message());
      break;
    }
    if (!fs::is_directory(status)) {
      app->Error(NotAFolder(path));
      break;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      app->Error("directory " + path + " is not readable: " + std::strerror(errno));
    } else {
      opened.emplace_back(dir);
      bool found = false;
      errno = 0;
      while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        found = true;
        break;
      }
      // An empty folder is registered all the same: nothing failed.
      if (!found && errno != 0) {
        app->Error(std::string("failed to read contents of directory: ") + std::strerror(errno));
      } else if (!found) {
        app->Info("directory " + Shown(path) + " is empty");
      }
    }
    auto added = app->Core().AddSyncDirectory(app->Context(), path);
    if (!added) {
      app->Error(AddFailure(path, added.error()));
      break;
    }
    app->Print(fmt::format("Directory {} added successfully to scan\n", Shown(path)));
  }
  app->Close();
}

void RunRemoveDirectory(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  for (const std::string& arg : cmd.args) {
    const auto abs = AbsoluteArgument(*app, arg);
    if (!abs) break;
    const std::string& path = *abs;
    auto folders = app->Core().GetSyncDirectories(app->Context());
    if (!folders) {
      app->ErrorF("failed to get sync directories: {}\n", folders.error().message());
      break;
    }
    auto folder = std::find_if(folders->begin(), folders->end(),
                               [&](const db::SyncFolder& f) { return f.Directory == path; });
    if (folder == folders->end()) {
      app->Error(NotRegistered(path));
      continue;
    }
    app->Core().DeleteSyncDirectory(app->Context(), folder->ID);
    app->Print(fmt::format("Directory {} removed successfully from scan\n", Shown(path)));
  }
  app->Close();
}

void RunAdd(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  const std::string dir = cmd.Flag("dir");
  if (dir.empty()) app->FatalError("dir is required");
  if (!fs::path(dir).is_absolute()) app->FatalError("dir must be an absolute path");
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::exists(status) || ec) {
    app->FatalError("cannot access directory: " + (ec ? ec.message() : std::string("No such file or directory")));
  }
  if (!fs::is_directory(status)) app->FatalError(NotAFolder(dir));
  if (auto added = app->Core().AddSyncDirectory(app->Context(), dir); !added) {
    app->FatalError(AddFailure(dir, added.error()));
  }
  app->Info("directory added successfully: " + Shown(dir));
  app->Close();
}

void RunRm(const Command& cmd) {
  auto app = NewApp(cmd);
  app->RequireLoggedIn();
  const std::string dir = cmd.Flag("dir");
  if (dir.empty()) app->FatalError("dir is required");
  // The path is compared as given, like the library stores it.
  auto folders = app->Core().GetSyncDirectories(app->Context());
  if (!folders) app->FatalError(utils::Errorf("failed to get sync directories: {}", folders.error()));
  if (std::none_of(folders->begin(), folders->end(), [&](const db::SyncFolder& f) { return f.Directory == dir; })) {
    app->FatalError(NotRegistered(dir));
  }
  if (auto err = app->Core().RemoveSyncDirectory(app->Context(), dir)) app->FatalError(err);
  app->Info("directory removed: " + Shown(dir));
  app->Close();
}

}  // namespace vantorelm::cli
