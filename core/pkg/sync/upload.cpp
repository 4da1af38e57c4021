/*
 * Turns the row of a local file into a library item with hashes, metadata and a state, then sends
 * a queued row down the photo or video path and settles it by the outcome. The import comes first
 * and writes the state; the upload expects a row that the import or AddUpload has queued. Either
 * step can end with the row deleted: its file is gone, it duplicates another row, or the service
 * already holds it. Working folders are named after the row id, so two uploads of the same id at
 * once would write to and remove each other's files.
 */
#include "core/pkg/sync/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <istream>
#include <mutex>

#include <fmt/format.h>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/crypto/hash.h"
#include "core/pkg/media/reader_stream.h"
#include "core/pkg/photo/exif.h"
#include "core/pkg/platform/formats.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/safe_path.h"
#include "core/pkg/utils/timeutil.h"

namespace vantorelm::sync {

namespace fs = std::filesystem;

const utils::Error ErrStorageQuotaExceeded = utils::Error::Sentinel("storage quota exceeded");

// Entries must stay in lower case: the album check lowers the folder's name and compares it with
// these as they stand.
const std::vector<std::string> kAutomaticAlbumExclusions = {"camera", "photos",    "movies", "pictures",
                                                            "videos", "downloads", "dcim"};

namespace {

constexpr int64_t kDefaultUploadConcurrency = 5;
// The import writes -5 or -6, and AddUpload moves a row to -5. A row in -7 is passed over by
// AddUpload and, being below -6, never takes a duplicate in.
constexpr int64_t kStateQueued = -5;
constexpr int64_t kStateFound = -6;
constexpr int64_t kStateLeftAlone = -7;
constexpr int64_t kStateDeleted = 3;

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of a non-ASCII name can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The representation provider as the metadata extraction's source of originals.
class ProviderSource : public photo::OriginalSource {
 public:
  // Keeps references only, so it must not outlive the provider or the platform. The import makes
  // one on the stack for a single extraction.
  ProviderSource(platform::Provider& provider, platform::Platform& platform) : provider_(provider), platform_(platform) {}
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    return provider_.GetOriginalReader(path);
  }
  platform::Platform& GetPlatform() override { return platform_; }
  utils::Result<int64_t> GetOriginalSize(const std::string& path) override { return provider_.GetOriginalSize(path); }

 private:
  platform::Provider& provider_;
  platform::Platform& platform_;
};

// The digest of everything `in` yields from its start; `hash` reads a stream.
template <typename HashFn>
utils::Result<crypto::ByteString> HashFromStart(media::ReadCloserWithSize& in, HashFn hash) {
  // The import hashes the same reader twice; without the rewind the second digest would cover only
  // what the first left unread.
  if (utils::Error err = in.Reset()) return utils::Unexpected(utils::Errorf("rewind: {}", err));
  media::ReaderStreamBuf buf(in);
  std::istream stream(&buf);
  auto digest = hash(stream);
  // To the hash function a failed read looks like the end of the stream. The buffer's own error is
  // asked first, so the digest of a cut-off input is not taken for the file's.
  if (buf.err()) return utils::Unexpected(buf.err());
  return digest;
}

// "%dms" of the time since `start`.
std::string MillisSince(std::chrono::steady_clock::time_point start) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start).count());
}

// The first byte is the most significant: 00 00 00 00 00 00 01 02 gives 258. Bytes past the eighth
// are ignored, and a shorter input gives the number its bytes form.
uint64_t BigEndian64(const crypto::ByteString& bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

UploadService::UploadService(db::Repo& repo, utils::Logger logger, std::shared_ptr<utils::HttpClient> upload_client,
                             platform::Provider& provider, const api::ApiClient& client, platform::Platform& platform,
                             int64_t upload_concurrency)
    : repo_(repo),
      logger_(std::move(logger)),
      upload_client_(std::move(upload_client)),
      provider_(provider),
      client_(client),
      platform_(platform),
      upload_concurrency_(upload_concurrency > 0 ? upload_concurrency : kDefaultUploadConcurrency) {}

// A value of 0 or less counts as no override, so passing one has the same effect as clearing it.
void UploadService::SetUploadConcurrencyOverride(int64_t n) {
  std::unique_lock lock(override_mu_);
  override_concurrency_ = n;
}

void UploadService::ClearUploadConcurrencyOverride() {
  std::unique_lock lock(override_mu_);
  override_concurrency_ = 0;
}

int64_t UploadService::currentUploadConcurrency() const {
  std::shared_lock lock(override_mu_);
  return override_concurrency_ > 0 ? override_concurrency_ : upload_concurrency_;
}

utils::Error UploadService::AddUpload(const utils::ContextPtr& ctx, int64_t id, MediaObserver* observer) {
  auto row = repo_.FindMediaById(ctx, id);
  if (!row) return utils::NewError(fmt::format("could not find media with id: {}", id));
  // A row already in -5 passes this test, so it is marked again and the observer is told again.
  if (row->State > 0 || row->State == kStateLeftAlone) return {};
  if (utils::Error err = repo_.MarkForUpload(ctx, id)) return err;
  // The observer hears of the new state only after the repository has taken it.
  if (observer) observer->MediaStateUpdated(id, kStateQueued);
  return {};
}

namespace {

// Whether a path that names nothing is gone for good: its folder is there,
// or its folder went too and the nearest folder above that is still there
// holds other entries (a folder removed with its files). A bare mount point
// is empty while its drive is away, so what lay below one may come back.
bool GoneForGood(const std::string& path) {
  fs::path up = fs::path(path).parent_path();
  // For /mnt/d/trip/a.jpg with trip removed, the first stat fails with ENOENT and the walk moves
  // up to /mnt/d. The file counts as gone only if /mnt/d still lists something. A bare name such
  // as a.jpg has no parent path, so the loop is skipped and the answer is false.
  for (bool parent = true; !up.empty(); parent = false) {
    struct stat st {};
    if (::stat(up.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      // The file's own folder may be empty and still prove the file gone, since deleting its last
      // file leaves it that way. Only folders further up must hold an entry.
      if (parent) return true;
      std::error_code ec;
      fs::directory_iterator entries(up, ec);
      // The default iterator is the end position, so inequality means at least one entry. A folder
      // that can't be listed proves nothing and counts as not gone.
      return !ec && entries != fs::directory_iterator();
    }
    // Only ENOENT lets the walk climb. Any other error, such as a denied permission, says nothing
    // about the file, and a wrong "gone" would cost the row.
    if (errno != ENOENT) return false;
    fs::path next = up.parent_path();
    // The root is its own parent; without this test the loop would not end there.
    if (next == up) return false;
    up = std::move(next);
  }
  return false;
}

}  // namespace

// The platform's description of the file; none when the file is definitely
// gone (GoneForGood). Any other failure
// (no permission, an unmounted drive whose folders vanished with it, an I/O
// error) is returned, so the row stays and counts an upload error.
utils::Result<std::optional<platform::LocalMediaItem>> UploadService::lookUpLocalItem(const std::string& reference) {
  auto item = platform_.LocalMediaItem(reference);
  if (item) return std::optional<platform::LocalMediaItem>(std::move(*item));
  // An archive member is gone only with its archive; a folder or file whose
  // name merely holds ".zip" is a plain path.
  std::string path = reference;
  if (auto parts = platform::SplitZipPath(reference)) path = parts->archive;
  struct stat st {};
  // The path is asked directly, because the platform's failure alone doesn't tell a missing file
  // from an unreadable one. When the archive exists but the member can't be read, stat succeeds
  // and the error below is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (GoneForGood(path)) {
      logger_.Error("failed to get local media item apparently its gone now",
                    {{"local_reference", reference}, {"err", item.error()}});
      return std::optional<platform::LocalMediaItem>();
    }
  }
  return utils::Unexpected(utils::Errorf("failed to read local media item {}: {}", reference, item.error()));
}

// The state is written as the last step, after the hashes, the album and the metadata, so a
// failure on the way returns before this method queues the row.
utils::Result<std::optional<db::Medium>> UploadService::ImportNotImportedMediaItem(
    const utils::ContextPtr& ctx, const db::Medium& row, const platform::LocalMediaItem& /*item*/,
    const std::string& backup_mode, media::ReadCloserWithSize& original) {
  using Out = std::optional<db::Medium>;
  if (!row.LocalReference) return utils::Unexpected(utils::NewError(fmt::format("local reference is nil id={}", row.ID)));
  const std::string& reference = *row.LocalReference;
  auto looked_up = lookUpLocalItem(reference);
  if (!looked_up) return utils::Unexpected(looked_up.error());
  // A failed result means the lookup couldn't settle the matter and the row stays; only an empty
  // optional inside a good result deletes it.
  if (!*looked_up) {
    if (utils::Error err = repo_.DeleteMedia(ctx, row.ID)) return utils::Unexpected(err);
    return Out();
  }
  const platform::LocalMediaItem& item = **looked_up;

  auto xxh = HashFromStart(original, [](std::istream& in) { return crypto::XxHash3Reader(in); });
  if (!xxh) {
    return utils::Unexpected(utils::Errorf("failed to calculate xxh3Hash for item {}: {}", item.Name, xxh.error()));
  }
  const uint64_t xxh3 = BigEndian64(*xxh);

  // The album link is made before the duplicate checks, because handleDuplicate copies the albums
  // linked to this row. Made later, the folder's album would be lost for a file that gets folded.
  if (utils::Error err = CreateCollectionForMedia(ctx, item, row.ID)) {
    return utils::Unexpected(utils::Errorf("failed to associate item to local collection {}: {}", reference, err));
  }

  // Only the user's own media on the service (1, 2) or not yet uploaded take
  // a duplicate in: never a deleted row waiting for its push, never another
  // user's shared item.
  const int64_t account = repo_.GetAccountId();
  // Returns the first row that may take this one in, or null. The pointer leads into the vector
  // passed in, so that vector must live until the fold is done.
  auto fold_target = [&](const std::vector<db::Medium>& rows) -> const db::Medium* {
    for (const db::Medium& m : rows) {
      // Folding a row into itself would end in deleting it, so the row's own id is skipped even if
      // the repository lists it.
      if (m.ID == row.ID || m.FromShare) continue;
      // Ownership rules a row out only when both sides are known: a row without an owner, or an
      // account id of 0, passes.
      if (m.OwnerID && account != 0 && *m.OwnerID != account) continue;
      // Besides 1 and 2 this lets in -6 up to 0, so found (-6) and queued (-5) rows qualify, while
      // -7 and 3 do not.
      if (m.State == 1 || m.State == 2 || (m.State < 1 && m.State >= kStateFound)) return &m;
    }
    return nullptr;
  };

  // The xxh3 check comes first, so a file that folds here is not read a second time for its SHA-1.
  // Duplicates that fold_target turns down don't stop the import.
  auto by_xxh3 = repo_.SetXxh3OrFindDuplicates(ctx, row.ID, xxh3);
  if (!by_xxh3) return utils::Unexpected(by_xxh3.error());
  if (const db::Medium* target = fold_target(by_xxh3->duplicates)) {
    logger_.Debug("same xxHash detected", {{"local_reference", reference}, {"name", item.Name}});
    auto folded = handleDuplicate(ctx, *target, row);
    if (!folded) return utils::Unexpected(folded.error());
    return Out(std::move(*folded));
  }

  auto sha1 = HashFromStart(original, [](std::istream& in) { return crypto::Sha1HashReader(in); });
  if (!sha1) {
    return utils::Unexpected(utils::Errorf("failed to calculate sha1 hash for item {}: {}", item.Name, sha1.error()));
  }
  // An error from this call ends only the duplicate check; the digest still goes to the repository
  // with the import info below.
  if (auto by_sha1 = repo_.SetSha1OrFindDuplicates(ctx, row.ID, *sha1)) {
    if (const db::Medium* target = fold_target(by_sha1->duplicates)) {
      logger_.Debug("same sha1 detected, setting local reference", {{"local_reference", reference}, {"name", row.FileName}});
      auto folded = handleDuplicate(ctx, *target, row);
      if (!folded) return utils::Unexpected(folded.error());
      return Out(std::move(*folded));
    }
  }

  // The extraction opens the original itself; the caller's reader is rewound
  // again for whoever reads it next.
  utils::Result<api::MediaMetaData> extracted = utils::Unexpected(utils::Error());
  // Everything that is not a video, live photos included, takes the photo extraction.
  if (row.Type == platform::kTypeVideo) {
    extracted = provider_.GetVideoMetaData(ctx, item);
  } else {
    ProviderSource source(provider_, platform_);
    extracted = photo::ExtractPhotoMetaData(ctx, item, source);
  }
  if (!extracted) return utils::Unexpected(extracted.error());
  api::MediaMetaData parsed = std::move(*extracted);
  // Both dimensions are required, and a file without them fails before any of its metadata is
  // stored.
  if (parsed.Width == 0 || parsed.Height == 0) {
    return utils::Unexpected(utils::NewError(fmt::format("failed to detect width/height {} -> {}", reference, item.Name)));
  }
  logger_.Debug("found metadata for item", {{"metadata", static_cast<int64_t>(row.MetaData ? row.MetaData->size() : 0)},
                                            {"parsed", parsed.String()}});

  if (row.MetaData && !row.MetaData->empty()) {
    auto stored = row.GetMetaData();
    // Stored metadata that can't be decoded fails the import; going on would replace an importer's
    // values with the file's own.
    if (!stored || !*stored) {
      return utils::Unexpected(utils::NewError(fmt::format("failed to decode metadata for item {}", item.Name)));
    }
    const api::MediaMetaData& m = **stored;
    logger_.Debug("found metadata for item", {{"metadata", m.String()}, {"parsed", parsed.String()}});
    // The stored time wins unless it lies 24 hours or more after the file's own. Stored 49 hours
    // later, the file's time is kept; stored 11 hours later, or earlier than the file's, the
    // stored time replaces it. An invalid time on one side leaves the other in place.
    if (utils::IsValidTimestamp(m.Timestamp)) {
      bool keep_parsed = utils::IsValidTimestamp(parsed.Timestamp) &&
                         m.Timestamp.Sub(parsed.Timestamp) >= std::chrono::hours(24);
      if (!keep_parsed) parsed.Timestamp = m.Timestamp;
    }
    // Position and description are replaced only where the stored metadata has them, so what the
    // file itself tells is not wiped by a gap.
    if (m.GpsCoords) parsed.GpsCoords = m.GpsCoords;
    if (m.Description && !m.Description->empty()) parsed.Description = m.Description;
  }

  // Runs after the merge and before the time fallbacks, so the sidecar can still change merged
  // values, and a time it gives keeps the fallbacks from applying.
  checkForExportSidecar(item, parsed);

  // The fallbacks go from the most telling to the least: a time found in the name, the platform's
  // added date if it parses as RFC 3339, and last the present moment. One of them always applies,
  // so the import info gets a time.
  if (parsed.Timestamp.IsZero()) {
    if (auto from_name = utils::ExtractTimeFromName(parsed.Name)) {
      parsed.Timestamp = *from_name;
    } else if (auto added = utils::Time::ParseRFC3339(item.DateAdded); added && !item.DateAdded.empty()) {
      parsed.Timestamp = *added;
    } else {
      parsed.Timestamp = utils::Time::Now();
    }
  }

  db::Repo::ImportInfo info;
  info.Type = static_cast<api::MediaType>(row.Type);
  info.Name = item.Name;
  info.FileSize = original.Size();
  info.Height = parsed.Height;
  info.Width = parsed.Width;
  info.Position = parsed.GpsCoords;
  info.Device = parsed.Device;
  info.Ts = parsed.Timestamp;
  info.Xxh3 = xxh3;
  info.Sha1 = *sha1;
  info.Photo = parsed.PhotoMetaData;
  info.Video = parsed.VideoMetaData;
  info.Description = parsed.Description;
  // A like the row holds already (an import's favourite mark, a like given
  // before the file was imported) is kept: the platform's item knows none.
  info.Liked = item.Liked || row.Liked;
  auto stored = repo_.SetImportInfo(ctx, row.ID, info);
  if (!stored) {
    return utils::Unexpected(utils::Errorf("failed to add upload to local media item {}: {}", reference, stored.error()));
  }
  db::Medium out = std::move(*stored);
  // Changes only the returned copy, which then carries the reference from the platform's lookup
  // made here.
  out.LocalReference = item.LocalReference;

  const bool queue = backup_mode == db::kBackupModeAll;
  const int64_t state = queue ? kStateQueued : kStateFound;
  if (utils::Error err = repo_.SetMediaState(ctx, out.ID, state)) {
    return utils::Unexpected(utils::Errorf("failed to set media state to scanned for item {}: {}", out.ID, err));
  }
  if (queue) {
    logger_.Debug("added upload", {{"local_reference", reference}, {"type", out.Type}, {"size", info.FileSize},
                                   {"metadata", parsed.String()}});
  } else {
    logger_.Debug("added ignored", {{"id", out.ID}, {"item", item.Name}, {"type", out.Type}, {"size", info.FileSize},
                                    {"metadata", parsed.String()}});
  }
  // The caller decides by this state whether to upload now.
  out.State = state;
  return Out(std::move(out));
}

// The order matters. The albums are read while the duplicate's row still exists, and the reference
// moves over only after that row is deleted, so the two rows don't hold the same one at once.
utils::Result<db::Medium> UploadService::handleDuplicate(const utils::ContextPtr& ctx, db::Medium original,
                                                         const db::Medium& duplicate) {
  logger_.Debug("found duplicate", {{"original", original.String()}, {"duplicate", duplicate.String()}});
  auto collections = repo_.GetCollectionsForMedium(ctx, db::MediaId(duplicate.ID));
  if (!collections) {
    return utils::Unexpected(
        utils::Errorf("failed to get collections for duplicate {}: {}", duplicate.ID, collections.error()));
  }
  for (db::CollectionId c : *collections) {
    utils::Error err = repo_.AddMediaToCollection(ctx, c, db::MediaId(original.ID));
    if (!err) continue;
    // A constraint error means the original is in that album already, which is also what a repeat
    // after a half-finished fold meets. Any other error stops here, with the duplicate not yet
    // deleted.
    if (!db::IsConstraintError(err)) return utils::Unexpected(err);
    logger_.Debug("collection already contains media", {{"collection", c.value}, {"media", duplicate.String()}});
  }
  if (utils::Error err = repo_.DeleteMedia(ctx, duplicate.ID)) {
    return utils::Unexpected(utils::Errorf("failed to delete media {}: {}", duplicate.ID, err));
  }
  // An original that has a local file keeps it, and the duplicate's path is dropped with its row.
  if (original.LocalReference) return original;
  if (utils::Error err = repo_.SetMediaLocalReferenceById(ctx, original.ID, duplicate.LocalReference)) {
    return utils::Unexpected(
        utils::Errorf("failed to set local reference for original media {}: {}", duplicate.ID, err));
  }
  original.LocalReference = duplicate.LocalReference;
  return original;
}

utils::Error UploadService::CreateCollectionForMedia(const utils::ContextPtr& ctx, const platform::LocalMediaItem& item,
                                                     int64_t media_id) {
  // No folder name means no album. A name holding "burst" in any letter case, such as
  // IMG_BURST001.jpg, gets none either; both count as success.
  if (item.Collection.empty() || ToLower(item.Name).find("burst") != std::string::npos) return {};
  const std::string lower = ToLower(item.Collection);
  // The whole name has to match: "Camera" is excluded, "Camera 2" becomes an album.
  if (std::find(kAutomaticAlbumExclusions.begin(), kAutomaticAlbumExclusions.end(), lower) !=
      kAutomaticAlbumExclusions.end()) {
    return {};
  }
  // A key is made on each call, before it is known whether the album exists, because the next call
  // may have to create it.
  auto key = crypto::NewKey();
  if (!key) return key.error();
  auto collection = repo_.FindOrCreateCollection(ctx, item.Collection, *key, std::nullopt);
  if (!collection) return collection.error();
  utils::Error err = repo_.AddMediaToCollection(ctx, db::CollectionId(collection->ID), db::MediaId(media_id));
  // The item being in the album already is no failure, so an import that is run again gets past
  // this point.
  if (err && !db::IsConstraintError(err)) return err;
  // The first item to reach an album without a cover becomes its cover; later ones leave it alone.
  if (!collection->CoverMediaID) {
    // The cover is set even when the caller gives up meanwhile.
    return repo_.UpdateCoverId(utils::Context::Background(), db::MediaId(media_id), db::CollectionId(collection->ID));
  }
  return {};
}

std::string UploadService::makeWorkDir(int64_t id) {
  auto data = platform_.DataDirectory();
  if (!data) {
    logger_.Error("failed to get data directory", {{"err", data.error()}});
    return "";
  }
  // Id 42 gives uploads/000042. The width is a minimum, so ids above 999999 just make longer
  // names.
  std::string dir = (fs::path(*data) / "uploads" / fmt::format("{:06d}", id)).string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder is no error for create_directories, so the permissions are set each time
  // and also narrow a folder left by an earlier run.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) {
    logger_.Error("failed to create upload work directory", {{"id", id}, {"err", ec.message()}});
    // Callers go on with the empty name, and the cleanup guards in UploadMediaItem test for it
    // before they remove anything.
    return "";
  }
  return dir;
}

// Repository and provider failures are logged and not returned: the transfer is over by now, and
// the caller still gets the kind that the upload path reported.
void UploadService::settleOutcome(const utils::ContextPtr& ctx, db::Medium& row, const UploadOutcome& outcome,
                                  std::string_view what, UploadObserver* observer,
                                  std::chrono::steady_clock::time_point started) {
  const std::string kind(what);
  switch (outcome.kind) {
    case UploadOutcome::Kind::kUploaded:
      if (observer) observer->Uploaded(row.ID);
      // Set on the row passed in, which is UploadMediaItem's own copy, and used by the log line
      // below; nothing is stored here.
      row.RemoteID = std::to_string(outcome.remote_id);
      logger_.Info("uploaded " + kind, {{"id", row.ID}, {"name", row.FileName}, {"size", row.LocalSize.value_or(0)},
                                        {"remoteId", *row.RemoteID}, {"duration", MillisSince(started)}});
      return;
    case UploadOutcome::Kind::kAlreadyOnService:
      // The two steps don't depend on each other: the keys are released even when the row could
      // not be deleted.
      if (utils::Error e = repo_.DeleteMedia(ctx, row.ID)) logger_.Error(e.message());
      if (utils::Error e = provider_.ReleaseAllMediaKeys(ctx, row.ID)) logger_.Error(e.message());
      logger_.Warn(kind + " is already uploaded", {{"id", row.ID}, {"name", row.FileName}});
      return;
    // Nothing is deleted in this case; the row has to be there for the pull to find.
    case UploadOutcome::Kind::kKeptForPull:
      if (utils::Error e = provider_.ReleaseAllMediaKeys(ctx, row.ID)) logger_.Error(e.message());
      logger_.Warn(kind + " upload ended without its record, kept for the next pull",
                   {{"id", row.ID}, {"remoteId", std::to_string(outcome.remote_id)}});
      return;
  }
}

// The row comes by value because an archive member's LocalReference is pointed at its extracted
// copy below; `reference` keeps the first path for the log lines and messages.
utils::Result<UploadOutcome::Kind> UploadService::UploadMediaItem(const utils::ContextPtr& ctx, db::Medium row,
                                                                  UploadObserver* observer,
                                                                  std::shared_ptr<media::ReadCloserWithSize> original) {
  using Out = utils::Result<UploadOutcome::Kind>;
  const auto start = std::chrono::steady_clock::now();
  auto millis = [&] { return MillisSince(start); };
  const std::string reference = row.LocalReference.value_or("");

  // An archive member becomes a plain file below the upload working folder for
  // the tools that make the previews; the row keeps its archive path.
  std::string takeout_dir;
  // An empty name means there is nothing to remove, which holds until the extraction folder is
  // made. The error_code form keeps a failed removal from throwing out of the destructor. Being
  // declared this early, the guard for the extracted file runs after the upload path and its own
  // cleanups are done.
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      if (dir.empty()) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } takeout_cleanup;
  if (platform::SplitZipPath(reference)) {
    auto entry = platform::NewZipFileReader(reference);
    if (!entry) {
      logger_.Error("failed to create zip reader", {{"id", row.ID}, {"err", entry.error()}});
      return utils::Unexpected(entry.error());
    }
    // Closes the entry when this block ends, on the error returns too, so it is not held open
    // during the upload.
    struct CloseEntry {
      platform::ZipFileReader& r;
      ~CloseEntry() { (void)r.Close(); }
    } close_entry{**entry};
    auto cache_dir = platform_.CacheDirectory();
    if (!cache_dir) return utils::Unexpected(cache_dir.error());
    // The row id in the folder name keeps members of the same name apart when several workers
    // extract at once.
    takeout_dir = (fs::path(*cache_dir) / "takeout" / fmt::format("upload_{:06d}", row.ID)).string();
    // The member's name comes from inside the archive, so it is sanitized and joined through
    // SafeJoin, whose failure ends the upload before anything is created.
    auto target = utils::SafeJoin(takeout_dir, platform::SanitizePathForOS((*entry)->FilePath));
    if (!target) return utils::Unexpected(target.error());
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return utils::Unexpected(utils::NewError(fmt::format("create {}: {}", target->parent_path().string(), ec.message())));
    // Set before the file is opened, so a copy that breaks off halfway is removed as well.
    takeout_cleanup.dir = takeout_dir;
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    if (!out) return utils::Unexpected(utils::NewError(fmt::format("create {}: {}", target->string(), std::strerror(errno))));
    // Copying through a 1 MiB buffer keeps a large member from being held in memory whole; a read
    // of 0 bytes marks its end.
    std::vector<char> buf(1 << 20);
    while (true) {
      auto n = (*entry)->Read(buf.data(), buf.size());
      if (!n) return utils::Unexpected(n.error());
      if (*n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
    }
    // Closing flushes the last buffered bytes, and a full disk may show only then, so the stream
    // is tested afterwards. A write that failed inside the loop also surfaces here, since the
    // stream keeps its failed state.
    out.close();
    if (!out) return utils::Unexpected(utils::NewError(fmt::format("write {}: failed", target->string())));
    row.LocalReference = target->string();
  }

  // The import's hashing leaves the reader at its end, so it is rewound before an upload path
  // reads it.
  if (utils::Error err = original->Reset()) return utils::Unexpected(err);

  utils::Result<UploadOutcome> outcome = utils::Unexpected(utils::Error());
  const auto upload_start = std::chrono::steady_clock::now();
  std::string_view what = "photo";
  if (row.Type == platform::kTypePhoto || row.Type == platform::kTypeLivePhoto) {
    logger_.Debug("uploading photo",
                  {{"id", row.ID}, {"name", row.FileName}, {"size", row.LocalSize.value_or(0)}, {"localReference", reference}});
    // The sealed copies of this item live in its own private folder.
    const std::string work_dir = makeWorkDir(row.ID);
    // The folder goes as soon as the photo path has returned, after a success as after a failure.
    RemoveOnExit work_cleanup{work_dir};
    outcome = UploadPhoto(ctx, row, observer, original, work_dir);
    if (!outcome) {
      // Only a failed photo upload is handled here; settleOutcome releases the keys for an item
      // already on the service or kept for the pull.
      if (utils::Error e = provider_.ReleaseAllMediaKeys(ctx, row.ID)) {
        logger_.Warn("failed to release media keys", {{"err", e}});
      }
    }
  } else if (row.Type == platform::kTypeVideo) {
    what = "video";
    logger_.Debug("uploading video",
                  {{"id", row.ID}, {"name", row.FileName}, {"size", row.LocalSize.value_or(0)}, {"localReference", reference}});
    const std::string work_dir = makeWorkDir(row.ID);
    // Whatever the outcome, nothing of the item's files stays behind: the
    // cached stills and copies, the rendition, the parts and sealed copies.
    struct VideoCleanup {
      // References are enough, because the row and the folder's name are declared before the guard
      // and so outlive it.
      UploadService& s;
      const db::Medium& row;
      const std::string& dir;
      ~VideoCleanup() {
        // Uses the background context, so the keys are released even when the caller's context was
        // cancelled during the upload.
        if (utils::Error e = s.provider_.ReleaseAllMediaKeys(utils::Context::Background(), row.ID)) {
          s.logger_.Error(e.message());
        }
        if (utils::Error e = s.provider_.ReleaseVideoUploadRepresentations(row.ID, row.FileName)) {
          s.logger_.Warn("failed to clean video upload", {{"id", row.ID}, {"err", e}});
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
        if (ec) s.logger_.Error("failed to cleanup video work directory: " + ec.message());
      }
    } video_cleanup{*this, row, work_dir};
    // The guard above runs when this branch ends, before the outcome is looked at, so nothing
    // after this point may count on the video's working files.
    outcome = UploadVideo(ctx, row, work_dir, observer, original);
  } else {
    std::string formats;
    for (std::string_view ext : platform::kPhotoExtensions) {
      if (!formats.empty()) formats += ", ";
      formats += ext;
    }
    return utils::Unexpected(
        utils::NewError(fmt::format("file {} is not supported, supported formats include: {}", reference, formats)));
  }
  if (!outcome) {
    // The observer hears of the failure before the caller gets it, and settleOutcome is then
    // skipped.
    if (observer) observer->Error(row.ID, outcome.error());
    return utils::Unexpected(outcome.error());
  }
  settleOutcome(ctx, row, *outcome, what, observer, upload_start);
  // The albums this item covers take its server id when the confirmed record
  // is stored (the repository marks them, on this road and the pull's alike).
  logger_.Debug("uploading took ", {{"id", row.ID}, {"localRef", reference}, {"duration", millis()}});
  return Out(outcome->kind);
}

}  // namespace vantorelm::sync
