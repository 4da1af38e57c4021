// The vector-search extension of the library database.
//
// `vec0.so` ships beside the program's executables. `Register` loads it by its
// absolute path in the folder of the running executable (never the working or
// data folder, which outside parties may write to), looks up its entry point
// `sqlite3_vec_init` and registers it with `sqlite3_auto_extension`, so every
// SQLite connection opened afterwards has the `vec0` virtual table and the vector
// functions. The database package calls it before it opens its first
// connection. Safe for concurrent use; the library is loaded once per process.
#pragma once

#include <string>

#include "core/pkg/utils/error.h"

namespace vantorelm::sqlite_vec {

// The file name of the extension inside the install folder.
inline constexpr const char* kLibraryName = "vec0.so";

// The folder that holds the running executable (from /proc/self/exe).
utils::Result<std::string> InstallDir();

// Loads the extension and registers it for every later connection. Repeated
// calls after a success do nothing; a failed load is tried again next time.
utils::Error Register();

}  // namespace vantorelm::sqlite_vec
