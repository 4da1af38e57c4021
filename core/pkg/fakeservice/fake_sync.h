// The service's media sync, faked on a FakeService: pages of changed media,
// the push of local changes with version conflicts, and the repair of
// anonymous uploads.
//
// `FakeSyncService` keeps the account's media records (sealed metadata and
// keys as the client sent them; it never decrypts) and installs four routes,
// each needing the account's X-API-KEY:
// - GET "/api/v1/sync/media?cursor=&sortField=updatedAt&sortDirection=asc&count="
//   answers the records changed after the cursor, oldest change first, at most
//   `count` (1 to 2000) per page; cursors are opaque random tokens, and an
//   unknown one is refused; empty sort fields ask for the same order;
// - PUT "/api/v1/media/push" takes at most 1000 items; an item whose version
//   is not the record's current one is a conflict (the record is answered
//   unchanged), any other is applied with the next version and a new update
//   time;
// - GET "/api/v1/sync/media/anonymous-uploads" lists the anonymous uploads;
// - POST "/api/v1/media/default-key" gives listed anonymous uploads their new
//   key (204) and takes them off the list.
// Every change (added, changed, pushed, re-keyed) moves the record to the end
// of the change order with a strictly later update time, so two devices on one
// fake see each other's changes. `Follow` makes confirmed uploads of a
// FakeMediaService appear as records. All members are safe for concurrent use.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/fakeservice/fake_media.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeSyncService {
 public:
  // One media record; byte fields are padded Base64 as on the wire.
  struct Medium {
    int64_t id = 0;  // 0: the fake picks one
    int32_t status = 1;
    int16_t version = 1;
    int32_t format = 0;
    int32_t type = 0;
    int64_t timestamp = 0;  // capture time, seconds since 1900-01-01T00:00:00Z
    double aspect_ratio = 0;
    std::string cry_meta;
    std::string cry_key;  // empty: the record has no key (sent without "k")
    bool liked = false;
    bool hidden = false;
    // Set by the fake on every change.
    std::string updated_at;  // RFC 3339 with fractional seconds
    int64_t sequence = 0;
  };
  struct AnonymousUpload {
    int64_t media_id = 0;
    std::string cry_key;         // the media key sealed with the collection key
    int64_t collection_id = 0;
    std::string collection_key;  // the collection key sealed with the index key
  };

  FakeSyncService(FakeService& fake, std::string api_key);

  // Confirmed uploads of `uploads` become records (with their upload's id) as
  // they are noticed, at the next page or push request. `uploads` must outlive
  // this.
  void Follow(const FakeMediaService& uploads);

  // Adds a record (version 1 unless set); returns its id.
  int64_t Add(Medium m);
  // Adds many records at once (benchmarks); returns the first id.
  int64_t AddMany(std::vector<Medium> media);
  // Changes a record as another device would: the version grows by one.
  // False when there is no such record.
  bool Change(int64_t id, const std::function<void(Medium&)>& change);
  std::optional<Medium> Find(int64_t id) const;
  size_t Count() const;

  void AddAnonymousUpload(AnonymousUpload upload);
  std::vector<AnonymousUpload> AnonymousUploads() const;

  // The next page requests get these answers instead (in turn).
  void FailNextPages(std::vector<Answer> answers);
  int PageRequests() const;
  // The `nth` push request from now on (1 for the next) gets `answer` and
  // changes nothing.
  void FailPush(int nth, Answer answer);
  // Runs before each push is answered (outside the fake's lock): what the
  // client's user does while the push is on its way.
  void OnPush(std::function<void()> fn);

 private:
  Answer Page(const RecordedRequest& r);
  Answer Push(const RecordedRequest& r);
  Answer Anonymous(const RecordedRequest& r);
  Answer DefaultKey(const RecordedRequest& r);
  // Under mu_.
  void Touch(Medium& m);
  void ImportFollowed();
  std::string CursorFor(int64_t sequence);

  FakeService& fake_;
  std::string api_key_;
  const FakeMediaService* followed_ = nullptr;
  mutable std::mutex mu_;
  std::map<int64_t, Medium> media_;        // by id
  std::map<int64_t, int64_t> order_;       // sequence to id
  std::map<std::string, int64_t> cursors_;  // token to sequence
  std::vector<AnonymousUpload> anonymous_;
  std::deque<Answer> page_faults_;
  int64_t next_id_ = 900001;
  int64_t next_sequence_ = 1;
  int64_t last_micros_ = 0;
  int page_requests_ = 0;
  int pushes_until_fault_ = 0;
  Answer push_fault_;
  std::function<void()> on_push_;
};

}  // namespace vantorelm::fakeservice
