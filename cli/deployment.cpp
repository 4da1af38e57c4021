#include "cli/cmd/deployment.h"

#include "core/pkg/account/environment.h"
#include "core/pkg/core/update_check.h"

// The build may name others; by default the service client's production
// server and the published download site.
#ifndef VANTORELM_DOCTOR_API_ORIGIN
#define VANTORELM_DOCTOR_API_ORIGIN ::vantorelm::account::kProdBaseUrl
#endif
#ifndef VANTORELM_DOWNLOAD_SITE_URL
#define VANTORELM_DOWNLOAD_SITE_URL ::vantorelm::core::kDownloadSiteUrl
#endif
#ifndef VANTORELM_VERSION
#define VANTORELM_VERSION "SNAPSHOT"
#endif

namespace vantorelm::cli {

const Deployment& CurrentDeployment() {
  static const Deployment deployment{VANTORELM_DOCTOR_API_ORIGIN, VANTORELM_DOWNLOAD_SITE_URL, VANTORELM_VERSION};
  return deployment;
}

utils::BuildInfo EntryBuildInfo() {
  utils::BuildInfo info = utils::GetBuildInfo();
  info.Version = std::string(CurrentDeployment().version);
  return info;
}

}  // namespace vantorelm::cli
