// What is fixed when the program is built: its release version, the service
// origin the health check probes and the download site the update check reads. Each executable
// links its own values (cli/deployment.cpp), so a test build of the program
// can point both at the loopback interface without a flag a user could set.
#pragma once

#include <string_view>

#include "core/pkg/utils/build.h"

namespace vantorelm::cli {

struct Deployment {
  std::string_view api_origin;     // the production API server's origin
  std::string_view download_site;  // the download site's base address
  // A release's dotted version ("1.4.1"); "SNAPSHOT" for a development build,
  // which the update check leaves alone.
  std::string_view version;
};

const Deployment& CurrentDeployment();

// The build information the program runs with: the checkout's revision and
// time, and the release version in place of the revision (a short commit id of
// digits only would otherwise read as a huge version).
utils::BuildInfo EntryBuildInfo();

}  // namespace vantorelm::cli
