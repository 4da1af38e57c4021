/*
 * Ranks the media of each search label in a temporary SQL table and later picks one sample per
 * label in memory. The table has to be rebuilt on the connection that afterwards runs the
 * top-labels query, because a temporary table is visible to its own connection only. The rows of
 * that query are scanned into candidates, and the selection walks them in the order they arrive.
 * The ranking in SQL and the choice in memory both prefer the media types 0 and 2.
 */
#include "core/pkg/db/label_samples.h"

#include <unordered_set>

namespace vantorelm::db {

// COUNT runs over the whole partition before the outer filter on rn, so a label with 50 matching
// media keeps 8 rows that each say cnt = 50. The id as last sort key makes the ranking definite
// when sort_order is equal. An empty type list yields "IN ()", which SQLite accepts and which
// matches nothing.
std::pair<std::string, std::vector<Value>> createLabelSampleMediaTempTableQuery(
    const std::vector<int64_t>& label_types) {
  std::string placeholders;
  std::vector<Value> args;
  for (int64_t t : label_types) {
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    args.emplace_back(t);
  }
  std::string sql =
      "CREATE TEMP TABLE label_sample_media AS\n"
      "SELECT label_id, sample_media_id, cnt, media_type, rn FROM (\n"
      "  SELECT slm.label_id AS label_id, m.id AS sample_media_id,\n"
      "    COUNT(*) OVER (PARTITION BY slm.label_id) AS cnt,\n"
      "    m.type AS media_type,\n"
      "    ROW_NUMBER() OVER (PARTITION BY slm.label_id\n"
      "      ORDER BY CASE WHEN m.type IN (0, 2) THEN 0 ELSE 1 END, m.sort_order DESC, m.id DESC) AS rn\n"
      "  FROM search_label_media slm\n"
      "  JOIN search_label sl ON sl.id = slm.label_id\n"
      "  JOIN media m ON m.id = slm.media_id\n"
      "  WHERE slm.state = 0 AND sl.visible = 1 AND sl.state = 0 AND sl.label_type IN (" +
      placeholders +
      ")\n"
      "    AND m.state <= 1 AND m.hidden = 0\n"
      ") WHERE rn <= " +
      std::to_string(kLabelSampleCandidates);
  return {std::move(sql), std::move(args)};
}

Error rebuildLabelSampleMediaTempTable(const ContextPtr& ctx, const Db& db, const std::vector<int64_t>& label_types) {
  // CREATE would fail on a table left by an earlier rebuild on this connection.
  if (auto r = db.ExecContext(ctx, "DROP TABLE IF EXISTS label_sample_media;"); !r) return r.error();
  auto [sql, args] = createLabelSampleMediaTempTableQuery(label_types);
  auto r = db.ExecContext(ctx, sql, std::move(args));
  return r ? Error() : r.error();
}

Result<std::vector<getSearchLabelSampleCandidateRow>> scanSearchLabelSampleCandidates(Rows& rows) {
  std::vector<getSearchLabelSampleCandidateRow> out;
  while (rows.Next()) {
    getSearchLabelSampleCandidateRow r;
    // The query must select its columns in exactly this order, as they are matched by position.
    if (Error e = rows.Scan(r.ID, r.Text, r.Count, r.SampleMediaID, r.MediaType, r.Rank)) return utils::Unexpected(e);
    out.push_back(std::move(r));
  }
  // The loop also ends when reading fails; this check keeps a cut-off list from passing as
  // complete.
  if (Error e = rows.Err()) return utils::Unexpected(e);
  return out;
}

namespace {

// Must name the same types as the CASE in the table's ORDER BY, or the kept ranks and the choice
// here would disagree.
bool Preferred(const getSearchLabelSampleCandidateRow& c) { return c.MediaType == 0 || c.MediaType == 2; }

}  // namespace

std::vector<GetSearchLabelSamplesRow> selectDiversifiedSearchLabelSamples(
    const std::vector<getSearchLabelSampleCandidateRow>& candidates) {
  std::vector<groupedCandidate> groups;
  for (const auto& c : candidates) {
    // The queries deliver each label's rows together: only neighbours merge.
    if (groups.empty() || groups.back().ID != c.ID) groups.push_back({c.ID, c.Text, c.Count, {}});
    groups.back().Candidates.push_back(c);
  }
  // Media already given to a label. Labels choose in turn and earlier choices are not revisited:
  // with candidates 1, 2 for the first label and 1, 3 for the second, they get 1 and 3; if the
  // second had only 1, it would repeat it.
  std::unordered_set<int64_t> used;
  std::vector<GetSearchLabelSamplesRow> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // One pass remembers the first candidate of each of the four kinds, so query order decides
    // within a kind. The pointers stay valid because groups no longer changes.
    const getSearchLabelSampleCandidateRow* first_preferred = nullptr;
    const getSearchLabelSampleCandidateRow* first_other = nullptr;
    const getSearchLabelSampleCandidateRow* fresh_preferred = nullptr;
    const getSearchLabelSampleCandidateRow* fresh_other = nullptr;
    for (const auto& c : g.Candidates) {
      bool fresh = !used.contains(c.SampleMediaID);
      if (Preferred(c)) {
        if (!first_preferred) first_preferred = &c;
        if (fresh && !fresh_preferred) fresh_preferred = &c;
      } else {
        if (!first_other) first_other = &c;
        if (fresh && !fresh_other) fresh_other = &c;
      }
    }
    const auto* pick = fresh_preferred   ? fresh_preferred
                       : fresh_other     ? fresh_other
                       : first_preferred ? first_preferred
                                         : first_other;
    GetSearchLabelSamplesRow row{g.ID, g.Text, g.Count, std::nullopt};
    if (pick) {
      used.insert(pick->SampleMediaID);
      row.SampleMediaID = pick->SampleMediaID;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vantorelm::db
