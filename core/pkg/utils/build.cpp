/*
 * Combines toolchain, system and architecture names chosen by the preprocessor with the revision
 * strings of the generated header. GetBuildInfo assembles a fresh value from these constants.
 * ProcessBuildInfo and SetProcessBuildInfo instead share one replaceable value, which starts as
 * such a copy and is reached under one mutex.
 */
#include "core/pkg/utils/build.h"

#include <fmt/format.h>

#include <mutex>

#include "build_info_generated.h"

namespace vantorelm::utils {

namespace {

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first.
constexpr const char* kToolchainName = "clang++";
constexpr const char* kToolchainVersion = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchainName = "g++";
constexpr const char* kToolchainVersion = "g++ " __VERSION__;
#else
constexpr const char* kToolchainName = "c++";
constexpr const char* kToolchainVersion = "";
#endif

#if defined(__linux__)
constexpr const char* kOperatingSystem = "linux";
#elif defined(__APPLE__)
constexpr const char* kOperatingSystem = "darwin";
#elif defined(_WIN32)
constexpr const char* kOperatingSystem = "windows";
#else
constexpr const char* kOperatingSystem = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#elif defined(__i386__)
constexpr const char* kArchitecture = "386";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// A function-local static is built on first use, so it is ready even for callers running during
// static initialisation.
std::mutex& ProcessMutex() {
  static std::mutex mu;
  return mu;
}

// The reference is unprotected: callers hold ProcessMutex while they use it.
BuildInfo& ProcessValue() {
  static BuildInfo info = GetBuildInfo();
  return info;
}

}  // namespace

std::string BuildInfo::String() const {
  // The name before "version:" is this binary's constant, so replacing the process value does not
  // change it.
  return fmt::format("os: {}, arch: {}, version: {}, commit: {}, built on: {}, with {} version: {}", OperatingSystem,
                     Architecture, Version, Commit, BuildTime, kToolchainName, ToolchainVersion);
}

BuildInfo GetBuildInfo() {
  BuildInfo info;
  info.OperatingSystem = kOperatingSystem;
  info.Architecture = kArchitecture;
  // The short revision names the exact build; it is the version too, so a
  // version line or a crash report tells which commit to look at.
  info.Commit = VANTORELM_BUILD_REVISION;
  info.BuildTime = VANTORELM_BUILD_REVISION_TIME;
  info.Version = VANTORELM_BUILD_REVISION;
  info.ToolchainVersion = kToolchainVersion;
  return info;
}

BuildInfo ProcessBuildInfo() {
  std::lock_guard lock(ProcessMutex());
  // The copy is made before the lock is released, so a later replacement cannot affect the
  // caller's value.
  return ProcessValue();
}

void SetProcessBuildInfo(BuildInfo info) {
  std::lock_guard lock(ProcessMutex());
  ProcessValue() = std::move(info);
}

}  // namespace vantorelm::utils
