// Build information of the running program.
//
// `GetBuildInfo` reports what was fixed when this binary was built: the short
// revision of the checkout (as both version and commit), the revision's time,
// toolchain, operating system and architecture. One process-wide value
// exists; the program's entry may replace it before anything reads it
// (`SetProcessBuildInfo`). Its one-line text goes into the platform version,
// the service client's user agent, crash reports, the status output and the
// health check. Safe for concurrent use.
#pragma once

#include <string>

namespace vantorelm::utils {

struct BuildInfo {
  std::string Commit;            // first seven characters of the commit, "UNKNOWN" outside a checkout
  std::string BuildTime;         // the commit's time, RFC 3339 in UTC; "UNKNOWN" outside a checkout
  std::string Version;           // the same short revision as Commit
  std::string ToolchainVersion;  // e.g. "g++ 12.2.0"
  std::string OperatingSystem;   // "linux"
  std::string Architecture;      // "amd64", "arm64"

  // "os: linux, arch: amd64, version: abc1234, commit: abc1234, built on: <time>,
  //  with g++ version: g++ 12.2.0" (on one line).
  std::string String() const;
};

// The information fixed at build time.
BuildInfo GetBuildInfo();

// The process-wide value: GetBuildInfo() until replaced.
BuildInfo ProcessBuildInfo();
void SetProcessBuildInfo(BuildInfo info);

}  // namespace vantorelm::utils
