// Addresses fixed when the program is built: the service origin the health
// check probes and the download site the update check reads. Each executable
// links its own values (cli/deployment.cpp), so a test build of the program
// can point both at the loopback interface without a flag a user could set.
#pragma once

#include <string_view>

namespace vantorelm::cli {

struct Deployment {
  std::string_view api_origin;     // the production API server's origin
  std::string_view download_site;  // the download site's base address
};

const Deployment& CurrentDeployment();

}  // namespace vantorelm::cli
