// Search-label samples: the most used labels of a type, each with one sample
// picture, computed on one connection inside one transaction.
#include <chrono>

#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

// Labels with at least one ranked media, at most `limit` of them, joined
// back to their ranked rows.
std::string TopLabelsQuery(std::string_view where, std::string_view order, std::string_view outer_order) {
  // The inner query picks the labels first, so LIMIT counts labels and not joined rows; the outer
  // join then brings back each label's ranked rows. The ordering is given twice because the order
  // inside a common table expression doesn't carry over to the outer query. The id as a
  // tie-breaker keeps labels with equal counts in a fixed order. The caller's conditions are
  // pasted in as text while their values stay placeholders, so arguments are bound in this order:
  // those of the condition, then the limit.
  return fmt::format(
      "WITH top AS (\n"
      "  SELECT sl.id AS id, sl.text AS text, MAX(t.cnt) AS count\n"
      "  FROM search_label sl JOIN label_sample_media t ON t.label_id = sl.id\n"
      "  WHERE sl.visible = 1 AND sl.state = 0 AND {}\n"
      "  GROUP BY sl.id, sl.text\n"
      "  ORDER BY {}, sl.id ASC LIMIT ?\n"
      ")\n"
      "SELECT top.id, top.text, top.count, t.sample_media_id, t.media_type, t.rn\n"
      "FROM top JOIN label_sample_media t ON t.label_id = top.id\n"
      "ORDER BY {}, top.id ASC, t.rn ASC",
      where, order, outer_order);
}

// Binds language, label type and limit, in that order. Labels stored with language 0 match
// whatever language is asked for. The text is built once, on the first call, and the returned
// reference stays valid for the whole run of the program, which the structs below that hold it by
// reference depend on.
const std::string& ByCountWithLanguage() {
  static const std::string q =
      TopLabelsQuery("(sl.language = ? OR sl.language = 0) AND sl.label_type = ?", "count DESC", "top.count DESC");
  return q;
}
// Binds label type and limit only; passing a language too would shift the arguments.
const std::string& ByCountAnyLanguage() {
  static const std::string q = TopLabelsQuery("sl.label_type = ?", "count DESC", "top.count DESC");
  return q;
}
// GLOB must match the whole text, so "2023" passes while "2023-05" and "20x3" don't. The cast
// sorts by number, newest year first, so the limit drops the oldest years and not the least used
// ones.
const std::string& ByYear() {
  static const std::string q = TopLabelsQuery(
      "sl.label_type = ? AND length(sl.text) = 4 AND sl.text GLOB '[0-9][0-9][0-9][0-9]'",
      "CAST(sl.text AS INTEGER) DESC", "CAST(top.text AS INTEGER) DESC");
  return q;
}

// A steady clock keeps the logged durations right when the system time is changed.
utils::Duration Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<utils::Duration>(std::chrono::steady_clock::now() - start);
}

// Runs one top-labels query on the transaction and picks the samples.
Result<std::vector<GetSearchLabelSamplesRow>> QuerySamples(const ContextPtr& ctx, const Db& tx, const std::string& sql,
                                                           std::vector<Value> args, const char* failure_format) {
  // The format comes in at run time, so it needs fmt::runtime and must have one placeholder for
  // the error.
  auto rows = tx.QueryContext(ctx, sql, std::move(args));
  if (!rows) return utils::Unexpected(utils::Errorf(fmt::runtime(failure_format), rows.error()));
  auto candidates = scanSearchLabelSampleCandidates(*rows);
  // Closed before any result is checked, so the cursor is released on the failure path too, before
  // the next query on this transaction. A scan error is reported ahead of a close error.
  Error close = rows->Close();
  if (!candidates) return utils::Unexpected(candidates.error());
  if (close) return utils::Unexpected(close);
  // The rows arrive label by label with rising rank, and that order decides which label gets first
  // choice of a shared picture.
  return selectDiversifiedSearchLabelSamples(*candidates);
}

}  // namespace

namespace {

// Holds what differs between the single-type calls. The query is kept by reference, so it must
// outlive the run, and the arguments must follow the order of its placeholders.
struct OneTypeRun {
  int64_t label_type;
  const std::string& sql;
  std::vector<Value> args;
  const char* created_message;
  const char* queried_message;
  const char* failure_format;
};

// Builds the ranking for one label type and queries it in the same transaction. A SQLite temporary
// table is visible only on the connection that made it, so the two steps can't be split over the
// pool.
Result<std::vector<GetSearchLabelSamplesRow>> RunOneType(Repo& repo, const ContextPtr& ctx, const OneTypeRun& run) {
  // Declared ahead of the transaction, so it is released only after the commit or rollback.
  std::shared_lock lock(repo.mutex());
  return TxR<std::vector<GetSearchLabelSamplesRow>>(
      ctx, repo.q(), [&](Db& tx) -> Result<std::vector<GetSearchLabelSamplesRow>> {
        auto start = std::chrono::steady_clock::now();
        if (Error e = rebuildLabelSampleMediaTempTable(ctx, tx, {run.label_type})) {
          return utils::Unexpected(utils::Errorf("error creating temporary table for label samples: {}", e));
        }
        repo.logger().Debug(run.created_message, {{"duration", Since(start)}});
        // Restarted so that the second message times the query without the table build.
        start = std::chrono::steady_clock::now();
        auto samples = QuerySamples(ctx, tx, run.sql, run.args, run.failure_format);
        if (samples) repo.logger().Debug(run.queried_message, {{"duration", Since(start)}});
        return samples;
      });
}

}  // namespace

// Samples for one language plus the language-neutral labels.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetSearchLabelSamples(const ContextPtr& ctx, int64_t language,
                                                                          int64_t label_type, int64_t limit) {
  utils::DefaultLogger().Debug("getting search label samples for",
                               {{"language", language}, {"label_type", label_type}, {"limit", limit}});
  return RunOneType(*this, ctx,
                    {label_type, ByCountWithLanguage(), {language, label_type, limit},
                     "created temporary table for label samples", "queried search label samples",
                     "error querying search label samples: {}"});
}

// Labels are grouped by id, so the same text stored under two languages gives two rows here.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetSearchLabelSamplesAllLanguages(const ContextPtr& ctx,
                                                                                      int64_t label_type,
                                                                                      int64_t limit) {
  utils::DefaultLogger().Debug("getting search label samples (language insensitive) for",
                               {{"label_type", label_type}, {"limit", limit}});
  return RunOneType(*this, ctx,
                    {label_type, ByCountAnyLanguage(), {label_type, limit},
                     "created temporary table for label samples", "queried search label samples",
                     "error querying search label samples: {}"});
}

// With the years 2023, 2019 and 1999 stored and a limit of 2, this returns 2023 and 2019, however
// many pictures 1999 has.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetYearSearchLabelSamples(const ContextPtr& ctx,
                                                                              int64_t label_type, int64_t limit) {
  utils::DefaultLogger().Debug("getting year search label samples for", {{"label_type", label_type}, {"limit", limit}});
  return RunOneType(*this, ctx,
                    {label_type, ByYear(), {label_type, limit}, "created temporary table for year label samples",
                     "queried year search label samples", "error querying year search label samples: {}"});
}

// Ranks the four types in one temporary table and then runs one query per category on it. The
// first failing step ends the whole call with its error, so a caller gets all four lists or none.
Result<SearchCategorySamplesResult> Repo::GetAllSearchCategorySamples(const ContextPtr& ctx,
                                                                      const SearchCategorySamplesRequest& req) {
  utils::DefaultLogger().Debug("getting all search category samples", {{"language", req.Language}, {"limit", req.Limit}});
  std::shared_lock lock(mutex_);
  return TxR<SearchCategorySamplesResult>(ctx, q_, [&](Db& tx) -> Result<SearchCategorySamplesResult> {
    auto start = std::chrono::steady_clock::now();
    if (Error e = rebuildLabelSampleMediaTempTable(ctx, tx, {req.LocationType, req.TextType, req.ThingsType,
                                                             req.YearType})) {
      return utils::Unexpected(utils::Errorf("error creating temporary table for label samples: {}", e));
    }
    logger_.Debug("created temporary table for all category samples", {{"duration", Since(start)}});
    SearchCategorySamplesResult out;
    // Ties a result list to its query. The pointer leads into the local result, so the entries
    // must be used up before that result is returned.
    struct Category {
      std::vector<GetSearchLabelSamplesRow>* field;
      const std::string& sql;
      std::vector<Value> args;
      const char* failure_format;
    };
    const Category categories[] = {
        {&out.Location, ByCountWithLanguage(), {req.Language, req.LocationType, req.Limit},
         "error querying location samples: {}"},
        {&out.Text, ByCountAnyLanguage(), {req.TextType, req.Limit}, "error querying text samples: {}"},
        {&out.Things, ByCountWithLanguage(), {req.Language, req.ThingsType, req.Limit},
         "error querying things samples: {}"},
        {&out.Years, ByYear(), {req.YearType, req.Limit}, "error querying year samples: {}"},
    };
    // Each pass chooses its samples afresh, so one photo may stand for a label in several
    // categories.
    for (const auto& c : categories) {
      auto samples = QuerySamples(ctx, tx, c.sql, c.args, c.failure_format);
      if (!samples) return utils::Unexpected(samples.error());
      *c.field = std::move(*samples);
    }
    // Timed from the same start as the message before, so this figure includes the table build.
    logger_.Debug("queried all category samples", {{"duration", Since(start)}});
    return out;
  });
}

}  // namespace vantorelm::db
