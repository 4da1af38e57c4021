/*
 * Gathers facts about the machine, the service and the video tools and prints them as blocks of
 * text. Each collector fills a plain record and the record's String method words it, so a failure
 * travels as an Err field until it is printed. RunDoctor drives the whole: client version and
 * update check first, then the collectors one after another, each block printed before the next
 * collector starts. The collectors share no state, so their order decides nothing but the order of
 * the report.
 */
#include "cli/cmd/doctor.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/cmd/deployment.h"
#include "cli/cmd/root.h"
#include "core/pkg/core/update_check.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::cli {

std::string OSInfo::String() const {
  std::string s = "🖥️  OS Information:\n";
  s += fmt::format("  OS:       {}\n", OperatingSystem);
  s += fmt::format("  Arch:     {}\n", Architecture);
  s += fmt::format("  Compiler: {}\n", ToolchainVersion);
  s += fmt::format("  Cores:    {}\n", Cores);
  // An empty optional field drops its whole line instead of leaving a label without a value.
  if (!Name.empty()) s += fmt::format("  Name:     {}\n", Name);
  if (!Version.empty()) s += fmt::format("  Version:  {}\n", Version);
  if (!Kernel.empty()) s += fmt::format("  Kernel:   {}\n", Kernel);
  return s;
}

std::string DiskSpaceInfo::String() const {
  // With an error set the sizes are still zero, so they must not be printed as if measured.
  if (Err) return fmt::format("💾 Disk Space:\n  Error: {}\n", Err.message());
  return fmt::format("💾 Disk Space:\n  Total:     {:.2f} GB\n  Available: {:.2f} GB ({:.0f}%)\n", Total, Available,
                     Percent);
}

std::string ConnectivityInfo::String() const {
  std::string s = "🌐 Connectivity Check:\n";
  for (const ConnectivityResult& r : Results) {
    // The error comes first because StatusCode is still 0 when no answer came. Just 200 counts as
    // reachable; a 204 or a 503 is an answer too, but gets the warning line with its code.
    if (r.Err) {
      s += fmt::format("  ❌ {}:  Unable to reach {} ({})\n", r.Name, r.URL, r.Err.message());
    } else if (r.StatusCode == 200) {
      s += fmt::format("  ✅ {}:  Able to reach {}\n", r.Name, r.URL);
    } else {
      s += fmt::format("  ⚠ {}: \uFE0F Received status code {} from {}\n", r.Name, r.StatusCode, r.URL);
    }
  }
  return s;
}

std::string ProcessingToolsInfo::String() const {
  std::string s = "🔧 Processing Tools:\n";
  for (const ToolStatus& t : Tools) {
    if (t.Err) {
      s += fmt::format("  ❌ {}: {}\n", t.Name, t.Err.message());
    } else if (!t.SupportedList.empty()) {
      // Tools that fill a list, as ffmpeg does, show it here; ffprobe has none and takes the
      // shorter line below.
      s += fmt::format("  ✅ {} ({}) supported: {}\n", t.Name, t.Version, fmt::join(t.SupportedList, ", "));
      for (const std::string& w : t.Warnings) s += fmt::format("    ⚠️ Warning: {}\n", w);
    } else {
      s += fmt::format("  ✅ {} ({})\n", t.Name, t.Version);
    }
  }
  return s;
}

OSInfo CollectOSInfo(const utils::Os& os) {
  const utils::BuildInfo build = utils::ProcessBuildInfo();
  OSInfo info;
  info.OperatingSystem = build.OperatingSystem;
  info.Architecture = build.Architecture;
  info.ToolchainVersion = build.ToolchainVersion;
  info.Cores = LogicalProcessors();
  // Without it only the version line is left out.
  if (auto version = os.OsVersion()) info.Version = *version;
  return info;
}

DiskSpaceInfo CollectDiskSpace(const utils::Os& os, const std::string& root) {
  DiskSpaceInfo info;
  auto space = os.FreeSpace(root);
  if (!space) {
    info.Err = utils::Errorf("GetDiskFreeSpaceExW failed: {}", space.error());
    return info;
  }
  // Decimal gigabytes: 500,000,000,000 bytes in total with 125,000,000,000 available give 500.00
  // GB, 125.00 GB and 25%.
  info.Total = static_cast<double>(space->total_bytes) / 1e9;
  info.Available = static_cast<double>(space->available_bytes) / 1e9;
  // A file system that reports no size has no share to show.
  info.Percent = info.Total > 0 ? info.Available / info.Total * 100 : 0;
  return info;
}

// Asks for the version endpoint and keeps nothing but the status code. The head callback notes the
// status and then returns an error to stop the transfer, so a failed DoStream is the normal
// outcome for a server that answers with a body.
ConnectivityInfo CollectConnectivity(const utils::ContextPtr& ctx, std::string_view api_origin) {
  ConnectivityResult r;
  r.Name = "vantorelm API";
  r.URL = std::string(api_origin) + "/api/v1/version";
  utils::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.redirects = utils::RedirectPolicy::kFollow;
  utils::HttpClient client(options);
  utils::HttpRequest request;
  request.url = r.URL;
  // 0 means that the head callback has not run; the checks after the request rely on it.
  int status = 0;
  // The status is all the check wants; the body is left unread.
  request.on_head = [&status](int s, const utils::HttpHeaders&) -> utils::Error {
    status = s;
    return utils::NewError("body not wanted");
  };
  auto answer = client.DoStream(ctx, request, [](std::string_view) { return utils::Error(); });
  // The noted status must be tested before `answer`: the callback's own "body not wanted" would
  // otherwise be reported as a connection failure.
  if (status != 0) {
    r.StatusCode = status;
  } else if (answer) {
    r.StatusCode = answer->status;  // an empty body never reaches the head callback
  } else {
    r.Err = answer.error();
  }
  return ConnectivityInfo{{std::move(r)}};
}

ProcessingToolsInfo CollectProcessingTools(const utils::ContextPtr& ctx, const platform::ToolRunner& runner) {
  ProcessingToolsInfo info;
  ToolStatus ffmpeg{"ffmpeg"};
  // Each step runs only if the one before succeeded, and `version` stays in scope down to the last
  // branch, where it is stored. A version without usable encoders therefore ends as an error, not
  // as a working tool.
  if (auto version = platform::GetFFMPEGVersion("ffmpeg", ctx, runner); !version) {
    ffmpeg.Err = version.error();
  } else if (auto encoders = platform::GetSupportedEncoders(ctx, runner); !encoders) {
    ffmpeg.Err = utils::Errorf("error retrieving video codecs: {}", encoders.error());
  } else if (encoders->empty()) {
    ffmpeg.Err = utils::NewError("no supported codecs found");
  } else {
    ffmpeg.Version = *version;
    ffmpeg.SupportedList = *encoders;
  }
  info.Tools.push_back(std::move(ffmpeg));
  ToolStatus ffprobe{"ffprobe"};
  if (auto version = platform::GetFFMPEGVersion("ffprobe", ctx, runner); !version) {
    ffprobe.Err = version.error();
  } else {
    ffprobe.Version = *version;
  }
  info.Tools.push_back(std::move(ffprobe));
  return info;
}

// The findings do not change the exit status: a missing tool or an unreachable service is shown in
// the report, and the command still ends with 0.
void RunDoctor(const Command& cmd) {
  auto app = NewApp(cmd);
  const utils::BuildInfo build = utils::ProcessBuildInfo();
  app->Info(fmt::format("vantorelm client version: Version: {}, Commit: {}, BuildTime: {}, Compiler: {}",
                        build.Version, build.Commit, build.BuildTime, build.ToolchainVersion));
  auto update = core::CheckForUpdateComponent(app->Context(), build.Version, "cli",
                                              CurrentDeployment().download_site);
  // There are three outcomes: the check itself failed, it found a newer version, or it succeeded
  // with an empty optional, which means that nothing newer exists.
  if (!update) {
    app->Print(fmt::format("  ⚠️  Could not check for updates: {}", update.error().message()));
  } else if (update->has_value()) {
    app->Print(fmt::format("  🆕 New version available: {}", (*update)->Version));
    app->Print(fmt::format("     Download at: {}", (*update)->DownloadURL));
  } else {
    app->Print("  ✅ You are running the latest version");
  }
  app->Print("");
  // Each block ends with its own line break; Print adds the blank line.
  app->Print(CollectOSInfo(utils::DefaultOs()).String());
  app->Print(CollectDiskSpace(utils::DefaultOs()).String());
  app->Print(CollectConnectivity(app->Context(), CurrentDeployment().api_origin).String());
  app->Print(CollectProcessingTools(app->Context(), app->Platform()).String());
  app->Exit(0);
}

}  // namespace vantorelm::cli
