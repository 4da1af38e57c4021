// Running the program as the unprivileged user 65534: root examines every
// file, so only another user meets a file or folder it may not read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {

inline constexpr const char* kSetpriv = "/usr/bin/setpriv";
inline constexpr const char* kNobody = "65534";

// The command line that runs argv as the user (and group) id `uid`.
inline std::vector<std::string> AsUser(const std::string& uid, std::vector<std::string> argv) {
  std::vector<std::string> line{kSetpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
  line.insert(line.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return line;
}

// The command line that runs argv as the unprivileged user.
inline std::vector<std::string> AsNobody(std::vector<std::string> argv) { return AsUser(kNobody, std::move(argv)); }

// The built program sits in the checkout, which may lie in a folder only its
// owner can enter (as mktemp -d and many home folders make it). So another
// user runs a copy: the program and what it loads from its own folder (the
// vector-search and model-runner libraries, the face models, the tools'
// folder), in a folder of the test's own. Answers the copy's path, or an
// error text.
inline std::expected<fs::path, std::string> CopyRuntime(const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected("cannot create " + dest.string() + ": " + ec.message());
  for (const auto& entry : fs::directory_iterator(fs::path(VANTORELM_RUNTIME_DIR), ec)) {
    const std::string name = entry.path().filename().string();
    const bool loaded = name == "vantorelm-cli" || name == "3rdparty" || name.ends_with(".onnx") ||
                        name.find(".so") != std::string::npos;
    if (!loaded) continue;
    fs::copy(entry.path(), dest / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return std::unexpected("cannot copy " + entry.path().string() + ": " + ec.message());
  }
  if (ec) return std::unexpected("cannot list " + std::string(VANTORELM_RUNTIME_DIR) + ": " + ec.message());
  return dest / "vantorelm-cli";
}

// Why the unprivileged user can't start the program at path, or "" when it can.
inline std::string WhyNobodyCannotRun(const fs::path& path, const fs::path& scratch) {
  Child probe(AsNobody({"/usr/bin/test", "-x", path.string()}), scratch, scratch);
  if (!probe.started()) return "cannot start " + std::string(kSetpriv);
  if (!WaitUntil([&] { return !probe.Running(); }, [] { return false; }, 30)) return "setpriv did not end";
  if (probe.status() == 0) return "";
  return "user " + std::string(kNobody) + " can't reach " + path.string() +
         ": the temporary folder lies in a folder only its owner can enter";
}

}  // namespace vantorelm::cli::testing
