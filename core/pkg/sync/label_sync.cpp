/*
 * Exchanges search labels and persons with the service, where both travel as the same kind of
 * sealed record and only the type inside the sealed text tells them apart. A pull goes page by
 * page, opens each record, applies it to the database and then stores the cursor. A push first
 * creates records for rows without server id, then sends changes and deletions of known ones; rows
 * are settled only after the service accepted their batch. Persons take part only while the face
 * flag is set. A last step writes changed label links into media metadata, for the media push to
 * carry.
 */
#include "core/pkg/sync/label_sync.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/pkg/api/server_id.h"
#include "core/pkg/protobuf/searchlabel.pb.h"
#include "core/pkg/sync/remote_id.h"

namespace vantorelm::sync {
namespace {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

constexpr char kFaceSyncFlag[] = "face_sync";

// Shared last step of both encoders; protobuf writes into a string, while encryption works on
// bytes.
Result<crypto::ByteString> Serialize(const pb::SearchLabelSync& message) {
  std::string out;
  if (!message.SerializeToString(&out)) return utils::Unexpected(utils::NewError("could not serialize the label"));
  return crypto::ByteString(out.begin(), out.end());
}

// What to do locally once the service accepted a changed record.
enum class LocalChange { kDeleteLabel = 0, kCleanLabel = 1, kDeletePerson = 2, kCleanPerson = 3 };
// The local half of one update request. It sits at the same index as its request entry, so an
// accepted batch can be traced back to its rows. `updateType` decides which of `label` and
// `person` is filled; the other stays default.
struct LocalSearchLabelChange {
  int64_t id = 0;  // local row id
  LocalChange updateType = LocalChange::kCleanLabel;
  // The row as it was read and sent: it is settled only while it still
  // holds these values.
  db::SearchLabel label;
  db::Cluster person;
};

// Measured on the steady clock, so a change of the system time can't distort the duration.
std::string Elapsed(std::chrono::steady_clock::time_point start) {
  return utils::FormatGoDuration(
      std::chrono::duration_cast<utils::Duration>(std::chrono::steady_clock::now() - start));
}

}  // namespace

// Leaves the merge target and thumbnail unset, as these belong to persons. The type must not be
// the person type, or `Decode` would read the result as a person.
Result<crypto::ByteString> Encode(const search::SearchLabel& label) {
  pb::SearchLabelSync m;
  m.set_type(static_cast<int32_t>(label.Type));
  m.set_value(label.Value);
  m.set_languageid(static_cast<int32_t>(label.LanguageId));
  m.set_autocompleteorder(static_cast<int32_t>(label.AutoCompleteOrder));
  m.set_visible(label.Visible);
  return Serialize(m);
}

// The message stores visibility, the person hiding, so the flag is inverted here and again in
// `Decode`. Merge target and thumbnail are set only when present, which lets the reader tell an
// absent value from 0.
Result<crypto::ByteString> EncodePerson(const Person& person) {
  pb::SearchLabelSync m;
  m.set_type(static_cast<int32_t>(search::kLabelTypePerson));
  m.set_value(person.Name);
  if (person.MergedWith) m.set_mergedwith(*person.MergedWith);
  m.set_visible(!person.Hidden);
  if (person.ThumbnailID) m.set_thumbnailid(*person.ThumbnailID);
  return Serialize(m);
}

// The inverse of both encoders: the type picks which one of the two comes out. Person messages
// carry no language or order, and none is read for them.
Result<LabelOrPerson> Decode(crypto::ByteView message) {
  pb::SearchLabelSync m;
  if (!m.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return utils::Unexpected(utils::NewError("could not parse the label message"));
  }
  if (m.type() == search::kLabelTypePerson) {
    Person p;
    p.Name = m.value();
    if (m.has_mergedwith()) p.MergedWith = m.mergedwith();
    if (m.has_thumbnailid()) p.ThumbnailID = m.thumbnailid();
    // A message without the flag gives a shown person: hidden needs the flag to be present and
    // false.
    p.Hidden = m.has_visible() && !m.visible();
    return LabelOrPerson(std::move(p));
  }
  search::SearchLabel l;
  l.Type = m.type();
  l.Value = m.value();
  l.LanguageId = m.languageid();
  l.AutoCompleteOrder = m.autocompleteorder();
  // For labels the absent flag works the other way: without it the label is not visible.
  l.Visible = m.has_visible() && m.visible();
  return LabelOrPerson(std::move(l));
}

namespace {

// A record without sealed text yields an empty view, so the decryption gets to judge that case and
// no null is dereferenced. The view points into the record, which must outlive it.
crypto::ByteView SealedLabel(const api::SearchLabel& record) {
  return record.CryLabel ? crypto::ByteView(*record.CryLabel) : crypto::ByteView();
}

// The record with its opened text, as the label key opened it.
Result<RemoteSearchLabel> DecodeOpenedLabel(const api::SearchLabel& record, Result<crypto::ByteString> plain) {
  // Takes the decryption's result, failed or not, so that both overloads below report errors in
  // the same words and with the record's id.
  if (!plain) {
    return utils::Unexpected(utils::Errorf("error decrypting collectionKey for search label {}: {}",
                                           api::IdString(record.Id), plain.error()));
  }
  auto decoded = Decode(*plain);
  if (!decoded) {
    return utils::Unexpected(
        utils::Errorf("error decoding search label {}: {}", api::IdString(record.Id), decoded.error()));
  }
  // Only the label or person comes from the sealed text; id, time, status, version and format are
  // copied from the record around it.
  return RemoteSearchLabel{record.Id, record.UpdatedAt, record.Status, record.Version, record.Format,
                           std::move(*decoded)};
}

}  // namespace

// For a single record: the key is handed over anew with each call.
Result<RemoteSearchLabel> decryptSearchLabelFromApi(crypto::ByteView label_key, const api::SearchLabel& record) {
  return DecodeOpenedLabel(record, crypto::Decrypt(SealedLabel(record), label_key));
}

// For many records under one key: the caller prepares the opener once and uses it again for each
// record.
Result<RemoteSearchLabel> decryptSearchLabelFromApi(crypto::BlobOpener& label_key, const api::SearchLabel& record) {
  return DecodeOpenedLabel(record, label_key.Decrypt(SealedLabel(record)));
}

// Encodes, then seals under the label key; the result is what goes into a create or update request
// as it is.
Result<crypto::ByteString> encryptSearchLabelToApi(const search::SearchLabel& label, crypto::ByteView key) {
  auto message = Encode(label);
  if (!message) return utils::Unexpected(utils::Errorf("error encoding search label {}: {}", label.Value, message.error()));
  auto sealed = crypto::Encrypt(*message, key);
  if (!sealed) {
    return utils::Unexpected(utils::Errorf("error encrypting search label {}: {}", label.Value, sealed.error()));
  }
  return sealed;
}

// Same path as for labels, with the person message. Deletions and merges are sealed through here
// as well, since their record also carries text.
Result<crypto::ByteString> encryptPersonToApi(const Person& person, crypto::ByteView key) {
  auto message = EncodePerson(person);
  if (!message) return utils::Unexpected(utils::Errorf("error encoding person {}: {}", person.Name, message.error()));
  auto sealed = crypto::Encrypt(*message, key);
  if (!sealed) return utils::Unexpected(utils::Errorf("error encrypting person {}: {}", person.Name, sealed.error()));
  return sealed;
}

LabelSync::LabelSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger)
    : client_(client), repo_(repo), logger_(logger) {}

// ---- pull ----

Error LabelSync::SyncRemoteSearchLabels(const ContextPtr& ctx, const std::function<void(int32_t)>& progress) {
  // Key and face flag are read once before the loop, so all pages of one pull are treated alike
  // even if a setting changes meanwhile.
  const db::Blob label_key = repo_.GetLabelKey(ctx);
  auto stored = repo_.GetSetting(ctx, kRemoteSearchLabelCursor);
  if (!stored) return utils::Errorf("could not read {}: {}", kRemoteSearchLabelCursor, stored.error());
  // Only a cursor that was never stored marks the first pull; an empty one
  // that was stored does not.
  const bool first_pull = !stored->has_value();
  const bool face_sync = repo_.IsFeatureEnabled(ctx, kFaceSyncFlag);
  std::string cursor = stored->value_or("");
  int32_t received = 0;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    auto page = client_.SyncSearchLabels(ctx, api::PageRequest{cursor, kLabelPageSize, "", ""});
    if (!page) return utils::Errorf("could not sync search labels: {}", page.error());
    logger_.Debug("retrieved search labels",
                  {{"count", static_cast<int64_t>(page->Result.size())}, {"duration", Elapsed(start)}});
    // The page is applied before its cursor is stored. A failure here leaves the old cursor in
    // place, so the next pull fetches the same page again rather than losing it.
    if (Error e = processRemoteSearchLabels(ctx, page->Result, label_key, first_pull, face_sync)) {
      return utils::Errorf("could not process remote search labels: {}", e);
    }
    received += static_cast<int32_t>(page->Result.size());
    // Reports the running total: pages of 100 and 40 records give 100, then 140.
    if (progress) progress(received);
    if (Error e = repo_.SetSetting(ctx, kRemoteSearchLabelCursor, page->NextCursor)) {
      return utils::Errorf("could not set search label cursor: {}", e);
    }
    // Checked after the cursor was stored, so the last page's cursor is kept too and the next pull
    // continues from there.
    if (!page->HasNext) return {};
    // A service that announces more pages without moving its cursor would
    // keep this loop going for ever.
    if (page->NextCursor == cursor) {
      return utils::NewError("search label pull: the service announced more pages without a new cursor");
    }
    cursor = page->NextCursor;
  }
}

// Applies one page. Deletions, merges and newly linked server ids take effect at once inside the
// loop, while new rows are collected and inserted together at the end; an error in between
// discards the collected ones. The caller then keeps its old cursor and the page comes again, so
// the steps must bear being repeated.
Error LabelSync::processRemoteSearchLabels(const ContextPtr& ctx, const std::vector<api::SearchLabel>& page,
                                           crypto::ByteView label_key, bool first_pull, bool face_sync) {
  std::vector<db::InsertRemoteSearchLabelParams> labels;
  std::vector<db::Cluster> persons;
  auto opener = crypto::BlobOpener::New(label_key);
  for (const api::SearchLabel& record : page) {
    // If no opener can be made from the key, each record is decrypted with the key itself, and any
    // failure then surfaces with the id of the record concerned.
    auto opened = opener ? decryptSearchLabelFromApi(*opener, record) : decryptSearchLabelFromApi(label_key, record);
    // One label or person that can't be opened ends the whole page.
    if (!opened) return utils::Errorf("could not decrypt search label: {}", opened.error());
    const std::string remote_id = api::IdString(opened->Id);

    if (const Person* person = std::get_if<Person>(&opened->Label)) {
      // Comes after decryption because the kind of a record is known only from its sealed text.
      if (!face_sync) continue;
      auto row = processRemotePerson(ctx, remote_id, opened->Status, opened->UpdatedAt, *person);
      if (!row) {
        // A failing person is logged and skipped, unlike a failing label step, which ends the
        // page.
        logger_.Error("could not process remote person", {{"remote id", remote_id}, {"err", row.error().message()}});
        continue;
      }
      // An empty result means that the record was already dealt with or needs nothing; only a
      // filled one is a new person to insert.
      if (*row) persons.push_back(std::move(**row));
      continue;
    }

    const search::SearchLabel& label = std::get<search::SearchLabel>(opened->Label);
    std::optional<db::SearchLabel> local;
    // On the first pull no lookup is made: each live label goes to the bulk insert and each
    // deleted one is skipped.
    if (!first_pull) {
      // Finding no row is an expected outcome and not an error; it leads to the search by text
      // below.
      auto found = OptionalRow(repo_.FindSearchLabelByRemoteId(ctx, remote_id));
      if (!found) return utils::Errorf("could not find search label by remote id: {}", found.error());
      local = std::move(*found);
      if (!local) {
        // A label this device made before it ever pulled, not yet pushed:
        // it takes the server id instead of being stored twice.
        local = repo_.FindSearchLabelExactMatch(ctx, label.LanguageId, label.Type, label.Value);
        if (local) {
          if (Error e = repo_.SetRemoteSearchLabelInfo(ctx, remote_id, local->ID)) {
            return utils::Errorf("could not set remote search label id: {}", e);
          }
        }
      }
    }
    if (!local) {
      // Deleted on the service and never stored here: there is nothing to remove, and inserting it
      // would bring it back.
      if (opened->Status == 1) {
        logger_.Debug("skipping deleted search label", {{"remote id", remote_id}});
        continue;
      }
      labels.push_back(db::InsertRemoteSearchLabelParams{label.LanguageId, label.Type, label.Value,
                                                         label.AutoCompleteOrder, 0, remote_id, label.Visible});
      continue;
    }
    // A label that was matched by text just above comes through here as well, so a deleted record
    // can remove it in the same pass.
    if (opened->Status == 1) {
      auto has_media = repo_.SearchLabelHasMedia(ctx, local->ID);
      if (!has_media) return utils::Errorf("could not check if search label has media: {}", has_media.error());
      // A label still linked to media stays: those links would be lost.
      if (!*has_media) {
        if (Error e = repo_.DeleteSearchLabel(ctx, local->ID)) return utils::Errorf("could not delete search label: {}", e);
      }
    }
    // A live record of a known label changes nothing: the local text, order
    // and visible flag stay.
  }
  // Has to succeed before the function returns without error, because the caller then moves the
  // cursor past these records.
  if (Error e = repo_.InsertSearchLabelsBulk(ctx, labels)) return utils::Errorf("could not insert remote search labels: {}", e);
  if (!persons.empty()) {
    if (Error e = repo_.InsertClustersBulk(ctx, persons)) return utils::Errorf("could not insert remote persons: {}", e);
  }
  return {};
}

// Brings one person record in line with the local row. Returns a row to insert when the person is
// new, and an empty value when it was updated, merged, removed or skipped. Changes to a known
// person are written here directly, so the caller must not insert anything for them.
Result<std::optional<db::Cluster>> LabelSync::processRemotePerson(const ContextPtr& ctx, const std::string& remote_id,
                                                                  api::SearchLabelStatus status,
                                                                  const utils::Time& updated_at,
                                                                  const Person& person) {
  using None = std::optional<db::Cluster>;
  auto found = repo_.FindClusterByRemoteId(ctx, remote_id);
  if (!found) return utils::Unexpected(utils::Errorf("could not query person by remote id: {}", found.error()));
  if (!*found) {
    // Deleted before this device ever knew the person.
    if (status == 1) return None();
    db::Cluster row;
    row.RemoteID = remote_id;
    row.Name = person.Name;
    row.Hidden = person.Hidden;
    row.ThumbnailID = person.ThumbnailID;
    return None(std::move(row));
  }
  const db::Cluster& local = **found;
  // The later change wins and a tie goes to the service: with a local change at 10:05, a record of
  // 10:04 is skipped and one of 10:05 applied. A person without a local time takes any record.
  if (local.UpdatedAt && updated_at < *local.UpdatedAt) {
    logger_.Debug("remote change on person older than last local change, skipping",
                  {{"remote id", remote_id},
                   {"name", person.Name},
                   {"updated at", updated_at.FormatRFC3339Nano()},
                   {"local updated at", local.UpdatedAt->FormatRFC3339Nano()}});
    return None();
  }
  if (status > 0) {
    // A merge arrives as a deletion that names the person merged into. It must be told from a
    // plain deletion, which would remove the person without handing anything over to the target.
    if (person.MergedWith) {
      // The message names the target by server id, while the merge needs the local one.
      auto target = repo_.FindClusterByRemoteId(ctx, api::IdString(*person.MergedWith));
      if (!target) {
        return utils::Unexpected(utils::Errorf("could not query merged person by remote id: {}", target.error()));
      }
      if (!*target) {
        logger_.Warn("could not find merged person locally", {{"remote id", api::IdString(*person.MergedWith)}});
        // Without the target the local person is left as it is, and the record counts as handled.
        return None();
      }
      // The order of the ids matters: first the person that remains, then the one merged into it.
      if (Error e = repo_.MergeClustersRemote(ctx, (*target)->ID, local.ID)) {
        return utils::Unexpected(utils::Errorf("could not merge person clusters: {}", e));
      }
      return None();
    }
    if (Error e = repo_.RemoveCluster(ctx, local.ID)) {
      return utils::Unexpected(utils::Errorf("could not remove person {}: {}", local.Name, e));
    }
    return None();
  }
  // Name, hidden state and thumbnail are compared one by one, so a record that brings nothing new
  // writes nothing. An error partway leaves the earlier fields changed; a repeat then finds them
  // equal and goes on with the rest.
  if (person.Name != local.Name) {
    if (Error e = repo_.RenameCluster(ctx, person.Name, local.ID, false)) {
      return utils::Unexpected(utils::Errorf("could not rename person from {} to {}: {}", local.Name, person.Name, e));
    }
  }
  if (person.Hidden != local.Hidden) {
    if (Error e = repo_.SetHideCluster(ctx, local.ID, person.Hidden, false)) {
      return utils::Unexpected(utils::Errorf("could not set person hidden state: {}", e));
    }
  }
  if (person.ThumbnailID != local.ThumbnailID) {
    // A thumbnail removed on the other side arrives as an absent value and is passed on as 0.
    if (Error e = repo_.SetFaceClusterThumbnail(ctx, person.ThumbnailID.value_or(0), local.ID, false)) {
      return utils::Unexpected(utils::Errorf("could not set person thumbnail: {}", e));
    }
  }
  return None();
}

// ---- push ----

Error LabelSync::SyncLocalSearchLabels(const ContextPtr& ctx) {
  // New rows go first because the second step can only address rows with a server id. It also lets
  // a person merged into a brand-new one be sent in the same run: the target has its id by then.
  const db::Blob label_key = repo_.GetLabelKey(ctx);
  if (Error e = uploadNewLocalSearchLabels(ctx)) return utils::Errorf("could not upload new local search labels: {}", e);
  if (Error e = syncLocallyModifiedSearchLabels(ctx, label_key)) {
    return utils::Errorf("could not sync locally modified search labels: {}", e);
  }
  return {};
}

// Creates records for labels and persons that have no server id yet. Both kinds go into one list,
// labels first, because the service's answers can be assigned only by position; that order must
// hold until the last answer is processed.
Error LabelSync::uploadNewLocalSearchLabels(const ContextPtr& ctx) {
  const db::Blob label_key = repo_.GetLabelKey(ctx);
  auto labels = repo_.GetNewLocalSearchLabels(ctx);
  if (!labels) return utils::Errorf("could not find new local search labels: {}", labels.error());
  std::vector<api::CreateSearchLabelRequestEntry> entries;
  entries.reserve(labels->size());
  for (const db::SearchLabel& row : *labels) {
    auto sealed = encryptSearchLabelToApi(
        search::SearchLabel{row.LabelType, row.Text, row.Language, row.AutocompleteOrder, row.Visible}, label_key);
    if (!sealed) return utils::Errorf("could not encrypt search label: {}", sealed.error());
    entries.push_back({std::move(*sealed)});
  }
  // Runs parallel to the part of `entries` behind the labels. Persons that are skipped below must
  // be added to neither list, or later answers would be given to the wrong person.
  std::vector<int64_t> person_ids;
  if (repo_.IsFeatureEnabled(ctx, kFaceSyncFlag)) {
    auto persons = repo_.GetNewClusters(ctx);
    if (!persons) return utils::Errorf("error querying new local persons: {}", persons.error());
    for (const db::Cluster& p : *persons) {
      if (p.MergedWith) {
        // Never on the service: nothing there to merge into it.
        logger_.Info("removing merged, unsynced person", {{"id", p.ID}, {"name", p.Name}, {"merged with", *p.MergedWith}});
        // Whether or not the removal succeeds, the person isn't sent.
        if (Error e = repo_.RemoveCluster(ctx, p.ID)) {
          logger_.Error("could not remove merged person", {{"id", p.ID}, {"name", p.Name}, {"err", e.message()}});
        }
        continue;
      }
      auto sealed = encryptPersonToApi(Person{p.Name, std::nullopt, p.Hidden, p.ThumbnailID}, label_key);
      if (!sealed) return utils::Errorf("could not encrypt person label: {}", sealed.error());
      entries.push_back({std::move(*sealed)});
      person_ids.push_back(p.ID);
    }
  }
  // The border between the two kinds. With 3 labels and 2 persons, position 2 is the last label
  // and position 3 is `person_ids[0]`.
  const size_t label_count = labels->size();
  return api::BatchedRequest<api::CreateSearchLabelRequestEntry>(
      ctx, std::span<const api::CreateSearchLabelRequestEntry>(entries),
      [this](const ContextPtr& c, std::span<const api::CreateSearchLabelRequestEntry> batch) {
        return client_.CreateSearchLabels(c, batch);
      },
      [&](const ContextPtr& c, const api::CreateSearchLabelResponse& created, size_t offset) -> Error {
        // The answers name their entries only by position: more answers than
        // entries sent can't be matched to anything.
        const size_t sent = std::min(api::kBatchSize, entries.size() - offset);
        if (created.size() > sent) {
          return utils::NewError(
              fmt::format("the service answered {} created search labels for {} sent", created.size(), sent));
        }
        for (size_t i = 0; i < created.size(); ++i) {
          // Answers count from 0 in each batch, so the offset is needed to find the entry in the
          // whole list.
          const size_t position = offset + i;
          const std::string remote_id = api::IdString(created[i].Id);
          if (position < label_count) {
            // A label edited or deleted while it was being created stays
            // dirty: the next push sends that change to the new record.
            if (Error e = repo_.SetRemoteSearchLabelInfoIfUnchanged(c, (*labels)[position], remote_id)) {
              return utils::Errorf("could not set remote search label id: {}", e);
            }
          } else if (Error e = repo_.SetRemoteClusterInfo(c, remote_id, person_ids[position - label_count])) {
            return utils::Errorf("could not set remote person id: {}", e);
          }
        }
        return {};
      },
      api::kBatchSize);
}

// Sends changes and deletions of rows the service already knows. `entries` holds what is sent and
// `changes` what to do locally afterwards; both grow together, so the same index means the same
// row. A row that is skipped goes into neither and keeps its mark.
Error LabelSync::syncLocallyModifiedSearchLabels(const ContextPtr& ctx, crypto::ByteView label_key) {
  auto labels = repo_.GetLocallyModifiedSearchLabels(ctx);
  if (!labels) return utils::Errorf("couldn't find local search label changes: {}", labels.error());
  std::vector<api::UpdateSearchLabelRequestEntry> entries;
  std::vector<LocalSearchLabelChange> changes;
  for (const db::SearchLabel& row : *labels) {
    auto id = ParseRemoteId(row.RemoteID.value_or(""));
    if (!id) {
      // Without a usable id the service can't be told which record is meant; the row is left out
      // and the others still go.
      logger_.Error("skipping changed search label with an invalid remote id", {{"id", row.ID}});
      continue;
    }
    // The label keeps its own visible flag: sending it as not visible would
    // hide it on every other device.
    auto sealed = encryptSearchLabelToApi(
        search::SearchLabel{row.LabelType, row.Text, row.Language, row.AutocompleteOrder, row.Visible}, label_key);
    if (!sealed) return utils::Errorf("could not encrypt search label: {}", sealed.error());
    // State 1 means deleted. The flag in the request and the local follow-up are taken from the
    // same test, so a row is removed here only if its deletion was sent.
    entries.push_back({*id, std::move(*sealed), row.State == 1});
    changes.push_back({row.ID, row.State == 1 ? LocalChange::kDeleteLabel : LocalChange::kCleanLabel, row, {}});
  }
  if (repo_.IsFeatureEnabled(ctx, kFaceSyncFlag)) {
    auto persons = repo_.GetLocallyUpdatedClusters(ctx);
    if (!persons) return utils::Errorf("could not query dirty persons: {}", persons.error());
    for (const db::Cluster& p : *persons) {
      auto id = ParseRemoteId(p.RemoteID.value_or(""));
      if (!id) {
        logger_.Error("skipping changed person with an invalid remote id", {{"id", p.ID}});
        continue;
      }
      Result<crypto::ByteString> sealed;
      // State 0 is a live person and sends its present values; 1 and 2 are both sent as deletions,
      // with or without a merge target.
      if (p.State == 0) {
        sealed = encryptPersonToApi(Person{p.Name, std::nullopt, p.Hidden, p.ThumbnailID}, label_key);
        if (!sealed) return utils::Errorf("could not encrypt person label: {}", sealed.error());
        entries.push_back({*id, std::move(*sealed), false});
        changes.push_back({p.ID, LocalChange::kCleanPerson, {}, p});
        continue;
      }
      if (p.State != 1 && p.State != 2) {
        logger_.Warn("unknown state for person", {{"id", p.ID}, {"state", p.State}});
        continue;
      }
      if (p.MergedWith) {
        // `MergedWith` holds a local id here, but other devices know the target only by its server
        // id, so it is translated through the target's row.
        auto target = repo_.FindClusterById(ctx, *p.MergedWith);
        if (!target) return utils::Errorf("could not query merged person by id: {}", target.error());
        std::optional<api::ID> target_id;
        if (*target && (*target)->RemoteID) {
          if (auto t = ParseRemoteId(*(*target)->RemoteID)) target_id = *t;
        }
        // No record can name a target that the service doesn't know. The person isn't added to
        // `changes`, stays marked and is tried again with the next push.
        if (!target_id) {
          logger_.Error("could not find merged person locally", {{"id", *p.MergedWith}});
          continue;
        }
        // The record is the merged person's own, yet it carries the target's name and hidden state
        // along with the target's id; the thumbnail is left out.
        sealed = encryptPersonToApi(Person{(*target)->Name, target_id, (*target)->Hidden, std::nullopt}, label_key);
        if (!sealed) return utils::Errorf("could not encrypt merged person label: {}", sealed.error());
      } else {
        // A plain deletion: without a merge target the receiving side removes the person instead
        // of merging it.
        sealed = encryptPersonToApi(Person{p.Name, std::nullopt, p.Hidden, std::nullopt}, label_key);
        if (!sealed) return utils::Errorf("could not encrypt deleted person label: {}", sealed.error());
      }
      entries.push_back({*id, std::move(*sealed), true});
      changes.push_back({p.ID, LocalChange::kDeletePerson, {}, p});
    }
  }
  // With nothing to send, no request is made.
  if (entries.empty()) return {};
  return api::BatchedRequestNoResp<api::UpdateSearchLabelRequestEntry>(
      ctx, std::span<const api::UpdateSearchLabelRequestEntry>(entries),
      [this](const ContextPtr& c, std::span<const api::UpdateSearchLabelRequestEntry> batch) {
        return client_.UpdateSearchLabels(c, batch);
      },
      [&](const ContextPtr& c, size_t offset) -> Error {
        // Covers just the batch that was accepted. `changes` is as long as `entries`, so the same
        // offsets apply; were the batch size 100, 130 changes at offset 100 would give the range
        // 100 to 129.
        const size_t end = std::min(offset + api::kBatchSize, changes.size());
        // One slot for each `LocalChange` value, indexed by its number. Labels fill only slots 0
        // and 1 and persons only 2 and 3; a further enum value would need larger arrays.
        std::vector<db::SearchLabel> labels_of[4];
        std::vector<db::Cluster> persons_of[4];
        for (size_t i = offset; i < end; ++i) {
          const LocalSearchLabelChange& change = changes[i];
          const int type = static_cast<int>(change.updateType);
          if (change.updateType == LocalChange::kDeleteLabel || change.updateType == LocalChange::kCleanLabel) {
            labels_of[type].push_back(change.label);
          } else {
            persons_of[type].push_back(change.person);
          }
        }
        // An edit made while the request was on its way is newer than what
        // the service now holds: that row keeps its mark (and, for a
        // deletion, stays) for the next push.
        if (Error e = repo_.DeleteSearchLabelsIfUnchanged(c, labels_of[static_cast<int>(LocalChange::kDeleteLabel)])) {
          return utils::Errorf("could not delete search labels: {}", e);
        }
        if (Error e = repo_.SetSearchLabelsCleanIfUnchanged(c, labels_of[static_cast<int>(LocalChange::kCleanLabel)])) {
          return utils::Errorf("could not mark search labels as synced: {}", e);
        }
        if (Error e = repo_.RemoveClustersIfUnchanged(c, persons_of[static_cast<int>(LocalChange::kDeletePerson)])) {
          return utils::Errorf("could not delete persons: {}", e);
        }
        if (Error e = repo_.MarkClustersCleanIfUnchanged(c, persons_of[static_cast<int>(LocalChange::kCleanPerson)])) {
          return utils::Errorf("could not mark persons as synced: {}", e);
        }
        return {};
      },
      api::kBatchSize);
}

// ---- label links into metadata ----

Error LabelSync::addLocallyChangedSearchLabelsToMedia(const ContextPtr& ctx) {
  // Only media with pending label changes are visited, so a run without changes does nothing.
  auto media = repo_.GetPendingSearchTagMedia(ctx);
  if (!media) return utils::Errorf("could not get media with changed search labels: {}", media.error());
  for (const db::GetPendingSearchTagMediaRow& m : *media) {
    // A medium without stored metadata has no record to write the labels into; it is passed over
    // and the others continue.
    if (!m.MetaData) {
      logger_.Debug("addLocallyChangedSearchLabelsToMedia no media metadata found for media", {{"media id", m.ID}});
      continue;
    }
    // The first failure ends the step; media handled before it keep their updated metadata.
    if (Error e = repo_.SetSearchLabelsMetadata(ctx, m.ID)) return utils::Errorf("could not set search labels: {}", e);
  }
  return {};
}

}  // namespace vantorelm::sync
