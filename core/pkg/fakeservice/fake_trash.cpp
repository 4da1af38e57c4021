/*
 * Moves records to a new status for two routes with one method: `Move` first checks every id
 * against the FakeSyncService, then changes the records through its `Change`, which raises the
 * version and puts them in the sync feed. The handlers hold `this` and must not outlive it.
 */
#include "core/pkg/fakeservice/fake_trash.h"

#include <nlohmann/json.hpp>

#include <vector>

#include <fmt/format.h>

namespace vantorelm::fakeservice {

namespace {

Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

constexpr int32_t kTrashed = 2;
constexpr int32_t kDeleted = 3;

}  // namespace

FakeTrashService::FakeTrashService(FakeService& fake, FakeSyncService& records, std::string api_key)
    : records_(records), api_key_(std::move(api_key)) {
  fake.Handle("PUT", "/api/v1/media/trash", [this](const RecordedRequest& r) { return Move(r, 0, kTrashed); });
  fake.Handle("DELETE", "/api/v1/media", [this](const RecordedRequest& r) { return Move(r, kTrashed, kDeleted); });
}

Answer FakeTrashService::Move(const RecordedRequest& r, int32_t from, int32_t to) {
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  // Invalid JSON parses to a discarded value, which is no object and so gets the same 400.
  const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("mediaIds") || !body["mediaIds"].is_array()) {
    return Text(400, "body is no {\"mediaIds\": [...]}");
  }
  std::vector<int64_t> ids;
  for (const nlohmann::json& v : body["mediaIds"]) {
    int64_t id = 0;
    if (v.is_number_integer()) {
      id = v.get<int64_t>();
    } else if (!v.is_string() || !ParseInt64(v.get<std::string>(), id)) {
      return Text(400, "media id is no number");
    }
    if (!records_.Find(id)) return Text(400, fmt::format("no media {}", id));
    ids.push_back(id);
  }
  for (int64_t id : ids) {
    const auto record = records_.Find(id);
    // Read again for each id: on DELETE, a record listed twice is already at 3 the second time and
    // is skipped. Status 1 is skipped too, and the answer is still 204.
    if (from != 0 && record->status != from) continue;
    records_.Change(id, [to](FakeSyncService::Medium& m) { m.status = to; });
  }
  return Answer{204, ""};
}

}  // namespace vantorelm::fakeservice
