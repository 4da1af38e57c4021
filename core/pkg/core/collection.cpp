// Albums and their folder tree. The library knows no folders: an album's
// folder path is the front of its full name ("Holidays|||2024|||Crete" is the
// album Crete in the folder 2024 inside Holidays), and the tree is built from
// the names on every request.
#include <fmt/format.h>

#include <chrono>
#include <map>

#include "core/pkg/core/core.h"
#include "core/pkg/core/list_text.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

// Caps a finished cover list, the explicit cover included. The constant below instead limits how
// many newest members are fetched, before the explicit cover is put in front, so a single album
// can end up with five ids and a list row with four.
constexpr size_t kListCovers = 4;
constexpr int64_t kSingleAlbumCovers = 4;

// The text after the last separator; the whole name when it holds none.
std::string OwnName(const std::string& full_name) {
  // A name that ends in the separator gives an empty string: for "Trips|||" the separator is found
  // at 5 and the text from position 8 on is empty. Searching from the back matters, since the
  // parts in front are folders.
  const size_t at = full_name.rfind(kListSeparator);
  return at == std::string::npos ? full_name : full_name.substr(at + kListSeparator.size());
}

// All parts but the last, rejoined; empty when the path has one part.
std::string ParentPath(const std::string& path) {
  // "Trips|||2024" gives "Trips" and "Trips" gives an empty string, which RenameFolder reads as a
  // folder at the top level.
  const size_t at = path.rfind(kListSeparator);
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Appending the separator before the prefix test keeps siblings apart: "Trips|||20245" starts with
// "Trips|||2024" but is not inside it. The equality test also takes in an album whose full name is
// the folder path itself, so it is renamed, moved or deleted along with the folder.
bool InFolder(const std::string& full_name, const std::string& folder) {
  return full_name == folder || full_name.starts_with(folder + std::string(kListSeparator));
}

std::shared_ptr<IDList> Ids(std::vector<int64_t> ids) { return std::make_shared<coreIdList>(std::move(ids)); }

// The plain mapping: no count, no owner, the explicit cover alone.
core::Collection MapCollection(const db::Collection& row) {
  core::Collection c;
  c.Id = row.ID;
  c.Name = OwnName(row.Name);
  c.FullName = row.Name;
  c.UpdatedAt = row.UpdatedAt.FormatRFC3339();
  c.IsReceivedShare = row.ReceivedShare;
  // A missing permission counts as writable; just a stored 0 makes the album read-only.
  c.ReadOnly = row.Permission && *row.Permission == 0;
  std::vector<int64_t> cover;
  // Callers that have looked up members replace this list with one from ListCovers or
  // SingleCovers; until then it holds at most one id.
  if (row.CoverMediaID) cover.push_back(*row.CoverMediaID);
  c.CoverMediaIds = Ids(std::move(cover));
  return c;
}

void SetOwner(core::Collection& c, const db::CollectionWithOwnerName& row) {
  // Without an owner id CreatedBy keeps its default. With one, a missing first or last name
  // becomes an empty string, so the user is still reported.
  if (!row.Collection.OwnerID) return;
  c.CreatedBy = User{*row.Collection.OwnerID, row.OwnerFirstName.value_or(""), row.OwnerLastName.value_or("")};
}

// Covers of an album in a list: the explicit cover, then the newest visible
// members, four at most.
std::vector<int64_t> ListCovers(const db::Collection& row, const std::map<int64_t, std::vector<int64_t>>& covers) {
  std::vector<int64_t> out;
  if (row.CoverMediaID) out.push_back(*row.CoverMediaID);
  // An album absent from the map shows its explicit cover alone, or nothing. With explicit cover
  // 10 and members 12, 10, 9, 8, 7 the result is 10, 12, 9, 8: the repeated 10 is skipped without
  // using up a place.
  if (auto it = covers.find(row.ID); it != covers.end()) {
    for (int64_t id : it->second) {
      if (out.size() >= kListCovers) break;
      if (row.CoverMediaID && id == *row.CoverMediaID) continue;
      out.push_back(id);
    }
  }
  if (out.size() > kListCovers) out.resize(kListCovers);
  return out;
}

// Covers of one album: the explicit cover, then every one of the newest
// members that differs from it.
std::vector<int64_t> SingleCovers(const db::Collection& row, const std::vector<db::MediaId>& newest) {
  // The explicit cover stays at index 0 whenever the row has one, and RemoveFromCollection depends
  // on that to find a replacement at index 1. With cover 10 and newest 12, 11, 9, 8 five ids come
  // back; if 10 is itself among the four newest, four do.
  std::vector<int64_t> out;
  if (row.CoverMediaID) out.push_back(*row.CoverMediaID);
  for (db::MediaId id : newest) {
    if (row.CoverMediaID && id.value == *row.CoverMediaID) continue;
    out.push_back(id.value);
  }
  return out;
}

int64_t CountOf(const std::map<int64_t, int64_t>& counts, int64_t id) {
  // An album without an entry in the map counts as having no media; this is not treated as an
  // error.
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// One level of the tree that Place builds. The album pointers refer into the row vector passed to
// Place, so that vector must outlive the tree and must not be resized while the tree is in use.
// The map keeps subfolders sorted by name and leaves existing nodes where they are when others are
// added.
struct folderNode {
  std::string Name;
  std::vector<const db::CollectionWithOwnerName*> Collections;
  std::map<std::string, folderNode> SubFolders;
};

// Places one album by its full name; placeholders and albums whose own name
// is empty are not placed.
void Place(folderNode& root, const db::CollectionWithOwnerName& album) {
  std::string_view name = album.Collection.Name;
  // Strips a single leading separator, as left behind when a folder is moved to the top level:
  // "|||Crete" is placed as the album Crete in the root. Further empty parts are passed over in
  // the loop.
  if (name.starts_with(kListSeparator)) name.remove_prefix(kListSeparator.size());
  const std::vector<std::string> parts = SplitList(name);
  folderNode* node = &root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // An empty last part marks a placeholder. For "Trips|||" the folder Trips has been created by
    // the time the empty part is reached, so returning here leaves an empty folder and no album.
    // An empty part in the middle adds no level: "a||||||b" puts b directly into a.
    if (parts[i].empty()) {
      if (last) return;
      continue;
    }
    if (last) {
      node->Collections.push_back(&album);
      return;
    }
    // An existing folder is reused, so albums that share a front part meet in the same node; the
    // name is set just on first creation.
    auto [it, inserted] = node->SubFolders.try_emplace(parts[i]);
    if (inserted) it->second.Name = parts[i];
    node = &it->second;
  }
}

// Adds up the albums of this folder and, by recursion, of all folders below. It sums the counts
// per album, so a medium that belongs to two of them is counted twice.
int64_t FolderCount(const folderNode& node, const std::map<int64_t, int64_t>& counts) {
  int64_t n = 0;
  for (const auto* album : node.Collections) n += CountOf(counts, album->Collection.ID);
  for (const auto& [_, sub] : node.SubFolders) n += FolderCount(sub, counts);
  return n;
}

// One cover per own album first, then one per subfolder.
std::vector<int64_t> FolderCovers(const folderNode& node, const std::map<int64_t, std::vector<int64_t>>& covers,
                                  size_t limit) {
  std::vector<int64_t> out;
  // An album without any cover takes no place, so a later album or a subfolder can fill it. Ids
  // are not compared, and two albums with the same cover contribute it twice.
  for (const auto* album : node.Collections) {
    if (out.size() >= limit) break;
    const auto list = ListCovers(album->Collection, covers);
    if (!list.empty()) out.push_back(list.front());
  }
  for (const auto& [_, sub] : node.SubFolders) {
    if (out.size() >= limit) break;
    // The limit of 1 makes the recursion stop at the first cover it finds, looking at the
    // subfolder's own albums before its deeper folders.
    const auto list = FolderCovers(sub, covers, 1);
    if (!list.empty()) out.push_back(list.front());
  }
  return out;
}

}  // namespace

utils::Error VantorelmCore::RegisterCollectionObserver(CollectionObserver* o) {
  // The null test serves the log line alone; the pointer is passed on to the observer registry as
  // it came.
  logger_.Debug("called RegisterCollectionObserver", {{"id", o ? o->Identifier() : ""}});
  observer_->RegisterCollectionObserver(o);
  return {};
}

utils::Error VantorelmCore::UnregisterCollectionObserver(CollectionObserver* o) {
  logger_.Debug("called UnregisterCollectionObserver", {{"id", o ? o->Identifier() : ""}});
  observer_->UnregisterCollectionObserver(o);
  return {};
}

std::string VantorelmCore::CollectionQuery(int64_t collection_id) {
  // Album 7 gives "builtin:collection:7".
  return fmt::format("{}:{}", "builtin:collection", collection_id);
}

utils::Result<std::vector<core::Collection>> VantorelmCore::mapCollectionList(
    const std::vector<db::CollectionWithOwnerName>& rows) {
  const auto started = std::chrono::steady_clock::now();
  // Counts and covers are fetched once for all albums and looked up per row, so the number of
  // repository calls does not grow with the length of the list. If either call fails the whole
  // list fails.
  auto counts = repo_->GetCollectionMediaCount(Bg());
  if (!counts) return utils::Unexpected(counts.error());
  logger_.Debug("get collection counts took",
                {{"duration", std::chrono::steady_clock::now() - started},
                 {"results", static_cast<int64_t>(counts->size())}});
  auto covers = repo_->GetAllCoverMediaIds(Bg());
  if (!covers) return utils::Unexpected(covers.error());
  std::vector<core::Collection> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    core::Collection c = MapCollection(row.Collection);
    c.ItemCount = CountOf(*counts, row.Collection.ID);
    // Replaces the list set by MapCollection, which knows the explicit cover alone.
    c.CoverMediaIds = Ids(ListCovers(row.Collection, *covers));
    SetOwner(c, row);
    out.push_back(std::move(c));
  }
  return out;
}

utils::Result<core::Collection> VantorelmCore::GetCollection(int64_t collection_id) {
  logger_.Debug("called GetCollection", {{"collectionId", collection_id}});
  return utils::MeasureDurationR(logger_, "GetCollection", [&]() -> utils::Result<core::Collection> {
    auto row = repo_->GetCollectionById(Bg(), db::CollectionId(collection_id));
    // Whatever made the lookup fail, the caller gets this one message; the repository's own error
    // is dropped.
    if (!row) return utils::Unexpected(utils::Errorf("could not find collection with id: {}", collection_id));
    auto newest = repo_->GetCoverMediaIds(Bg(), db::CollectionId(collection_id), kSingleAlbumCovers);
    if (!newest) return utils::Unexpected(newest.error());
    auto count = repo_->GetCollectionMediaCountForId(Bg(), db::CollectionId(collection_id));
    if (!count) return utils::Unexpected(count.error());
    core::Collection c = MapCollection(row->Collection);
    c.ItemCount = *count;
    c.CoverMediaIds = Ids(SingleCovers(row->Collection, *newest));
    SetOwner(c, *row);
    // Filled in here and not in mapCollectionList, so a caller that needs the link has to ask for
    // the single album.
    c.ShareLink = row->Collection.ShareLink.value_or("");
    return c;
  });
}

utils::Result<CollectionList> VantorelmCore::GetCollections() {
  logger_.Debug("called GetCollections");
  return utils::MeasureDurationR(logger_, "GetCollections", [&]() -> utils::Result<CollectionList> {
    auto rows = repo_->GetCollections(Bg());
    if (!rows) return utils::Unexpected(rows.error());
    auto mapped = mapCollectionList(*rows);
    if (!mapped) return utils::Unexpected(mapped.error());
    return CollectionList(std::move(*mapped));
  });
}

utils::Result<CollectionList> VantorelmCore::GetWriteableCollections() {
  logger_.Debug("called GetWriteableCollections");
  // Differs from GetCollections in the rows it asks for; which albums count as writable is decided
  // by the repository.
  auto rows = repo_->GetWritableCollections(Bg());
  if (!rows) return utils::Unexpected(rows.error());
  auto mapped = mapCollectionList(*rows);
  if (!mapped) return utils::Unexpected(mapped.error());
  return CollectionList(std::move(*mapped));
}

utils::Result<FolderTreeItemList> VantorelmCore::GetCollectionsAtPath(const std::string& path) {
  logger_.Debug("called GetCollectionsAtPath", {{"path", path}});
  return utils::MeasureDurationR(logger_, "GetCollectionsAtPath", [&]() -> utils::Result<FolderTreeItemList> {
    auto rows = repo_->GetCollections(Bg());
    if (!rows) return utils::Unexpected(rows.error());
    auto counts = repo_->GetCollectionMediaCount(Bg());
    if (!counts) return utils::Unexpected(counts.error());
    auto covers = repo_->GetAllCoverMediaIds(Bg());
    if (!covers) return utils::Unexpected(covers.error());
    // The tree holds pointers into *rows, which stays unchanged until the listing has been built.
    folderNode root;
    for (const auto& album : *rows) Place(root, album);

    const folderNode* node = &root;
    if (!path.empty()) {
      for (const std::string& part : SplitList(path)) {
        // Skips empty parts just as Place does, so a path with a doubled or trailing separator
        // still reaches its folder.
        if (part.empty()) continue;
        auto it = node->SubFolders.find(part);
        // A path that names no folder gives an empty list and no error, the same answer as for a
        // folder with nothing in it.
        if (it == node->SubFolders.end()) return FolderTreeItemList();
        node = &it->second;
      }
    }
    FolderTreeItemList out;
    // Folders come first, sorted by name, then the albums in the order the repository returned
    // them.
    for (const auto& [name, sub] : node->SubFolders) {
      FolderTreeItem item;
      item.IsFolder = true;
      item.FolderName = name;
      // Built from the path as the caller wrote it: listing "Trips" gives "Trips|||2024" for its
      // folder 2024, which can be passed back in as the next path.
      item.FolderPath = path.empty() ? name : path + std::string(kListSeparator) + name;
      item.ItemCount = FolderCount(sub, *counts);
      item.CoverMediaIds = Ids(FolderCovers(sub, *covers, kListCovers));
      out.Add(std::move(item));
    }
    for (const auto* album : node->Collections) {
      core::Collection c = MapCollection(album->Collection);
      c.ItemCount = CountOf(*counts, album->Collection.ID);
      c.CoverMediaIds = Ids(ListCovers(album->Collection, *covers));
      SetOwner(c, *album);
      FolderTreeItem item;
      // The id, name and count are copied out of c before it is moved into the item below; after
      // the move they could not be relied on. The covers of an album row are found in its
      // Collection, as the item's own cover list is left unset.
      item.CollectionId = c.Id;
      item.DisplayName = c.Name;
      item.ItemCount = c.ItemCount;
      item.Collection = std::move(c);
      out.Add(std::move(item));
    }
    return out;
  });
}

utils::Result<core::Collection> VantorelmCore::CreateCollectionWithTimestamp(const std::string& name,
                                                                            const utils::Time& created) {
  logger_.Debug("called CreateCollection", {{"name", name}});
  // An album without a name of its own would be stored and synchronised but
  // never listed, so the user could not reach it again.
  if (name.empty()) return utils::Unexpected(utils::NewError("collection name cannot be empty"));
  // A name such as "Trips|||" gets this far, because CreateFolder needs it for its placeholders.
  // The key is made before the insert, so a failure here stores nothing.
  auto key = crypto::NewKey();
  if (!key) return utils::Unexpected(key.error());
  std::optional<utils::Time> when;
  // A zero time means that the caller gave none, as CreateCollection does; the repository then
  // receives an empty optional in place of a date.
  if (!created.IsZero()) when = created;
  auto row = repo_->InsertNewCollection(Bg(), name, *key, when);
  if (!row) return utils::Unexpected(row.error());
  core::Collection c = MapCollection(*row);
  c.CoverMediaIds = Ids({});
  // Sent after the insert has succeeded, since the id is not known earlier.
  observer_->OnCollectionCreated(row->ID);
  return c;
}

utils::Result<core::Collection> VantorelmCore::CreateCollection(const std::string& name) {
  return utils::MeasureDurationR(logger_, "CreateCollection",
                                 [&] { return CreateCollectionWithTimestamp(name, utils::Time()); });
}

utils::Result<core::Collection> VantorelmCore::CreateFolder(const std::string& path, const std::string& name) {
  const std::string sep(kListSeparator);
  // Creates an album whose full name ends in the separator: path "Trips" and name "2024" give
  // "Trips|||2024|||". Place turns it into an empty folder and lists no album for it.
  return CreateCollection(path.empty() ? name + sep : path + sep + name + sep);
}

utils::Error VantorelmCore::InsertNewCollections(const std::vector<LocalCollectionInfo>& entries) {
  std::vector<db::InsertLocalCollectionParams> params;
  params.reserve(entries.size());
  for (const auto& e : entries) {
    // A separate key is drawn for each entry, and all of them before the bulk insert, so a failing
    // key leaves the library untouched. No observer is told about albums created this way.
    auto key = crypto::NewKey();
    if (!key) return utils::Errorf("failed to insert new collections: {}", key.error());
    params.push_back(db::InsertLocalCollectionParams{e.Name, e.CreationTime, *key});
  }
  if (auto err = repo_->InsertNewCollectionsBulk(Bg(), params)) {
    return utils::Errorf("failed to insert new collections: {}", err);
  }
  return {};
}

utils::Error VantorelmCore::DeleteCollection(int64_t collection_id) {
  logger_.Debug("called DeleteCollection", {{"collectionId", collection_id}});
  return utils::MeasureDurationE(logger_, "DeleteCollection", [&]() -> utils::Error {
    // The repository deletes by the full row, so it is loaded first; this is also what turns an
    // unknown id into an error.
    auto row = repo_->GetCollectionById(Bg(), db::CollectionId(collection_id));
    if (!row) return utils::Errorf("collection not found: {}", collection_id);
    utils::Error err = repo_->DeleteCollection(Bg(), row->Collection);
    observer_->OnCollectionDeleted(collection_id);
    return err;
  });
}

utils::Error VantorelmCore::AddToCollection(int64_t collection_id, const IDList& ids) {
  std::vector<int64_t> list;
  for (int64_t i = 0; i < ids.Size(); ++i) list.push_back(ids.Get(i));
  logger_.Debug("called AddToCollection", {{"collectionId", collection_id}, {"mediaIds", fmt::format("{}", fmt::join(list, ","))}});
  return utils::MeasureDurationE(logger_, "AddToCollection", [&]() -> utils::Error {
    // An empty list is logged and reported as success. It has to be caught before the cover step,
    // which reads the first id.
    if (list.empty()) {
      logger_.Warn("adding media to collection with invalid id-list",
                   {{"collectionId", collection_id}, {"size", ids.Size()}});
      return {};
    }
    const db::CollectionId cid(collection_id);
    auto album = repo_->GetCollectionById(Bg(), cid);
    if (!album) return utils::Errorf("collection not found: {}", collection_id);
    const db::Collection& row = album->Collection;
    // Refuses a received share with permission 0; a share without a stored permission may be
    // written to.
    if (row.ReceivedShare && row.Permission && *row.Permission == 0) {
      return utils::Errorf("cannot add media to read-only collection: {}", collection_id);
    }
    for (int64_t id : list) {
      const db::MediaId mid(id);
      if (auto err = repo_->AddMediaToCollection(Bg(), cid, mid)) {
        // A constraint error can mean that the membership exists already. If it is in state 1, the
        // state of a removed member, it is set back to 0 and reported as an addition. Otherwise
        // the id is skipped with a warning and without an event. Other errors end the call at
        // once.
        if (!db::IsConstraintError(err)) return err;
        auto membership = repo_->GetCollectionMedia(Bg(), cid, mid);
        if (!membership || membership->State != 1) {
          logger_.Warn("media is already part of the album", {{"collectionId", collection_id}, {"mediaId", id}});
          continue;
        }
        if (auto revived = repo_->SetCollectionMediaState(Bg(), cid, mid, 0)) return revived;
      }
      observer_->OnMediaAdded(collection_id, id);
    }
    // The row was read before the additions, so this asks whether the album had a cover at the
    // start. It must come after the loop, because SetCollectionCover accepts members only. Adding
    // a and b to a fresh album therefore reports added a, added b, then updated.
    if (!row.CoverMediaID) return SetCollectionCover(collection_id, list.front());
    return {};
  });
}

utils::Error VantorelmCore::RemoveFromCollection(int64_t collection_id, const IDList& ids) {
  std::vector<int64_t> list;
  for (int64_t i = 0; i < ids.Size(); ++i) list.push_back(ids.Get(i));
  logger_.Debug("called RemoveFromCollection",
                {{"collectionId", collection_id}, {"mediaIds", fmt::format("{}", fmt::join(list, ","))}});
  return utils::MeasureDurationE(logger_, "RemoveFromCollection", [&]() -> utils::Error {
    const db::CollectionId cid(collection_id);
    auto album = repo_->GetCollectionById(Bg(), cid);
    if (!album) return utils::Errorf("collection not found: {}", collection_id);
    const db::Collection& row = album->Collection;
    if (row.ReceivedShare && row.Permission && *row.Permission == 0) {
      logger_.Error("cannot remove media from read-only", {{"collection", collection_id}});
      return utils::NewError("cannot remove media from read-only");
    }
    const int64_t account_id = repo_->GetAccountId();
    bool cover_removed = false;
    for (int64_t id : list) {
      if (row.ReceivedShare) {
        auto medium = repo_->FindMediaById(Bg(), id);
        // In a received share, media with a different owner are skipped with a warning while the
        // rest of the list goes on. A medium that is not found, or has no recorded owner, is
        // passed on to the removal.
        if (medium && medium->OwnerID && *medium->OwnerID != account_id) {
          logger_.Warn("cannot remove foreign media from shared", {{"collection", collection_id}});
          continue;
        }
      }
      if (auto err = repo_->RemoveMediaFromCollection(Bg(), cid, db::MediaId(id))) return err;
      observer_->OnMediaRemoved(collection_id, id);
      // Compared with the row read at the start, which still names the old cover; the replacement
      // is chosen once, after the loop.
      if (row.CoverMediaID && *row.CoverMediaID == id) cover_removed = true;
    }
    if (!cover_removed) return {};
    // Asked after the removals, so that the removed media are no longer offered as candidates.
    auto newest = repo_->GetCoverMediaIds(Bg(), cid, kSingleAlbumCovers);
    if (!newest) return newest.error();
    const auto covers = SingleCovers(row, *newest);
    // Index 0 is still the old cover, taken from the earlier row, and index 1 the newest remaining
    // member. With old cover 10 and members 12 and 11 the list is 10, 12, 11 and 12 is chosen. A
    // single entry means that no other member is left, and the recorded cover stays.
    if (covers.size() <= 1) return {};
    if (auto err = repo_->UpdateCoverId(Bg(), db::MediaId(covers[1]), cid)) return err;
    logger_.Debug("cover media was removed, selecting new cover",
                  {{"collectionId", collection_id}, {"mediaId", covers[1]}});
    observer_->OnCollectionUpdated(collection_id);
    return {};
  });
}

utils::Error VantorelmCore::SetCollectionTitle(int64_t collection_id, const std::string& title) {
  logger_.Debug("called SetCollectionTitle", {{"collectionId", collection_id}, {"title", title}});
  return utils::MeasureDurationE(logger_, "SetCollectionTitle", [&] {
    // Renaming a received share is refused by the repository and not here; its error is returned
    // unchanged.
    utils::Error err = repo_->SetCollectionName(Bg(), title, db::CollectionId(collection_id));
    observer_->OnCollectionUpdated(collection_id);
    return err;
  });
}

utils::Error VantorelmCore::SetCollectionCover(int64_t collection_id, int64_t media_id) {
  logger_.Debug("called SetCollectionCover", {{"collectionId", collection_id}, {"mediaId", media_id}});
  return utils::MeasureDurationE(logger_, "SetCollectionCover", [&]() -> utils::Error {
    const db::CollectionId cid(collection_id);
    // Keeps a cover from pointing at a medium outside the album. Callers that add media and set
    // the cover must do so in that order.
    if (!repo_->IsMediaInCollection(Bg(), cid, db::MediaId(media_id))) {
      return utils::Errorf("item is not part of the collection: {}", collection_id);
    }
    utils::Error err = repo_->UpdateCoverId(Bg(), db::MediaId(media_id), cid);
    observer_->OnCollectionUpdated(collection_id);
    return err;
  });
}

utils::Error VantorelmCore::RenameFolder(const std::string& folder_path, const std::string& new_name) {
  logger_.Debug("called RenameFolder", {{"folderPath", folder_path}, {"newName", new_name}});
  return utils::MeasureDurationE(logger_, "RenameFolder", [&]() -> utils::Error {
    // The top level has no last part that could be replaced.
    if (folder_path.empty()) return utils::NewError("invalid folder path");
    const std::string parent = ParentPath(folder_path);
    // Replaces the last part and keeps what is in front: "Trips|||2024" renamed to "2025" becomes
    // "Trips|||2025". At the top level the new name is the whole path.
    const std::string renamed = parent.empty() ? new_name : parent + std::string(kListSeparator) + new_name;
    return rewriteFolder(folder_path, renamed);
  });
}

utils::Error VantorelmCore::MoveFolder(const std::string& old_path, const std::string& new_path) {
  logger_.Debug("called MoveFolder", {{"oldPath", old_path}, {"newPath", new_path}});
  // new_path is the complete new path of the folder, its own name included: to put Trips into Old,
  // pass "Old|||Trips". MoveCollection differs and takes the target folder.
  return utils::MeasureDurationE(logger_, "MoveFolder", [&] { return rewriteFolder(old_path, new_path); });
}

utils::Error VantorelmCore::rewriteFolder(const std::string& old_path, const std::string& new_path) {
  auto rows = repo_->GetCollections(Bg());
  if (!rows) return rows.error();
  for (const auto& album : *rows) {
    const std::string& name = album.Collection.Name;
    if (!InFolder(name, old_path)) continue;
    // What is left after cutting off the old path is either empty or begins with the separator, so
    // the new path can be put straight in front. "A|||B|||C" with "A|||B" moved to "" becomes
    // "|||C", whose leading separator Place strips.
    const std::string moved = new_path + name.substr(old_path.size());
    // Albums are rewritten and reported one at a time; the first error ends the loop, after the
    // albums before it were already reported.
    if (auto err = repo_->UpdateCollectionFullName(Bg(), moved, db::CollectionId(album.Collection.ID))) return err;
    observer_->OnCollectionUpdated(album.Collection.ID);
  }
  return {};
}

utils::Error VantorelmCore::DeleteFolder(const std::string& folder_path) {
  logger_.Debug("called DeleteFolder", {{"folderPath", folder_path}});
  return utils::MeasureDurationE(logger_, "DeleteFolder", [&]() -> utils::Error {
    auto rows = repo_->GetCollections(Bg());
    if (!rows) return rows.error();
    std::vector<int64_t> ids;
    for (const auto& album : *rows) {
      // Placeholders match as well, so an empty folder disappears too. An empty folder_path does
      // not stand for the whole library: it matches names that begin with the separator, or an
      // empty name.
      if (InFolder(album.Collection.Name, folder_path)) ids.push_back(album.Collection.ID);
    }
    for (int64_t id : ids) {
      auto row = repo_->GetCollectionById(Bg(), db::CollectionId(id));
      // An album that can no longer be loaded is passed over, and the remaining ones are still
      // deleted.
      if (!row) continue;
      if (auto err = repo_->DeleteCollection(Bg(), row->Collection)) return err;
      observer_->OnCollectionDeleted(id);
    }
    return {};
  });
}

utils::Error VantorelmCore::MoveCollection(int64_t collection_id, const std::string& new_path) {
  logger_.Debug("called MoveCollection", {{"collectionId", collection_id}, {"newPath", new_path}});
  return utils::MeasureDurationE(logger_, "MoveCollection", [&]() -> utils::Error {
    auto row = repo_->GetCollectionById(Bg(), db::CollectionId(collection_id));
    if (!row) return utils::Errorf("collection not found: {}", collection_id);
    const std::string own = OwnName(row->Collection.Name);
    // The target is the folder alone, and the album keeps its own name: "Trips|||Crete" moved to
    // "Old" becomes "Old|||Crete". An empty target gives plain "Crete", with no leading separator.
    const std::string moved = new_path.empty() ? own : new_path + std::string(kListSeparator) + own;
    if (auto err = repo_->UpdateCollectionFullName(Bg(), moved, db::CollectionId(collection_id))) return err;
    observer_->OnCollectionUpdated(collection_id);
    return {};
  });
}

}  // namespace vantorelm::core
