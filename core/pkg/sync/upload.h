// The upload service: a found local file becomes a library item and then an
// encrypted item on the service.
//
// The facade's upload task calls, for one item at a time from each of its
// upload workers, `ImportNotImportedMediaItem` (content hashes with
// de-duplication, the automatic album of the file's folder, metadata from the
// file merged with what an importer stored and with a desktop-export sidecar, the queue
// state) and, for a row it returns in state -5, `UploadMediaItem` (archive
// members written out below the upload working folder, then the photo or the
// video path (upload_video.h): fresh media key, create request with sealed
// metadata and key, the sealed files sent to storage, the confirmation, the
// confirmed record stored). The
// outcome goes to an `UploadObserver`. `AddUpload` queues an item found while
// backups were manual. The service keeps no per-item state (a create that the
// service answered is recorded beside the row with the checksums of its files,
// so an interrupted upload is confirmed, not created twice); its only lock guards the file-concurrency
// override. Safe for concurrent use for different items.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/sync/upload_files.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// "storage quota exceeded": the service answered 507 to a create. Test with
// utils::Is; it survives wrapping.
extern const utils::Error ErrStorageQuotaExceeded;

// Folder names that never become an automatic album (compared in lower case).
extern const std::vector<std::string> kAutomaticAlbumExclusions;

struct VideoPreProcessingResult;
struct UploadConfirmation;

// What the photo or video path made of one item.
struct UploadOutcome {
  enum class Kind {
    kUploaded,          // confirmed and stored; `remote_id` is its server id
    kAlreadyOnService,  // the service answered 409 to the create: the row is
                        // dropped, the service's own record comes with a pull
    kKeptForPull,       // the confirmation answered without this create's
                        // record (a 409 naming another id, or no record): the
                        // row stays queued and unconfirmed, its pending create
                        // kept for the next pull or attempt
  };
  Kind kind = Kind::kUploaded;
  api::ID remote_id = 0;
};

class UploadService {
 public:
  // Every reference must outlive the service. `upload_concurrency` below 1
  // counts as 5.
  UploadService(db::Repo& repo, utils::Logger logger, std::shared_ptr<utils::HttpClient> upload_client,
                platform::Provider& provider, const api::ApiClient& client, platform::Platform& platform,
                int64_t upload_concurrency);

  // The pauses of the retry schedules (tests record them).
  void SetSleeper(utils::Sleeper sleep) { sleep_ = std::move(sleep); }

  void SetUploadConcurrencyOverride(int64_t n);
  void ClearUploadConcurrencyOverride();
  // The override when above 0, else the configured concurrency.
  int64_t currentUploadConcurrency() const;

  // Queues a row found while backups were manual (-6 to -5) and reports -5;
  // a row above 0 or in -7 is left alone. Unknown id: "could not find media
  // with id: %d".
  utils::Error AddUpload(const utils::ContextPtr& ctx, int64_t id, MediaObserver* observer);

  // Imports one not-yet-imported row from its original `original` (rewound
  // here before each read; the caller keeps and releases it). No row and no
  // error when the file is definitely gone (the row is deleted); a row with
  // another id when the file duplicates that row (this one is deleted); else
  // the updated row, in the state just written (-5 in backup mode "all", -6
  // otherwise). `item` is the caller's own lookup and is not used: the album
  // and the names come from the platform's lookup made here.
  utils::Result<std::optional<db::Medium>> ImportNotImportedMediaItem(const utils::ContextPtr& ctx,
                                                                     const db::Medium& row,
                                                                     const platform::LocalMediaItem& item,
                                                                     const std::string& backup_mode,
                                                                     media::ReadCloserWithSize& original);

  // Folds `duplicate` into `original`: the duplicate's albums are copied,
  // the duplicate is deleted, and the original takes its local reference when
  // it has none.
  utils::Result<db::Medium> handleDuplicate(const utils::ContextPtr& ctx, db::Medium original,
                                            const db::Medium& duplicate);

  // The automatic album of the item's folder.
  utils::Error CreateCollectionForMedia(const utils::ContextPtr& ctx, const platform::LocalMediaItem& item,
                                        int64_t media_id);

  // Applies the desktop-export sidecar "metadata/<name>.json" beside the file, if any.
  void checkForExportSidecar(const platform::LocalMediaItem& item, api::MediaMetaData& md) const;

  // Uploads one imported row (state -5) and returns what became of it: only
  // kUploaded is a confirmed item; kAlreadyOnService deleted the row;
  // kKeptForPull left it queued and unconfirmed. Reports Uploaded (for
  // kUploaded only) or Error to the observer (may be null). Photos and live
  // photos take the photo path, videos the video path in their own working
  // folder "uploads/%06d" of the data folder, removed afterwards; other types
  // fail with "file %s is not supported, supported formats include: %s".
  utils::Result<UploadOutcome::Kind> UploadMediaItem(const utils::ContextPtr& ctx, db::Medium row,
                                                     UploadObserver* observer,
                                                     std::shared_ptr<media::ReadCloserWithSize> original);

  // The photo and live-photo path; `work_dir` holds the sealed copies.
  utils::Result<UploadOutcome> UploadPhoto(const utils::ContextPtr& ctx, db::Medium& row,
                                                UploadObserver* observer,
                                                std::shared_ptr<media::ReadCloserWithSize> original,
                                                const std::string& work_dir);

  // The video path: still previews, the "1920le" rendition cut into segments
  // and the original cut into as many parts inside `work_dir`, the create
  // request, the transfer and the confirmation; the confirmed record stored.
  utils::Result<UploadOutcome> UploadVideo(const utils::ContextPtr& ctx, db::Medium& row, const std::string& work_dir,
                                           UploadObserver* observer,
                                           std::shared_ptr<media::ReadCloserWithSize> original);

  // The platform's description of the file; none when the file is
  // definitely gone (its path names nothing while its folder is there). Any
  // other failure (no permission, an unmounted drive, an I/O error) is
  // returned: the row must stay for a later run.
  utils::Result<std::optional<platform::LocalMediaItem>> lookUpLocalItem(const std::string& reference);

 private:
  // The item's private working folder "uploads/%06d" of the data folder
  // (0700); empty, after logging why, when it can't be made.
  std::string makeWorkDir(int64_t id);
  // Settles the create that an earlier run left unconfirmed: confirmed with
  // the checksums it stored (and adopted when the service already holds it),
  // or forgotten when the service can't confirm it or the file is no longer
  // the one it sealed. None when the caller must create the item anew.
  utils::Result<std::optional<UploadOutcome>> resumePending(const utils::ContextPtr& ctx, db::Medium& row,
                                                            UploadObserver* observer);

 public:
  // What the photo or the video path hands the one sequence of an upload:
  // how to seal the item under a new media key and build its create request,
  // how to send that request, the file list the answer's addresses give, the
  // working folder of the sealed copies, and the path's own texts for a
  // failed create, file list and transfer.
  struct CreateAnswer {
    int status = 0;
    utils::Error err;
    std::optional<api::ID> id;  // the new record's, when the create succeeded
  };
  struct CreateStep {
    std::function<utils::Error(const crypto::ByteString& media_key)> prepare;
    std::function<CreateAnswer(const utils::ContextPtr&)> send;
    // The files to send, stored under the server id's decimal text.
    std::function<utils::Result<UploadFiles>(const std::string& remote_id)> files;
    std::function<std::string()> work_dir;
    std::string create_failed;
    std::string files_failed;
    std::string send_failed;
  };

 private:
  // The one sequence of an upload, for photos and videos alike: an earlier
  // run's create is confirmed while the file is still the one it sealed;
  // otherwise the item is sealed anew, created, its pending create kept with
  // what it sealed, the sealed files sent, their checksums kept, confirmed,
  // and the record stored (or the row left for the pull).
  utils::Result<UploadOutcome> uploadOnce(const utils::ContextPtr& ctx, db::Medium& row, UploadObserver* observer,
                                          const CreateStep& step);
  // Acts on a confirmation of the create `id`: its record stored with the
  // metadata `sealed_meta` that the create sealed, or the row left for the
  // pull when the answer names another record.
  utils::Result<UploadOutcome> settleConfirmation(const utils::ContextPtr& ctx, db::Medium& row,
                                                  const UploadConfirmation& c, api::ID id,
                                                  const db::Blob& sealed_meta, const crypto::ByteString& key);
  // Leaves the row as the outcome asks and logs it; `what` is "photo" or "video".
  void settleOutcome(const utils::ContextPtr& ctx, db::Medium& row, const UploadOutcome& outcome,
                     std::string_view what, UploadObserver* observer,
                     std::chrono::steady_clock::time_point started);
  utils::Error keepChecksums(const utils::ContextPtr& ctx, const db::Medium& row, const std::string& remote_id,
                             const api::Checksums& sums);
  utils::Error storeConfirmed(const utils::ContextPtr& ctx, db::Medium& row, const db::Blob& sealed_meta,
                              const crypto::ByteString& key, const api::Media& record);

  db::Repo& repo_;
  utils::Logger logger_;
  std::shared_ptr<utils::HttpClient> upload_client_;
  platform::Provider& provider_;
  const api::ApiClient& client_;
  platform::Platform& platform_;
  int64_t upload_concurrency_;
  mutable std::shared_mutex override_mu_;
  int64_t override_concurrency_ = 0;
  utils::Sleeper sleep_ = utils::ThreadSleeper();
};

}  // namespace vantorelm::sync
