// The service's share links, faked on a FakeService: creating album and
// ad-hoc shares, the KDF parameters of the account and of each share, opening
// a share with its access key, receiving it, listing, changing and deleting
// the account's shares.
//
// `FakeShareLinkService` installs POST "/api/v1/account/kdf", GET
// "/api/v1/share/kdf?shareId=", POST "/api/v1/share" and "/api/v1/share/adhoc"
// (answer the new share's id, album id and link "<base>/s/<id>"), GET
// "/api/v1/share?shareId=&accessKey=" (the Base64 access key must be the one
// the share was created with, else 403), POST "/api/v1/share/receive" (the
// same check; 204), GET "/api/v1/share/created", PUT "/api/v1/share" (204) and
// DELETE "/api/v1/share?shareId=" (204; an unknown share 404). Every route but
// the two opening ones needs the account's X-API-KEY. The fake never decrypts:
// it keeps the sealed members as sent and tests open them with their own
// keys. All members are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/api/share.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeShareLinkService {
 public:
  struct Stored {
    api::Share record;            // as the created-share list gives it
    api::Bytes AccessKey;         // as sent at creation
    std::optional<api::CreateAdHocShareRequest> adhoc;  // the whole request of an ad-hoc share
    std::vector<api::ReceiveShareRequest> received;
  };

  FakeShareLinkService(FakeService& fake, std::string api_key, uint64_t iterations = 1'000'000);

  // The iteration count both KDF routes answer.
  void SetIterations(uint64_t n);
  // The album record a share of `collection_id` answers when opened (its
  // sealed name) and the sharing account's id.
  void SetAlbum(api::ID collection_id, api::Bytes cry_name, api::ID created_by);
  // Adds a created share as another client made it (test setup).
  void PutShare(api::Share record);

  std::optional<Stored> Get(api::ID share_id) const;
  std::vector<Stored> All() const;

 private:
  Answer Create(const RecordedRequest& r, bool adhoc);
  Answer Open(const RecordedRequest& r);
  Answer Receive(const RecordedRequest& r);

  FakeService& fake_;
  const std::string api_key_;
  mutable std::mutex mu_;
  uint64_t iterations_;
  api::ID next_id_ = 7001;
  api::ID next_album_ = 8001;
  std::map<api::ID, std::pair<api::Bytes, api::ID>> albums_;  // collection id -> (cryName, creator)
  std::map<api::ID, Stored> shares_;
};

}  // namespace vantorelm::fakeservice
