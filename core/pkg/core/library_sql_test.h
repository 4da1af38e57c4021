// Raw statements on a library file through a connection of their own, for
// tests that set up rows, triggers or faults the repository has no call for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/pkg/db/connection.h"

namespace vantorelm::core::testing {

// Runs one statement; a failure fails the test.
inline void ExecLibrarySql(const std::string& data_dir, const std::string& statement) {
  auto db = db::OpenDatabaseConnection(utils::Context::Background(), db::DefaultDatabase(data_dir), utils::Logger());
  ASSERT_TRUE(db) << db.error().message();
  auto done = db->ExecContext(utils::Context::Background(), statement, {});
  ASSERT_TRUE(done) << statement << ": " << done.error().message();
  (void)db->Close();
}

// The first column of the first row as an integer; -1 (and a failure) when
// the query gives none.
inline int64_t QueryLibraryInt(const std::string& data_dir, const std::string& query) {
  auto db = db::OpenDatabaseConnection(utils::Context::Background(), db::DefaultDatabase(data_dir), utils::Logger());
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return -1;
  int64_t v = -1;
  auto rows = db->QueryContext(utils::Context::Background(), query);
  EXPECT_TRUE(rows) << query << ": " << rows.error().message();
  if (rows && rows->Next()) {
    EXPECT_FALSE(rows->Scan(v)) << query;
  } else {
    ADD_FAILURE() << query << " gave no row";
  }
  if (rows) rows->Close();
  (void)db->Close();
  return v;
}

}  // namespace vantorelm::core::testing
