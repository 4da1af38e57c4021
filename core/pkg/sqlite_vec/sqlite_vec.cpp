/*
 * Loads the vec0 extension from the folder of the running executable and hands its entry point to
 * SQLite. One mutex covers the whole load, and the registered flag is set only after the last
 * step, so a failure at any point leaves the next call to start over.
 */
#include "core/pkg/sqlite_vec/sqlite_vec.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace vantorelm::sqlite_vec {

namespace {

std::mutex g_mu;
bool g_registered = false;

}  // namespace

utils::Result<std::string> InstallDir() {
  std::vector<char> buf(4096);
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return utils::Unexpected(utils::NewError("cannot resolve the running executable"));
  std::string exe(buf.data(), static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return utils::Unexpected(utils::NewError("executable path has no folder: " + exe));
  // For "/opt/app/run" this gives "/opt/app"; for "/run" the slash is at 0 and an empty folder
  // name would result, so the root is returned.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

utils::Error Register() {
  std::lock_guard lock(g_mu);
  if (g_registered) return {};
  auto dir = InstallDir();
  if (!dir) return utils::Errorf("failed to locate {}: {}", kLibraryName, dir.error());
  std::string path = *dir + "/" + kLibraryName;
  // Only an absolute path: dlopen would otherwise search LD_LIBRARY_PATH and the
  // working folder's neighbours.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char* why = dlerror();
    return utils::NewError("failed to load " + path + ": " + (why ? why : "unknown error"));
  }
  void* entry = dlsym(handle, "sqlite3_vec_init");
  if (entry == nullptr) {
    dlclose(handle);
    return utils::NewError("failed to find sqlite3_vec_init in " + path);
  }
  // The handle stays open for the life of the process: every connection calls
  // into it.
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(entry));
  if (rc != SQLITE_OK) {
    return utils::NewError(std::string("failed to register sqlite-vec: ") + sqlite3_errstr(rc));
  }
  g_registered = true;
  return {};
}

}  // namespace vantorelm::sqlite_vec
