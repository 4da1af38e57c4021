// `login`: greets a logged-in user, otherwise shows the login form, logs in
// and registers the data folder's "library" folder as the first sync folder.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/cmd/login_screen.h"
#include "cli/cmd/root.h"
#include "core/pkg/utils/build.h"

namespace vantorelm::cli {

namespace fs = std::filesystem;

namespace {

// Creates `path` and missing parents with mode 0755 (less the umask); an
// existing folder is fine.
utils::Error MakeFolder(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto err = MakeFolder(path.parent_path())) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return utils::NewError("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

void RunLogin(const Command& cmd) {
  auto app = NewApp(cmd);
  if (app->Core().IsLoggedIn()) {
    const auto account = app->Core().AccountInfo();
    app->InfoF("Hi {}, you already logged in with email {}\n", account ? account->FirstName : "",
               account ? account->Email : "");
    app->Close();
    return;
  }

  auto entry = RunLoginScreen(cmd.Flag("username"), "vantorelm-cli " + utils::ProcessBuildInfo().String());
  if (!entry) app->FatalError(entry.error());
  if (!entry->login) {
    app->Close();
    return;
  }

  auto err = app->Core().LoginTOTP(entry->email, entry->password, entry->code);
  entry->password.assign(entry->password.size(), '\0');
  if (err) app->FatalError("invalid e-mail or password: " + err.message());
  app->Print("Login successful");

  const fs::path library = fs::path(app->DataDir()) / "library";
  if (auto mk = MakeFolder(library)) app->FatalError(mk);
  if (auto added = app->Core().AddSyncDirectory(app->Context(), library.string()); !added) {
    app->FatalError("failed to add library directory: " + added.error().message());
  }
  app->Close();
}

}  // namespace vantorelm::cli
