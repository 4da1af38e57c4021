// Whether a newer release of a published component exists.
//
// The download site publishes, per component, a folder of release downloads
// and a checksum list naming them; the check reads the list, takes the highest
// version it names and compares it with the running one. Component "cli" has
// its own folder; any other name stands for the desktop application. Nothing
// is written anywhere. Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/core/interface.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::core {

// Deployment setting: the download site's base address.
inline constexpr const char* kDownloadSiteUrl = "https://vantorelm.app";

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// One leading "v" dropped; the first three "."-separated parts as decimal
// integers (a part that is not a plain integer, or a missing one, is 0).
Version parseVersion(std::string_view text);
// 1 when a is newer, -1 when b is newer, 0 when equal.
int compareVersions(std::string_view a, std::string_view b);

// The highest version the checksum list at `url` names ("" when none);
// fails with "failed to fetch checksums: HTTP <status>" for any status but
// 200 and "failed to read checksums: ..." for a line over 64 KiB.
utils::Result<std::string> fetchLatestVersion(const utils::ContextPtr& ctx, utils::HttpClient& client,
                                              const std::string& url);

// The newer release of `component`, or none when the running `current` is
// the newest or a development build ("SNAPSHOT", asked nothing).
utils::Result<std::optional<UpdateInfo>> CheckForUpdateComponent(const utils::ContextPtr& ctx,
                                                                 const std::string& current,
                                                                 const std::string& component,
                                                                 std::string_view base_url = kDownloadSiteUrl);

}  // namespace vantorelm::core
