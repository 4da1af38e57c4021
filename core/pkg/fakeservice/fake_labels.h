// The service's search labels, faked on a FakeService.
//
// `FakeLabelService` keeps the account's search-label records (the sealed
// label exactly as a client sent it; it never decrypts) and installs three
// routes, each needing the account's X-API-KEY:
// - GET "/api/v1/sync/search-label?cursor=&count=" answers the records changed
//   after the cursor in change order, at most `count` (1 to 5000);
// - POST "/api/v1/search-label" creates one record per entry (at most 1000)
//   and answers the created records in the order of the entries;
// - PATCH "/api/v1/search-label" replaces the sealed label of each entry's
//   record (at most 1000; "delete" marks it deleted), all entries or none:
//   an unknown id refuses the request.
// Every change moves its record to the end of the feed with the next version,
// so two devices on one fake see each other's labels. Faults are scripted per
// route. All members are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/pkg/api/share.h"
#include "core/pkg/fakeservice/fake_feed.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeLabelService {
 public:
  enum class Route { kSync, kCreate, kUpdate };

  FakeLabelService(FakeService& fake, std::string api_key);

  // Stores a record as another device would have made it; an id of 0 gets a
  // fresh one. It goes to the end of the feed as given. Returns its id.
  api::ID Put(api::SearchLabel record);
  std::vector<api::SearchLabel> Records() const;  // by id
  std::optional<api::SearchLabel> Find(api::ID id) const;
  // The ids the creations answered, in the order they were given.
  std::vector<api::ID> CreatedIds() const;

  // After `after` more requests of `route` served as usual, the next ones get
  // these answers (in turn) and change nothing.
  void FailNext(Route route, std::vector<Answer> answers, int after = 0);

 private:
  struct Entry {
    api::SearchLabel record;
    uint64_t seq = 0;
  };
  Answer Sync(const RecordedRequest& r);
  Answer Create(const RecordedRequest& r);
  Answer Update(const RecordedRequest& r);
  std::optional<Answer> Refuse(Route route, const RecordedRequest& r);
  void Touch(Entry& e);  // guarded by mu_

  FakeService& fake_;
  std::string api_key_;
  feed::Faults<Route> faults_;
  mutable std::mutex mu_;
  std::map<api::ID, Entry> records_;
  std::vector<api::ID> created_;
  uint64_t next_seq_ = 1;
  api::ID next_id_ = 7000001;
  int64_t last_micros_ = 0;
};

}  // namespace vantorelm::fakeservice
