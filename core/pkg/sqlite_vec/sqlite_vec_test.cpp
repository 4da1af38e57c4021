/*
 * Checks the extension against the real library file, so vec0.so must lie in the folder of the
 * test binary.
 */
#include "core/pkg/sqlite_vec/sqlite_vec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace vantorelm::sqlite_vec {
namespace {

TEST(SqliteVecTest, InstallDirIsTheTestBinaryFolder) {
  auto dir = InstallDir();
  ASSERT_TRUE(dir) << dir.error().message();
  // Both sides are made canonical, so symbolic links in the build path do not matter.
  EXPECT_EQ(std::filesystem::canonical(*dir), std::filesystem::canonical(VANTORELM_RUNTIME_DIR));
}

TEST(SqliteVecTest, EveryNewConnectionHasVec0) {
  ASSERT_FALSE(Register());
  ASSERT_FALSE(Register());  // a second call is harmless
  // Two separate connections show that registration reaches each new one, not just the first.
  for (int i = 0; i < 2; ++i) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, "CREATE VIRTUAL TABLE v USING vec0(embedding float[2])", nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // err is still null after a success, and sqlite3_free accepts that.
    sqlite3_free(err);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT vec_version()", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "v0.1.9");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace vantorelm::sqlite_vec
