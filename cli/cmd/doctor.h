// The health check's four collectors and their report blocks: the operating
// system, the free space of the system's root file system, whether the
// production service answers, and whether the video tools run. Each collector
// turns its failure into its record; none fails the command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/os.h"

namespace vantorelm::cli {

struct OSInfo {
  std::string OperatingSystem;
  std::string Architecture;
  std::string ToolchainVersion;
  int64_t Cores = 0;
  std::string Name;
  std::string Version;
  std::string Kernel;
  std::string String() const;
};

struct DiskSpaceInfo {
  utils::Error Err;
  double Total = 0;      // gigabytes of 10^9 bytes
  double Available = 0;  // gigabytes available to the user
  double Percent = 0;
  std::string String() const;
};

struct ConnectivityResult {
  std::string Name;
  std::string URL;
  int StatusCode = 0;
  utils::Error Err;
};
struct ConnectivityInfo {
  std::vector<ConnectivityResult> Results;
  std::string String() const;
};

struct ToolStatus {
  std::string Name;
  std::string Version;
  std::vector<std::string> SupportedList;
  utils::Error Err;
  std::vector<std::string> Warnings;
};
struct ProcessingToolsInfo {
  std::vector<ToolStatus> Tools;
  std::string String() const;
};

OSInfo CollectOSInfo(const utils::Os& os);
// The file system that holds `root` ("/" for the system's).
DiskSpaceInfo CollectDiskSpace(const utils::Os& os, const std::string& root = "/");
// One GET of `api_origin` + "/api/v1/version", at most 5 seconds.
ConnectivityInfo CollectConnectivity(const utils::ContextPtr& ctx, std::string_view api_origin);
// ffmpeg (version and H.264 encoders) and ffprobe (version).
ProcessingToolsInfo CollectProcessingTools(const utils::ContextPtr& ctx, const platform::ToolRunner& runner);

}  // namespace vantorelm::cli
