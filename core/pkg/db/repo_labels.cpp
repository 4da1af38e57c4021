// Search labels, their media relations, and the pending work the sync engine
// pushes (new and changed labels, changed relations, changed faces).
#include "core/pkg/db/repo.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "core/pkg/utils/embeddings.h"

namespace vantorelm::db {

namespace {

// The pulled labels go in by statements of up to this many rows: a
// statement's own work (its start and end, and the AUTOINCREMENT counter it
// writes back) is then shared by them, about a third of a one-row upsert.
constexpr size_t kRemoteLabelsPerStatement = 100;

// "INSERT ... VALUES (?, ...), (?, ...) ON CONFLICT ... DO UPDATE": a row
// that names a label already stored (or one an earlier row of the same
// statement added) takes its server id unless it has one.
std::string UpsertRemoteLabels(size_t rows) {
  std::string sql =
      "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, remote_id, visible)\n"
      "VALUES ";
  for (size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, 0, ?, ?, ?)" : "(?, ?, ?, ?, 0, ?, ?, ?)";
  sql +=
      "\nON CONFLICT (language, label_type, text) DO UPDATE SET remote_id = excluded.remote_id, dirty = 0,\n"
      "visible = (excluded.visible OR search_label.visible)\n"
      "WHERE search_label.remote_id IS NULL";
  return sql;
}

// The placeholders of `UpsertRemoteLabels`, row after row.
class RemoteLabelArgs final : public Binder {
 public:
  using Binder::Render;
  explicit RemoteLabelArgs(std::span<const InsertRemoteSearchLabelParams> rows) : rows_(rows) {}
  int Bind(sqlite3_stmt* st) const override {
    int i = 1;
    int rc = SQLITE_OK;
    for (const auto& l : rows_) {
      for (int done : {BindValue(st, i, l.Language), BindValue(st, i + 1, l.LabelType), BindValue(st, i + 2, l.Text),
                       BindValue(st, i + 3, l.AutocompleteOrder), BindValue(st, i + 4, l.State),
                       BindValue(st, i + 5, l.RemoteID), BindValue(st, i + 6, l.Visible)}) {
        if (rc == SQLITE_OK) rc = done;
      }
      if (rc != SQLITE_OK) return rc;
      i += 7;
    }
    return SQLITE_OK;
  }
  std::string Render(const ArgMask&) const override { return fmt::format("[{} labels]", rows_.size()); }

 private:
  std::span<const InsertRemoteSearchLabelParams> rows_;
};
constexpr std::string_view kInsertRelation =
    "INSERT INTO search_label_media (label_id, media_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
constexpr std::string_view kDeleteRelation = "DELETE FROM search_label_media WHERE media_id = ? AND label_id = ?";

// The labels upserted earlier in the same transaction, by their unique key:
// their id and the values their row has once `unwritten` ones are written.
struct KnownLabel {
  int64_t id = 0;
  int64_t autocomplete_order = 0;
  bool visible = false;
  bool unwritten = false;
};
using LabelIds = std::map<std::tuple<int64_t, int64_t, std::string>, KnownLabel>;

// What the upsert does to a row that exists, by its id.
constexpr std::string_view kRefreshLabel =
    "UPDATE search_label SET autocomplete_order = ?, visible = (? OR visible) WHERE id = ?";

// A label the medium names again, with the values the upsert would give it.
struct Refresh {
  KnownLabel* label;
  int64_t autocomplete_order;
  bool visible;
};

// Notes the upsert's change of known rows once the medium is stored; the
// rows are written by `WriteRefreshes`. A label shared by many media of a
// batch (its day, say) thus gets one write per batch, not one per medium.
void NoteRefreshes(const std::vector<Refresh>& refreshes) {
  for (const Refresh& r : refreshes) {
    KnownLabel& k = *r.label;
    if (k.autocomplete_order == r.autocomplete_order && (k.visible || !r.visible)) continue;
    k.autocomplete_order = r.autocomplete_order;
    k.visible = k.visible || r.visible;
    k.unwritten = true;
  }
}

Error WriteRefreshes(const ContextPtr& ctx, const Db& tx, LabelIds& ids) {
  for (auto& [key, k] : ids) {
    if (!k.unwritten) continue;
    auto done = tx.ExecContext(ctx, kRefreshLabel, {k.autocomplete_order, int64_t{k.visible}, k.id});
    if (!done) return utils::Errorf("error updating search label {}: {}", k.id, done.error());
    k.unwritten = false;
  }
  return {};
}

// Upserts each label the transaction doesn't know yet and links every label
// to the medium on the caller's transaction; the known ones are refreshed
// once the medium is stored (`refreshes`). The keys this call added to `ids`
// are in `added`, for a caller that rolls the medium back. SQLite backs out
// only the failing statement of a constraint conflict; the transaction and
// the labels before it stay.
Error UpsertAndLink(const ContextPtr& ctx, const Db& tx, int64_t media_id,
                    const std::vector<InsertSearchLabelParams>& labels, LabelIds& ids, std::vector<Refresh>& refreshes,
                    std::vector<LabelIds::iterator>& added) {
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
      added.push_back(known);
    } else {
      refreshes.push_back({&known->second, l.AutocompleteOrder, l.Visible});
    }
    if (std::ranges::find(linked, known->second.id) != linked.end()) continue;
    linked.push_back(known->second.id);
    if (Error e = tx.InsertMediaSearchTag(ctx, {media_id, known->second.id, 1}); e && !IsConstraintError(e)) return e;
  }
  return {};
}

// At most this many links go in by one statement; a medium with more takes
// the statement per link.
constexpr size_t kMaxLinksPerStatement = 100;

// "INSERT ... VALUES (?1, ?2, 1), (?1, ?3, 1), ...": the medium's id once,
// then one label id per link.
std::string LinkStatement(size_t links) {
  std::string sql = "INSERT INTO search_label_media (media_id, label_id, dirty) VALUES ";
  for (size_t i = 0; i < links; ++i) {
    if (i) sql += ", ";
    sql += "(?1, ?" + std::to_string(i + 2) + ", 1)";
  }
  sql += " ON CONFLICT DO NOTHING";
  return sql;
}

// Links a medium whose labels the transaction knows all, by one statement,
// which SQLite undoes whole when it fails: no savepoint is needed. A link
// that breaks a constraint other than the existing link (a medium gone
// meanwhile) fails the statement; then each link is tried alone, skipping
// the ones that conflict, as the upsert path does. Answers nullopt when a
// label is not known or the medium has too many links.
std::optional<Error> LinkKnown(const ContextPtr& ctx, const Db& tx, int64_t media_id,
                               const std::vector<InsertSearchLabelParams>& labels, LabelIds& ids) {
  std::vector<Refresh> refreshes;
  refreshes.reserve(labels.size());
  std::vector<int64_t> linked;  // each label id once
  linked.reserve(labels.size());
  for (const auto& l : labels) {
    auto known = ids.find(std::make_tuple(l.Language, l.LabelType, l.Text));
    if (known == ids.end()) return std::nullopt;
    refreshes.push_back({&known->second, l.AutocompleteOrder, l.Visible});
    if (std::ranges::find(linked, known->second.id) == linked.end()) linked.push_back(known->second.id);
  }
  if (linked.size() > kMaxLinksPerStatement) return std::nullopt;
  if (!linked.empty()) {
    std::vector<Value> args{media_id};
    args.insert(args.end(), linked.begin(), linked.end());
    auto done = tx.ExecContext(ctx, LinkStatement(linked.size()), std::move(args));
    if (!done) {
      if (!IsConstraintError(done.error())) return done.error();
      Error each = InSavepoint(tx, [&]() -> Error {
        for (int64_t label_id : linked) {
          Error e = tx.InsertMediaSearchTag(ctx, {media_id, label_id, 1});
          if (e && !IsConstraintError(e)) return e;
        }
        return {};
      });
      if (each) return each;
    }
  }
  NoteRefreshes(refreshes);
  return Error{};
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
    const std::span<const InsertRemoteSearchLabelParams> all(labels);
    for (size_t at = 0; at < all.size(); at += kRemoteLabelsPerStatement) {
      const auto rows = all.subspan(at, std::min(kRemoteLabelsPerStatement, all.size() - at));
      // Every full statement is the same text, prepared once by the
      // connection's cache.
      auto res = tx.runner()->ExecContext(ctx, UpsertRemoteLabels(rows.size()), RemoteLabelArgs(rows));
      if (!res) return res.error();
    }
    return Error{};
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

Error Repo::SetRemoteSearchLabelInfoIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed,
                                                const std::string& remote_id) {
  SearchLabel settled = pushed;
  settled.RemoteID = remote_id;
  std::unique_lock lock(mutex_);
  auto n = q_.SetRemoteSearchLabelInfoIfUnchanged(ctx, settled);
  if (!n) return n.error();
  if (*n != 1) return utils::Errorf("expected 1 row got {} when updating remote search label info", *n);
  return {};
}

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

Error Repo::DeleteSearchLabelsIfUnchanged(const ContextPtr& ctx, const std::vector<SearchLabel>& pushed) {
  if (pushed.empty()) return {};
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    for (const SearchLabel& l : pushed) {
      if (Error e = tx.DeleteSearchLabelIfUnchanged(ctx, l)) {
        return utils::Errorf("error deleting search label {}: {}", l.ID, e);
      }
    }
    return {};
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
    // each label is upserted once per batch, not once per medium, and the
    // media after it only link it.
    LabelIds ids;
    for (size_t i = 0; i < media.size(); ++i) {
      const MediumLabels& m = media[i];
      if (std::optional<Error> linked = LinkKnown(ctx, tx, m.MediaId, m.Labels, ids)) {
        out[i] = std::move(*linked);
      } else {
        std::vector<Refresh> refreshes;
        std::vector<LabelIds::iterator> added;
        out[i] = InSavepoint(tx, [&] { return UpsertAndLink(ctx, tx, m.MediaId, m.Labels, ids, refreshes, added); });
        if (!out[i]) {
          NoteRefreshes(refreshes);
        } else {
          // The rolled-back step took the labels it created or changed with it.
          for (auto it : added) ids.erase(it);
        }
      }
      if (!tx.TxOpen()) return out[i];
    }
    return WriteRefreshes(ctx, tx, ids);
  });
  if (whole) std::fill(out.begin(), out.end(), whole);
  return out;
}

Error Repo::InsertSearchLabelsForMediaTx(const ContextPtr& ctx, const Db& tx, int64_t media_id,
                                         const std::vector<InsertSearchLabelParams>& labels) {
  LabelIds ids;
  std::vector<Refresh> refreshes;
  std::vector<LabelIds::iterator> added;
  if (Error e = UpsertAndLink(ctx, tx, media_id, labels, ids, refreshes, added)) return e;
  NoteRefreshes(refreshes);
  return WriteRefreshes(ctx, tx, ids);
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

Result<std::vector<Medium>> Repo::GetNotIndexedMediaItems(const ContextPtr& ctx, int64_t label_type,
                                                          bool open_keys) {
  std::shared_lock lock(mutex_);
  auto media = q_.GetNotIndexedMediaItems(ctx, label_type);
  if (open_keys) return WithPlainKeys(*this, std::move(media));
  if (media) {
    for (Medium& m : *media) m.Key.reset();
  }
  return media;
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
