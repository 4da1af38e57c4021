// The client of the service's REST API: one operation per endpoint.
//
// `ApiClient` owns the `RestClient` (rest.h) and turns each endpoint into one
// call of a request helper: the base URL is prefixed to each path, the records
// travel by the rules of json_fields.h, an unexpected status fails with a
// `RestClientError`, and a 401 outside the login path tells the observer. One
// client exists per process, built by the dependency container and shared by the
// sync engine, the facade, the representation provider and the media web
// service. Safe for concurrent use; operations keep no state between calls.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/api/account.h"
#include "core/pkg/api/media.h"
#include "core/pkg/api/paging.h"
#include "core/pkg/api/rest.h"
#include "core/pkg/api/share.h"
#include "core/pkg/api/upload.h"

namespace vantorelm::api {

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string EscapeQueryComponent(std::string_view text);

class ApiClient {
 public:
  explicit ApiClient(std::unique_ptr<RestClient> rest);

  void SetObserver(ApiClientObserver* observer) { rest_->SetObserver(observer); }
  void SetApiKey(std::optional<std::string> api_key) { rest_->SetApiKey(std::move(api_key)); }
  void SetBaseUrl(std::string base_url) { rest_->SetBaseUrl(std::move(base_url)); }
  std::string GetBaseUrl() const { return rest_->BaseUrl(); }
  std::shared_ptr<ApiHttpClient> GetHttpClient() const { return rest_->GetHttpClient(); }
  // See RestClient::Unreachable, Admit, Skipped and ResetReachability.
  utils::Error Unreachable() const { return rest_->Unreachable(); }
  utils::Error Admit() const { return rest_->Admit(); }
  int64_t Skipped() const { return rest_->Skipped(); }
  void ResetReachability() { rest_->ResetReachability(); }
  const RestClient& rest() const { return *rest_; }

  // Account.
  utils::Result<KdfSettings> KdfParams(const utils::ContextPtr& ctx, std::string email) const;
  utils::Result<LoginResponse> Login(const utils::ContextPtr& ctx, const LoginRequest& request) const;
  utils::Result<LoginResponse> GetLoginInfo(const utils::ContextPtr& ctx) const;
  utils::Result<Account> AccountInfo(const utils::ContextPtr& ctx) const;
  utils::Result<Account> GetAccount(const utils::ContextPtr& ctx) const { return AccountInfo(ctx); }
  utils::Error UpdateSettings(const utils::ContextPtr& ctx, const ChangeFeatureSettingsRequest& request) const;
  utils::Error Logout(const utils::ContextPtr& ctx) const;
  utils::Error ResetAccount(const utils::ContextPtr& ctx) const;
  utils::Result<std::string> ServerInfo(const utils::ContextPtr& ctx) const;

  // Media upload and maintenance. The status-returning calls report 409 with
  // the decoded answer as success and 200 beside a failure without a status.
  StatusResult<CreateMediaResponse> CreatePhotoMediaRequest(const utils::ContextPtr& ctx,
                                                            const CreateMediaRequest& request) const;
  StatusResult<CreateVideoResponse> CreateVideoMediaRequest(const utils::ContextPtr& ctx,
                                                            const CreateVideoRequest& request) const;
  StatusResult<Media> ConfirmUpload(const utils::ContextPtr& ctx, ID media_id, Checksums checksums) const;
  utils::Result<PushMediaConflictResponse> PushMediaChanges(const utils::ContextPtr& ctx,
                                                            std::span<const PushMediaRequestItem> items) const;
  utils::Error TrashMedias(const utils::ContextPtr& ctx, const TrashMediasRequest& request) const;
  utils::Error EmptyTrash(const utils::ContextPtr& ctx, const TrashMediasRequest& request) const;
  utils::Error AddDefaultKey(const utils::ContextPtr& ctx, const MediaAddDefaultKeyRequest& request) const;
  utils::Result<PageResult<MediaWithKey>> SyncMedia(const utils::ContextPtr& ctx, const PageRequest& page) const;
  utils::Result<PageResult<AnonymousUpload>> GetAnonymousUploads(const utils::ContextPtr& ctx) const;

  // Collections.
  utils::Result<Collection> CreateCollection(const utils::ContextPtr& ctx, const CreateCollectionRequest& r) const;
  utils::Result<UpdateResponse> UpdateCollection(const utils::ContextPtr& ctx, const UpdateCollectionRequest& r) const;
  utils::Error DeleteCollection(const utils::ContextPtr& ctx, ID collection_id) const;
  utils::Error AddToCollection(const utils::ContextPtr& ctx,
                               std::span<const CollectionAddMediaRequestItem> items) const;
  utils::Error AddMediaToCollection(const utils::ContextPtr& ctx, const CollectionAddMediaRequest& request) const {
    return AddToCollection(ctx, request);
  }
  utils::Error RemoveMediaFromCollection(const utils::ContextPtr& ctx,
                                         std::span<const CollectionRemoveMediaRequestItem> items) const;
  utils::Result<PageResult<Collection>> SyncCollection(const utils::ContextPtr& ctx, const PageRequest& page) const;
  utils::Result<PageResult<CollectionMedia>> SyncCollectionMedia(const utils::ContextPtr& ctx,
                                                                 const PageRequest& page) const;

  // Shares.
  utils::Result<CreateShareResponse> CreateCollectionShare(const utils::ContextPtr& ctx,
                                                           const CreateShareRequest& r) const;
  utils::Result<CreateShareResponse> CreateAdHocShare(const utils::ContextPtr& ctx,
                                                      const CreateAdHocShareRequest& r) const;
  utils::Result<KdfSettings> ShareKdfParams(const utils::ContextPtr& ctx, ID share_id) const;
  // The access key travels as its padded Base64, percent-encoded.
  utils::Result<ShareOpen> GetShare(const utils::ContextPtr& ctx, ID share_id, crypto::ByteView access_key) const;
  utils::Error UpdateShare(const utils::ContextPtr& ctx, const UpdateShareRequest& r) const;
  utils::Error DeleteShare(const utils::ContextPtr& ctx, ID share_id) const;
  utils::Error LeaveShare(const utils::ContextPtr& ctx, ID collection_id) const;
  utils::Result<ShareList> GetCreatedShares(const utils::ContextPtr& ctx) const;
  utils::Error ReceiveShare(const utils::ContextPtr& ctx, const ReceiveShareRequest& r) const;
  utils::Result<PageResult<ReceivedShare>> SyncReceivedShares(const utils::ContextPtr& ctx,
                                                              const PageRequest& page) const;
  utils::Result<PageResult<ReceivedShareMediaItem>> SyncReceivedShareMedia(const utils::ContextPtr& ctx,
                                                                           const PageRequest& page) const;

  // Search labels.
  utils::Result<CreateSearchLabelResponse> CreateSearchLabels(
      const utils::ContextPtr& ctx, std::span<const CreateSearchLabelRequestEntry> entries) const;
  utils::Error UpdateSearchLabels(const utils::ContextPtr& ctx,
                                  std::span<const UpdateSearchLabelRequestEntry> entries) const;
  utils::Error RemoveSearchLabels(const utils::ContextPtr& ctx, std::span<const ID> ids) const;
  utils::Error PurgeDeletedSearchLabels(const utils::ContextPtr& ctx) const;
  // Sends only cursor and count.
  utils::Result<PageResult<SearchLabel>> SyncSearchLabels(const utils::ContextPtr& ctx,
                                                          const PageRequest& page) const;

  // Streaming: the HLS playlist of one representation of a video. Fails with
  // "received status %d != 200" on any other status; logs nothing.
  utils::Result<std::string> GetHLSRep(const utils::ContextPtr& ctx, ID media_id, std::string_view rep) const;

 private:
  std::unique_ptr<RestClient> rest_;
};

std::unique_ptr<ApiClient> NewApiClient(std::unique_ptr<RestClient> rest);

}  // namespace vantorelm::api
