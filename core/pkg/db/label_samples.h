// The pieces behind the search screen's label samples: the per-connection
// temporary table that ranks each label's media, the reading of the top-labels
// queries, and the in-memory choice of one sample per label that keeps
// neighbouring labels from showing the same picture. The repository's sample
// operations (repo_samples.cpp) run them inside one transaction. Stateless;
// the table helpers run on the handle they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/db/connection.h"

namespace vantorelm::db {

// Ranks kept per label in label_sample_media.
inline constexpr int kLabelSampleCandidates = 8;

// One row of a top-labels query.
struct getSearchLabelSampleCandidateRow {
  int64_t ID = 0;  // label id
  std::string Text;
  int64_t Count = 0;
  int64_t SampleMediaID = 0;
  int64_t MediaType = 0;
  int64_t Rank = 0;
};

// One label with its candidates in query order.
struct groupedCandidate {
  int64_t ID = 0;
  std::string Text;
  int64_t Count = 0;
  std::vector<getSearchLabelSampleCandidateRow> Candidates;
};

struct GetSearchLabelSamplesRow {
  int64_t ID = 0;
  std::string Text;
  int64_t Count = 0;
  OptInt SampleMediaID;
  friend bool operator==(const GetSearchLabelSamplesRow&, const GetSearchLabelSamplesRow&) = default;
};

struct SearchCategorySamplesRequest {
  int64_t Language = 0;
  int64_t Limit = 0;
  int64_t LocationType = 0;
  int64_t TextType = 0;
  int64_t ThingsType = 0;
  int64_t YearType = 0;
};

struct SearchCategorySamplesResult {
  std::vector<GetSearchLabelSamplesRow> Location;
  std::vector<GetSearchLabelSamplesRow> Text;
  std::vector<GetSearchLabelSamplesRow> Things;
  std::vector<GetSearchLabelSamplesRow> Years;
};

// "CREATE TEMP TABLE label_sample_media AS ..." with one "?" per label type
// (joined by ", ") and the label types as its arguments, in list order.
std::pair<std::string, std::vector<Value>> createLabelSampleMediaTempTableQuery(
    const std::vector<int64_t>& label_types);

// Drops and recreates the table on `db` (its transaction when it has one).
Error rebuildLabelSampleMediaTempTable(const ContextPtr& ctx, const Db& db, const std::vector<int64_t>& label_types);

// Every row of a top-labels query, in result order.
Result<std::vector<getSearchLabelSampleCandidateRow>> scanSearchLabelSampleCandidates(Rows& rows);

// One sample per label: a photo not used by an earlier label first, then a
// fresh video, then a used photo, then a used video.
std::vector<GetSearchLabelSamplesRow> selectDiversifiedSearchLabelSamples(
    const std::vector<getSearchLabelSampleCandidateRow>& candidates);

}  // namespace vantorelm::db
