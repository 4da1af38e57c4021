// Local media intake, sync folders, the queueing of existing media and the
// account-wide trash operations of the facade.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/core/core.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

// For facade calls that are given no context. This one is never cancelled and has no deadline.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// An empty input gives an empty list, not a list with one empty entry. Otherwise n separators give
// n + 1 parts, and empty parts are kept: a text that ends in a separator has an empty last entry.
std::vector<std::string> SplitList(const std::string& joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  const std::string_view sep = platform::kListSeparator;
  size_t start = 0;
  while (true) {
    const size_t at = joined.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(joined.substr(start));
      return out;
    }
    out.push_back(joined.substr(start, at - start));
    // Moves on by the whole separator, whatever its length.
    start = at + sep.size();
  }
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII names can have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on the text so far, not on the position, so leading empty parts leave
    // no trace: {"", "a"} gives "a". The results are used for log lines.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The size the service recorded for a remote row; 0 when unknown.
int64_t RemoteSize(const db::Medium& row) {
  auto md = row.GetMetaData();
  // A decoding error and a row without metadata both count as unknown, which linkToRemoteDuplicate
  // takes as no match.
  if (!md || !*md) return 0;
  return static_cast<int64_t>((*md)->FileSize);
}

// A fault in the guard leaves the body unfinished; an intake that did not
// finish must not count as taken in, or the folder's scan would move past it.
utils::Error Unfinished(bool finished, std::string_view what) {
  if (finished) return {};
  return utils::NewError(fmt::format("{} did not complete", what));
}

}  // namespace

// Decides for a folder that is seen for the first time. The words match anywhere and in any case:
// "DCIM/Camera" and "My Pictures" start enabled, "Download" and "Screenshots" start disabled.
bool directoryDefaultEnabled(const std::string& bucket) {
  const std::string lower = Lower(bucket);
  return lower.find("dcim") != std::string::npos || lower.find("camera") != std::string::npos ||
         lower.find("pictures") != std::string::npos;
}

std::vector<std::string> VantorelmCore::supplyAllowedBuckets() {
  // The error was logged where it arose. The empty list returned for it restricts nothing in
  // addLocalMediaItem.
  auto buckets = determineAllowedBuckets(Bg(), platform_name_);
  if (!buckets) return {};
  logger_.Debug("determining allowed buckets: " + Join(*buckets, ","));
  return *buckets;
}

std::vector<std::string> VantorelmCore::allowedBuckets() { return allowed_buckets_->Get(); }

utils::Error VantorelmCore::AddLocalMediaItem(const CoreContext& ctx, const std::string& local_reference,
                                              const std::string& date_time, int64_t media_type,
                                              const std::string& bucket) {
  // The bucket travels as the one entry of the collections. With no metadata given, it is checked
  // against the allowed buckets and no album is touched.
  return guardedIntake(ctx, LocalIntake{local_reference, date_time, media_type, {bucket}, "", std::nullopt});
}

utils::Error VantorelmCore::AddLocalMediaItemWithFileName(const CoreContext& ctx, const std::string& local_reference,
                                                          const std::string& file_name, const std::string& date_time,
                                                          int64_t media_type, const std::string& bucket) {
  // The file name is what makes the fast match against remote rows possible; the other two ways in
  // leave it empty.
  return guardedIntake(ctx, LocalIntake{local_reference, date_time, media_type, {bucket}, file_name, std::nullopt});
}

utils::Error VantorelmCore::guardedIntake(const CoreContext& ctx, const LocalIntake& in) {
  // Set after addLocalMediaItem has returned, with or without an error. If Guard reports no error
  // and this is still false, the body was cut short and the caller gets an error after all. An
  // error that Guard does report is passed on as it is.
  bool finished = false;
  utils::Error err = Guard("", [&] {
    utils::Error e = addLocalMediaItem(ctx.ctx(), in);
    finished = true;
    return e;
  });
  if (!err) err = Unfinished(finished, "adding local media item");
  return err;
}

utils::Error VantorelmCore::AddLocalMediaItemWithMetaData(const CoreContext& ctx, const std::string& local_reference,
                                                          const std::string& date_time, int64_t media_type,
                                                          const std::vector<std::string>& albums,
                                                          const api::MediaMetaData& meta_data) {
  // With metadata the collections are album names, not a bucket: the bucket check is left out and
  // the item is added to the albums after the insert.
  LocalIntake in{local_reference, date_time, media_type, albums, "", meta_data};
  return addLocalMediaItem(ctx.ctx(), in);
}

utils::Error VantorelmCore::addLocalMediaItem(const utils::ContextPtr& ctx, const LocalIntake& in) {
  logger_.Debug("called AddLocalMediaItem",
                {{"localReference", in.local_reference}, {"dateTime", in.date_time}, {"mediaType", in.media_type}});
  // Every road in (the folder scan, a single file, an import) holds to the
  // same rule: a pipe or socket taken in would fail its upload on every sync.
  if (utils::Error err = platform::CheckLocalMediaFile(in.local_reference)) return err;
  utils::Time ts;
  // A date that does not parse is no error; the item goes on with the default time.
  if (auto parsed = utils::Time::ParseRFC3339(in.date_time)) ts = *parsed;

  // A skipped item returns no error, so for the caller it is dealt with like one taken in. The
  // setting is read again for every item, so a change takes effect from the next one on.
  if (in.media_type == platform::kTypePhoto && !repo_->GetBoolSetting(ctx, "backupCamera")) {
    logger_.Debug("skipping photo because camera is disabled", {{"localReference", in.local_reference}});
    return {};
  }
  if (in.media_type == platform::kTypeVideo && !repo_->GetBoolSetting(ctx, "backupVideos")) {
    logger_.Debug("skipping video because videos are disabled", {{"localReference", in.local_reference}});
    return {};
  }
  std::string bucket;
  // Only the first collection counts as the bucket. An import with metadata is stored with an
  // empty bucket.
  if (!in.collections.empty() && !in.meta_data) {
    bucket = in.collections.front();
    const std::vector<std::string> allowed = allowedBuckets();
    // An empty list or an empty bucket lets the item pass. With {"Camera"} allowed, an item from
    // "Download" is skipped, one from "Camera" or without a bucket is taken in.
    if (!allowed.empty() && !bucket.empty() && std::find(allowed.begin(), allowed.end(), bucket) == allowed.end()) {
      logger_.Debug("skipping because bucket is disabled", {{"bucket", bucket}, {"localReference", in.local_reference}});
      return {};
    }
  }

  auto mode = repo_->GetSetting(ctx, "backupMode");
  // A setting that cannot be read and one that was never stored both count as manual, so neither
  // leads to the state of the other modes.
  const bool manual = !mode || !*mode || **mode == "manual";
  const int64_t state = manual ? -6 : -5;

  db::Blob meta_data;
  if (in.meta_data) {
    // Encoded before the first write to the database, so metadata that cannot be encoded leaves no
    // row behind.
    auto encoded = api::Codec().Encode(*in.meta_data);
    if (!encoded) return utils::Errorf("failed to encode metadata: {}", encoded.error());
    meta_data = std::move(*encoded);
    // The time in the metadata replaces the one parsed from date_time, even if that one was valid.
    // The log attributes below still show date_time.
    ts = in.meta_data->Timestamp;
  }

  if (!in.file_name.empty() && !ts.IsZero()) {
    // A linked item ends here: the remote row now carries the local reference, so no second row is
    // inserted and MediaAdded is not sent.
    if (linkToRemoteDuplicate(ctx, in, ts)) return {};
  }

  const utils::LogAttrs attrs = {{"localReference", in.local_reference},
                              {"type", in.media_type},
                              {"collection", bucket},
                              {"ts", in.date_time},
                              {"state", state}};
  db::Medium row;
  // The insert is tried without looking first. The constraint in the database decides whether the
  // reference is new, so two intakes of one file cannot both pass a check and then both insert.
  auto inserted = repo_->InsertNotImported(ctx, in.local_reference, ts, in.media_type, state, bucket, meta_data);
  if (inserted) {
    logger_.LogAttrsVec(utils::kLevelInfo, "added local item to DB", attrs);
    row = std::move(*inserted);
    // Sent for new rows only; a row that was found again is not announced a second time.
    observer_->MediaAdded(row);
  } else if (db::IsConstraintError(inserted.error())) {
    logger_.Warn("local item already exists in our DB",
                 {{"localReference", in.local_reference}, {"err", inserted.error()}});
    // The existing row is left as it is, with its state, bucket and metadata. It is read because
    // the album step below needs its ID: a repeated import can still add albums that the first one
    // did not reach.
    auto existing = repo_->FindMediaByLocalReference(ctx, in.local_reference);
    if (!existing) {
      return utils::NewError("local item already exists in our DB, but cannot find by local reference " +
                             in.local_reference);
    }
    logger_.LogAttrsVec(utils::kLevelInfo, "found local item in our DB", attrs);
    row = std::move(*existing);
  } else {
    logger_.Error("failed to insert local item in our DB",
                  {{"localReference", in.local_reference}, {"err", inserted.error()}});
    return inserted.error();
  }

  // Items without metadata are done. Their bucket is stored in the row and is not turned into a
  // collection.
  if (!in.meta_data) return {};
  for (const std::string& album : in.collections) {
    auto found = repo_->FindCollectionByName(ctx, album);
    if (!found) {
      logger_.Error("failed to find collection", {{"collection", album}, {"err", found.error()}});
      return found.error();
    }
    // An unknown album is passed over, not created. If several collections share the name, the
    // first one returned is used.
    if (found->empty()) continue;
    const db::Collection& c = found->front();
    if (utils::Error err = repo_->AddMediaToCollection(ctx, db::CollectionId(c.ID), db::MediaId(row.ID))) {
      // A constraint error means the item is in the album already, which happens when an import is
      // repeated. Any other error ends the intake, and the albums handled before it keep the item.
      if (!db::IsConstraintError(err)) {
        logger_.Error("failed to add media to collection", {{"collection", album}, {"err", err}});
        return err;
      }
      logger_.Warn("media already in collection", {{"collection", album}, {"mediumId", row.ID}, {"err", err}});
    }
    // Only a collection without a cover gets one, so a chosen cover is never replaced here. A
    // failure costs just the cover and is no reason to fail the intake.
    if (!c.CoverMediaID) {
      if (utils::Error err = repo_->UpdateCoverId(ctx, db::MediaId(row.ID), db::CollectionId(c.ID))) {
        logger_.Warn("failed to set collection cover", {{"collection", album}, {"err", err}});
      }
    }
  }
  return {};
}

// Returns true only once the remote row has taken the local reference. Each doubt and each failure
// gives false, and the caller then inserts the item as a row of its own.
bool VantorelmCore::linkToRemoteDuplicate(const utils::ContextPtr& ctx, const LocalIntake& in, const utils::Time& ts) {
  const int64_t second = ts.UnixSeconds();
  const std::vector<db::Medium> candidates = repo_->FindRemoteOnlyByFileName(ctx, in.file_name);
  const db::Medium* match = nullptr;
  for (const db::Medium& m : candidates) {
    // Compared in whole seconds, so 12:00:05.2 and 12:00:05.9 are equal. Rows without a time never
    // match. The first hit is the only one whose size is looked at, and match points into
    // candidates, which must stay unchanged.
    if (m.Ts && m.Ts->UnixSeconds() == second) {
      match = &m;
      break;
    }
  }
  if (!match) return false;
  // Name and second alone join two different photos taken in the same second
  // (burst shots, camera counters starting over). The sizes must agree; when
  // either is unknown the item is inserted and the import's content hashes
  // decide whether it is the remote row.
  int64_t local_size = 0;
  // If the item cannot be read, the size stays 0, which stands for unknown.
  if (auto item = system_interface_->LocalMediaItem(in.local_reference)) local_size = item->Size;
  const int64_t remote_size = RemoteSize(*match);
  // Equality alone would not do: two unknown sizes are both 0 and would link. 2048 and 2048 link;
  // 2048 and 2050, or 0 and 0, do not.
  if (local_size <= 0 || remote_size <= 0 || local_size != remote_size) {
    logger_.Debug("fast duplicate candidate differs in size, not linking",
                  {{"localReference", in.local_reference}, {"existingId", match->ID},
                   {"localSize", local_size}, {"remoteSize", remote_size}});
    return false;
  }
  logger_.Info("fast duplicate match: linking local reference to existing remote row",
               {{"localReference", in.local_reference}, {"fileName", in.file_name}, {"existingId", match->ID}});
  if (utils::Error err = repo_->SetMediaLocalReferenceById(ctx, match->ID, in.local_reference)) {
    logger_.Warn("failed to set local reference on existing remote row, falling through to normal insert",
                 {{"existingId", match->ID}, {"err", err}});
    return false;
  }
  return true;
}

utils::Error VantorelmCore::RemoveLocalMediaItems(const CoreContext& ctx, const std::string& local_references) {
  // The references arrive as one text joined by the platform's list separator. An empty text
  // becomes an empty list.
  if (utils::Error err = repo_->DeleteNotImported(ctx.ctx(), SplitList(local_references))) {
    logger_.Error("failed to delete local items from our DB", {{"err", err}});
    return err;
  }
  return {};
}

utils::Error VantorelmCore::RemoveLocalMediaByReference(const CoreContext& ctx, const std::string& local_reference) {
  auto row = repo_->LookupMediaByLocalReference(ctx.ctx(), local_reference);
  if (!row) return utils::Errorf("failed to look up media {}: {}", local_reference, row.error());
  // Only a reference that has no row is nothing to do.
  if (!*row) return {};
  // Deletes by the row's ID whatever its state is, while RemoveLocalMediaItems goes through
  // DeleteNotImported.
  if (utils::Error err = repo_->DeleteMedia(ctx.ctx(), (*row)->ID)) {
    logger_.Error("failed to delete media", {{"err", err}});
    return err;
  }
  return {};
}

utils::Error VantorelmCore::AddToBackup(int64_t id) {
  return Guard("AddToBackup", [&] {
    return utils::MeasureDurationE(logger_, "AddToBackup",
                                   [&] { return upload_service_->AddUpload(Bg(), id, observer_.get()); });
  });
}

utils::Error VantorelmCore::AddToBackupBulk(const IDList& ids) {
  return Guard("AddToBackupBulk", [&] {
    return utils::MeasureDurationE(logger_, "AddToBackupBulk", [&]() -> utils::Error {
      for (int64_t i = 0; i < ids.Size(); ++i) {
        // The first failure ends the loop, and what was queued before it stays queued: if the
        // second of three fails, the first is in the queue and the third was not tried.
        if (utils::Error err = upload_service_->AddUpload(Bg(), ids.Get(i), observer_.get())) return err;
      }
      return {};
    });
  });
}

utils::Error VantorelmCore::ResetUploadErrors() { return repo_->ResetUploadErrors(Bg()); }

std::pair<int64_t, utils::Error> VantorelmCore::TrashAll(const utils::ContextPtr& ctx) {
  // Only items that are active now are sent; those already in the trash are left out of the
  // requests and of the count.
  return forEachAccountMediaPage(ctx, api::kMediaStatusActive, [&](const api::TrashMediasRequest& r) {
    return api_client_->TrashMedias(ctx, r);
  });
}

std::pair<int64_t, utils::Error> VantorelmCore::EmptyTrashSync(const utils::ContextPtr& ctx) {
  return forEachAccountMediaPage(ctx, api::kMediaStatusTrashed, [&](const api::TrashMediasRequest& r) {
    return api_client_->EmptyTrash(ctx, r);
  });
}

// Returns how many items were sent in requests that succeeded. The count is also valid next to an
// error: it then tells how far the walk got before it stopped.
std::pair<int64_t, utils::Error> VantorelmCore::forEachAccountMediaPage(
    const utils::ContextPtr& ctx, int32_t status, const std::function<utils::Error(const api::TrashMediasRequest&)>& send) {
  // The listing is walked with its cursor: asking for the first page again
  // and again ends only when the service leaves the sent items out, and
  // loops for ever when it does not (a trashed item stays listed). Only
  // items in the wanted state are sent, so emptying the trash never deletes
  // an item that is not in it.
  int64_t count = 0;
  std::string cursor;
  // Every cursor handed out so far. For answers with the cursors a, b, a the walk stops at the
  // third: a is known already, and the error names b, the cursor that page was asked for with.
  std::set<std::string> seen;
  while (true) {
    // Checked before each page, so a cancellation ends the walk between two requests even if
    // nothing else notices it.
    if (utils::Error err = ctx->Err()) return {count, err};
    api::PageRequest page;
    page.Cursor = cursor;
    page.Count = 1000;
    auto answer = api_client_->SyncMedia(ctx, page);
    if (!answer) return {count, utils::Errorf("failed to list media: {}", answer.error())};
    api::TrashMediasRequest request;
    for (const api::MediaWithKey& m : answer->Result) {
      if (m.Status == status) request.MediaIds.push_back(m.Id);
    }
    // A page without items in the wanted state sends nothing, but the walk goes on, since later
    // pages may hold some.
    if (!request.MediaIds.empty()) {
      if (utils::Error err = send(request)) return {count, err};
      // Added after the request succeeded, so the items of a failed request are not counted.
      count += static_cast<int64_t>(request.MediaIds.size());
    }
    // Comes before the cursor check, because the last page need not carry a cursor.
    if (!answer->HasNext) return {count, {}};
    // A listing that hands out no cursor, or one it handed out before, would
    // be read again and again.
    if (answer->NextCursor.empty() || !seen.insert(answer->NextCursor).second) {
      return {count, utils::NewError(fmt::format("media listing did not advance past cursor {:?}", cursor))};
    }
    cursor = answer->NextCursor;
  }
}

utils::Result<db::SyncFolder> VantorelmCore::AddSyncDirectory(const utils::ContextPtr& ctx, const std::string& path) {
  auto folder = repo_->AddSyncDirectory(ctx, path, true);
  if (!folder) {
    // A folder registered already is the caller's to tell, not a fault.
    if (db::IsConstraintError(folder.error())) {
      logger_.Debug("directory already registered", {{"directory", path}});
    } else {
      logger_.Error("Error trying to add new directory", {{"err", folder.error()}});
    }
  }
  // Both kinds of error go back to the caller; the branch above decides only how loudly they are
  // logged.
  return folder;
}

utils::Error VantorelmCore::RemoveSyncDirectory(const utils::ContextPtr& ctx, const std::string& path) {
  utils::Error err = repo_->RemoveSyncDirectory(ctx, path);
  if (err) logger_.Error("Error trying to remove directory", {{"err", err}});
  return err;
}

utils::Error VantorelmCore::UpdateSyncDirectoryLastScan(const utils::ContextPtr& ctx, int64_t id,
                                                        const utils::Time& last_scan) {
  utils::Error err = repo_->SetSyncDirectoryLastScan(ctx, id, last_scan);
  if (err) logger_.Error("Error trying to update last scan", {{"err", err}});
  return err;
}

utils::Error VantorelmCore::UpdateSyncDirectory(const utils::ContextPtr& ctx, const db::SyncFolder& folder) {
  // The counts, the scan time and the status are three separate writes. If one fails, those before
  // it stay stored and those after it are not tried.
  if (utils::Error err = repo_->SetSyncDirectoryCounts(ctx, folder.ID, folder.ImageCount, folder.VideoCount,
                                                      folder.LivePhotoCount, folder.IgnoredCount)) {
    logger_.Error("Error trying to update counts", {{"err", err}});
    return err;
  }
  // A folder without a scan time leaves the stored one untouched instead of clearing it.
  if (folder.LastScan) {
    if (utils::Error err = repo_->SetSyncDirectoryLastScan(ctx, folder.ID, *folder.LastScan)) {
      logger_.Error("Error trying to update last scan", {{"err", err}});
      return err;
    }
  }
  if (utils::Error err = repo_->SetSyncDirectoryStatus(ctx, folder.ID, folder.Status)) {
    logger_.Error("Error trying to update dir status", {{"err", err}});
    return err;
  }
  return {};
}

utils::Result<std::vector<db::SyncFolder>> VantorelmCore::GetSyncDirectories(const utils::ContextPtr& ctx) {
  auto folders = repo_->GetSyncDirectories(ctx);
  if (!folders) logger_.Error("Error retrieving the synced dirs", {{"err", folders.error()}});
  return folders;
}

void VantorelmCore::DeleteSyncDirectory(const utils::ContextPtr& ctx, int64_t id) {
  // The caller is not told of a failure; it shows in the log alone.
  if (utils::Error err = repo_->DeleteSyncDirectory(ctx, id)) {
    logger_.Error("Error trying to delete dir", {{"err", err}});
  }
}

std::string VantorelmCore::GetFilenameByMediaId(const utils::ContextPtr& ctx, int64_t id) {
  auto row = repo_->FindMediaById(ctx, id);
  // A lookup that fails and a row without a name look the same to the caller: an empty string.
  return row ? row->FileName : std::string();
}

utils::Result<SyncDirectoryList> VantorelmCore::GetMediaSourceSyncDirectories(const CoreContext& ctx) {
  return Guard("GetMediaSourceSyncDirectories", [&] {
    return utils::MeasureDurationR(logger_, "GetMediaSourceSyncDirectories", [&]() -> utils::Result<SyncDirectoryList> {
      auto folders = repo_->GetSyncDirectories(ctx.ctx());
      if (!folders) {
        logger_.Error("error trying to get dirs", {{"err", folders.error()}});
        return utils::Unexpected(folders.error());
      }
      SyncDirectoryList out;
      // Just the ID, the directory and the switch are handed out; counts, status and scan time
      // stay inside.
      for (const db::SyncFolder& f : *folders) out.Add(SyncDirectory{f.ID, f.Directory, f.Enabled});
      return out;
    });
  });
}

utils::Error VantorelmCore::SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled) {
  return utils::MeasureDurationE(logger_, "SetMediaSourceSyncDirectoryEnabled", [&]() -> utils::Error {
    // Read first because both branches need the directory's name, and so that an unknown id ends
    // here before anything is changed.
    auto folder = repo_->GetSyncDirectory(ctx.ctx(), id);
    if (!folder) {
      logger_.Error("Error trying to get dir", {{"err", folder.error()}});
      return folder.error();
    }
    utils::Error stored = repo_->SetSyncDirectoryEnabled(ctx.ctx(), id, enabled);
    if (enabled) {
      logger_.Info("resetting local media cursor due to syncDir enabled: " + folder->Directory);
      // While the folder was off, its items were skipped without an error, so the scan has moved
      // past them. Resetting the cursor lets it come to them again.
      if (utils::Error err = repo_->SetSetting(ctx.ctx(), "localMediaCursor", "")) {
        logger_.Error("failed to reset local media cursor", {{"err", err}});
        return err;
      }
    } else {
      // The sync is told to stop before the rows are deleted, as it may be working on items of
      // this folder.
      StopSync();
      // The directory's name is the bucket under which addLocalMediaItem stored the items. Items
      // that are imported already are kept.
      auto deleted = repo_->DeleteNotImportedByCollection(ctx.ctx(), folder->Directory);
      if (!deleted) {
        logger_.Error("failed to delete not imported items in bucket: " + folder->Directory, {{"err", deleted.error()}});
        return deleted.error();
      }
      logger_.Debug("deleted not imported items of disabled folder", {{"cnt", *deleted}});
    }
    updateSyncViewModelFromState();
    TriggerGridReload();
    // The outcome of storing the switch, held back until the view model and the grid have been
    // refreshed.
    return stored;
  });
}

// Brings the table of sync folders in line with the buckets on the device and returns the names of
// the enabled ones. On platforms other than Android nothing is read or changed and the list is
// empty.
utils::Result<std::vector<std::string>> VantorelmCore::determineAllowedBuckets(const utils::ContextPtr& ctx,
                                                                              const std::string& platform_name) {
  std::vector<std::string> allowed;
  // The name alone is not enough: the cast gives null if the system interface is of another type,
  // and the whole step is then skipped.
  auto* android = platform_name == "android" ? dynamic_cast<platform::AndroidPlatform*>(system_interface_.get())
                                             : nullptr;
  if (android) {
    auto joined = android->GetMediaBuckets();
    if (!joined) {
      logger_.Error("failed to get local media buckets", {{"err", joined.error()}});
      // Returning here keeps the table as it is. Going on with no buckets would delete every
      // folder together with its switch.
      return utils::Unexpected(joined.error());
    }
    logger_.Debug("found local media buckets", {{"buckets", "'" + *joined + "'"}});
    const std::vector<std::string> buckets = SplitList(*joined);
    auto folders = repo_->GetSyncDirectories(ctx);
    if (!folders) {
      logger_.Error("failed to get sync directories", {{"err", folders.error()}});
      return utils::Unexpected(folders.error());
    }
    // For example, with DCIM and Download on the device and DCIM and Old stored as enabled, Old is
    // deleted, Download is added as disabled, and the result is DCIM alone.
    std::map<std::string, bool> kept;
    for (const db::SyncFolder& f : *folders) {
      // The folder is no longer on the device. It is left out of the result even if deleting its
      // row fails.
      if (std::find(buckets.begin(), buckets.end(), f.Directory) == buckets.end()) {
        if (utils::Error err = repo_->DeleteSyncDirectory(ctx, f.ID)) {
          logger_.Error("failed to delete sync directory", {{"err", err}});
        }
        continue;
      }
      kept[f.Directory] = f.Enabled;
    }
    for (const std::string& b : buckets) {
      // A known folder keeps its stored switch; the default by name is for new ones and never
      // overrides a choice.
      if (kept.contains(b)) continue;
      auto added = repo_->AddSyncDirectory(ctx, b, directoryDefaultEnabled(b));
      if (!added) {
        logger_.Error("failed to add sync directory", {{"err", added.error()}});
        // Counts as disabled for this time. As no row was added, the next call tries again.
        kept[b] = false;
        continue;
      }
      kept[b] = added->Enabled;
    }
    // The map is ordered, so the names come out sorted, not in the device's order.
    for (const auto& [name, on] : kept) {
      if (on) allowed.push_back(name);
    }
    // The settings get the disabled folders too, so that they can be shown and switched on.
    view_models_->Settings().SetEnabledDirectories(kept);
  }
  logger_.Debug("determined allowed buckets", {{"buckets", Join(allowed, ",")}});
  return allowed;
}

}  // namespace vantorelm::core
