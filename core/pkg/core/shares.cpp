// Shares of albums and of ad-hoc selections: creating them (also in the
// background), opening and accepting a link, listing, changing and deleting
// the account's own shares. No log line carries a share password or a link
// that holds one.
#include "core/pkg/core/shares.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/idlist.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {
namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

// The parsed URL's parts this file needs. `has_path` is false when nothing
// follows the authority but a query or fragment (curl reports "/" for both).
struct UrlParts {
  std::string host;  // with ":port" when the link names one
  std::string path;
  std::string fragment;  // escapes decoded
  bool has_path = false;
};

// An absent part and a failed lookup both come back as nullopt, so callers choose the default.
// curl allocates the text; it is copied into the result and `owned` gives the original back
// through curl_free.
std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(raw);
}

utils::Result<UrlParts> ParseUrl(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return utils::Unexpected(utils::NewError("out of memory"));
  const std::string copy(text);
  // curl takes a C string and would see only the part before a NUL, while the scan for "/" further
  // down looks at the whole text.
  if (copy.find('\0') != std::string::npos) return utils::Unexpected(utils::NewError("invalid URL: contains NUL"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  }
  UrlParts parts;
  parts.host = Part(u.get(), CURLUPART_HOST, 0).value_or("");
  // Without a flag asking for the scheme's default, curl reports a port only when the link names
  // one.
  if (auto port = Part(u.get(), CURLUPART_PORT, 0)) parts.host += ":" + *port;
  parts.path = Part(u.get(), CURLUPART_PATH, 0).value_or("");
  parts.fragment = Part(u.get(), CURLUPART_FRAGMENT, CURLU_URLDECODE).value_or("");
  // Whether a "/" follows the authority in the text itself.
  size_t start = copy.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t end = copy.find_first_of("/?#", start);
  parts.has_path = end != std::string::npos && copy[end] == '/';
  return parts;
}

// Takes only plain decimal digits that fill the whole text: "42" gives 42, while "", "-1", "42a"
// and a number beyond 64 bits all give 0. A caller cannot tell these from a real "0".
uint64_t ParseDecimalOrZero(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

crypto::ByteView View(const std::vector<uint8_t>& b) { return crypto::ByteView(b.data(), b.size()); }
crypto::ByteView View(const std::optional<std::vector<uint8_t>>& b) {
  return b ? View(*b) : crypto::ByteView();
}
const crypto::ByteString& Vec(const crypto::ByteString& b) { return b; }

// Both arguments have the same type, so swapping them would still compile: the data comes first,
// the key it is sealed under second. In the callers below the data is often itself a key.
utils::Result<crypto::ByteString> Seal(crypto::ByteView data, crypto::ByteView key) {
  return crypto::Encrypt(data, key);
}

// Always yields a time, counted from the moment of this call: 1440 minutes gives the instant 24
// hours later.
std::optional<utils::Time> ValidUntilFromMinutes(int64_t minutes) {
  return utils::Time::Now().Add(std::chrono::minutes(minutes));
}

// "Share 2006-01-02 15:04:05" in the local time.
std::string DefaultShareName() {
  const auto c = utils::Time::Now().Local().Civil();
  return fmt::format("Share {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace

utils::Result<ShareLinkParts> ExtractURLParts(std::string_view link) {
  auto url = ParseUrl(link);
  if (!url) return utils::Unexpected(url.error());
  if (!url->has_path) return utils::Unexpected(utils::NewError("invalid URL structure, could not find shareId"));
  const size_t slash = url->path.rfind('/');
  ShareLinkParts parts;
  parts.share_id = ParseDecimalOrZero(std::string_view(url->path).substr(slash == std::string::npos ? 0 : slash + 1));
  if (url->fragment.empty()) return utils::Unexpected(utils::NewError("password not found in URL"));
  parts.password = std::move(url->fragment);
  return parts;
}

utils::Result<std::string> LinkDisplayOf(std::string_view service_link) {
  auto url = ParseUrl(service_link);
  if (!url) return utils::Unexpected(url.error());
  return url->host + (url->has_path ? url->path : "");
}

// Both ways to a share's keys end here. The count comes from the service, so it is checked before
// use; exactly kMinIterations still passes. Creating and opening a share must use the same
// password and count, or the derived keys differ.
utils::Result<crypto::ShareKeys> getShareKeys(std::string_view password, uint64_t iterations) {
  if (iterations < crypto::kMinIterations) return utils::Unexpected(utils::NewError("insufficient iteration count"));
  return crypto::DeriveShareKeys(password, iterations);
}

// Used when creating a share: the iteration count is that of the logged-in account. linkShareKeys
// is the counterpart for an existing share, whose opener may be someone else, and therefore asks
// by share id.
utils::Result<crypto::ShareKeys> VantorelmCore::accountShareKeys(const utils::ContextPtr& ctx,
                                                                const std::string& password) {
  // Without a stored e-mail no account is logged in: say so instead of asking
  // the service about an empty address.
  auto email = repo_->GetSetting(ctx, "email");
  if (!email) return utils::Unexpected(email.error());
  // The setting can be absent or stored as an empty text; both count as not logged in. A failed
  // read is a different case, and its own error was passed on above.
  if (!*email || (*email)->empty()) return utils::Unexpected(utils::NewError(kErrRequiresLogin));
  auto kdf = api_client_->KdfParams(ctx, **email);
  if (!kdf) return utils::Unexpected(kdf.error());
  return getShareKeys(password, kdf->Iterations);
}

utils::Result<crypto::ShareKeys> VantorelmCore::linkShareKeys(const utils::ContextPtr& ctx, uint64_t share_id,
                                                             const std::string& password) {
  auto kdf = api_client_->ShareKdfParams(ctx, static_cast<api::ID>(share_id));
  if (!kdf) return utils::Unexpected(kdf.error());
  return getShareKeys(password, kdf->Iterations);
}

// The state is stored first, and the upload starts only if that worked. A failed upload returns
// its error without putting the former state back. Success means just that neither step reported
// an error, which is why CreateAdHocShareSync reads the medium again to find its RemoteID.
utils::Error VantorelmCore::uploadBeforeSharing(const CoreContext& ctx, int64_t id) {
  if (utils::Error err = repo_->SetMediaState(ctx.ctx(), id, -5)) {
    return utils::Errorf("failed to set media state to scanned: {}", err);
  }
  if (utils::Error err = ProcessUploadItem(ctx, id)) {
    return utils::Errorf("failed to upload media {} before sharing: {}", id, err);
  }
  return {};
}

// The service's link does not yet hold the password; it is joined here as the fragment, the part a
// browser does not send to a server. LinkDisplay is taken from the link before that and so can be
// shown without the password, whereas Link and the QR code both contain it.
utils::Result<ShareResult> VantorelmCore::shareResult(const api::CreateShareResponse& answer,
                                                     const std::string& password) {
  auto display = LinkDisplayOf(answer.Link);
  if (!display) return utils::Unexpected(display.error());
  ShareResult result;
  result.LinkDisplay = *display;
  result.Link = answer.Link + "#" + password;
  auto qr = GenerateQrCode(result.Link);
  if (!qr) return utils::Unexpected(qr.error());
  result.QRCode = std::move(*qr);
  result.RemoteID = std::to_string(answer.Id);
  return result;
}

// Makes a new collection on the service for the chosen media. Its fresh key is sealed twice, for
// holders of the link and for this account, and each media key is sealed again under it. All media
// are found and uploaded before the one request that creates the share, so an earlier failure
// creates no share, though media uploaded by then are not taken back.
utils::Result<ShareResult> VantorelmCore::CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params) {
  return Guard(
      "CreateAdHocShareSync",
      [&] {
        return utils::MeasureDurationR(logger_, "CreateAdHocShareSync", [&]() -> utils::Result<ShareResult> {
          const auto& c = ctx.ctx();
          if (system_interface_->GetConnectionType() == "offline") return utils::Unexpected(utils::NewError(kErrOffline));
          if (params.IDList.empty()) return utils::Unexpected(utils::NewError(kErrInvalidParams));
          auto ids = utils::IDListFromString(params.IDList);
          if (!ids) return utils::Unexpected(ids.error());
          std::vector<db::Medium> media;
          for (int64_t id : *ids) {
            auto m = repo_->FindMediaById(c, id);
            if (!m) {
              return utils::Unexpected(
                  utils::NewError(fmt::format("failed to find media by id or media is not uploaded: {}", id)));
            }
            if (!m->RemoteID) {
              if (utils::Error err = uploadBeforeSharing(ctx, id)) return utils::Unexpected(err);
              // `m` was read before the upload and does not show the new RemoteID, so it has to be
              // loaded again; a medium still without one could not be named in the request.
              m = repo_->FindMediaById(c, id);
              if (!m || !m->RemoteID) {
                return utils::Unexpected(utils::NewError(
                    fmt::format("creating local media remotely did not work, remoteID is still nil: {}", id)));
              }
            }
            media.push_back(std::move(*m));
          }
          // The defaults go into the caller's record, and have to be in place before the keys are
          // derived and the texts sealed below.
          if (params.Name.empty()) params.Name = DefaultShareName();
          if (params.Password.empty()) {
            auto pw = crypto::NewTextSecret();
            if (!pw) return utils::Unexpected(pw.error());
            params.Password = *pw;
          }
          auto keys = accountShareKeys(c, params.Password);
          if (!keys) return utils::Unexpected(keys.error());
          auto collection_key = crypto::NewKey();
          if (!collection_key) return utils::Unexpected(collection_key.error());
          const db::Blob index_key = repo_->GetIndexKey(c);

          api::CreateAdHocShareRequest req;
          // share_index_key is derived from the password, so whoever has the full link can recover
          // the collection key, as OpenShare does.
          auto share_key = Seal(View(*collection_key), View(keys->share_index_key));
          if (!share_key) return utils::Unexpected(share_key.error());
          // The same collection key under the account's index key, so this account can get at it
          // without the share password.
          auto album_key = Seal(View(*collection_key), View(index_key));
          if (!album_key) return utils::Unexpected(album_key.error());
          auto name = Seal(crypto::AsBytes(params.Name), View(*collection_key));
          if (!name) return utils::Unexpected(name.error());
          // Kept with the share so that its owner can see the complete link again;
          // GetCreatedShares reads it back.
          auto password = Seal(crypto::AsBytes(params.Password), View(*collection_key));
          if (!password) return utils::Unexpected(password.error());
          req.CryKey = Vec(*share_key);
          // OpenShare and ReceiveShare derive this same key from the link and present it to fetch
          // the share. share_index_key, the one that opens the contents, is not part of the
          // request.
          req.AccessKey = Vec(keys->access_key);
          req.CryPassword = Vec(*password);
          req.Permission = params.AllowUploads ? 1 : 0;
          req.ValidUntil = ValidUntilFromMinutes(params.ValidMinutes);
          req.Collection.CryName = Vec(*name);
          req.Collection.CryKey = Vec(*album_key);
          for (const auto& m : media) {
            // Recipients could not decrypt a medium without its key, so one such medium stops the
            // whole share instead of being silently left out.
            if (!m.Key || m.Key->empty()) {
              return utils::Unexpected(utils::NewError(fmt::format("media key not found {}", m.ID)));
            }
            auto media_key = Seal(View(*m.Key), View(*collection_key));
            if (!media_key) return utils::Unexpected(media_key.error());
            api::AdHocItem item;
            item.MediaId = static_cast<api::ID>(ParseDecimalOrZero(*m.RemoteID));
            item.CryKey = Vec(*media_key);
            req.Medias.push_back(std::move(item));
          }
          auto answer = api_client_->CreateAdHocShare(c, req);
          if (!answer) return utils::Unexpected(answer.error());
          return shareResult(*answer, params.Password);
        });
      },
      {{"idList", params.IDList}, {"name", params.Name}, {"allowUploads", params.AllowUploads}});
}

// Unlike the ad-hoc case the collection exists already, so its own key is used and neither a new
// key nor a name is sent. The order matters: first the media are uploaded, then the album itself,
// then it is read again for the RemoteID that the request refers to.
utils::Result<ShareResult> VantorelmCore::CreateCollectionShareSync(const CoreContext& ctx,
                                                                   ShareCollectionParameters& params) {
  return Guard(
      "CreateCollectionShareSync",
      [&] {
        return utils::MeasureDurationR(logger_, "CreateCollectionShareSync", [&]() -> utils::Result<ShareResult> {
          const auto& c = ctx.ctx();
          const int64_t id = params.CollectionId;
          if (system_interface_->GetConnectionType() == "offline") return utils::Unexpected(utils::NewError(kErrOffline));
          auto album = repo_->GetCollectionById(c, db::CollectionId(id));
          if (!album) return utils::Unexpected(utils::NewError(fmt::format("invalid collectionID: {}", id)));
          auto members = repo_->GetMediaForCollection(c, db::CollectionId(id));
          if (!members) return utils::Unexpected(utils::Errorf("failed to get media for collection {}: {}", id, members.error()));
          for (const auto& m : *members) {
            // Media already on the service are skipped. The list is not read again after an
            // upload, as the request names only the collection and not its media.
            if (m.RemoteID) continue;
            if (utils::Error err = uploadBeforeSharing(ctx, m.ID)) return utils::Unexpected(err);
          }
          if (!album->Collection.RemoteID) {
            // An unset step counts as success; the second read below then decides whether the
            // album has reached the service.
            utils::Error err = sync_steps_.SyncLocalChanges ? sync_steps_.SyncLocalChanges(c, nullptr, LabelsOnly::kNo)
                                                            : utils::Error();
            if (err) return utils::Unexpected(utils::Errorf("failed to sync local changes before sharing: {}", err));
            album = repo_->GetCollectionById(c, db::CollectionId(id));
            if (!album || !album->Collection.RemoteID) {
              return utils::Unexpected(utils::NewError(
                  fmt::format("creating local collection remotely did not work, remoteID is still nil: {}", id)));
            }
          }
          if (params.Password.empty()) {
            auto pw = crypto::NewTextSecret();
            if (!pw) return utils::Unexpected(pw.error());
            params.Password = *pw;
          }
          auto keys = accountShareKeys(c, params.Password);
          if (!keys) return utils::Unexpected(keys.error());
          const db::Blob collection_key = album->Collection.Key.value_or(db::Blob{});
          auto share_key = Seal(View(collection_key), View(keys->share_index_key));
          if (!share_key) return utils::Unexpected(share_key.error());
          auto password = Seal(crypto::AsBytes(params.Password), View(collection_key));
          if (!password) return utils::Unexpected(password.error());
          api::CreateShareRequest req;
          req.CryKey = Vec(*share_key);
          req.AccessKey = Vec(keys->access_key);
          req.CryPassword = Vec(*password);
          req.Permission = params.AllowUploads ? 1 : 0;
          req.ValidUntil = ValidUntilFromMinutes(params.ValidMinutes);
          req.CollectionId = static_cast<api::ID>(ParseDecimalOrZero(*album->Collection.RemoteID));
          auto answer = api_client_->CreateCollectionShare(c, req);
          if (!answer) return utils::Unexpected(answer.error());
          return shareResult(*answer, params.Password);
        });
      },
      {{"collectionId", params.CollectionId}, {"allowUploads", params.AllowUploads}});
}

namespace {

// Runs a synchronous creation on a thread of the facade and tells the
// callback exactly once. The parameter record is the caller's: the creation
// writes its defaults there, so it must outlive the call, as the callback.
template <typename Params, typename Op>
void wrapSyncCall(utils::OwnedThreads& threads, Op op, const CoreContext& ctx, Params* params,
                  ShareCallback* callback) {
  // The lambda copies `op` and `ctx`, but of the record and the callback only the pointers. The
  // callback runs on the new thread, not on the caller's, and on failure gets just the message
  // text.
  threads.Go([op, ctx, params, callback] {
    auto result = op(ctx, *params);
    if (!result) {
      callback->Error(result.error().message());
    } else {
      callback->Result(*result);
    }
  });
}

}  // namespace

// Does not wait for the creation; refusals such as being offline or an empty id list also arrive
// through the callback. Until then the caller must not read or change `params`, as the thread
// writes defaults into it.
void VantorelmCore::CreateAdHocShare(const CoreContext& ctx, ShareParameters& params, ShareCallback* callback) {
  logger_.LogAttrsVec(utils::kLevelDebug, "called CreateAdHocShare", {{"idList", params.IDList}});
  wrapSyncCall(*threads_, [this](const CoreContext& c, ShareParameters& p) { return CreateAdHocShareSync(c, p); },
               ctx, &params, callback);
}

void VantorelmCore::CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters& params,
                                          ShareCallback* callback) {
  logger_.LogAttrsVec(utils::kLevelDebug, "called CreateCollectionShare", {{"collection", params.CollectionId}});
  wrapSyncCall(
      *threads_, [this](const CoreContext& c, ShareCollectionParameters& p) { return CreateCollectionShareSync(c, p); },
      ctx, &params, callback);
}

utils::Result<ShareResult> VantorelmCore::CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                             const std::string& id_list, int64_t valid_minutes,
                                                             bool allow_uploads) {
  CoreContext ctx;
  // Filled by position in the order of the record's fields, which differs from the order of this
  // method's parameters. Defaults written into this local record are lost on return: a generated
  // password reaches the caller only within the result's Link and QR code.
  ShareParameters params{password, name, valid_minutes, id_list, allow_uploads};
  return CreateAdHocShareSync(ctx, params);
}

// Each step yields what the next one needs: the password gives an access key, which fetches the
// share, and an index key, which opens the collection key, which in turn opens the name. Nothing
// is stored in the library, so it serves for a preview as well as for finding the album after
// acceptance.
utils::Result<Share> VantorelmCore::OpenShare(const CoreContext& ctx, const std::string& link) {
  return Guard("OpenShare", [&] {
    return utils::MeasureDurationR(logger_, "OpenShare", [&]() -> utils::Result<Share> {
      const auto& c = ctx.ctx();
      auto parts = ExtractURLParts(link);
      if (!parts) return utils::Unexpected(parts.error());
      auto keys = linkShareKeys(c, parts->share_id, parts->password);
      if (!keys) return utils::Unexpected(keys.error());
      auto open = api_client_->GetShare(c, static_cast<api::ID>(parts->share_id), View(keys->access_key));
      if (!open) return utils::Unexpected(open.error());
      auto key = crypto::Decrypt(View(open->CryKey), View(keys->share_index_key));
      if (!key) return utils::Unexpected(utils::Errorf("could not decrypt collection key: {}", key.error()));
      auto name = crypto::Decrypt(View(open->CryName), View(*key));
      if (!name) return utils::Unexpected(utils::Errorf("could not decrypt collection name: {}", name.error()));
      Share share;
      share.Name.assign(name->begin(), name->end());
      share.RemoteId = std::to_string(parts->share_id);
      // The reverse of the 1 or 0 written when a share is created; any other value counts as no
      // upload right.
      share.UploadEnabled = open->Permission == 1;
      share.Password = parts->password;
      share.Link = link;
      share.Key = Vec(*key);
      share.CollectionID = static_cast<int64_t>(open->CollectionId);
      share.CreatedBy = static_cast<int64_t>(open->CreatedBy);
      return share;
    });
  });
}

// Goes the way of OpenShare as far as the collection key, then hands that key to the service
// sealed under this account's own index key, so the account can open it later without the share
// password.
utils::Error VantorelmCore::ReceiveShare(const CoreContext& ctx, const std::string& link) {
  return Guard("", [&] {
    return utils::MeasureDurationE(logger_, "ReceiveShare", [&]() -> utils::Error {
      const auto& c = ctx.ctx();
      if (requireOnline()) return utils::NewError(kErrOffline);
      auto parts = ExtractURLParts(link);
      if (!parts) return utils::Errorf("invalid share link: {}", parts.error());
      auto keys = linkShareKeys(c, parts->share_id, parts->password);
      if (!keys) return keys.error();
      const auto share_id = static_cast<api::ID>(parts->share_id);
      auto open = api_client_->GetShare(c, share_id, View(keys->access_key));
      if (!open) return open.error();
      auto key = crypto::Decrypt(View(open->CryKey), View(keys->share_index_key));
      if (!key) return utils::Errorf("failed to decrypt collection key: {}", key.error());
      auto sealed = Seal(View(*key), View(repo_->GetIndexKey(c)));
      if (!sealed) return sealed.error();
      api::ReceiveShareRequest req;
      req.Id = share_id;
      req.AccessKey = Vec(keys->access_key);
      req.CryKey = Vec(*sealed);
      if (utils::Error err = api_client_->ReceiveShare(c, req)) return err;
      // Done only after the service has accepted, so a refused share leaves no pending link
      // behind.
      remote_sync_service_->SetPendingShareLink(std::to_string(share_id), link);
      return {};
    });
  });
}

// A share that cannot be mapped is logged and left out, so one unreadable record does not hide the
// rest and the list may be shorter than the service's answer. Only being offline or failing to
// fetch the records is returned as an error.
utils::Result<ShareList> VantorelmCore::GetCreatedShares(const CoreContext& ctx) {
  return Guard("GetCreatedShares", [&] {
    return utils::MeasureDurationR(logger_, "GetCreatedShares", [&]() -> utils::Result<ShareList> {
      const auto& c = ctx.ctx();
      if (requireOnline()) return utils::Unexpected(utils::NewError(kErrOffline));
      auto records = api_client_->GetCreatedShares(c);
      if (!records) return utils::Unexpected(records.error());
      const db::Blob index_key = repo_->GetIndexKey(c);
      std::vector<Share> shares;
      for (const auto& r : *records) {
        // Called on the spot, so that a failing step can return its error for this one record
        // without leaving the loop.
        auto mapped = [&]() -> utils::Result<Share> {
          auto album = repo_->FindCollectionByRemoteId(c, std::to_string(r.CollectionId));
          if (!album) {
            return utils::Unexpected(utils::NewError(
                fmt::format("could not find collection for share (ad hoc share): {}", r.CollectionId)));
          }
          // The password may be sealed under the album's key or the account's index key. The
          // second is tried only when the first fails, and its error is then the one reported. The
          // name has no such second try.
          auto password = r.Password(View(album->Key));
          if (!password) password = r.Password(View(index_key));
          if (!password) {
            return utils::Unexpected(
                utils::Errorf("could not decrypt password with collection or index key: {}", password.error()));
          }
          auto name = r.Name(View(album->Key));
          if (!name) return utils::Unexpected(utils::Errorf("could not decrypt collection name: {}", name.error()));
          Share s;
          s.Name = *name;
          s.RemoteId = std::to_string(r.Id);
          s.UploadEnabled = r.Permission == 1;
          s.Password = *password;
          s.Link = r.Link + "#" + *password;
          if (r.ValidUntil) s.ValidUntil = r.ValidUntil->FormatRFC3339Nano();
          return s;
        }();
        if (!mapped) {
          logger_.Warn("failed to map share", {{"shareId", std::to_string(r.Id)}, {"err", mapped.error()}});
          continue;
        }
        shares.push_back(std::move(*mapped));
      }
      return ShareList(std::move(shares));
    });
  });
}

// Validity and upload right are always sent together, so a caller changing one must pass the
// present value of the other. The date is parsed before the connection is tested, so a malformed
// one is reported even when offline.
utils::Error VantorelmCore::UpdateShare(const CoreContext& ctx, const std::string& share_id,
                                        const std::string& valid_until, bool allow_uploads) {
  return Guard(
      "SetShareValidity",
      [&] {
        return utils::MeasureDurationE(logger_, "UpdateShare", [&]() -> utils::Error {
          auto until = utils::Time::ParseRFC3339(valid_until);
          if (!until) return utils::Errorf("could not parse validUntil: {}", until.error());
          if (requireOnline()) return utils::NewError(kErrOffline);
          api::UpdateShareRequest req;
          req.Id = static_cast<api::ID>(ParseDecimalOrZero(share_id));
          req.Permission = allow_uploads ? 1 : 0;
          req.ValidUntil = *until;
          return api_client_->UpdateShare(ctx.ctx(), req);
        });
      },
      {{"shareId", share_id}, {"validUntil", valid_until}});
}

utils::Error VantorelmCore::DeleteShare(const CoreContext& ctx, const std::string& share_id) {
  return Guard(
      "DeleteShare",
      [&] {
        return utils::MeasureDurationE(logger_, "DeleteShare", [&]() -> utils::Error {
          if (requireOnline()) return utils::NewError(kErrOffline);
          // Only the service is told; this method changes nothing in the local library.
          return api_client_->DeleteShare(ctx.ctx(), static_cast<api::ID>(ParseDecimalOrZero(share_id)));
        });
      },
      {{"shareId", share_id}});
}

// Connects the view models' requests to the methods above. The receive handlers each start a
// thread, as they wait for the service, while the create handlers run on the thread that raises
// the request. Handlers return nothing, so each path has to end by setting an error, a preview or
// a success on the view model.
void VantorelmCore::installShareHooks() {
  auto& receive = view_models_->ReceiveShare();
  receive.OnLoadRequested([this](const std::string& link) {
    threads_->Go([this, link] {
      auto& vm = view_models_->ReceiveShare();
      CoreContext ctx;
      if (!repo_->IsLoggedIn(ctx.ctx())) {
        vm.SetError(translations_->GetTranslation("receive_share.error.not_logged_in"));
        return;
      }
      auto share = OpenShare(ctx, link);
      if (!share) {
        vm.SetError(translations_->GetTranslation(share.error().message() == kErrOffline
                                                      ? "receive_share.error.offline"
                                                      : "receive_share.error.invalid_link"));
        return;
      }
      // OpenShare works for the account's own links too, so the creator is compared here, before a
      // preview is offered.
      if (share->CreatedBy == repo_->GetAccountId()) {
        vm.SetError(translations_->GetTranslation("receive_share.error.own_share"));
        return;
      }
      auto album = repo_->FindCollectionByRemoteId(ctx.ctx(), std::to_string(share->CollectionID));
      // A share accepted earlier goes straight to success with its local album, without a preview
      // to accept again.
      if (album && album->ReceivedShare) {
        vm.SetAcceptSuccess(album->ID);
        return;
      }
      vm.SetPreview(share->Name, share->UploadEnabled);
    });
  });
  receive.OnAcceptRequested([this](const std::string& link) {
    threads_->Go([this, link] {
      auto& vm = view_models_->ReceiveShare();
      auto fail = [&](const utils::Error& err) {
        // The whole message is compared, which relies on ReceiveShare returning the offline error
        // without a prefix.
        vm.SetError(translations_->GetTranslation(err.message() == kErrOffline ? "receive_share.error.offline"
                                                                                : "receive_share.error.generic"));
      };
      CoreContext ctx;
      if (utils::Error err = ReceiveShare(ctx, link)) return fail(err);
      // A failed sync is only logged: the share has been accepted by now, and the lookup below
      // decides whether its album has arrived.
      if (utils::Error err = remote_sync_service_->SyncReceivedShares(ctx.ctx(), observer_.get())) {
        logger_.Warn("failed to sync received shares after accept", {{"err", err}});
      }
      // ReceiveShare returns no data, so the share is opened once more for the collection id that
      // finds the local album.
      auto share = OpenShare(ctx, link);
      if (!share) return fail(share.error());
      auto album = repo_->FindCollectionByRemoteId(ctx.ctx(), std::to_string(share->CollectionID));
      if (!album) return fail(utils::NewError("the accepted share's album is not in the library"));
      StartSync();
      vm.SetAcceptSuccess(album->ID);
    });
  });
  auto& create = view_models_->CreateAlbum();
  // Both handlers capture this lambda by copy, since the local one is gone once the function
  // returns. `shared` is only passed on to the view model; no share is created here.
  auto create_album = [this](const std::string& name, bool shared) {
    auto& vm = view_models_->CreateAlbum();
    auto album = CreateCollection(name);
    if (!album) {
      vm.SetError(album.error().message());
      return;
    }
    vm.SetCreated(album->Id, shared);
  };
  create.OnCreateNormalRequested([create_album](const std::string& name) { create_album(name, false); });
  create.OnCreateSharedRequested([create_album](const std::string& name) { create_album(name, true); });
}

}  // namespace vantorelm::core
