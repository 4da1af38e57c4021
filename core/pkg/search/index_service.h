// The index service runs the registered indexers over the media that still
// lack labels of their type and stores what they return; the search service
// is the facade's entry point for search, autocompletion and index upkeep.
//
// Both are built once by the dependency container and shared by the facade,
// the remote sync and the view models. A run starts its own worker pool and
// ends it before it returns; what is indexed is known only from the library's
// label links, so an interrupted run leaves a backlog for the next. The
// services take no lock of their own beyond the short one around the indexer
// list; every repository call locks for itself. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/db/repo.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::search {

using IndexerPtr = std::shared_ptr<Indexer>;

// The order of the placeholder label (empty text, hidden) that marks a medium
// indexed without labels.
inline constexpr int64_t kPlaceholderOrder = 99999;

// Indexers that exist only on some hosts or arrive with later subsystems; the
// absent ones are not registered.
struct OptionalIndexers {
  IndexerPtr location;  // place labels
  IndexerPtr face;      // when the platform has a model runner
  IndexerPtr ocr;       // when the platform has a text recogniser
};

// The indexers in the order of every run: date, place, keyword, camera, face,
// text. `originals` opens the photos the keyword indexer reads and must outlive
// the indexers.
std::vector<IndexerPtr> RegisteredIndexers(platform::PlatformOriginalReader& originals,
                                           const OptionalIndexers& optional = {});

class IndexService {
 public:
  // `repo` and `translations` must outlive the service. A worker count below 1
  // counts as 1.
  IndexService(db::Repo& repo, utils::Logger logger, std::vector<IndexerPtr> indexers,
               const i18n::Translations& translations, int64_t worker_count);

  // Every registered indexer in order over its backlog; the first failing run
  // ends the loop. The observer (may be null) hears an empty text and 0 last.
  utils::Error IndexMediaItems(const utils::ContextPtr& ctx, IndexObserver* observer);
  // The first indexer of that type; "indexer %d not found" when there is none.
  utils::Error IndexMediaItemsForType(const utils::ContextPtr& ctx, int64_t type, IndexObserver* observer);
  // Only the indexers that need neither models nor files: "time", "geo", "camera".
  utils::Error QuickIndexItems(const utils::ContextPtr& ctx, IndexObserver* observer);
  // One run of one indexer. Fails only when the backlog can't be read; a
  // cancelled run returns promptly and leaves the rest unindexed.
  utils::Error IndexMediaItemsWith(const utils::ContextPtr& ctx, Indexer& indexer, IndexObserver* observer);
  // Every applicable indexer on one medium (feature flags "no_ai" and
  // "face_recognition" decide); a failing indexer is logged and passed over,
  // a failure to store labels is returned.
  utils::Error IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium);
  // The date indexer alone, without a placeholder: a medium without capture
  // time ends with no date label.
  utils::Error TimeIndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium);
  // The label rows TimeIndexMediaItem stores, for a caller that stores them in
  // its own transaction; the indexer's timing lines go to `log`.
  utils::Result<std::vector<db::InsertSearchLabelParams>> TimeIndexLabels(const utils::ContextPtr& ctx,
                                                                          const db::Medium& medium,
                                                                          const utils::Logger& log);
  // Labels containing the query (current language or every language) in label
  // order, then at most five persons whose names start with it.
  utils::Result<std::vector<AutoComplete>> GetAutoCompletes(const utils::ContextPtr& ctx, const std::string& query);
  utils::Result<std::vector<db::Medium>> GetNotIndexedMediaItems(const utils::ContextPtr& ctx, int64_t type);
  utils::Result<std::vector<db::Medium>> SearchMedia(const utils::ContextPtr& ctx, const std::string& text);
  // Appends the indexer unless one of the same id is registered.
  void AddIndexer(IndexerPtr indexer);

  int64_t worker_count() const { return worker_count_; }

 private:
  std::vector<IndexerPtr> Indexers() const;
  utils::Error RunAll(const utils::ContextPtr& ctx, IndexObserver* observer, bool quick_only);
  // Runs the indexer on one medium, timed.
  utils::Result<std::vector<SearchLabel>> Index(const utils::ContextPtr& ctx, Indexer& indexer,
                                                const db::Medium& medium);
  utils::Result<std::vector<SearchLabel>> Index(const utils::ContextPtr& ctx, Indexer& indexer,
                                                const db::Medium& medium, const utils::Logger& log);
  // The rows of the labels, or of the placeholder when there are none (and
  // `placeholder` asks for it).
  std::vector<db::InsertSearchLabelParams> LabelRows(const Indexer& indexer, const std::vector<SearchLabel>& labels,
                                                     bool placeholder) const;
  // One medium's labels made by a run, with the medium's place in the run.
  struct Indexed {
    int64_t index = 0;
    db::Repo::MediumLabels labels;
  };
  // Stores a batch of a run in one transaction, each medium whole or not at
  // all; a failure is logged and leaves that medium in the backlog.
  void storeBatch(const std::string& name, const std::string& pending_text, IndexObserver* observer, int64_t n,
                  const std::vector<Indexed>& batch);
  // Stores the labels' rows in one transaction.
  utils::Error Store(const utils::ContextPtr& ctx, const Indexer& indexer, const db::Medium& medium,
                     const std::vector<SearchLabel>& labels, bool placeholder);

  db::Repo& repo_;
  utils::Logger logger_;
  const i18n::Translations& translations_;
  const int64_t worker_count_;
  mutable std::mutex mu_;  // guards indexers_
  std::vector<IndexerPtr> indexers_;
};

// Reads the platform's worker count; 2 (with a warning) when it fails.
std::unique_ptr<IndexService> NewIndexService(db::Repo& repo, utils::Logger logger, std::vector<IndexerPtr> indexers,
                                              const i18n::Translations& translations, platform::Platform& platform);

class SearchService {
 public:
  // `repo` and `index_service` must outlive the service.
  SearchService(db::Repo& repo, utils::Logger logger, IndexService& index_service);

  // Media with a label containing the trimmed query (ASCII case ignored),
  // trashed ones included, hidden and deleted ones not, newest first. A blank
  // query or a failed read gives an empty list.
  std::vector<db::Medium> Search(const utils::ContextPtr& ctx, const std::string& query);
  // Empty for a blank query; a failure is logged and gives an empty list.
  std::vector<AutoComplete> Autocomplete(const utils::ContextPtr& ctx, const std::string& query);
  utils::Error StartIndexing(const utils::ContextPtr& ctx, IndexObserver* observer);
  utils::Error IndexLabelType(const utils::ContextPtr& ctx, int64_t type, IndexObserver* observer);
  utils::Error QuickIndexItems(const utils::ContextPtr& ctx, IndexObserver* observer);
  utils::Error IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium);
  // Drops every label and link and the label cursor: all is indexed and
  // pulled again.
  utils::Error ResetIndex(const utils::ContextPtr& ctx);

 private:
  db::Repo& repo_;
  utils::Logger logger_;
  IndexService& index_service_;
};

std::unique_ptr<SearchService> NewSearchService(db::Repo& repo, utils::Logger logger, IndexService& index_service);

}  // namespace vantorelm::search
