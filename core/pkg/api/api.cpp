/*
 * Turns each service call into one HTTP request. A method picks the verb, the path with its query
 * and the body, then hands them with the caller's context to a request helper that works through
 * the shared rest_. Methods that return Error pass 204 and give the caller no record; the others
 * return a decoded record or plain text. GetHLSRep is the exception: it builds its request itself
 * and goes straight to the HTTP client.
 */
#include "core/pkg/api/api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vantorelm::api {
namespace {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

// The path must already end in the parameter name and equals sign: "/api/v1/collection?id=" with
// 42 gives "/api/v1/collection?id=42".
std::string WithId(std::string_view path, ID id) { return fmt::format("{}{}", path, id); }

// Nothing is put between the two parts. The paths given here contain no '?', so the text from
// ToQuery has to bring its own.
std::string PagePath(std::string_view path, const PageRequest& page) { return std::string(path) + page.ToQuery(); }

}  // namespace

std::string EscapeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give table indexes 0 to 15 below;
  // with a signed char the shift could yield a negative index.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each other byte becomes three characters, high half first: '+' is 0x2B and gives "%2B", a
      // space gives "%20". Multi-byte UTF-8 characters are escaped byte by byte.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Takes over the REST client. The pointer is not checked here and the methods dereference it, so
// it must not be null.
ApiClient::ApiClient(std::unique_ptr<RestClient> rest) : rest_(std::move(rest)) {}

std::unique_ptr<ApiClient> NewApiClient(std::unique_ptr<RestClient> rest) {
  return std::make_unique<ApiClient>(std::move(rest));
}

// Account.

Result<KdfSettings> ApiClient::KdfParams(const ContextPtr& ctx, std::string email) const {
  // The e-mail is taken by value and moved into the request record, so a caller that is done with
  // its string can hand it over without a copy.
  return RequestWithBody<KdfSettings>(ctx, *rest_, "POST", "/api/v1/account/kdf", KdfRequest{std::move(email)});
}

Result<LoginResponse> ApiClient::Login(const ContextPtr& ctx, const LoginRequest& request) const {
  return RequestWithBody<LoginResponse>(ctx, *rest_, "POST", kLoginPath, request);
}

Result<LoginResponse> ApiClient::GetLoginInfo(const ContextPtr& ctx) const {
  // Shares its path and response record with Login; only the verb differs. No LoginRequest is
  // passed, so the sealed keys and KDF settings can be fetched without supplying an auth token
  // here.
  return GetRequest<LoginResponse>(ctx, *rest_, kLoginPath, 200);
}

Result<Account> ApiClient::AccountInfo(const ContextPtr& ctx) const {
  return GetRequest<Account>(ctx, *rest_, "/api/v1/account", 200);
}

Error ApiClient::UpdateSettings(const ContextPtr& ctx, const ChangeFeatureSettingsRequest& request) const {
  return Request(ctx, *rest_, "PUT", "/api/v1/account/feature-settings", 204, request);
}

Error ApiClient::Logout(const ContextPtr& ctx) const {
  return Request(ctx, *rest_, "POST", "/api/v1/account/logout", 204);
}

Error ApiClient::ResetAccount(const ContextPtr& ctx) const {
  return Request(ctx, *rest_, "PUT", "/api/v1/account/reset", 204);
}

Result<std::string> ApiClient::ServerInfo(const ContextPtr& ctx) const {
  // The answer is handed back as text, not decoded into a record.
  return GetStringRequest(ctx, *rest_, "/api/v1/version", 200);
}

// Media.

StatusResult<CreateMediaResponse> ApiClient::CreatePhotoMediaRequest(const ContextPtr& ctx,
                                                                     const CreateMediaRequest& request) const {
  return RequestWithBodyStatus<CreateMediaResponse>(ctx, *rest_, "POST", "/api/v1/media", request, 200);
}

StatusResult<CreateVideoResponse> ApiClient::CreateVideoMediaRequest(const ContextPtr& ctx,
                                                                     const CreateVideoRequest& request) const {
  return RequestWithBodyStatus<CreateVideoResponse>(ctx, *rest_, "POST", "/api/v1/media/video", request, 200);
}

StatusResult<Media> ApiClient::ConfirmUpload(const ContextPtr& ctx, ID media_id, Checksums checksums) const {
  // The id travels in the query and the checksums in the body. This call passes its own time
  // limit, kConfirmUploadTimeout, so a change to that constant affects confirmations and no other
  // method here.
  return RequestWithBodyStatusTimeout<Media>(ctx, *rest_, "PUT", WithId("/api/v1/media/confirm-upload?id=", media_id),
                                             ConfirmUploadRequest{std::move(checksums)}, 200, kConfirmUploadTimeout);
}

Result<PushMediaConflictResponse> ApiClient::PushMediaChanges(const ContextPtr& ctx,
                                                              std::span<const PushMediaRequestItem> items) const {
  // The span only refers to the caller's items, which must stay alive and unchanged until the call
  // returns. The same holds for the other methods that take a span.
  return RequestWithBody<PushMediaConflictResponse>(ctx, *rest_, "PUT", "/api/v1/media/push", items);
}

Error ApiClient::TrashMedias(const ContextPtr& ctx, const TrashMediasRequest& request) const {
  return Request(ctx, *rest_, "PUT", "/api/v1/media/trash", 204, request);
}

Error ApiClient::EmptyTrash(const ContextPtr& ctx, const TrashMediasRequest& request) const {
  // Takes the same record type as TrashMedias, but the verb and path differ. The record is the
  // body of a DELETE, so a transport that drops such bodies would break this call.
  return Request(ctx, *rest_, "DELETE", "/api/v1/media", 204, request);
}

Error ApiClient::AddDefaultKey(const ContextPtr& ctx, const MediaAddDefaultKeyRequest& request) const {
  return Request(ctx, *rest_, "POST", "/api/v1/media/default-key", 204, request);
}

Result<PageResult<MediaWithKey>> ApiClient::SyncMedia(const ContextPtr& ctx, const PageRequest& page) const {
  return GetRequest<PageResult<MediaWithKey>>(ctx, *rest_, PagePath("/api/v1/sync/media", page), 200);
}

Result<PageResult<AnonymousUpload>> ApiClient::GetAnonymousUploads(const ContextPtr& ctx) const {
  // There is no page argument, so a caller cannot pass a cursor to continue from through this
  // method.
  return GetRequest<PageResult<AnonymousUpload>>(ctx, *rest_, "/api/v1/sync/media/anonymous-uploads", 200);
}

// Collections.

Result<Collection> ApiClient::CreateCollection(const ContextPtr& ctx, const CreateCollectionRequest& r) const {
  return RequestWithBody<Collection>(ctx, *rest_, "POST", "/api/v1/collection", r);
}

Result<UpdateResponse> ApiClient::UpdateCollection(const ContextPtr& ctx, const UpdateCollectionRequest& r) const {
  return RequestWithBody<UpdateResponse>(ctx, *rest_, "PUT", "/api/v1/collection", r);
}

Error ApiClient::DeleteCollection(const ContextPtr& ctx, ID collection_id) const {
  return Request(ctx, *rest_, "DELETE", WithId("/api/v1/collection?id=", collection_id), 204);
}

Error ApiClient::AddToCollection(const ContextPtr& ctx, std::span<const CollectionAddMediaRequestItem> items) const {
  return Request(ctx, *rest_, "POST", "/api/v1/collection/media", 204, items);
}

Error ApiClient::RemoveMediaFromCollection(const ContextPtr& ctx,
                                           std::span<const CollectionRemoveMediaRequestItem> items) const {
  // Same path as AddToCollection; the verb alone separates adding from removing. The items again
  // travel as a DELETE body.
  return Request(ctx, *rest_, "DELETE", "/api/v1/collection/media", 204, items);
}

Result<PageResult<Collection>> ApiClient::SyncCollection(const ContextPtr& ctx, const PageRequest& page) const {
  return GetRequest<PageResult<Collection>>(ctx, *rest_, PagePath("/api/v1/sync/collection", page), 200);
}

Result<PageResult<CollectionMedia>> ApiClient::SyncCollectionMedia(const ContextPtr& ctx,
                                                                   const PageRequest& page) const {
  return GetRequest<PageResult<CollectionMedia>>(ctx, *rest_, PagePath("/api/v1/sync/collection/media", page), 200);
}

// Shares.

Result<CreateShareResponse> ApiClient::CreateCollectionShare(const ContextPtr& ctx,
                                                             const CreateShareRequest& r) const {
  return RequestWithBody<CreateShareResponse>(ctx, *rest_, "POST", "/api/v1/share", r);
}

Result<CreateShareResponse> ApiClient::CreateAdHocShare(const ContextPtr& ctx, const CreateAdHocShareRequest& r) const {
  return RequestWithBody<CreateShareResponse>(ctx, *rest_, "POST", "/api/v1/share/adhoc", r);
}

// Gives the same settings record as KdfParams, but looked up by share id instead of e-mail.
Result<KdfSettings> ApiClient::ShareKdfParams(const ContextPtr& ctx, ID share_id) const {
  // The service expects a body here; an absent request is the JSON text null.
  return RequestWithBody<KdfSettings>(ctx, *rest_, "GET", WithId("/api/v1/share/kdf?shareId=", share_id),
                                      std::optional<KdfRequest>{});
}

Result<ShareOpen> ApiClient::GetShare(const ContextPtr& ctx, ID share_id, crypto::ByteView access_key) const {
  // Standard Base64 can contain '+', '/' and '=', which have meanings of their own in a query.
  // Escaped, the text "+/8=" is sent as "%2B%2F8%3D" and decodes back to the same key.
  std::string path = fmt::format("/api/v1/share?shareId={}&accessKey={}", share_id,
                                 EscapeQueryComponent(crypto::EncodeBase64(access_key)));
  return GetRequest<ShareOpen>(ctx, *rest_, path, 200);
}

Error ApiClient::UpdateShare(const ContextPtr& ctx, const UpdateShareRequest& r) const {
  return Request(ctx, *rest_, "PUT", "/api/v1/share", 204, r);
}

Error ApiClient::DeleteShare(const ContextPtr& ctx, ID share_id) const {
  return Request(ctx, *rest_, "DELETE", WithId("/api/v1/share?shareId=", share_id), 204);
}

Error ApiClient::LeaveShare(const ContextPtr& ctx, ID collection_id) const {
  // Uses the path and verb of DeleteShare; only the parameter name tells the two apart. Both ids
  // have the type ID, so the compiler will not notice a share id passed here in place of a
  // collection id.
  return Request(ctx, *rest_, "DELETE", WithId("/api/v1/share?collectionId=", collection_id), 204);
}

Result<ShareList> ApiClient::GetCreatedShares(const ContextPtr& ctx) const {
  return GetRequest<ShareList>(ctx, *rest_, "/api/v1/share/created", 200);
}

Error ApiClient::ReceiveShare(const ContextPtr& ctx, const ReceiveShareRequest& r) const {
  return Request(ctx, *rest_, "POST", "/api/v1/share/receive", 204, r);
}

Result<PageResult<ReceivedShare>> ApiClient::SyncReceivedShares(const ContextPtr& ctx, const PageRequest& page) const {
  return GetRequest<PageResult<ReceivedShare>>(ctx, *rest_, PagePath("/api/v1/sync/share/received", page), 200);
}

Result<PageResult<ReceivedShareMediaItem>> ApiClient::SyncReceivedShareMedia(const ContextPtr& ctx,
                                                                             const PageRequest& page) const {
  return GetRequest<PageResult<ReceivedShareMediaItem>>(ctx, *rest_, PagePath("/api/v1/sync/share/media", page), 200);
}

// Search labels.

Result<CreateSearchLabelResponse> ApiClient::CreateSearchLabels(
    const ContextPtr& ctx, std::span<const CreateSearchLabelRequestEntry> entries) const {
  return RequestWithBody<CreateSearchLabelResponse>(ctx, *rest_, "POST", "/api/v1/search-label", entries);
}

Error ApiClient::UpdateSearchLabels(const ContextPtr& ctx, std::span<const UpdateSearchLabelRequestEntry> entries) const {
  return Request(ctx, *rest_, "PATCH", "/api/v1/search-label", 204, entries);
}

Error ApiClient::RemoveSearchLabels(const ContextPtr& ctx, std::span<const ID> ids) const {
  // All ids go into one parameter, separated by commas: 3 and 8 give "id=3,8". An empty span
  // leaves nothing after the equals sign.
  return Request(ctx, *rest_, "DELETE", fmt::format("/api/v1/search-label?id={}", fmt::join(ids, ",")), 204);
}

Error ApiClient::PurgeDeletedSearchLabels(const ContextPtr& ctx) const {
  return Request(ctx, *rest_, "DELETE", "/api/v1/search-label/purge", 204);
}

Result<PageResult<SearchLabel>> ApiClient::SyncSearchLabels(const ContextPtr& ctx, const PageRequest& page) const {
  // Builds its query here instead of through PagePath. The cursor is escaped so that its
  // characters cannot end the parameter early: cursor "a=b" with count 50 gives
  // "cursor=a%3Db&count=50".
  return GetRequest<PageResult<SearchLabel>>(
      ctx, *rest_, fmt::format("/api/v1/sync/search-label?cursor={}&count={}", EscapeQueryComponent(page.Cursor), page.Count), 200);
}

// Streaming.

Result<std::string> ApiClient::GetHLSRep(const ContextPtr& ctx, ID media_id, std::string_view rep) const {
  utils::HttpRequest request;
  request.method = "GET";
  // The representation name may come from a viewer's request: encode it.
  request.url = fmt::format("{}/api/v1/hls/rep?rep={}&id={}", rest_->BaseUrl(), EscapeQueryComponent(rep), media_id);
  auto response = rest_->GetHttpClient()->Do(ctx, std::move(request));
  if (!response) return utils::Unexpected(response.error());
  // A transport failure was passed on unchanged above. Here any status but 200 fails, other 2xx
  // codes included, and the error carries only the number, as in "received status 404 != 200"; the
  // response body is dropped.
  if (response->status != 200) {
    return utils::Unexpected(utils::NewError(fmt::format("received status {} != 200", response->status)));
  }
  // A member of a local object is not moved automatically on return; without std::move the whole
  // body would be copied.
  return std::move(response->body);
}

}  // namespace vantorelm::api
