// vantorelm-cli: one command per invocation.
#include <malloc.h>

#include <cstdint>

#include "cli/cmd/deployment.h"
#include "cli/cmd/root.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/utils/build.h"

namespace {

// A sync runs dozens of short-lived threads (uploads, HTTP transfers, image
// work). glibc gives threads arenas of their own, up to eight per core, and
// each keeps the pages its freed blocks leave behind, so the resident size of
// a long sync would grow with the items it has seen. Two arenas keep that
// bounded; the work is in files, the network and helper processes, not in
// malloc.
constexpr int kMallocArenas = 2;

// Every library connection is opened with a page cache without a practical
// limit, so the pages of a growing library would stay in memory as a sync
// writes them. Each connection's cache is bounded instead; the pages it lets
// go are read again from the system's file cache.
constexpr std::int64_t kSqlitePageCacheLimit = std::int64_t{2} << 20;

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread and the first connection.
  mallopt(M_ARENA_MAX, kMallocArenas);
  vantorelm::db::LimitSqlitePageCaches(kSqlitePageCacheLimit);
  vantorelm::utils::SetProcessBuildInfo(vantorelm::cli::EntryBuildInfo());
  return vantorelm::cli::Execute(argc, argv);
}
