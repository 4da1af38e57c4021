/*
 * Keeps collections and media memberships in memory and answers the routes that change and sync
 * them. Each handler first passes Refuse, which checks the key and may return a scripted answer,
 * then decodes its input and works under mu_. Changes to a record give its entry a new number from
 * next_seq_, one counter for both maps, and the sync handlers pass the entries to Page to build
 * their answer. Deleting or removing sets Status to 1 and keeps the entry, so a sync can still
 * report it. Tests plant and read records through the Put, Find and list methods, which skip the
 * key check.
 */
#include "core/pkg/fakeservice/fake_collections.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/paging.h"
#include "core/pkg/fakeservice/fake_feed.h"

namespace vantorelm::fakeservice {
using feed::Json;
using feed::Text;
using feed::ReadFeed;
using feed::Feed;
using feed::Page;

FakeCollectionService::FakeCollectionService(FakeService& fake, std::string api_key, api::ID default_collection_id)
    : fake_(fake), api_key_(std::move(api_key)) {
  api::Collection def;
  def.Id = default_collection_id;
  PutCollection(def);
  // Turns a member function into a handler. The inner lambda copies fn and holds this, so the
  // object must outlive the last request that fake_ passes on.
  auto route = [this](Answer (FakeCollectionService::*fn)(const RecordedRequest&)) {
    return [this, fn](const RecordedRequest& r) { return (this->*fn)(r); };
  };
  fake_.Handle("POST", "/api/v1/collection", route(&FakeCollectionService::Create));
  fake_.Handle("PUT", "/api/v1/collection", route(&FakeCollectionService::Update));
  fake_.Handle("DELETE", "/api/v1/collection", route(&FakeCollectionService::Delete));
  fake_.Handle("DELETE", "/api/v1/share", route(&FakeCollectionService::Leave));
  fake_.Handle("POST", "/api/v1/collection/media", route(&FakeCollectionService::AddMedia));
  fake_.Handle("DELETE", "/api/v1/collection/media", route(&FakeCollectionService::RemoveMedia));
  fake_.Handle("GET", "/api/v1/sync/collection", route(&FakeCollectionService::SyncCollections));
  fake_.Handle("GET", "/api/v1/sync/collection/media", route(&FakeCollectionService::SyncCollectionMedia));
}

// Takes no lock, so callers must hold mu_. The number is a separate argument because it sits in
// the entry beside the record, not in the record.
void FakeCollectionService::Touch(api::Collection& record, uint64_t& seq) {
  record.UpdatedAt = utils::Time::Now().UTC();
  seq = next_seq_++;
}

api::ID FakeCollectionService::PutCollection(api::Collection record) {
  std::lock_guard lock(mu_);
  // Id 0 asks for the next free number; another id replaces whatever is stored under it. This has
  // to come before the lookup, which uses the id as its key.
  if (record.Id == 0) record.Id = next_id_++;
  Entry& e = collections_[record.Id];
  e.record = std::move(record);
  // A time set by the caller is kept, so a test can plant a record of a chosen age. The sequence
  // number is new either way.
  if (e.record.UpdatedAt.IsZero()) e.record.UpdatedAt = utils::Time::Now().UTC();
  e.seq = next_seq_++;
  return e.record.Id;
}

void FakeCollectionService::PutMembership(api::CollectionMedia record, api::Bytes cry_key) {
  std::lock_guard lock(mu_);
  if (record.UpdatedAt.IsZero()) record.UpdatedAt = utils::Time::Now().UTC();
  // The ids are read here, before the record is moved away on the next line. Whether the
  // collection exists isn't checked, and Status and Version stay as the caller set them, unlike in
  // AddMedia.
  MembershipEntry& e = memberships_[{record.CollectionId, record.MediaId}];
  e.membership = Membership{std::move(record), std::move(cry_key)};
  e.seq = next_seq_++;
}

// Returns copies, so the result stays usable after the lock is gone. Deleted collections are among
// them, with Status 1.
std::vector<api::Collection> FakeCollectionService::Collections() const {
  std::lock_guard lock(mu_);
  std::vector<api::Collection> out;
  for (const auto& [id, e] : collections_) out.push_back(e.record);
  return out;
}

std::optional<api::Collection> FakeCollectionService::FindCollection(api::ID id) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(id);
  if (it == collections_.end()) return std::nullopt;
  return it->second.record;
}

std::vector<FakeCollectionService::Membership> FakeCollectionService::Memberships() const {
  std::lock_guard lock(mu_);
  std::vector<Membership> out;
  for (const auto& [key, e] : memberships_) out.push_back(e.membership);
  return out;
}

std::optional<FakeCollectionService::Membership> FakeCollectionService::FindMembership(api::ID collection_id,
                                                                                       api::ID media_id) const {
  std::lock_guard lock(mu_);
  auto it = memberships_.find({collection_id, media_id});
  if (it == memberships_.end()) return std::nullopt;
  return it->second.membership;
}

std::vector<api::ID> FakeCollectionService::LeftShares() const {
  std::lock_guard lock(mu_);
  return left_shares_;
}

void FakeCollectionService::FailNext(Route route, std::vector<Answer> answers, int after) {
  std::lock_guard lock(mu_);
  // The count belongs to the route, not to these answers: a later call overwrites what is left of
  // it, while its answers join the queue. With after = 2 and one answer, two requests are carried
  // out and the third gets the answer.
  faults_after_[route] = after;
  for (auto& a : answers) faults_[route].push_back(std::move(a));
}

std::optional<Answer> FakeCollectionService::Refuse(Route route, const RecordedRequest& r) {
  // Checked first, so a request with a wrong key uses up neither the countdown nor a scripted
  // answer.
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  std::lock_guard lock(mu_);
  auto& queue = faults_[route];
  if (queue.empty()) return std::nullopt;
  // Runs down only while answers are waiting. Once it reaches 0, the queued answers go out on
  // consecutive requests.
  if (int& after = faults_after_[route]; after > 0) {
    --after;
    return std::nullopt;
  }
  Answer a = std::move(queue.front());
  queue.pop_front();
  return a;
}

Answer FakeCollectionService::Create(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kCreate, r)) return *refused;
  auto req = api::DecodeJson<api::CreateCollectionRequest>(r.body);
  if (!req) return Text(400, req.error().message());
  // Missing and empty are refused alike, before an id is taken, so a bad request leaves no gap in
  // the numbering.
  if (!req->CryName || req->CryName->empty() || !req->CryKey || req->CryKey->empty()) {
    return Text(400, "missing cryName or cryKey");
  }
  std::lock_guard lock(mu_);
  api::Collection record;
  record.Id = next_id_++;
  record.Version = 1;
  record.CryName = req->CryName;
  record.CryKey = req->CryKey;
  record.CoverMediaId = req->CoverMediaId;
  // The id is read as the key before the record is moved. Touch then works on the stored copy, so
  // the answer carries the time that was saved.
  Entry& e = collections_[record.Id];
  e.record = std::move(record);
  Touch(e.record, e.seq);
  return Json(e.record);
}

Answer FakeCollectionService::Update(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kUpdate, r)) return *refused;
  auto req = api::DecodeJson<api::UpdateCollectionRequest>(r.body);
  if (!req) return Text(400, req.error().message());
  if (!req->CryName || req->CryName->empty()) return Text(400, "missing cryName");
  std::lock_guard lock(mu_);
  auto it = collections_.find(req->Id);
  // A deleted collection counts as absent here, although its entry is still in the map.
  if (it == collections_.end() || it->second.record.Status != 0) return Text(404, "no such collection");
  api::Collection& record = it->second.record;
  // Stops one client from overwriting another's change. If two hold version 3, the first update
  // makes it 4, and the second, still sending 3, gets 409 and changes nothing.
  if (record.Version != req->Version) {
    return Text(409, fmt::format("version {} is not the current {}", req->Version, record.Version));
  }
  record.CryName = req->CryName;
  // Replaced along with the name by what the request holds, so a client has to send the cover it
  // wants to keep. The collection's CryKey is left alone.
  record.CoverMediaId = req->CoverMediaId;
  ++record.Version;
  Touch(record, it->second.seq);
  return Json(api::UpdateResponse{record.UpdatedAt, record.Version});
}

Answer FakeCollectionService::Delete(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kDelete, r)) return *refused;
  int64_t id = 0;
  if (!ParseInt64(QueryValue(r.query, "id"), id)) return Text(400, "missing id");
  std::lock_guard lock(mu_);
  auto it = collections_.find(id);
  if (it == collections_.end()) return Text(404, "no such collection");
  api::Collection& record = it->second.record;
  // A repeated delete also gets 204 but leaves version, time and sequence number alone, so it
  // doesn't count as a new change. The collection's memberships aren't touched.
  if (record.Status == 0) {
    record.Status = 1;
    ++record.Version;
    Touch(record, it->second.seq);
  }
  return Answer{204, "", "text/plain"};
}

Answer FakeCollectionService::Leave(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kLeaveShare, r)) return *refused;
  int64_t id = 0;
  if (!ParseInt64(QueryValue(r.query, "collectionId"), id)) return Text(400, "missing collectionId");
  std::lock_guard lock(mu_);
  // Only notes the id for LeftShares. The collection needn't exist, and leaving twice lists it
  // twice.
  left_shares_.push_back(id);
  return Answer{204, "", "text/plain"};
}

Answer FakeCollectionService::AddMedia(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kAddMedia, r)) return *refused;
  auto items = api::DecodeJson<std::vector<api::CollectionAddMediaRequestItem>>(r.body);
  if (!items) return Text(400, items.error().message());
  std::lock_guard lock(mu_);
  // All or nothing: check every item before changing any.
  for (const auto& item : *items) {
    auto it = collections_.find(item.CollectionId);
    if (it == collections_.end() || it->second.record.Status != 0) {
      return Text(404, fmt::format("no such collection {}", item.CollectionId));
    }
    if (item.MediaId == 0 || !item.CryKey || item.CryKey->empty()) return Text(400, "invalid item");
  }
  for (const auto& item : *items) {
    // Adds the membership, or brings back a removed one: an entry with Status 1 and Version 2
    // becomes Status 0 and Version 3, with the new key. Adding one that is already active raises
    // its version as well.
    MembershipEntry& e = memberships_[{item.CollectionId, item.MediaId}];
    api::CollectionMedia& m = e.membership.record;
    m.CollectionId = item.CollectionId;
    m.MediaId = item.MediaId;
    m.Status = 0;
    ++m.Version;
    m.UpdatedAt = utils::Time::Now().UTC();
    e.membership.CryKey = item.CryKey;
    e.seq = next_seq_++;
  }
  return Answer{204, "", "text/plain"};
}

Answer FakeCollectionService::RemoveMedia(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kRemoveMedia, r)) return *refused;
  auto items = api::DecodeJson<std::vector<api::CollectionRemoveMediaRequestItem>>(r.body);
  if (!items) return Text(400, items.error().message());
  std::lock_guard lock(mu_);
  for (const auto& item : *items) {
    // Checks every item before the second loop changes any. Removed memberships are still in the
    // map, so removing one again passes this check and isn't a 404.
    if (!memberships_.contains({item.CollectionId, item.MediaId})) {
      return Text(404, fmt::format("media {} is not in collection {}", item.MediaId, item.CollectionId));
    }
  }
  for (const auto& item : *items) {
    MembershipEntry& e = memberships_[{item.CollectionId, item.MediaId}];
    api::CollectionMedia& m = e.membership.record;
    // Already removed, so its version and sequence number stay put. This also covers the same item
    // listed twice in one request.
    if (m.Status == 1) continue;
    m.Status = 1;
    ++m.Version;
    m.UpdatedAt = utils::Time::Now().UTC();
    e.seq = next_seq_++;
  }
  return Answer{204, "", "text/plain"};
}

Answer FakeCollectionService::SyncCollections(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kSyncCollections, r)) return *refused;
  Feed feed;
  // ReadFeed either fills feed or returns the answer to send back; this is settled before the lock
  // is taken.
  if (auto bad = ReadFeed(r, feed)) return *bad;
  std::lock_guard lock(mu_);
  // These point into the map, so mu_ must stay locked until Page has built its result. Deleted
  // collections are included, which is how a client learns of them.
  std::vector<const Entry*> entries;
  for (const auto& [id, e] : collections_) entries.push_back(&e);
  return Json(Page<api::Collection>(entries, feed, [](const Entry& e) { return e.record; }));
}

Answer FakeCollectionService::SyncCollectionMedia(const RecordedRequest& r) {
  if (auto refused = Refuse(Route::kSyncCollectionMedia, r)) return *refused;
  Feed feed;
  if (auto bad = ReadFeed(r, feed)) return *bad;
  std::lock_guard lock(mu_);
  std::vector<const MembershipEntry*> entries;
  for (const auto& [key, e] : memberships_) entries.push_back(&e);
  // Only the record goes into the page; the CryKey stored beside it in the membership is left out.
  return Json(Page<api::CollectionMedia>(entries, feed, [](const MembershipEntry& e) { return e.membership.record; }));
}

}  // namespace vantorelm::fakeservice
