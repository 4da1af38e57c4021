/*
 * Takes one local photo or live photo from its database row to a record the service has confirmed.
 * UploadPhoto packs the photo-specific work into the callbacks of a CreateStep, and uploadOnce
 * runs them in a fixed order: prepare, send, then files. A pending record in the repository ties
 * separate runs together: it is opened once the service answers the create, gains the checksums
 * after the transfer, and lets resumePending confirm that create later instead of making a second
 * one. Fresh and resumed uploads both end in confirmUpload and settleConfirmation, which decide
 * whether the row is stored as uploaded.
 */
#include <fmt/format.h>

#include <charconv>
#include <span>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/sync/upload_photo.h"
#include "core/pkg/sync/upload_video.h"
#include "core/pkg/utils/retry.h"

namespace vantorelm::sync {

namespace {

// Counts the first try too, so two failed answers still leave one chance for the confirmation to
// go through.
constexpr int kConfirmAttempts = 3;

}  // namespace

// The two seals form a chain: the collection key opens the media key, and the media key opens the
// metadata. p.MetaData is dereferenced directly, so it must be set before the call; UploadPhoto's
// prepare step returns an error earlier for a row without metadata. Liked and Hidden are not
// filled in here, because they come from the row and not from the produced representations.
utils::Result<api::CreateMediaRequest> preparePhotoUploadRequest(const PhotoPreProcessResult& p, api::ID collection_id,
                                                                 crypto::ByteView media_key,
                                                                 crypto::ByteView collection_key,
                                                                 api::MediaType type) {
  api::Codec codec;
  auto encoded = codec.Encode(*p.MetaData);
  if (!encoded) return utils::Unexpected(encoded.error());
  auto meta = crypto::Encrypt(*encoded, media_key);
  if (!meta) return utils::Unexpected(utils::Errorf("error encrypting metadata: {}", meta.error()));
  auto key = crypto::Encrypt(media_key, collection_key);
  if (!key) return utils::Unexpected(utils::Errorf("error encrypting key: {}", key.error()));
  api::CreateMediaRequest r;
  r.MetaDataFormat = api::kMetaDataFormat;
  r.CollectionId = collection_id;
  r.CryMeta = std::move(*meta);
  r.CryKey = std::move(*key);
  r.Type = type;
  // The declared size is that of the sealed file, not of the plain one: with the 28 bytes the
  // upload test measures, a 1000-byte representation is declared as 1028.
  // UploadFilesWithChecksumHeader adds the same overhead, and the two must stay equal or the files
  // sent differ from what was declared.
  for (const auto& [name, reader] : p.FileMap) r.UploadSizes[name] = reader->Size() + kSealedFileOverhead;
  // The casts come before the division to keep the fraction: 640 by 480 gives about 1.333, where
  // integer division would give 1. A height of zero yields 0 instead of a division by zero.
  r.AspectRatio = p.MetaData->Height != 0
                      ? static_cast<float>(p.MetaData->Width) / static_cast<float>(p.MetaData->Height)
                      : 0.0f;
  r.Timestamp = p.MetaData->Timestamp;
  // Both conditions must hold, so a plain photo gets 0 whatever its FileMap contains.
  r.Format = (type == api::kMediaTypeLivePhoto && !p.FileMap.contains(std::string(platform::kRepLiveOrig))) ? 1 : 0;
  return r;
}

// The addresses drive the loop, not FileMap, so the list follows what the service asked for. The
// first unknown name ends the call with an error and no partial list is returned.
utils::Result<UploadFiles> PhotoPreProcessResult::UploadFilesWithChecksumHeader(
    const std::map<std::string, std::string>& urls, const std::string& name_prefix, const std::string& key_prefix,
    bool checksum_header) const {
  UploadFiles out;
  for (const auto& [name, url] : urls) {
    auto it = FileMap.find(name);
    if (it == FileMap.end()) {
      // The service was told the sizes of the produced files only.
      return utils::Unexpected(
          utils::NewError(fmt::format("upload address for representation {} that was not produced", name)));
    }
    UploadFile f;
    f.Source = it->second;
    f.Url = url;
    // With UploadPhoto's prefixes, Name starts with the local reference and S3Key with the remote
    // id: for record 42 and "orig" the key is "42/orig". The progress key has to differ between
    // files, since the tracker keeps one byte count per key and sums them.
    f.Name = name_prefix + "_" + name;
    f.S3Key = key_prefix + "/" + name;
    f.Size = it->second->Size() + kSealedFileOverhead;
    f.ProgressKey = "photo_" + name;
    f.UseXXH3ChecksumHeader = checksum_header;
    out.Files.push_back(std::move(f));
  }
  return out;
}

// Combines two sources: name, hashes and timestamp come from the metadata this create sent, while
// type, status, version and flags come from the service's record. The caller's row gets its
// RemoteID here as well.
utils::Error UploadService::storeConfirmed(const utils::ContextPtr& ctx, db::Medium& row, const db::Blob& sealed_meta,
                                           const crypto::ByteString& key, const api::Media& record) {
  // The row takes what the create sealed, which is what the service now
  // holds, even where a later import rewrote the row's own metadata.
  api::Codec codec;
  // Despite its name, sealed_meta holds the encoded bytes from before encryption, which is why no
  // key is needed to decode them.
  auto md = codec.Decode(std::span<const uint8_t>(sealed_meta.data(), sealed_meta.size()));
  if (!md) return utils::Errorf("failed to decode the sealed metadata of {}: {}", row.ID, md.error());
  row.RemoteID = std::to_string(record.Id);
  db::RemoteMediaInfo info;
  info.RemoteID = *row.RemoteID;
  info.FileName = md->Name;
  info.Xxh3 = md->XXH3Hash;
  info.Type = record.Type;
  info.Ts = md->Timestamp;
  // Metadata without a SHA-1 is stored with an empty blob, not treated as a failure.
  info.Sha1 = md->SHA1Hash.value_or(db::Blob{});
  info.Key = key;
  info.MetaData = sealed_meta;
  info.State = record.Status;
  info.UpdatedAt = record.UpdatedAt;
  info.Version = record.Version;
  info.Format = record.Format;
  info.Liked = record.Liked;
  info.Hidden = record.Hidden;
  return repo_.SetRemoteMediaInfo(ctx, info, row.ID);
}

// Completes the pending record that uploadOnce opened after the create. resumePending reads the
// presence of checksums as proof that the transfer finished, so this may be called only after
// UploadEncrypted has succeeded.
utils::Error UploadService::keepChecksums(const utils::ContextPtr& ctx, const db::Medium& row,
                                          const std::string& remote_id, const api::Checksums& sums) {
  // Never confirmed with an empty map: the service reads none.
  if (sums.empty()) return utils::NewError(fmt::format("no file of media {} was sent", row.ID));
  // Stored before the confirmation goes out: a run stopped while it is on its
  // way confirms again with the same map instead of creating a second copy.
  if (utils::Error err = repo_.SetPendingUploadChecksums(ctx, row.ID, remote_id, sums)) {
    return utils::Errorf("failed to store upload checksums of {}: {}", row.ID, err);
  }
  return {};
}

UploadConfirmation confirmUpload(const api::ApiClient& client, const utils::ContextPtr& ctx, api::ID id,
                                 const api::Checksums& sums, const utils::Sleeper& sleep) {
  UploadConfirmation c;
  c.err = utils::Retry(
      [&]() -> utils::Error {
        auto res = client.ConfirmUpload(ctx, id, sums);
        // Copied before the error is returned, so a failed attempt leaves its status and answer
        // too, and the next attempt overwrites them: a 502 followed by a success ends with the
        // success's values.
        c.status = res.status;
        c.record = res.answer;
        return res.err;
      },
      kConfirmAttempts, sleep);
  return c;
}

// Shared end of fresh and resumed uploads. The decision rests on the record's id and not on the
// status: for create 42, an answer naming 42 is stored, while one naming 57 gives kKeptForPull and
// leaves the row untouched. The metadata and key passed in must be those of this create, because
// they are stored beside its remote id.
utils::Result<UploadOutcome> UploadService::settleConfirmation(const utils::ContextPtr& ctx, db::Medium& row,
                                                              const UploadConfirmation& c, api::ID id,
                                                              const db::Blob& sealed_meta,
                                                              const crypto::ByteString& key) {
  using Kind = UploadOutcome::Kind;
  if (c.err) return utils::Unexpected(utils::Errorf("failed to confirm media for {}: {}", row.ID, c.err));
  // A 409 with this create's own record: an earlier confirmation went
  // through and only its answer was lost; the record is adopted like a fresh
  // confirmation. One naming another record (or none at all) does not
  // confirm this create: the row stays unconfirmed for the next pull.
  if (!c.record || c.record->Id != id) return UploadOutcome{Kind::kKeptForPull, id};
  // The row is written before kUploaded is returned, so a caller that sees this outcome can rely
  // on the stored remote id.
  if (utils::Error err = storeConfirmed(ctx, row, sealed_meta, key, *c.record)) return utils::Unexpected(err);
  return UploadOutcome{Kind::kUploaded, id};
}

// Has three kinds of result: a value when the earlier create was settled, an empty optional when a
// new create should follow, and an error when this run must stop.
utils::Result<std::optional<UploadOutcome>> UploadService::resumePending(const utils::ContextPtr& ctx,
                                                                         db::Medium& row,
                                                                         UploadObserver* observer) {
  auto pending = repo_.GetPendingUpload(ctx, row.ID);
  if (!pending) return utils::Unexpected(utils::Errorf("failed to read pending upload of {}: {}", row.ID, pending.error()));
  if (!*pending) return std::optional<UploadOutcome>();
  const db::PendingUpload& earlier = **pending;
  // Gives up the earlier create: the pending record is cleared and the empty optional sends
  // uploadOnce on to a new one. If clearing fails, the run ends with that error before another
  // create is made.
  auto forget = [&](std::string_view why, const utils::Error& err) -> utils::Result<std::optional<UploadOutcome>> {
    logger_.Warn(std::string(why), {{"id", row.ID}, {"remoteId", earlier.RemoteID}, {"err", err}});
    if (utils::Error e = repo_.ClearPendingUpload(ctx, row.ID)) return utils::Unexpected(e);
    return std::optional<UploadOutcome>();
  };
  api::ID remote_id = 0;
  // The whole text must be a positive number. "12x" stops early at the x, an empty text or one too
  // large for the type sets ec, and "0" or "-5" parses but is refused by the last test.
  auto [end, ec] = std::from_chars(earlier.RemoteID.data(), earlier.RemoteID.data() + earlier.RemoteID.size(),
                                   remote_id);
  if (ec != std::errc() || end != earlier.RemoteID.data() + earlier.RemoteID.size() || remote_id <= 0) {
    return forget("earlier upload has an unusable id, creating it again", {});
  }
  // Without the checksums of every sealed file no confirmation of that create
  // ever went out, so the service can't hold it as confirmed.
  if (!earlier.Checksums) return forget("earlier upload did not send all its files, creating it again", {});
  // The import of this run hashed the file as it is now: another file than
  // the one sealed must not be confirmed as if it were that one.
  if (!earlier.Sha1 || !row.Sha1 || *earlier.Sha1 != *row.Sha1) {
    return forget("the file changed since its earlier upload was created, creating it anew", {});
  }
  // The copy saved with the create is preferred, because an import since then may have rewritten
  // the row's metadata. When neither exists, the run fails and the pending record stays.
  const db::Blob sealed_meta = earlier.MetaData ? *earlier.MetaData : row.MetaData.value_or(db::Blob{});
  if (sealed_meta.empty()) return utils::Unexpected(utils::NewError(fmt::format("media {} has no metadata", row.ID)));

  if (observer) observer->Confirming(row.ID);
  UploadConfirmation c = confirmUpload(client_, ctx, remote_id, *earlier.Checksums, sleep_);
  if (c.err) {
    const api::RestClientError* refused = utils::As<api::RestClientError>(c.err);
    // The service does not know the record, or refuses to confirm it with
    // what was sent (files missing or not as declared): only a new create
    // gets the item there.
    if (refused && (refused->StatusCode == 400 || refused->StatusCode == 404 || refused->StatusCode == 410)) {
      return forget("earlier upload can't be confirmed, creating it again", c.err);
    }
  }
  // Other failures, such as a 502 on the last attempt, become an error here and leave the pending
  // record in place, so the next run can confirm the same create. The key is the one saved with
  // that create, not a new one.
  auto settled = settleConfirmation(ctx, row, c, remote_id, sealed_meta, earlier.Key);
  if (!settled) return utils::Unexpected(settled.error());
  return std::optional<UploadOutcome>(*settled);
}

// The sequence itself knows nothing about photos; the step supplies the work and the error texts.
// The observer may be null.
utils::Result<UploadOutcome> UploadService::uploadOnce(const utils::ContextPtr& ctx, db::Medium& row,
                                                      UploadObserver* observer, const CreateStep& step) {
  using Kind = UploadOutcome::Kind;
  // A create the service answered in an earlier run is confirmed, not repeated.
  auto resumed = resumePending(ctx, row, observer);
  if (!resumed) return utils::Unexpected(resumed.error());
  if (*resumed) return **resumed;

  // A new create gets a new key, even after resumePending has dropped an earlier one. The same key
  // goes to prepare, the pending record, the file transfer and the stored row, so all of them fit
  // together.
  auto media_key = crypto::NewKey();
  if (!media_key) return utils::Unexpected(media_key.error());
  if (observer) observer->Processing(row.ID);
  // Runs before the metadata is copied below, because UploadPhoto's callback hands the row itself
  // to the provider before reading its metadata.
  if (utils::Error err = step.prepare(*media_key)) return utils::Unexpected(err);
  // The metadata the request sealed, which a confirmation stores.
  const db::Blob sealed_meta = row.MetaData.value_or(db::Blob{});

  if (observer) observer->Uploading(row.ID);
  CreateAnswer created = step.send(ctx);
  // The service has the item already, so nothing is sent or recorded as pending, and the id is 0
  // because this create produced no record.
  if (created.status == 409 && !created.err) return UploadOutcome{Kind::kAlreadyOnService, 0};
  // Tested before the general error branch, so that callers get the quota error itself and not one
  // wrapped in the create_failed text.
  if (created.status == 507) return utils::Unexpected(ErrStorageQuotaExceeded);
  if (created.err || !created.id) {
    return utils::Unexpected(
        utils::Errorf("{}: {}", step.create_failed, created.err ? created.err : utils::NewError("no answer")));
  }
  const api::ID id = *created.id;
  const std::string remote_text = std::to_string(id);
  // Recorded before anything is sent, with what this create sealed: an
  // interrupted run resumes this record while the file is still that one.
  if (utils::Error err = repo_.SetPendingUpload(ctx, row.ID, remote_text, *media_key, row.Sha1, sealed_meta)) {
    return utils::Unexpected(err);
  }
  // A failure from here up to keepChecksums leaves a pending record without checksums, which the
  // next run drops before creating again.
  auto files = step.files(remote_text);
  if (!files) return utils::Unexpected(utils::Errorf("{}: {}", step.files_failed, files.error()));
  logger_.Debug("Upload files: " + DescribeUploadFiles(*files));

  // Sums sealed sizes. With a total above zero the tracker caps its reports at it, and its
  // constructor reports 0 of the total at once.
  int64_t total = 0;
  for (const UploadFile& f : files->Files) total += f.Size;
  ItemUploadProgressTracker tracker(row.ID, total, observer);
  TransferEnv env{upload_client_.get(), step.work_dir(), sleep_};
  auto sums = files->UploadEncrypted(logger_, ctx, env, static_cast<int>(currentUploadConcurrency()), &tracker,
                                     *media_key);
  if (!sums) return utils::Unexpected(utils::Errorf("{}: {}", step.send_failed, sums.error()));
  if (utils::Error err = keepChecksums(ctx, row, remote_text, *sums)) return utils::Unexpected(err);

  if (observer) observer->Confirming(row.ID);
  UploadConfirmation c = confirmUpload(client_, ctx, id, *sums, sleep_);
  return settleConfirmation(ctx, row, c, id, sealed_meta, *media_key);
}

// The callbacks capture parameters and locals by reference, so the step must not outlive this
// call; uploadOnce uses it before returning.
utils::Result<UploadOutcome> UploadService::UploadPhoto(const utils::ContextPtr& ctx, db::Medium& row,
                                                             UploadObserver* observer,
                                                             std::shared_ptr<media::ReadCloserWithSize> original,
                                                             const std::string& work_dir) {
  auto collection_id = repo_.GetDefaultCollectionId(ctx);
  db::Blob collection_key = repo_.GetDefaultCollectionKey(ctx);
  // Without the collection key the media key can't be sealed, so this is checked before any
  // pending create is looked at. An id of 0 counts as missing.
  if (!collection_id || *collection_id == 0 || collection_key.empty()) {
    return utils::Unexpected(utils::NewError("invalid collection id or collection key"));
  }

  // Handed from callback to callback: prepare fills pre and request, send dereferences request and
  // fills answer, files dereferences answer. Calling them in another order would read an empty
  // optional.
  PhotoPreProcessResult pre;
  std::optional<api::CreateMediaRequest> request;
  std::optional<api::CreateMediaResponse> answer;
  CreateStep step;
  step.prepare = [&](const crypto::ByteString& media_key) -> utils::Error {
    auto reps = provider_.GetAllImageRepresentationReader(ctx, &row, original);
    if (!reps) return reps.error();
    auto md = row.GetMetaData();
    if (!md) return md.error();
    if (!*md) return utils::NewError(fmt::format("media {} has no metadata", row.ID));
    pre.MetaData = std::make_shared<api::MediaMetaData>(std::move(**md));
    pre.FileMap = std::move(*reps);
    auto made = preparePhotoUploadRequest(pre, *collection_id, media_key, collection_key,
                                          static_cast<api::MediaType>(row.Type));
    if (!made) return utils::Errorf("failed to prepare photo upload request: {}", made.error());
    // Only the value 1 counts as set; anything else is sent as false.
    made->Liked = row.Liked == 1;
    made->Hidden = row.Hidden == 1;
    request = std::move(*made);
    return {};
  };
  step.send = [&](const utils::ContextPtr& c) {
    auto created = client_.CreatePhotoMediaRequest(c, *request);
    CreateAnswer out{created.status, created.err, std::nullopt};
    // The id is passed on only for a create that made its own record. A 409 may carry the id of an
    // existing one, which must not be recorded as pending for this row.
    if (created.answer && !created.err && created.status != 409) {
      out.id = created.answer->Id;
      answer = std::move(created.answer);
    }
    return out;
  };
  step.files = [&](const std::string& remote_text) {
    return pre.UploadFilesWithChecksumHeader(answer->UploadUrls, row.LocalReference.value_or(""), remote_text,
                                             answer->UseXxh3ChecksumHeader);
  };
  step.work_dir = [&] { return work_dir; };
  step.create_failed = fmt::format("failed to create media for {}", row.ID);
  step.files_failed = fmt::format("failed to upload media for {}", row.ID);
  step.send_failed = step.files_failed;
  return uploadOnce(ctx, row, observer, step);
}

}  // namespace vantorelm::sync
