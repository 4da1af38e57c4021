// vantorelm-cli: one command per invocation.
#include "cli/cmd/deployment.h"
#include "cli/cmd/root.h"
#include "core/pkg/utils/build.h"

int main(int argc, char** argv) {
  vantorelm::utils::SetProcessBuildInfo(vantorelm::cli::EntryBuildInfo());
  return vantorelm::cli::Execute(argc, argv);
}
