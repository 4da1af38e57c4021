/*
 * Tries the environment, then the reentrant passwd query, which uses a local buffer instead of
 * shared static storage.
 */
#include "core/pkg/utils/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vantorelm::utils {

std::string UserHomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with found null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return "";
  // pw_dir points into buf, so the text is copied out before buf goes away.
  return found->pw_dir;
}

}  // namespace vantorelm::utils
