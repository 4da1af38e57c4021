// The received-share half of the remote sync.
//
// A received share is another user's album (or ad hoc selection) that this
// account accepted. `ShareSync` pulls the shares into the library as
// collections marked as received shares, owned by their user, with the
// permission granted and, for a share accepted on this device, the link the
// user entered; then it pulls the media of those shares (each media key
// sealed with the share's collection key) as media rows that come from a
// share, and their memberships. A share's cover that was not in the library
// when the share was stored is set once the share-media pull is through.
//
// The share pull stops at the first record that can't be opened or stored;
// its cursor is stored once per page, after every record of the page
// succeeded, so a page that stopped half-way is fetched again (records stored
// before are found and left alone). Shared media that can't be opened,
// decoded or stored are logged and skipped. Log lines carry ids and counts
// only. One thread at a time per call; observers are called on the caller's
// thread after the row they name was written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/pkg/api/api.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/sync/collection_sync.h"
#include "core/pkg/sync/media_sync.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Settings of the two pull cursors (absent: from the start).
inline constexpr char kRemoteShareCursor[] = "remoteShareCursor";
inline constexpr char kRemoteShareMediaCursor[] = "remoteShareMediaCursor";

// Local collection id to the server id of a cover medium that was not in the
// library yet when its received share was stored.
using ShareCovers = std::map<int64_t, api::ID>;

struct ReceivedSharesResult {
  ShareCovers covers;
  int32_t count = 0;  // share records processed
};

// A share record with its name opened.
struct ReceivedShare {
  api::ID Id = 0;
  utils::Time UpdatedAt;
  api::ShareStatus Status = 0;
  int16_t Version = 0;  // the shared collection's version ("cv")
  int32_t Format = 0;
  api::ID CollectionId = 0;
  std::string Name;  // the text after the last "|||" of the opened name
  std::optional<api::ID> CoverMediaId;
  api::User CreatedBy;
  bool IsAdhoc = false;
  api::CollectionPermission Permission = 0;
};

// A media record of a share with its key and metadata opened.
struct ReceivedShareMedia {
  sync::Media Media;
  api::User CreatedBy;
};

// The plain collection key of the share. Failure: "error decrypting
// collectionKey for share %s (collectionId %s): %w".
utils::Result<crypto::ByteString> DecryptReceivedShareKey(crypto::ByteView index_key,
                                                          const api::ReceivedShare& record);
// The record with its name opened; no sealed name gives the empty name.
utils::Result<ReceivedShare> DecryptReceivedShareFromApi(crypto::ByteView collection_key,
                                                         const api::ReceivedShare& record);
// The media key opened with the collection key, the metadata with the media
// key. A record without its owner ("by") can't be stored and fails.
utils::Result<ReceivedShareMedia> DecryptReceivedShareMediaFromApi(crypto::ByteView collection_key,
                                                                   const api::ReceivedShareMediaItem& record);

class ShareSync {
 public:
  // Takes the link remembered for a share id out of the pending links.
  using TakeLink = std::function<std::optional<std::string>(const std::string& share_id)>;

  // Every reference must outlive the object.
  ShareSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger, TakeLink take_link);

  // Both pulls without progress, as right after a share was accepted.
  utils::Error SyncReceivedShares(const utils::ContextPtr& ctx, CollectionObserver* observer);

  // Pulls every page of shares from "remoteShareCursor"; `progress` hears the
  // running number of records processed. `observer` may be null.
  utils::Result<ReceivedSharesResult> syncRemoteReceivedShares(const utils::ContextPtr& ctx,
                                                               CollectionObserver* observer,
                                                               const std::function<void(int32_t)>& progress);
  // Pulls every page of share media from "remoteShareMediaCursor", then sets
  // the covers. `progress` may be empty.
  utils::Error syncRemoteShareMedia(const utils::ContextPtr& ctx, CollectionObserver* observer,
                                    const ShareCovers& covers, const std::function<void(int32_t)>& progress);
  // Sets each cover whose medium is in the library now; logs the others.
  void setThumbnails(const utils::ContextPtr& ctx, const ShareCovers& covers);

 private:
  // Local id of the cover; absent when the share has none or it is not in
  // the library (then `missing` is set).
  std::optional<db::MediaId> cover(const utils::ContextPtr& ctx, const std::optional<api::ID>& remote,
                                   bool& missing);

  const api::ApiClient& client_;
  db::Repo& repo_;
  utils::Logger logger_;
  TakeLink take_link_;
};

}  // namespace vantorelm::sync
