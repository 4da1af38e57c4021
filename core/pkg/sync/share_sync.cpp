/*
 * Brings the albums that other accounts share with this one, and then the items in them, from the
 * service into the local library. Both pulls read pages from a cursor kept in the settings and
 * store the next cursor after each page, so a run that ends early goes on from there. The share
 * pull has to come first, since the media pull needs the stored collection and its key to place
 * and open an item. Covers not yet in the library are handed from the first pull to the second,
 * which sets them at its end. Keys open in a chain: the index key opens a collection key, that one
 * opens the album name and the media keys, and a media key opens the item's metadata.
 */
#include "core/pkg/sync/share_sync.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/api/server_id.h"

namespace vantorelm::sync {
namespace {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

constexpr std::string_view kFolderSeparator = "|||";
constexpr int32_t kSharePageSize = 2000;

// Uses the steady clock, so a change of the system time can't distort the duration. Fractions are
// cut off: 1.9 ms gives "1ms".
std::string Milliseconds(std::chrono::steady_clock::time_point start) {
  return fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The album name of a stored name "folder|||album": the text after the last
// separator, the whole text when it has none.
std::string AlbumName(const std::string& full) {
  // Searching from the end drops every folder level: in "Trips|||2020|||Rome" the last separator
  // is at 12, so the name starts at 12 + 3 = 15 and is "Rome". A text that ends in the separator
  // gives an empty name.
  const size_t at = full.rfind(kFolderSeparator);
  if (at == std::string::npos) return full;
  return full.substr(at + kFolderSeparator.size());
}

}  // namespace

// The collection key arrives sealed with the account's index key. The caller needs it twice: to
// open the album name and to store it with the collection, from where the media pull reads it
// again.
Result<crypto::ByteString> DecryptReceivedShareKey(crypto::ByteView index_key, const api::ReceivedShare& record) {
  auto key = crypto::Decrypt(BytesOf(record.CryKey), index_key);
  if (!key) {
    return utils::Unexpected(utils::Errorf("error decrypting collectionKey for share {} (collectionId {}): {}",
                                           api::IdString(record.Id), api::IdString(record.CollectionId), key.error()));
  }
  return key;
}

// A record without a sealed name is accepted and gives an empty name, whereas a name that can't be
// opened is an error.
Result<ReceivedShare> DecryptReceivedShareFromApi(crypto::ByteView collection_key, const api::ReceivedShare& record) {
  std::string name;
  if (record.CryName) {
    auto plain = crypto::Decrypt(*record.CryName, collection_key);
    if (!plain) {
      return utils::Unexpected(utils::Errorf("error decrypting metadata for share {} (collection ID {}): {}",
                                             api::IdString(record.Id), api::IdString(record.CollectionId),
                                             plain.error()));
    }
    name.assign(plain->begin(), plain->end());
  }
  ReceivedShare s;
  s.Id = record.Id;
  s.UpdatedAt = record.UpdatedAt;
  s.Status = record.Status;
  // This is the version of the collection, not of the share; the pull compares it with the stored
  // collection's version to see whether anything has to be rewritten.
  s.Version = record.CollectionVersion;
  s.Format = record.Format;
  s.CollectionId = record.CollectionId;
  s.Name = AlbumName(name);
  // Still the service's id of the medium. The pull has to look up the local id before it can store
  // a cover.
  s.CoverMediaId = record.CoverMediaId;
  s.CreatedBy = record.CreatedBy;
  s.IsAdhoc = record.IsAdhoc;
  s.Permission = record.Permission;
  return s;
}

Result<ReceivedShareMedia> DecryptReceivedShareMediaFromApi(crypto::ByteView collection_key,
                                                            const api::ReceivedShareMediaItem& record) {
  // An item's media key is sealed with the key of the shared collection, so whoever holds that key
  // can open the item without any other key of its owner.
  auto key = crypto::Decrypt(BytesOf(record.CryKey), collection_key);
  if (!key) {
    return utils::Unexpected(
        utils::Errorf("error decrypting collectionKey for media {}: {}", api::IdString(record.Id), key.error()));
  }
  auto meta = crypto::Decrypt(BytesOf(record.CryMeta), *key);
  if (!meta) {
    return utils::Unexpected(
        utils::Errorf("error decrypting metadata for media {}: {}", api::IdString(record.Id), meta.error()));
  }
  // The row of a shared medium names its owner; without one it can't be stored.
  if (!record.CreatedBy) {
    return utils::Unexpected(utils::NewError(fmt::format("media {} has no owner", api::IdString(record.Id))));
  }
  ReceivedShareMedia out;
  // The metadata is decrypted here but still encoded; the caller decodes it to get the file name
  // and the hashes.
  out.Media = OpenedMedia(record, std::move(*meta), std::move(*key));
  out.CreatedBy = *record.CreatedBy;
  return out;
}

ShareSync::ShareSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger, TakeLink take_link)
    : client_(client), repo_(repo), logger_(logger), take_link_(std::move(take_link)) {}

// Runs both pulls in the order they need, without progress reports. When the share pull fails, the
// media pull doesn't start.
Error ShareSync::SyncReceivedShares(const ContextPtr& ctx, CollectionObserver* observer) {
  auto shares = syncRemoteReceivedShares(ctx, observer, [](int32_t) {});
  if (!shares) return shares.error();
  return syncRemoteShareMedia(ctx, observer, shares->covers, [](int32_t) {});
}

// Turns a remote cover id into a local one, with three outcomes: no cover gives nothing and
// missing = false, a known medium gives its local id, and an unknown one gives nothing and missing
// = true. The flag lets the caller tell a share without a cover from one whose cover has still to
// arrive.
std::optional<db::MediaId> ShareSync::cover(const ContextPtr& ctx, const std::optional<api::ID>& remote,
                                            bool& missing) {
  missing = false;
  if (!remote) return std::nullopt;
  auto m = repo_.FindMediaByRemoteId(ctx, *remote);
  if (!m) {
    missing = true;
    return std::nullopt;
  }
  return db::MediaId(m->ID);
}

Result<ReceivedSharesResult> ShareSync::syncRemoteReceivedShares(const ContextPtr& ctx, CollectionObserver* observer,
                                                                 const std::function<void(int32_t)>& progress) {
  auto stored = repo_.GetSetting(ctx, kRemoteShareCursor);
  // A failed read ends the pull instead of passing for a cursor that was never stored.
  if (!stored) return utils::Unexpected(utils::Errorf("could not read {}: {}", kRemoteShareCursor, stored.error()));
  std::string cursor = stored->value_or("");
  const db::Blob index_key = repo_.GetIndexKey(ctx);
  ReceivedSharesResult result;
  // Spares repeated inserts of the same owner within one run. An id is added only after its insert
  // succeeded.
  std::set<api::ID> owners_stored;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    auto page = client_.SyncReceivedShares(
        ctx, api::PageRequest{cursor, kSharePageSize, "updatedAt", api::kSortAscending});
    if (!page) return utils::Unexpected(utils::Errorf("couldn't sync remote received shares: {}", page.error()));
    logger_.Debug("/sync/share/received", {{"duration", Milliseconds(start)},
                                           {"count", static_cast<int64_t>(page->Result.size())},
                                           {"nextCursor", page->NextCursor}});
    for (const api::ReceivedShare& record : page->Result) {
      auto key = DecryptReceivedShareKey(index_key, record);
      if (!key) return utils::Unexpected(key.error());
      auto share = DecryptReceivedShareFromApi(*key, record);
      if (!share) return utils::Unexpected(share.error());
      const std::string remote_id = api::IdString(share->CollectionId);
      // Shares are matched to local collections by the collection's remote id, not by the id of
      // the share.
      const std::optional<db::Collection> local = repo_.FindCollectionByRemoteId(ctx, remote_id);

      // Status 1 takes the collection out of the library. A share that was never stored here needs
      // no work, so receiving such a record again does no harm.
      if (share->Status == 1) {
        if (local) {
          if (Error e = repo_.DeleteLocalCollection(ctx, db::CollectionId(local->ID))) {
            return utils::Unexpected(utils::Errorf("could not delete received share {}: {}", remote_id, e));
          }
          if (observer) observer->OnCollectionDeleted(local->ID);
        }
      } else if (!local) {
        // An unknown share is stored only with status 0; with another status it is passed over,
        // though it still counts towards the progress.
        if (share->Status == 0) {
          const api::User& owner = share->CreatedBy;
          if (!owners_stored.contains(owner.Id)) {
            // The owner is stored before the share, because the share's row refers to the owner's
            // id.
            auto u = repo_.InsertUser(ctx, owner.Id, owner.FirstName, owner.LastName);
            if (!u) return utils::Unexpected(utils::Errorf("could not insert user: {}", u.error()));
            owners_stored.insert(owner.Id);
          }
          bool missing = false;
          const std::optional<db::MediaId> cover_id = cover(ctx, share->CoverMediaId, missing);
          // Taken only now: a link of a share that is not stored stays for
          // a later pull.
          db::OptText link;
          if (take_link_) {
            if (auto l = take_link_(api::IdString(share->Id)); l && !l->empty()) link = std::move(*l);
          }
          auto row = repo_.InsertReceivedShare(ctx, share->Name, remote_id, api::IdString(share->Id), cover_id, *key,
                                               share->UpdatedAt, share->Version, share->IsAdhoc, owner.Id,
                                               share->Permission, link);
          if (!row) return utils::Unexpected(utils::Errorf("could not insert collection: {}", row.error()));
          // The entry needs the local collection id, which exists only after the insert.
          // CoverMediaId can be dereferenced because missing is set only when the record names a
          // cover.
          if (missing) result.covers[row->ID] = *share->CoverMediaId;
          if (observer) observer->OnCollectionCreated(row->ID);
        }
      } else if (static_cast<int16_t>(local->Version) != share->Version) {
        // Reached only when the versions differ; a known share with the same version is left
        // untouched. The update is given no key and no owner, so those stay as they were inserted.
        bool missing = false;
        const std::optional<db::MediaId> cover_id = cover(ctx, share->CoverMediaId, missing);
        // The update below then gets no cover, and the media pull sets it once the medium is
        // there.
        if (missing) result.covers[local->ID] = *share->CoverMediaId;
        if (Error e = repo_.SetReceivedShareInfo(ctx, share->Name, cover_id, share->UpdatedAt, share->Version,
                                                 remote_id, db::CollectionId(local->ID), share->Permission)) {
          return utils::Unexpected(utils::Errorf("could not update received share {}: {}", remote_id, e));
        }
        if (observer) observer->OnCollectionUpdated(local->ID);
      }
      // Counts each record that went through, including removed and unchanged ones, and runs on
      // across pages: after pages of 2000 and 150 records the last report is 2150.
      ++result.count;
      if (progress) progress(result.count);
    }
    // Stored only once every record of the page went through: a record that
    // failed is fetched again next run, with those behind it.
    if (Error e = repo_.SetSetting(ctx, kRemoteShareCursor, page->NextCursor)) {
      return utils::Unexpected(utils::Errorf("error setting remote share cursor: {}", e));
    }
    if (!page->HasNext) return result;
    // Asking again with the same cursor would fetch the same page without end. The check comes
    // after HasNext because an unchanged cursor is no problem on the last page.
    if (page->NextCursor == cursor) {
      return utils::Unexpected(
          utils::NewError("received share pull: the service announced more pages without a new cursor"));
    }
    cursor = page->NextCursor;
  }
}

Error ShareSync::syncRemoteShareMedia(const ContextPtr& ctx, CollectionObserver* observer, const ShareCovers& covers,
                                      const std::function<void(int32_t)>& progress) {
  auto stored = repo_.GetSetting(ctx, kRemoteShareMediaCursor);
  if (!stored) return utils::Errorf("could not read {}: {}", kRemoteShareMediaCursor, stored.error());
  std::string cursor = stored->value_or("");
  auto account = repo_.GetSetting(ctx, "accountId");
  if (!account) return utils::Errorf("could not read accountId: {}", account.error());
  const std::string account_id = account->value_or("");
  // As in the share pull, an owner of many items is inserted once per run.
  std::set<api::ID> users_stored;
  int32_t total = 0;
  api::Codec codec;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    auto page = client_.SyncReceivedShareMedia(
        ctx, api::PageRequest{cursor, kSharePageSize, "updatedAt", api::kSortAscending});
    if (!page) return utils::Errorf("couldn't sync received share media elements: {}", page.error());
    logger_.Debug("/sync/share/received/media", {{"duration", Milliseconds(start)},
                                                 {"count", static_cast<int64_t>(page->Result.size())},
                                                 {"nextCursor", page->NextCursor}});
    for (const api::ReceivedShareMediaItem& record : page->Result) {
      const std::string collection_remote = api::IdString(record.CollectionId);
      const std::string media_remote = api::IdString(record.Id);
      const std::optional<db::Collection> collection = repo_.FindCollectionByRemoteId(ctx, collection_remote);
      std::optional<db::Medium> media = repo_.FindMediaByRemoteId(ctx, record.Id);
      std::optional<db::CollectionMedium> membership;
      // A membership can only exist when both sides are in the library. The code below relies on
      // this: where membership is set, collection and media are set too.
      if (collection && media) {
        membership = repo_.GetCollectionMedia(ctx, db::CollectionId(collection->ID), db::MediaId(media->ID));
      }

      // An item leaves the album either because its membership ended or because the medium itself
      // is no longer active; both are handled the same way.
      if (record.CollectionMediaStatus != 0 || record.Status != api::kMediaStatusActive) {
        if (membership) {
          (void)repo_.DeleteCollectionMediaFromDb(ctx, db::MediaId(media->ID), db::CollectionId(collection->ID));
          if (observer) observer->OnMediaRemoved(collection->ID, media->ID);
        }
        // Someone else's item goes with its last membership; the account's
        // own items are never deleted here.
        if (media && media->OwnerID && fmt::format("{}", *media->OwnerID) != account_id) {
          // Has to come after the membership was deleted, or the list would still contain this
          // album and never be empty. An item that is also in a second shared album stays.
          auto in = repo_.GetCollectionsForMedium(ctx, db::MediaId(media->ID));
          if (!in) {
            logger_.Error("error getting collections for media", {{"mediaId", media->ID}, {"error", in.error()}});
          } else if (in->empty()) {
            if (Error e = repo_.DeleteMedia(ctx, media->ID)) {
              logger_.Error("error deleting media", {{"mediaId", media->ID}, {"error", e}});
            }
          }
        }
        continue;
      }

      // Without the collection there is neither a key to open the item nor an album to put it in,
      // so the record is logged and passed over.
      if (!collection) {
        logger_.Error("received unknown cmk-pair because received collection is missing",
                      {{"collectionId", collection_remote}, {"mediaId", media_remote}});
        continue;
      }
      auto log_skipped = [&](const char* message, const Error& e) {
        logger_.Error(message, {{"collectionId", collection_remote}, {"mediaId", media_remote}, {"error", e}});
      };
      // A medium already in the library, for instance from another shared album, is not opened or
      // inserted again; it only gets the new membership.
      if (!media) {
        const db::Blob collection_key = collection->Key.value_or(db::Blob());
        auto opened = DecryptReceivedShareMediaFromApi(collection_key, record);
        if (!opened) {
          log_skipped("error decrypting received share media", opened.error());
          continue;
        }
        const api::User& owner = opened->CreatedBy;
        if (!users_stored.contains(owner.Id)) {
          auto u = repo_.InsertUser(ctx, owner.Id, owner.FirstName, owner.LastName);
          // Unlike a record that can't be opened, decoded or inserted, which is logged and
          // skipped, a failure here ends the pull before the page's cursor is stored, so the page
          // is fetched again.
          if (!u) return utils::Errorf("could not insert user: {}", u.error());
          users_stored.insert(owner.Id);
        }
        auto md = codec.Decode(opened->Media.MetaData);
        if (!md) {
          log_skipped("error decoding received share media metadata", md.error());
          continue;
        }
        db::ReceivedShareMedium in;
        in.RemoteID = media_remote;
        in.FileName = md->Name;
        in.Xxh3 = md->XXH3Hash;
        in.Type = opened->Media.Type;
        // Type and time come from the record, while the name and the hashes exist only inside the
        // decoded metadata.
        in.Ts = opened->Media.Timestamp;
        // The SHA-1 is optional in the metadata; when it is absent, the field keeps its default.
        if (md->SHA1Hash) in.Sha1 = db::Blob(md->SHA1Hash->begin(), md->SHA1Hash->end());
        in.Key = opened->Media.Key;
        in.MetaData = opened->Media.MetaData;
        in.Status = opened->Media.Status;
        in.UpdatedAt = opened->Media.UpdatedAt;
        in.Version = opened->Media.Version;
        in.Format = opened->Media.Format;
        in.Liked = opened->Media.Liked;
        in.Hidden = opened->Media.Hidden;
        in.OwnerID = owner.Id;
        auto row = repo_.InsertReceivedShareMedia(ctx, in);
        if (!row) {
          log_skipped("error inserting received share media", row.error());
          continue;
        }
        // From here on a medium just inserted is treated like one that was already known.
        media = std::move(*row);
      }
      // Makes it harmless to process a page twice: a link that exists is neither written nor
      // reported again.
      if (membership) continue;
      auto added = repo_.InsertCollectionMediaRemoteInfo(ctx, db::CollectionId(collection->ID), db::MediaId(media->ID),
                                                         record.UpdatedAt, record.Version,
                                                         record.CollectionMediaStatus);
      if (!added) return added.error();
      if (observer) observer->OnMediaAdded(collection->ID, media->ID);
    }
    // Skipped records don't hold the cursor back; only the errors that return from the loop do.
    if (Error e = repo_.SetSetting(ctx, kRemoteShareMediaCursor, page->NextCursor)) {
      return utils::Errorf("error setting remote share media cursor: {}", e);
    }
    // Adds the whole page, skipped and removed records included, so progress moves once per page
    // here and not once per record as in the share pull.
    total += static_cast<int32_t>(page->Result.size());
    if (progress) progress(total);
    if (!page->HasNext) break;
    if (page->NextCursor == cursor) {
      return utils::NewError("share media pull: the service announced more pages without a new cursor");
    }
    cursor = page->NextCursor;
  }
  // Waits for the last page, because a cover may arrive on any of them.
  setThumbnails(ctx, covers);
  return {};
}

void ShareSync::setThumbnails(const ContextPtr& ctx, const ShareCovers& covers) {
  // Each entry pairs a local collection id with a remote media id, such as 5 with 99, so only the
  // medium has to be looked up.
  for (const auto& [collection_id, media_remote] : covers) {
    const std::string remote = api::IdString(media_remote);
    auto m = repo_.FindMediaByRemoteId(ctx, media_remote);
    // A cover that didn't arrive is logged and costs only its own album the picture; the loop goes
    // on with the others.
    if (!m) {
      logger_.Error("received unknown cover media because medium is missing",
                    {{"collectionId", collection_id}, {"mediaRemoteId", remote}});
      continue;
    }
    if (Error e = repo_.UpdateCoverIdRemote(ctx, db::MediaId(m->ID), db::CollectionId(collection_id))) {
      logger_.Error("error setting cover id", {{"collectionId", collection_id}, {"mediaRemoteId", remote}, {"error", e}});
    }
    logger_.Debug("set cover id", {{"collectionId", collection_id}, {"mediaRemoteId", remote}, {"mediaId", m->ID}});
  }
}

}  // namespace vantorelm::sync
