// The search-label and person half of the remote sync.
//
// Search labels and persons (face clusters) travel between the devices of an
// account as the service's search-label records: each carries one
// `SearchLabelSync` message sealed with the account's label key; a person is a
// message of type 10. `LabelSync` pulls those records into the library, pushes
// new labels and persons (one batched create whose answers give the server ids
// by position, labels first) and changed ones (batched patches, each batch's
// local bookkeeping done right after the service accepted it), and writes the
// changed label links of media into their metadata. Persons take part only
// while the feature flag "face_sync" is set: without it person records are
// passed over on the pull and no person is pushed.
//
// The pull stops at the first record that can't be opened and stores its
// cursor only after a page was processed completely, so that page is fetched
// again next run. One thread at a time; every repository call locks for
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Setting of the label pull's cursor; absent before the very first pull.
inline constexpr char kRemoteSearchLabelCursor[] = "remoteSearchLabelCursor";
// Records per page of the label pull.
inline constexpr int32_t kLabelPageSize = 2000;

// A person as it travels in a label record.
struct Person {
  std::string Name;
  std::optional<api::ID> MergedWith;    // server id of the person it went into
  bool Hidden = false;
  std::optional<int64_t> ThumbnailID;  // face id
  friend bool operator==(const Person&, const Person&) = default;
};

// The content of one opened label record.
using LabelOrPerson = std::variant<search::SearchLabel, Person>;

// One pulled record with its message opened.
struct RemoteSearchLabel {
  api::ID Id = 0;
  utils::Time UpdatedAt;
  api::SearchLabelStatus Status = 0;
  int16_t Version = 0;
  int32_t Format = 0;
  LabelOrPerson Label;
};

// The message of a label; `visible` is always written.
utils::Result<crypto::ByteString> Encode(const search::SearchLabel& label);
// The message of a person (type 10); `visible` is the negation of Hidden.
utils::Result<crypto::ByteString> EncodePerson(const Person& person);
// Type 10 gives a person, anything else a label. A message without
// `visible` is a label that isn't visible, or a person that isn't hidden.
utils::Result<LabelOrPerson> Decode(crypto::ByteView message);

// Opens and decodes a record; failures name its server id.
utils::Result<RemoteSearchLabel> decryptSearchLabelFromApi(crypto::ByteView label_key, const api::SearchLabel& record);
// The same with the label key set up once for a page.
utils::Result<RemoteSearchLabel> decryptSearchLabelFromApi(crypto::BlobOpener& label_key, const api::SearchLabel& record);
utils::Result<crypto::ByteString> encryptSearchLabelToApi(const search::SearchLabel& label, crypto::ByteView key);
utils::Result<crypto::ByteString> encryptPersonToApi(const Person& person, crypto::ByteView key);

class LabelSync {
 public:
  // Every reference must outlive the object.
  LabelSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger);

  // Pulls every page from "remoteSearchLabelCursor" on; `progress` (may be
  // empty) hears the running number of records received. A page that fails
  // to arrive, open or store ends the pull; its cursor is not stored.
  utils::Error SyncRemoteSearchLabels(const utils::ContextPtr& ctx, const std::function<void(int32_t)>& progress);

  // Creates new labels and persons on the service, then sends the changed
  // ones. Entries the service accepted before a failure keep their server ids
  // or are clean; the rest stay new or dirty for the next run.
  utils::Error SyncLocalSearchLabels(const utils::ContextPtr& ctx);

  // Writes the changed label links of media into their metadata and marks
  // those media locally modified. Only labels with a server id take part.
  utils::Error addLocallyChangedSearchLabelsToMedia(const utils::ContextPtr& ctx);

  utils::Error uploadNewLocalSearchLabels(const utils::ContextPtr& ctx);
  utils::Error syncLocallyModifiedSearchLabels(const utils::ContextPtr& ctx, crypto::ByteView label_key);
  // One page: labels found, merged, deleted or collected for one bulk insert,
  // persons (with `face_sync`) likewise. Stops at a record that can't be
  // opened; what earlier records changed stays.
  utils::Error processRemoteSearchLabels(const utils::ContextPtr& ctx, const std::vector<api::SearchLabel>& page,
                                         crypto::ByteView label_key, bool first_pull, bool face_sync);
  // Applies a pulled person to the local one with that server id; a new row
  // to insert when there is none (and the record is live).
  utils::Result<std::optional<db::Cluster>> processRemotePerson(const utils::ContextPtr& ctx,
                                                                const std::string& remote_id,
                                                                api::SearchLabelStatus status,
                                                                const utils::Time& updated_at, const Person& person);

 private:
  const api::ApiClient& client_;
  db::Repo& repo_;
  utils::Logger logger_;
};

}  // namespace vantorelm::sync
