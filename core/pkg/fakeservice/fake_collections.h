// The service's albums and their memberships, faked on a FakeService.
//
// `FakeCollectionService` installs the collection routes: POST, PUT and
// DELETE "/api/v1/collection" (create answers the new record; an update whose
// version differs from the stored one answers 409; delete marks the record
// deleted), DELETE "/api/v1/share?collectionId=" (leaving a received share),
// POST and DELETE "/api/v1/collection/media" (lists of additions and
// removals), and the two change feeds GET "/api/v1/sync/collection" and
// GET "/api/v1/sync/collection/media". Every change moves its record to the
// end of its feed; a feed answers the records after the cursor in change
// order, at most `count` of them, and a cursor that names the last one given.
// Every route needs the account's X-API-KEY. The fake never decrypts: records
// carry the sealed names and keys exactly as the client sent them, and tests
// open them with their own keys. Faults are scripted per route. All members
// are safe for concurrent use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/api/share.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeCollectionService {
 public:
  enum class Route {
    kCreate,
    kUpdate,
    kDelete,
    kLeaveShare,
    kAddMedia,
    kRemoveMedia,
    kSyncCollections,
    kSyncCollectionMedia,
  };

  struct Membership {
    api::CollectionMedia record;  // as the membership feed lists it
    api::Bytes CryKey;            // the media key sealed with the collection key
  };

  // `default_collection_id` is listed in the collection feed like any other
  // record (clients must skip it); memberships of it are accepted too.
  FakeCollectionService(FakeService& fake, std::string api_key, api::ID default_collection_id);

  // Stores a record as if another client had made it (test setup, also of
  // records that don't open); an id of 0 gets a fresh one. The record goes to
  // the end of the feed with its version and status as given. Returns its id.
  api::ID PutCollection(api::Collection record);
  // Stores a membership record as given, at the end of the membership feed.
  void PutMembership(api::CollectionMedia record, api::Bytes cry_key = std::nullopt);

  std::vector<api::Collection> Collections() const;
  std::optional<api::Collection> FindCollection(api::ID id) const;
  std::vector<Membership> Memberships() const;
  std::optional<Membership> FindMembership(api::ID collection_id, api::ID media_id) const;
  // Collection ids of the shares that were left, in order.
  std::vector<api::ID> LeftShares() const;

  // After `after` more requests of `route` that are served as usual, the
  // next ones get these answers (in turn) and are not carried out; then the
  // fake serves the route itself again.
  void FailNext(Route route, std::vector<Answer> answers, int after = 0);

 private:
  struct Entry {
    api::Collection record;
    uint64_t seq = 0;
  };
  struct MembershipEntry {
    Membership membership;
    uint64_t seq = 0;
  };
  Answer Create(const RecordedRequest& r);
  Answer Update(const RecordedRequest& r);
  Answer Delete(const RecordedRequest& r);
  Answer Leave(const RecordedRequest& r);
  Answer AddMedia(const RecordedRequest& r);
  Answer RemoveMedia(const RecordedRequest& r);
  Answer SyncCollections(const RecordedRequest& r);
  Answer SyncCollectionMedia(const RecordedRequest& r);
  // The fault to answer, or the 401 of a request without the account's key.
  std::optional<Answer> Refuse(Route route, const RecordedRequest& r);
  void Touch(api::Collection& record, uint64_t& seq);  // guarded by mu_

  FakeService& fake_;
  std::string api_key_;
  mutable std::mutex mu_;
  std::map<api::ID, Entry> collections_;
  std::map<std::pair<api::ID, api::ID>, MembershipEntry> memberships_;
  std::vector<api::ID> left_shares_;
  std::map<Route, std::deque<Answer>> faults_;
  std::map<Route, int> faults_after_;
  uint64_t next_seq_ = 1;
  api::ID next_id_ = 9001;
};

}  // namespace vantorelm::fakeservice
