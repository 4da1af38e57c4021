// A migrated library with its repository, and small row builders for the
// repository's face, cluster, metadata and collection tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db::testing {

class LibraryTest : public TempLibrary {
 protected:
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  void TearDown() override {
    repo_.reset();
    TempLibrary::TearDown();
  }
  void Exec(const std::string& sql, std::vector<Value> args = {}) {
    auto r = db_.ExecContext(Bg(), sql, std::move(args));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t Int(const std::string& sql, std::vector<Value> args = {}) {
    auto rows = db_.QueryContext(Bg(), sql, std::move(args));
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows || !rows->Next()) return -1;
    int64_t v = -1;
    EXPECT_FALSE(rows->ScanAt(0, v));
    return v;
  }
  // A media row; returns its id.
  int64_t AddMedium(int64_t state = 1, int64_t hidden = 0, const std::string& ts = "2024-01-02 03:04:05+00:00") {
    auto r = db_.ExecContext(Bg(), "INSERT INTO media (type, state, hidden, ts) VALUES (0, ?, ?, ?)",
                             {state, hidden, ts});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : -1;
  }
  // A 128-value vector whose first component is `x`, the rest `rest`.
  static std::vector<float> Vec(float x, float rest = 0) {
    std::vector<float> v(128, rest);
    v[0] = x;
    return v;
  }
  // A face row written directly (id, media, vector, model, cluster, core).
  void AddFace(int64_t id, int64_t media_id, const std::vector<float>& v, int64_t model = 1, int64_t cluster = 0,
               bool core = false) {
    auto blob = SerializeFloat32(v);
    ASSERT_TRUE(blob);
    Exec("INSERT INTO face_embeddings (id, media_id, embedding, model, representation, topleft_x, topleft_y, width, "
         "height, cluster_id, core, dirty, state) VALUES (?, ?, ?, ?, 'orig', 0.0, 0.0, 0.5, 0.5, ?, ?, 1, 0)",
         {id, media_id, *blob, model, cluster, int64_t{core ? 1 : 0}});
  }
  Db db_;
  std::unique_ptr<Repo> repo_;
};

}  // namespace vantorelm::db::testing
