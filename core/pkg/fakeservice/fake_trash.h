// The service's account-wide trash, faked on a FakeService over the media
// records of a FakeSyncService:
// - PUT "/api/v1/media/trash" moves the listed records to the trash (status 2);
// - DELETE "/api/v1/media" deletes the listed records that are in the trash
//   for good (status 3); others stay as they are.
// Both take the body {"mediaIds": [id, …]} with ids as decimal text or
// numbers, need the account's X-API-KEY (else 401), refuse a body of any
// other form and an unknown id with 400 without changing anything, and answer
// 204. Each change reaches other devices through the sync feed like any
// other. All members are safe for concurrent use.
#pragma once

#include <string>

#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/fakeservice/fake_sync.h"

namespace vantorelm::fakeservice {

class FakeTrashService {
 public:
  // `records` must outlive this.
  FakeTrashService(FakeService& fake, FakeSyncService& records, std::string api_key);

 private:
  // `from`: only records in this status change (0: any); `to`: their new status.
  Answer Move(const RecordedRequest& r, int32_t from, int32_t to);

  FakeSyncService& records_;
  std::string api_key_;
};

}  // namespace vantorelm::fakeservice
