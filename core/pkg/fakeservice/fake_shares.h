// Shares between users of the service, faked on a FakeService.
//
// `FakeShareService` knows several users, each by the API key of their
// account, and keeps for each the shares they received from other users and
// the media of those shares. It installs the two feeds a receiving client
// pulls, each answering only the records of the user whose X-API-KEY came
// with the request (an unknown key gets 401):
// - GET "/api/v1/sync/share/received" (the received shares),
// - GET "/api/v1/sync/share/media" (their media and memberships),
// both with cursor, count, sortField=updatedAt and sortDirection=asc, in
// change order. Records carry the sealed names and keys exactly as the test
// (playing the owner's client) made them; the fake fills in the owner ("by")
// from the sharing user. Every put moves its record to the end of its feed.
// Faults are scripted per route. All members are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/api/share.h"
#include "core/pkg/fakeservice/fake_feed.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeShareService {
 public:
  enum class Route { kReceived, kMedia };

  explicit FakeShareService(FakeService& fake);

  // A user of the service; shares go between users added here.
  void AddUser(const std::string& api_key, api::User user);

  // `owner` shares a collection with `receiver` (or changes or ends the
  // share): the record goes into the receiver's feed with the owner as "by".
  // An id of 0 gets a fresh one. Returns the share id; 0 when a user is
  // unknown.
  api::ID PutShare(const std::string& owner_key, const std::string& receiver_key, api::ReceivedShare record);
  // A medium of a shared collection as the receiver sees it; "by" is the
  // owner. False when a user is unknown.
  bool PutShareMedia(const std::string& owner_key, const std::string& receiver_key,
                     api::ReceivedShareMediaItem record);
  // The same without an owner (a record as a faulty service might send it).
  bool PutShareMediaWithoutOwner(const std::string& receiver_key, api::ReceivedShareMediaItem record);

  void FailNext(Route route, std::vector<Answer> answers, int after = 0);

 private:
  template <class T>
  struct Entry {
    T record;
    uint64_t seq = 0;
  };
  struct Inbox {
    api::User user;
    std::map<api::ID, Entry<api::ReceivedShare>> shares;  // by share id
    std::map<std::pair<api::ID, api::ID>, Entry<api::ReceivedShareMediaItem>> media;  // (collection, media)
  };
  Answer Received(const RecordedRequest& r);
  Answer Media(const RecordedRequest& r);
  // The inbox of the request's key; null when unknown. Under mu_.
  Inbox* InboxOf(const RecordedRequest& r);

  FakeService& fake_;
  feed::Faults<Route> faults_;
  mutable std::mutex mu_;
  std::map<std::string, Inbox> inboxes_;  // by API key
  uint64_t next_seq_ = 1;
  api::ID next_id_ = 5000001;
};

}  // namespace vantorelm::fakeservice
