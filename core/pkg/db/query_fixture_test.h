// Seeding helpers for the tests of the named queries: rows written with plain
// SQL, so a query under test never seeds its own fixture.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db::testing {

// One media row; unset columns take the table's defaults.
struct MediaSeed {
  int64_t state = 1;
  int64_t type = 0;
  int64_t sort = 0;
  // An empty optional is passed on as an empty Value, so "not set" stays distinct from an empty
  // string.
  std::optional<std::string> remote;
  std::optional<std::string> local;
  int64_t hidden = 0;
  int64_t liked = 0;
  int64_t dirty = 0;
  int64_t from_share = 0;
  int64_t error_count = 0;
  std::optional<std::string> ts;  // stored time text
  std::optional<int64_t> xxh3;
  std::optional<Blob> sha1;
  std::optional<Blob> meta;
  std::string file_name = "f.jpg";
  std::string bucket;
  std::optional<Blob> key;
};

// One overload for each optional type the seed uses; an empty optional becomes a default-built
// Value.
inline Value Opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
inline Value Opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
inline Value Opt(const std::optional<Blob>& v) { return v ? Value(*v) : Value(); }

// Seventeen columns, placeholders and arguments are matched by position alone, so a new field must
// be added at the same place in all three. Returns the new row's id, or -1 after marking the test
// failed.
inline int64_t AddMedia(const Db& db, const MediaSeed& s) {
  auto r = db.ExecContext(
      Bg(),
      "INSERT INTO media (state, type, sort_order, remote_id, local_reference, hidden, liked, dirty, from_share, "
      "error_count, ts, xxh3, sha1, meta_data, file_name, local_bucket, key) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.state, s.type, s.sort, Opt(s.remote), Opt(s.local), s.hidden, s.liked, s.dirty, s.from_share,
       s.error_count, Opt(s.ts), Opt(s.xxh3), Opt(s.sha1), Opt(s.meta), s.file_name, s.bucket, Opt(s.key)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->last_insert_id : -1;
}

// A failed ASSERT leaves only this function; the calling test carries on.
inline void Exec(const Db& db, const std::string& sql, std::vector<Value> args = {}) {
  auto r = db.ExecContext(Bg(), sql, std::move(args));
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// Keeps the order of the rows. A failed Result marks the test failed and gives an empty list.
template <typename T>
std::vector<int64_t> Ids(const Result<std::vector<T>>& rows) {
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<int64_t> out;
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(r.ID);
  return out;
}

// Takes a copy, so the caller's list keeps its order.
inline std::vector<int64_t> Sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Maps fixture names to ids and back, so cases read as names.
class Names {
 public:
  // Both maps must be updated together. Reusing a name moves it to the new id, but the old id
  // still reads back as that name.
  void Set(const std::string& name, int64_t id) {
    ids_[name] = id;
    names_[id] = name;
  }
  // An unknown name throws, so a typing error in a test can't pass as an id.
  int64_t operator[](const std::string& name) const { return ids_.at(name); }
  // Joins names with single spaces in the order given. An id without a name shows as its number: 1
  // and 17, with only 1 named "own", give "own #17".
  std::string Of(const std::vector<int64_t>& ids) const {
    std::string out;
    for (int64_t id : ids) {
      if (!out.empty()) out += ' ';
      auto it = names_.find(id);
      out += it == names_.end() ? "#" + std::to_string(id) : it->second;
    }
    return out;
  }

 private:
  std::map<std::string, int64_t> ids_;
  std::map<int64_t, std::string> names_;
};

inline Blob Bytes(std::initializer_list<uint8_t> b) { return Blob(b); }

}  // namespace vantorelm::db::testing
