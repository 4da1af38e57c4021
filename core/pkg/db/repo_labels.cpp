// Search labels, their media relations, and the pending work the sync engine
// pushes (new and changed labels, changed relations, changed faces).
#include "core/pkg/db/repo.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/pkg/utils/embeddings.h"

namespace vantorelm::db {

namespace {

constexpr std::string_view kUpsertRemoteLabel =
    "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, remote_id, visible)\n"
    "VALUES (?, ?, ?, ?, 0, ?, ?, ?)\n"
    "ON CONFLICT (language, label_type, text) DO UPDATE SET remote_id = excluded.remote_id, dirty = 0,\n"
    "visible = (excluded.visible OR search_label.visible)\n"
    "WHERE search_label.remote_id IS NULL";
constexpr std::string_view kInsertRelation =
    "INSERT INTO search_label_media (label_id, media_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
constexpr std::string_view kDeleteRelation = "DELETE FROM search_label_media WHERE media_id = ? AND label_id = ?";

// The labels upserted earlier in the same transaction, by their unique key:
// their id and the values the upsert left in the row.
struct KnownLabel {
  int64_t id = 0;
  int64_t autocomplete_order = 0;
  bool visible = false;
};
using LabelIds = std::map<std::tuple<int64_t, int64_t, std::string>, KnownLabel>;

// What the upsert does to a row that exists, by its id.
constexpr std::string_view kRefreshLabel =
    "UPDATE search_label SET autocomplete_order = ?, visible = (? OR visible) WHERE id = ?";

// Upserts each label and links it to the medium on the caller's transaction.
// A label upserted before in the transaction is not upserted again: its row
// gets the same change by its id, and none when it would not change. SQLite
// backs out only the failing statement of a constraint conflict; the
// transaction and the labels before it stay.
Error UpsertAndLink(const ContextPtr& ctx, const Db& tx, int64_t media_id,
                    const std::vector<InsertSearchLabelParams>& labels, LabelIds& ids) {
  // Two labels of one medium may be one row (a date written two ways): its
  // second link would only fail as a conflict.
  std::vector<int64_t> linked;
  linked.reserve(labels.size());
  for (const auto& l : labels) {
    auto key = std::make_tuple(l.Language, l.LabelType, l.Text);
    auto known = ids.find(key);
    if (known == ids.end()) {
      auto row = tx.InsertSearchLabel(ctx, l);
      if (!row) {
        if (IsConstraintError(row.error())) continue;
        return row.error();
      }
      known = ids.emplace(std::move(key), KnownLabel{row->ID, row->AutocompleteOrder, row->Visible}).first;
    } else if (KnownLabel& k = known->second; k.autocomplete_order != l.AutocompleteOrder || (l.Visible && !k.visible)) {
      auto done = tx.ExecContext(ctx, kRefreshLabel, {l.AutocompleteOrder, int64_t{l.Visible}, k.id});
      if (!done) {
        if (IsConstraintError(done.error())) continue;
        return done.error();
      }
      k.autocomplete_order = l.AutocompleteOrder;
      k.visible = k.visible || l.Visible;
    }
    if (std::ranges::find(linked, known->second.id) != linked.end()) continue;
    linked.push_back(known->second.id);
    if (Error e = tx.InsertMediaSearchTag(ctx, {media_id, known->second.id, 1}); e && !IsConstraintError(e)) return e;
  }
  return {};
}

// The text of a named query, for statements prepared once and run per item.
std::string_view NamedText(std::string_view name) {
  for (const auto& q : AllNamedQueries()) {
    if (q.name == name) return q.text;
  }
  return {};
}

// Failures after which SQLite may have rolled the transaction back on its
// own: going on would run the rest in autocommit mode and report success
// for a half-applied list. Cancellation and a finished transaction end it too.
bool EndsTransaction(const Error& e) {
  switch (SqliteCode(e)) {
    case 0:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_ABORT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- labels ------------------------------------------------------------------------------

Result<SearchLabel> Repo::InsertSearchLabel(const ContextPtr& ctx, int64_t language, int64_t label_type,
                                            const std::string& text, int64_t autocomplete_order, bool visible) {
  std::unique_lock lock(mutex_);
  return q_.InsertSearchLabel(ctx, {language, label_type, text, autocomplete_order, visible});
}

Error Repo::InsertSearchLabelsBulk(const ContextPtr& ctx, const std::vector<InsertRemoteSearchLabelParams>& labels) {
  if (labels.empty()) return {};
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(ctx, kUpsertRemoteLabel);
    if (!st) return st.error();
    for (const auto& l : labels) {
      auto res = st->Exec(ctx, ArgRefs(l.Language, l.LabelType, l.Text, l.AutocompleteOrder, l.State, l.RemoteID,
                                       l.Visible));
      if (!res) return res.error();
    }
    return st->Close();
  });
}

Result<SearchLabel> Repo::FindSearchLabelByRemoteId(const ContextPtr& ctx, const std::string& remote_id) {
  std::shared_lock lock(mutex_);
  return q_.FindSearchLabelByRemoteId(ctx, remote_id);
}

std::optional<SearchLabel> Repo::FindSearchLabelExactMatch(const ContextPtr& ctx, int64_t language,
                                                           int64_t label_type, const std::string& text) {
  std::shared_lock lock(mutex_);
  auto l = q_.FindSearchLabelExactMatch(ctx, {language, text, label_type});
  if (!l) return std::nullopt;
  return std::move(*l);
}

Result<std::vector<SearchLabel>> Repo::GetSearchLabelWhereLike(const ContextPtr& ctx, int64_t language,
                                                               const std::string& text) {
  std::shared_lock lock(mutex_);
  return q_.GetSearchLabelsLike(ctx, {language, Value(text)});
}

Result<std::vector<SearchLabel>> Repo::GetNewLocalSearchLabels(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetNewLocalSearchLabels(ctx);
}

Result<std::vector<SearchLabel>> Repo::GetLocallyModifiedSearchLabels(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetLocallyModifiedSearchLabels(ctx);
}

Result<std::vector<SearchLabel>> Repo::GetYearSearchLabels(const ContextPtr& ctx, int64_t limit) {
  std::shared_lock lock(mutex_);
  return q_.GetYearSearchLabels(ctx, limit);
}

Result<bool> Repo::SearchLabelHasMedia(const ContextPtr& ctx, int64_t label_id) {
  std::shared_lock lock(mutex_);
  auto n = q_.SearchLabelHasMedia(ctx, label_id);
  if (!n) return utils::Unexpected(n.error());
  return *n != 0;
}

Error Repo::UpdateSearchLabel(const ContextPtr& ctx, const SearchLabel& l) {
  std::unique_lock lock(mutex_);
  return q_.UpdateSearchLabel(ctx, {l.Language, l.LabelType, l.Text, l.AutocompleteOrder, l.Visible, l.ID});
}

Error Repo::SetRemoteSearchLabelInfo(const ContextPtr& ctx, const std::string& remote_id, int64_t label_id) {
  std::unique_lock lock(mutex_);
  auto n = q_.SetRemoteSearchLabelInfo(ctx, {remote_id, label_id});
  if (!n) return n.error();
  if (*n != 1) return utils::Errorf("expected 1 row got {} when updating remote search label info", *n);
  return {};
}

namespace {

// One named statement prepared once and run per id, all in one transaction;
// the first failing id ends it and rolls everything back.
Error PerId(const Db& q, const ContextPtr& ctx, std::string_view query_name, const std::vector<int64_t>& ids,
            const std::function<Error(int64_t id, const Error& cause)>& wrap) {
  if (ids.empty()) return {};
  return Tx(ctx, q, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(ctx, NamedText(query_name));
    if (!st) return st.error();
    for (int64_t id : ids) {
      auto res = st->Exec(ctx, ArgRefs(id));
      if (!res) return wrap(id, res.error());
    }
    return st->Close();
  });
}

}  // namespace

Error Repo::SetSearchLabelsCleanIfUnchanged(const ContextPtr& ctx, const std::vector<SearchLabel>& pushed) {
  if (pushed.empty()) return {};
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    for (const SearchLabel& l : pushed) {
      if (Error e = tx.SetSearchLabelCleanIfUnchanged(ctx, l)) {
        return utils::Errorf("error setting search label {} clean: {}", l.ID, e);
      }
    }
    return {};
  });
}

Error Repo::MarkSearchLabelForDeletion(const ContextPtr& ctx, int64_t label_id) {
  std::unique_lock lock(mutex_);
  return q_.MarkSearchLabelForDeletion(ctx, label_id);
}

Error Repo::DeleteSearchLabel(const ContextPtr& ctx, int64_t label_id) {
  std::unique_lock lock(mutex_);
  return q_.DeleteSearchLabel(ctx, label_id);
}

Error Repo::DeleteSearchLabels(const ContextPtr& ctx, const std::vector<int64_t>& ids) {
  std::unique_lock lock(mutex_);
  return PerId(q_, ctx, "DeleteSearchLabel", ids, [](int64_t id, const Error& cause) {
    return utils::Errorf("error deleting search label {}: {}", id, cause);
  });
}

Error Repo::ResetIndexForLabelType(const ContextPtr& ctx, int64_t label_type) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return tx.ResetIndexForLabelType(ctx, label_type); });
}

// ---- relations -------------------------------------------------------------------------------

Error Repo::InsertSearchLabelMedia(const ContextPtr& ctx, int64_t label_id, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return q_.InsertMediaSearchTag(ctx, {media_id, label_id, 1});
}

Error Repo::InsertSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id,
                                       const std::vector<InsertSearchLabelParams>& labels) {
  if (labels.empty()) return {};
  std::unique_lock lock(mutex_);
  return Tx(q_, [&](Db& tx) { return InsertSearchLabelsForMediaTx(ctx, tx, media_id, labels); });
}

std::vector<Error> Repo::InsertSearchLabelsForMediaEach(const ContextPtr& ctx, const std::vector<MediumLabels>& media) {
  std::vector<Error> out(media.size());
  if (media.empty()) return out;
  std::unique_lock lock(mutex_);
  Error whole = Tx(q_, [&](Db& tx) -> Error {
    // Most media of a batch share their labels (the same year, month, place):
    // each label is upserted once per batch, not once per medium.
    LabelIds ids;
    for (size_t i = 0; i < media.size(); ++i) {
      out[i] = InSavepoint(tx, [&] { return UpsertAndLink(ctx, tx, media[i].MediaId, media[i].Labels, ids); });
      if (!tx.TxOpen()) return out[i];
      // The rolled-back step may have created labels its ids still name.
      if (out[i]) ids.clear();
    }
    return {};
  });
  if (whole) std::fill(out.begin(), out.end(), whole);
  return out;
}

Error Repo::InsertSearchLabelsForMediaTx(const ContextPtr& ctx, const Db& tx, int64_t media_id,
                                         const std::vector<InsertSearchLabelParams>& labels) {
  LabelIds ids;
  return UpsertAndLink(ctx, tx, media_id, labels, ids);
}

Error Repo::InsertSearchLabelMediaRemote(const ContextPtr& ctx, int64_t label_id, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return q_.InsertMediaSearchTag(ctx, {media_id, label_id, 0});
}

namespace {

// One prepared statement per list; a failing item is logged and skipped
// unless it ended the transaction.
Error PerRelationIn(const Db& tx, const utils::Logger& logger, const ContextPtr& ctx, std::string_view sql,
                    bool label_first, const std::vector<LabelMediumRelation>& relations, const char* failure) {
  if (relations.empty()) return {};
  auto st = tx.PrepareContext(ctx, sql);
  if (!st) return st.error();
  for (const auto& r : relations) {
    auto res = label_first ? st->Exec(ctx, ArgRefs(r.LabelId, r.MediaId)) : st->Exec(ctx, ArgRefs(r.MediaId, r.LabelId));
    if (res) continue;
    if (EndsTransaction(res.error())) return res.error();
    logger.Error(failure, {{"labelId", r.LabelId}, {"mediaId", r.MediaId}, {"error", res.error()}});
  }
  return st->Close();
}

Error PerRelation(const Db& q, const utils::Logger& logger, const ContextPtr& ctx, std::string_view sql,
                  bool label_first, const std::vector<LabelMediumRelation>& relations, const char* failure) {
  if (relations.empty()) return {};
  return Tx(ctx, q, [&](Db& tx) { return PerRelationIn(tx, logger, ctx, sql, label_first, relations, failure); });
}

}  // namespace

Error Repo::InsertSearchLabelMediaBulk(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& relations) {
  std::unique_lock lock(mutex_);
  return PerRelation(q_, logger_, ctx, kInsertRelation, true, relations, "error inserting search label media");
}

Error Repo::RemoveSearchLabelForMedia(const ContextPtr& ctx, int64_t media_id, int64_t label_id) {
  std::unique_lock lock(mutex_);
  return q_.RemoveMediaSearchTag(ctx, {media_id, label_id});
}

Error Repo::DeleteSearchLabelMediaBulk(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& relations) {
  std::unique_lock lock(mutex_);
  return PerRelation(q_, logger_, ctx, kDeleteRelation, false, relations, "error removing search label media");
}

Error Repo::StoreRemoteMediaPage(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& insert,
                                 const std::vector<LabelMediumRelation>& remove, const std::string& cursor) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return StoreRemoteMediaPageTx(ctx, tx, logger_, insert, remove, cursor); });
}

Error Repo::StoreRemoteMediaPageTx(const ContextPtr& ctx, const Db& tx, const utils::Logger& log,
                                   const std::vector<LabelMediumRelation>& insert,
                                   const std::vector<LabelMediumRelation>& remove, const std::string& cursor) {
  if (Error e = PerRelationIn(tx, log, ctx, kInsertRelation, true, insert, "error inserting search label media")) {
    return utils::Errorf("error inserting search label relations: {}", e);
  }
  if (Error e = PerRelationIn(tx, log, ctx, kDeleteRelation, false, remove, "error removing search label media")) {
    return utils::Errorf("error deleting search label relations: {}", e);
  }
  return SetSettingTx(ctx, tx, "remoteMediaCursor", cursor);
}

Error Repo::DeleteMediaRelationsForLabelType(const ContextPtr& ctx, int64_t label_type) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return tx.DeleteMediaRelationsForLabelType(ctx, label_type); });
}

Result<std::vector<SearchLabel>> Repo::GetSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id,
                                                               int64_t language) {
  std::shared_lock lock(mutex_);
  return q_.GetSearchLabelForMedia(ctx, {media_id, language});
}

Result<std::vector<SearchLabel>> Repo::GetAllSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id) {
  std::shared_lock lock(mutex_);
  return q_.GetAllSearchLabelForMedia(ctx, media_id);
}

// ---- media found through labels ---------------------------------------------------------------

namespace {

Result<std::vector<Medium>> WithPlainKeys(Repo& repo, Result<std::vector<Medium>> list) {
  if (list) repo.OpenMediumKeys(*list);
  return list;
}

}  // namespace

Result<std::vector<Medium>> Repo::SearchMediaWhereLabelLike(const ContextPtr& ctx, const std::string& text) {
  std::shared_lock lock(mutex_);
  return WithPlainKeys(*this, q_.GetMediaWhereLabelLike(ctx, Value(text)));
}

Result<std::vector<Medium>> Repo::SearchMediaWhereTypeAndLabelStartsWith(const ContextPtr& ctx, int64_t label_type,
                                                                         const std::string& prefix) {
  std::shared_lock lock(mutex_);
  return WithPlainKeys(*this, q_.GetMediaWhereTypeAndLabelStartsWith(ctx, {label_type, Value(prefix)}));
}

Result<std::vector<Medium>> Repo::SearchMediaWhereLabel(const ContextPtr& ctx, int64_t label_id) {
  std::shared_lock lock(mutex_);
  return WithPlainKeys(*this, q_.GetMediaForLabelId(ctx, label_id));
}

Result<std::vector<Medium>> Repo::GetNotIndexedMediaItems(const ContextPtr& ctx, int64_t label_type) {
  std::shared_lock lock(mutex_);
  return WithPlainKeys(*this, q_.GetNotIndexedMediaItems(ctx, label_type));
}

// ---- pending work ------------------------------------------------------------------------------

Result<std::vector<GetPendingSearchTagMediaRow>> Repo::GetPendingSearchTagMedia(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return q_.GetPendingSearchTagMedia(ctx);
}

Result<std::vector<GetPendingSearchTagMediaRow>> Repo::GetPendingFaceEmbeddingMedia(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx,
                              "SELECT DISTINCT m.id, m.meta_data FROM face_embeddings fe INNER JOIN media m ON "
                              "fe.media_id = m.id WHERE fe.media_id IS NOT NULL AND fe.dirty = 1 AND fe.model > 0;");
  if (!rows) return utils::Unexpected(utils::Errorf("error getting pending face embedding media: {}", rows.error()));
  std::vector<GetPendingSearchTagMediaRow> out;
  while (rows->Next()) {
    GetPendingSearchTagMediaRow r;
    if (Error e = rows->Scan(r.ID, r.MetaData)) {
      rows->Close();
      return utils::Unexpected(utils::Errorf("error scanning pending face embedding media: {}", e));
    }
    out.push_back(std::move(r));
  }
  Error err = rows->Err();
  rows->Close();
  if (err) return utils::Unexpected(err);
  return out;
}

Result<std::vector<FaceEmbedding>> Repo::GetPendingFaceEmbeddingsForMedia(const ContextPtr& ctx, int64_t media_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx,
                              "SELECT id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
                              "representation, cluster_id, core FROM face_embeddings WHERE media_id = $1 AND "
                              "dirty = 1  AND model > 0;",
                              {media_id});
  if (!rows) {
    return utils::Unexpected(
        utils::Errorf("error getting pending face embeddings for media {}: {}", media_id, rows.error()));
  }
  std::vector<FaceEmbedding> out;
  auto fail = [&](Error e) {
    rows->Close();
    return utils::Unexpected(std::move(e));
  };
  while (rows->Next()) {
    FaceEmbedding f;
    Blob vec;
    OptInt cluster;
    if (Error e = rows->Scan(f.ID, f.MediaID, vec, f.Model, f.MinX, f.MinY, f.Width, f.Height, f.Representation,
                             cluster, f.IsCore)) {
      return fail(utils::Errorf("error scanning pending face embedding for media {}: {}", media_id, e));
    }
    auto floats = utils::DeserializeFloat32(std::span<const uint8_t>(vec.data(), vec.size()));
    if (!floats) return fail(utils::Errorf("error deserializing embedding for media {}: {}", media_id, floats.error()));
    f.Embedding = std::move(*floats);
    if (cluster && *cluster != 0) f.ClusterID = cluster;
    out.push_back(std::move(f));
  }
  if (Error e = rows->Err()) {
    return fail(utils::Errorf("error iterating over pending face embeddings for media {}: {}", media_id, e));
  }
  rows->Close();
  return out;
}

}  // namespace vantorelm::db
