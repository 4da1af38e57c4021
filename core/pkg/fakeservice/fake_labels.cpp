/*
 * Keeps label records in a map by id and answers the sync, create and update routes from it. Each
 * handler first goes through Refuse, then checks its request, and takes mu_ once it needs the
 * records. Create, Update and Put all stamp a record through Touch, whose growing seq is what the
 * sync cursor refers to, so a changed record turns up again for a client that had already read it.
 */
#include "core/pkg/fakeservice/fake_labels.h"

#include <fmt/format.h>

namespace vantorelm::fakeservice {
namespace {

using feed::Json;
using feed::Text;

constexpr size_t kMaxBatch = 1000;

}  // namespace

FakeLabelService::FakeLabelService(FakeService& fake, std::string api_key) : fake_(fake), api_key_(std::move(api_key)) {
  fake_.Handle("GET", "/api/v1/sync/search-label", [this](const RecordedRequest& r) { return Sync(r); });
  fake_.Handle("POST", "/api/v1/search-label", [this](const RecordedRequest& r) { return Create(r); });
  fake_.Handle("PATCH", "/api/v1/search-label", [this](const RecordedRequest& r) { return Update(r); });
}

void FakeLabelService::Touch(Entry& e) {
  // Strictly later than every earlier change, even within one microsecond.
  const int64_t now = utils::Time::Now().UnixMicro();
  // With last_micros_ at 500, a clock reading of 500 or 480 gives the record 501, and one of 900
  // gives 900. Paging goes by seq alone; UpdatedAt is only what the record shows.
  last_micros_ = std::max(now, last_micros_ + 1);
  e.record.UpdatedAt = utils::Time::UnixMicro(last_micros_).UTC();
  e.seq = next_seq_++;
}

api::ID FakeLabelService::Put(api::SearchLabel record) {
  std::lock_guard lock(mu_);
  if (record.Id == 0) record.Id = next_id_++;
  Entry& e = records_[record.Id];
  // Noted before the move below. Touch overwrites UpdatedAt, so a time the caller set is put back
  // afterwards; last_micros_ still advances by the clock, not by that time.
  const bool keep_time = !record.UpdatedAt.IsZero();
  const utils::Time given = record.UpdatedAt;
  e.record = std::move(record);
  Touch(e);
  if (keep_time) e.record.UpdatedAt = given;
  return e.record.Id;
}

std::vector<api::SearchLabel> FakeLabelService::Records() const {
  std::lock_guard lock(mu_);
  std::vector<api::SearchLabel> out;
  for (const auto& [id, e] : records_) out.push_back(e.record);
  return out;
}

std::optional<api::SearchLabel> FakeLabelService::Find(api::ID id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.record;
}

std::vector<api::ID> FakeLabelService::CreatedIds() const {
  std::lock_guard lock(mu_);
  return created_;
}

void FakeLabelService::FailNext(Route route, std::vector<Answer> answers, int after) {
  faults_.FailNext(route, std::move(answers), after);
}

std::optional<Answer> FakeLabelService::Refuse(Route route, const RecordedRequest& r) {
  // The key is checked first, so a request answered 401 uses up no scripted fault.
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  return faults_.Take(route);
}

Answer FakeLabelService::Sync(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kSync, r)) return *refused;
  feed::Feed f;
  // The label feed takes no sort: it answers in the service's own order.
  if (auto bad = feed::ReadFeed(r, f, false)) return *bad;
  std::lock_guard lock(mu_);
  std::vector<const Entry*> entries;
  for (const auto& [id, e] : records_) entries.push_back(&e);
  return Json(feed::Page<api::SearchLabel>(entries, f, [](const Entry& e) { return e.record; }));
}

Answer FakeLabelService::Create(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kCreate, r)) return *refused;
  auto req = api::DecodeJson<std::vector<api::CreateSearchLabelRequestEntry>>(r.body);
  if (!req) return Text(400, req.error().message());
  if (req->empty() || req->size() > kMaxBatch) return Text(400, "1 to 1000 entries per request");
  // All entries are checked before the first record is made, so a refused request creates nothing
  // and uses up no id.
  for (const auto& entry : *req) {
    if (!entry.CryLabel || entry.CryLabel->empty()) return Text(400, "entry without cryLabel");
  }
  std::lock_guard lock(mu_);
  api::CreateSearchLabelResponse created;
  for (const auto& entry : *req) {
    Entry& e = records_[next_id_];
    e.record.Id = next_id_++;
    e.record.Version = 1;
    e.record.CryLabel = entry.CryLabel;
    Touch(e);
    created.push_back(e.record);
    created_.push_back(e.record.Id);
  }
  return Json(created);
}

Answer FakeLabelService::Update(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kUpdate, r)) return *refused;
  auto req = api::DecodeJson<std::vector<api::UpdateSearchLabelRequestEntry>>(r.body);
  if (!req) return Text(400, req.error().message());
  if (req->empty() || req->size() > kMaxBatch) return Text(400, "1 to 1000 entries per request");
  std::lock_guard lock(mu_);
  // This pass and the next run under one lock: no record changes unless every entry passes, and
  // at() below can't miss. An id listed twice is updated twice, its version rising by 2.
  for (const auto& entry : *req) {
    if (!records_.contains(entry.Id)) return Text(404, fmt::format("no search label {}", entry.Id));
    if (!entry.CryLabel || entry.CryLabel->empty()) return Text(400, "entry without cryLabel");
  }
  for (const auto& entry : *req) {
    Entry& e = records_.at(entry.Id);
    e.record.CryLabel = entry.CryLabel;
    if (entry.MarkDeleted) e.record.Status = 1;
    ++e.record.Version;
    Touch(e);
  }
  return Answer{204, ""};
}

}  // namespace vantorelm::fakeservice
