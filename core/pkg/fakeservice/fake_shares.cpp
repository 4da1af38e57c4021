/*
 * Keeps an inbox per API key and serves it as two feeds. The Put methods write a record into the
 * receiver's inbox with a fresh sequence number, and Received and Media page through the inbox of
 * the key that came with the request. Users must be added first, since a put naming an unknown key
 * stores nothing. The inboxes and both counters are guarded by mu_.
 */
#include "core/pkg/fakeservice/fake_shares.h"

namespace vantorelm::fakeservice {

using feed::Json;
using feed::Text;

FakeShareService::FakeShareService(FakeService& fake) : fake_(fake) {
  fake_.Handle("GET", "/api/v1/sync/share/received", [this](const RecordedRequest& r) { return Received(r); });
  fake_.Handle("GET", "/api/v1/sync/share/media", [this](const RecordedRequest& r) { return Media(r); });
}

// Adding a known key again replaces its user but keeps the shares and media already received.
void FakeShareService::AddUser(const std::string& api_key, api::User user) {
  std::lock_guard lock(mu_);
  inboxes_[api_key].user = std::move(user);
}

api::ID FakeShareService::PutShare(const std::string& owner_key, const std::string& receiver_key,
                                   api::ReceivedShare record) {
  std::lock_guard lock(mu_);
  auto owner = inboxes_.find(owner_key);
  auto receiver = inboxes_.find(receiver_key);
  if (owner == inboxes_.end() || receiver == inboxes_.end()) return 0;
  // Fresh ids count up from 5000001. A record that brings its own id overwrites the receiver's
  // entry with that id, which is how a share is changed or ended.
  if (record.Id == 0) record.Id = next_id_++;
  if (record.UpdatedAt.IsZero()) record.UpdatedAt = utils::Time::Now().UTC();
  // Overwrites any owner the caller put in the record.
  record.CreatedBy = owner->second.user;
  auto& e = receiver->second.shares[record.Id];
  e.record = std::move(record);
  // One counter serves shares and media of all inboxes, so numbers within a feed rise but may have
  // gaps.
  e.seq = next_seq_++;
  return e.record.Id;
}

bool FakeShareService::PutShareMedia(const std::string& owner_key, const std::string& receiver_key,
                                     api::ReceivedShareMediaItem record) {
  std::lock_guard lock(mu_);
  auto owner = inboxes_.find(owner_key);
  auto receiver = inboxes_.find(receiver_key);
  if (owner == inboxes_.end() || receiver == inboxes_.end()) return false;
  if (record.UpdatedAt.IsZero()) record.UpdatedAt = utils::Time::Now().UTC();
  record.CreatedBy = owner->second.user;
  // Keyed by collection and medium, so a medium shared through two collections has two records,
  // each changed on its own.
  auto& e = receiver->second.media[{record.CollectionId, record.Id}];
  e.record = std::move(record);
  e.seq = next_seq_++;
  return true;
}

bool FakeShareService::PutShareMediaWithoutOwner(const std::string& receiver_key, api::ReceivedShareMediaItem record) {
  std::lock_guard lock(mu_);
  auto receiver = inboxes_.find(receiver_key);
  if (receiver == inboxes_.end()) return false;
  if (record.UpdatedAt.IsZero()) record.UpdatedAt = utils::Time::Now().UTC();
  // Cleared even when the caller had set it, so the record is sure to go out without an owner.
  record.CreatedBy.reset();
  auto& e = receiver->second.media[{record.CollectionId, record.Id}];
  e.record = std::move(record);
  e.seq = next_seq_++;
  return true;
}

void FakeShareService::FailNext(Route route, std::vector<Answer> answers, int after) {
  faults_.FailNext(route, std::move(answers), after);
}

// The pointer leads into inboxes_, so it may be used only while mu_ is held.
FakeShareService::Inbox* FakeShareService::InboxOf(const RecordedRequest& r) {
  auto it = inboxes_.find(r.HeaderValue("X-API-KEY"));
  return it == inboxes_.end() ? nullptr : &it->second;
}

Answer FakeShareService::Received(const RecordedRequest& r) {
  {
    std::lock_guard lock(mu_);
    // Checked before the faults, so a request with an unknown key gets 401 and leaves scripted
    // faults alone.
    if (!InboxOf(r)) return Text(401, "unauthorized");
  }
  if (auto fault = faults_.Take(Route::kReceived)) return *fault;
  feed::Feed f;
  if (auto bad = feed::ReadFeed(r, f)) return *bad;
  std::lock_guard lock(mu_);
  // Not null: the key was found above, and users are never removed from inboxes_.
  Inbox* inbox = InboxOf(r);
  // Points into the inbox instead of copying, so mu_ stays held until the page is built. The map
  // yields share id order, not change order; each entry carries its seq.
  std::vector<const Entry<api::ReceivedShare>*> entries;
  for (const auto& [id, e] : inbox->shares) entries.push_back(&e);
  return Json(feed::Page<api::ReceivedShare>(entries, f, [](const auto& e) { return e.record; }));
}

Answer FakeShareService::Media(const RecordedRequest& r) {
  {
    std::lock_guard lock(mu_);
    if (!InboxOf(r)) return Text(401, "unauthorized");
  }
  // Taken with mu_ released, and before the query is read, so a scripted fault also answers a
  // request whose feed parameters are bad.
  if (auto fault = faults_.Take(Route::kMedia)) return *fault;
  feed::Feed f;
  if (auto bad = feed::ReadFeed(r, f)) return *bad;
  std::lock_guard lock(mu_);
  Inbox* inbox = InboxOf(r);
  std::vector<const Entry<api::ReceivedShareMediaItem>*> entries;
  for (const auto& [key, e] : inbox->media) entries.push_back(&e);
  return Json(feed::Page<api::ReceivedShareMediaItem>(entries, f, [](const auto& e) { return e.record; }));
}

}  // namespace vantorelm::fakeservice
