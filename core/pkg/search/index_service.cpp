/*
 * Runs indexers over media that lack their labels, stores the labels and answers searches and
 * autocompletion from them. A backlog run passes from IndexMediaItemsWith to pool tasks, which
 * make label rows; DelayedBatcher collects these and storeBatch writes them and reports progress.
 * IndexMediaItem and TimeIndexMediaItem handle one medium directly, without pool or batch. A
 * medium without labels can get a hidden placeholder row, so that it leaves the backlog. The
 * indexer list is shared under mu_, and a pass works on a copy of it. SearchService is a thin
 * front that trims queries and turns failed lookups into empty lists.
 */
#include "core/pkg/search/index_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/pkg/search/metadata_indexers.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/utils/owned_threads.h"
#include "core/pkg/utils/recover.h"
#include "core/pkg/utils/strings.h"
#include "core/pkg/worker/worker.h"

namespace vantorelm::search {

namespace {

// Matched against Indexer::Name, not the ID: an indexer whose name changes drops out of the quick
// run without an error.
constexpr const char* kQuickIndexers[] = {"time", "geo", "camera"};

// How many media's labels one transaction stores at most, and how long the
// first of them waits for the others.
constexpr size_t kStoreBatch = 500;
constexpr auto kStoreDelay = std::chrono::milliseconds(200);

bool IsQuick(const Indexer& indexer) {
  const std::string name = indexer.Name();
  return std::ranges::any_of(kQuickIndexers, [&](const char* q) { return name == q; });
}

// A failure that only says the run was cancelled or timed out.
bool IsCancellation(const utils::ContextPtr& ctx, const utils::Error& err) {
  // The first two tests do not look at ctx, so a timeout that arises inside an indexer counts as a
  // cancellation even while the run itself is still live.
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded) ||
         (ctx->Done() && utils::Is(err, ctx->Err()));
}

std::string LabelsText(const std::vector<SearchLabel>& labels) {
  std::string out = "[";
  for (const auto& l : labels) {
    // A size above 1 means that something follows the opening bracket, so the space goes between
    // labels and not before the first.
    if (out.size() > 1) out += ' ';
    // Doubled braces print as single ones. A label of type 1, value May, language 2, order 3 that
    // is visible reads {1 May 2 3 true}.
    out += fmt::format("{{{} {} {} {} {}}}", l.Type, l.Value, l.LanguageId, l.AutoCompleteOrder, l.Visible);
  }
  out += ']';
  return out;
}

// Items wait here and are stored a batch at a time: with a transaction per
// medium, storing cost the quick indexers far more than indexing. A batch
// goes when it is full, or, by the flusher thread, when its first item has
// waited kStoreDelay: a slow indexer's finished medium is stored soon after
// it is done, not only when the next one finishes. The flusher is owned
// here: it ends and is joined on `Finish` and on every other way out of the
// run, a thrown error included. `Add` is safe for concurrent use.
template <typename Item>
class DelayedBatcher {
 public:
  using Store = std::function<void(const std::vector<Item>&)>;
  // The thread starts in the body, when the members it uses are initialised. From then on store
  // may be called by an adding thread and by the flusher at the same time, so it has to cope with
  // overlapping calls.
  explicit DelayedBatcher(Store store) : store_(std::move(store)) {
    flusher_.Go([this] { flush(); });
  }
  // Ends the thread but does not store what is still in the batch; that is left to Finish.
  ~DelayedBatcher() { stop(); }
  DelayedBatcher(const DelayedBatcher&) = delete;
  DelayedBatcher& operator=(const DelayedBatcher&) = delete;

  void Add(Item item) {
    std::vector<Item> full;
    {
      std::lock_guard lock(mu_);
      // Just the first item of a batch starts the clock and wakes the flusher. Later items join
      // without moving the deadline, so a steady trickle cannot put it off.
      if (batch_.empty()) {
        started_ = std::chrono::steady_clock::now();
        cv_.notify_all();
      }
      batch_.push_back(std::move(item));
      // The full batch is taken under the lock but stored after it is released, by the thread that
      // added the 500th item. Others can start the next batch meanwhile.
      if (batch_.size() >= kStoreBatch) full.swap(batch_);
    }
    if (!full.empty()) store_(full);
  }

  // Ends the flusher and stores what is left.
  void Finish() {
    // The flusher is joined first, so a batch it is storing is done when this returns. Callers
    // must have stopped adding by now: a later item would find no flusher to store it.
    stop();
    std::vector<Item> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(batch_);
    }
    if (!rest.empty()) store_(rest);
  }

 private:
  // Runs a second time from the destructor after Finish, so its steps have to bear repetition.
  void stop() {
    {
      // The flag changes under the lock. Otherwise the flusher could check it, miss the
      // notification and then wait for good.
      std::lock_guard lock(mu_);
      producing_ = false;
    }
    cv_.notify_all();
    flusher_.JoinAll();
  }

  void flush() {
    std::unique_lock lock(mu_);
    while (producing_) {
      if (batch_.empty()) {
        // No predicate is needed: after a wake-up, spurious or not, the loop checks producing_ and
        // the batch again.
        cv_.wait(lock);
        continue;
      }
      // Worked out anew on each pass, since Add may have taken the batch meanwhile. If one begun
      // at 0 ms fills up at 150 and the next begins at 160, the deadline moves from 200 to 360.
      const auto due = started_ + kStoreDelay;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::vector<Item> ready;
      ready.swap(batch_);
      // Released while storing so that Add is not held up by the database. The loop condition then
      // sees a stop that came in meanwhile.
      lock.unlock();
      store_(ready);
      lock.lock();
    }
  }

  Store store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> batch_;
  bool producing_ = true;
  // Has a meaning only while batch_ holds items; Add sets it with the first one.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Last: its thread uses the members above until it is joined.
  utils::OwnedThreads flusher_;
};

}  // namespace

// The order here is the order in which a pass runs the indexers. Optional ones that are null are
// left out.
std::vector<IndexerPtr> RegisteredIndexers(platform::PlatformOriginalReader& originals,
                                           const OptionalIndexers& optional) {
  std::vector<IndexerPtr> out;
  out.push_back(std::make_shared<DateIndexer>());
  if (optional.location) out.push_back(optional.location);
  out.push_back(std::make_shared<MetadataKeywordIndexer>(originals));
  out.push_back(std::make_shared<CameraIndexer>());
  if (optional.face) out.push_back(optional.face);
  if (optional.ocr) out.push_back(optional.ocr);
  return out;
}

IndexService::IndexService(db::Repo& repo, utils::Logger logger, std::vector<IndexerPtr> indexers,
                           const i18n::Translations& translations, int64_t worker_count)
    : repo_(repo),
      logger_(std::move(logger)),
      translations_(translations),
      worker_count_(std::max<int64_t>(worker_count, 1)),
      indexers_(std::move(indexers)) {
  // Dropping null entries here, and refusing them in AddIndexer, lets the loops below dereference
  // without a check.
  std::erase(indexers_, nullptr);
}

std::unique_ptr<IndexService> NewIndexService(db::Repo& repo, utils::Logger logger, std::vector<IndexerPtr> indexers,
                                              const i18n::Translations& translations, platform::Platform& platform) {
  // The fallback when the platform cannot tell its worker count. A count below 1 is raised to 1 by
  // the constructor.
  int64_t workers = 2;
  if (auto n = platform.GetWorkerCount()) {
    workers = *n;
  } else {
    logger.Warn("failed to get worker count, using default", {{"err", n.error()}});
  }
  return std::make_unique<IndexService>(repo, std::move(logger), std::move(indexers), translations, workers);
}

// Hands out a copy, so a pass runs without holding the lock and its shared pointers keep the
// indexers alive. An indexer added meanwhile is first seen by the next pass.
std::vector<IndexerPtr> IndexService::Indexers() const {
  std::lock_guard lock(mu_);
  return indexers_;
}

void IndexService::AddIndexer(IndexerPtr indexer) {
  if (!indexer) return;
  // ID and name are read up front because the pointer is moved into the list before the last log
  // line needs them.
  const int64_t id = indexer->ID();
  const std::string name = indexer->Name();
  {
    std::lock_guard lock(mu_);
    // The ID decides what is a duplicate, not the name, and the indexer already in the list stays.
    // Check and insertion share one lock, so two threads cannot both add the same ID.
    const bool exists = std::ranges::any_of(indexers_, [&](const IndexerPtr& i) { return i->ID() == id; });
    if (!exists) indexers_.push_back(std::move(indexer));
    if (exists) {
      logger_.Warn("Indexer already exists", {{"name", name}, {"id", id}});
      return;
    }
  }
  logger_.Info("Added new indexer", {{"name", name}, {"id", id}});
}

utils::Result<std::vector<SearchLabel>> IndexService::Index(const utils::ContextPtr& ctx, Indexer& indexer,
                                                            const db::Medium& medium) {
  return Index(ctx, indexer, medium, logger_);
}

// The overload with a logger lets a caller choose where the line with the measured time goes; the
// one above uses the service's own.
utils::Result<std::vector<SearchLabel>> IndexService::Index(const utils::ContextPtr& ctx, Indexer& indexer,
                                                            const db::Medium& medium, const utils::Logger& log) {
  return utils::MeasureDurationV(log, fmt::format("index {} with {}", medium.FileName, indexer.Name()),
                                 [&] { return indexer.IndexMediaItem(ctx, medium, translations_); });
}

// Labels become one row each. An empty list gives a single placeholder row or no row, depending on
// the flag, and without a row the medium stays in the indexer's backlog.
std::vector<db::InsertSearchLabelParams> IndexService::LabelRows(const Indexer& indexer,
                                                                 const std::vector<SearchLabel>& labels,
                                                                 bool placeholder) const {
  std::vector<db::InsertSearchLabelParams> rows;
  if (labels.empty()) {
    // One hidden row per language and type with an empty text, which no query
    // matches, marks every medium of that type that has nothing to show.
    if (placeholder) rows.push_back({translations_.LanguageID(), indexer.ID(), "", kPlaceholderOrder, false});
    return rows;
  }
  rows.reserve(labels.size());
  // Filled by position, so the order must match the fields of InsertSearchLabelParams. The type
  // comes from the label itself, while the placeholder takes the indexer's ID.
  for (const auto& l : labels) rows.push_back({l.LanguageId, l.Type, l.Value, l.AutoCompleteOrder, l.Visible});
  return rows;
}

utils::Error IndexService::Store(const utils::ContextPtr& ctx, const Indexer& indexer, const db::Medium& medium,
                                 const std::vector<SearchLabel>& labels, bool placeholder) {
  std::vector<db::InsertSearchLabelParams> rows = LabelRows(indexer, labels, placeholder);
  if (rows.empty()) return {};
  // All labels of the medium in one transaction: a failure stores none, so the
  // medium stays in the backlog instead of counting as indexed with a part.
  if (utils::Error e = repo_.InsertSearchLabelsForMedia(ctx, medium.ID, rows)) {
    return utils::Errorf("failed to store search labels: {}", e);
  }
  return {};
}

// Blocks until the backlog has been worked through or the run is cancelled. An error is returned
// only when the backlog cannot be read; failures of single media are logged, and a cancelled run
// also returns success.
utils::Error IndexService::IndexMediaItemsWith(const utils::ContextPtr& ctx, Indexer& indexer,
                                               IndexObserver* observer) {
  // A snapshot: media that arrive during the run wait for the next one.
  auto items = repo_.GetNotIndexedMediaItems(ctx, indexer.ID(), indexer.UsesMediaKey());
  if (!items) return utils::Errorf("failed to get not indexed media items: {}", items.error());
  const std::string name = indexer.Name();
  const int64_t n = static_cast<int64_t>(items->size());
  if (n > 0) logger_.Debug("found not indexed media items", {{"count", n}, {"indexer", name}});
  const std::string pending_text = translations_.GetTranslation("indexing_" + name);
  if (observer) observer->SetPending(pending_text, n);

  int64_t workers = worker_count_;
  // Indexers that use AI get half the workers but at least one: 8 become 4, 3 become 1, and 1
  // stays 1.
  if (indexer.UsesAI()) workers = std::max<int64_t>(workers / 2, 1);
  // Before the pool: on every way out the pool's workers, which add to the
  // batch, end first, then the flusher.
  DelayedBatcher<Indexed> batcher(
      [&](const std::vector<Indexed>& batch) { storeBatch(name, pending_text, observer, n, batch); });
  auto add = [&batcher](Indexed done) { batcher.Add(std::move(done)); };
  auto pool = worker::NewWorkerPool(ctx, static_cast<int>(workers));
  pool->Start();
  if (n > 0) {
    logger_.Debug("starting indexing with worker pool", {{"indexer", name}, {"items", n}, {"workers", workers}});
  }

  // A task costs a worker's wake-up and wait, which is more than a quick
  // indexer's whole work on a medium (the date indexer's is a few
  // microseconds): those take the media in runs, still several runs a worker.
  // An indexer that runs a model takes them one at a time.
  const int64_t run = indexer.UsesAI() ? 1 : std::clamp<int64_t>(n / (std::max<int64_t>(workers, 1) * 8), 1, 64);
  for (int64_t first = 0; first < n; first += run) {
    // A cancelled run stops here; the pool drops what is queued and a full
    // queue does not hold the producer.
    if (ctx->Done()) break;
    std::vector<db::Medium> media;
    // The last run may be shorter: for 1000 media in runs of 15 it starts at 990 and takes 10.
    const int64_t end = std::min(n, first + run);
    media.reserve(static_cast<size_t>(end - first));
    // Moved out, not copied, so the entries of items must not be read after this loop; the task
    // owns its media.
    for (int64_t i = first; i < end; ++i) media.push_back(std::move((*items)[static_cast<size_t>(i)]));
    // The task refers to indexer, name and add by reference, which holds because the pool is
    // waited for before they go out of scope. first is copied, as the loop changes it.
    pool->Submit([this, &indexer, &name, &add, first, media = std::move(media)](const utils::ContextPtr& task_ctx) {
      for (size_t k = 0; k < media.size(); ++k) {
        // A run stops where the whole run is cancelled, as the pool's queue does.
        if (task_ctx->Done()) return;
        const db::Medium& medium = media[k];
        auto labels = Index(task_ctx, indexer, medium);
        // A failed medium gets no placeholder either, so it stays in the backlog for a later run.
        // A cancellation ends the task without an error line; another failure moves on to the next
        // medium.
        if (!labels) {
          if (IsCancellation(task_ctx, labels.error())) return;
          logger_.Error("error indexing media item", {{"indexer", name},
                                                      {"id", medium.ID},
                                                      {"name", medium.FileName},
                                                      {"err", labels.error().message()}});
          continue;
        }
        // Checked first because building the text of the labels costs time even when the line is
        // not logged.
        if (logger_.Enabled(utils::kLevelDebug)) {
          logger_.Debug("indexing", {{"id", medium.ID}, {"name", medium.FileName}, {"labels", LabelsText(*labels)}});
        }
        // The position in the backlog travels with the rows for the progress count: the fourth
        // medium of a run starting at 128 has index 131.
        add({first + static_cast<int64_t>(k), {medium.ID, LabelRows(indexer, *labels, true)}});
      }
    });
  }
  // The workers have to be done before Finish takes the remaining items; one added later would be
  // left in the batch.
  pool->Wait();
  batcher.Finish();
  return {};
}

// Runs on a pool worker, the flusher or, through Finish, the calling thread, and two calls may
// overlap. The observer therefore has to accept reports from several threads.
void IndexService::storeBatch(const std::string& name, const std::string& pending_text, IndexObserver* observer,
                              int64_t n, const std::vector<Indexed>& batch) {
  if (batch.empty()) return;
  std::vector<db::Repo::MediumLabels> media;
  media.reserve(batch.size());
  for (const Indexed& d : batch) media.push_back(d.labels);
  // The labels are made already: they are stored even when the run was
  // cancelled meanwhile, so the work done is not lost.
  const std::vector<utils::Error> failures = repo_.InsertSearchLabelsForMediaEach(utils::Context::Background(), media);
  for (size_t k = 0; k < batch.size(); ++k) {
    // failures is read by position, so entry k belongs to medium k of the batch. One failed medium
    // does not stop the reports for the others.
    if (failures[k]) {
      logger_.Error("error storing search labels",
                    {{"indexer", name},
                     {"id", batch[k].labels.MediaId},
                     {"err", utils::Errorf("failed to store search labels: {}", failures[k])}});
      continue;
    }
    // With 100 media, index 0 reports 100 and index 99 reports 1. Workers finish out of order, so
    // the count can also go up between reports.
    if (observer) observer->SetPending(pending_text, n - batch[k].index);
  }
}

// Takes the indexers one after another and stops at the first whose backlog cannot be read; the
// remaining ones are not started.
utils::Error IndexService::RunAll(const utils::ContextPtr& ctx, IndexObserver* observer, bool quick_only) {
  utils::Error err;
  for (const IndexerPtr& indexer : Indexers()) {
    if (quick_only && !IsQuick(*indexer)) continue;
    logger_.Info("using indexer " + indexer->Name());
    err = IndexMediaItemsWith(ctx, *indexer, observer);
    if (err) break;
  }
  // The loop breaks instead of returning, so the observer gets this closing report after an error
  // too.
  if (observer) observer->SetPending("", 0);
  return err;
}

utils::Error IndexService::IndexMediaItems(const utils::ContextPtr& ctx, IndexObserver* observer) {
  return RunAll(ctx, observer, false);
}

utils::Error IndexService::QuickIndexItems(const utils::ContextPtr& ctx, IndexObserver* observer) {
  return RunAll(ctx, observer, true);
}

// Runs the one indexer whose ID equals the type, quick or not. A type without an indexer is an
// error, not an empty run.
utils::Error IndexService::IndexMediaItemsForType(const utils::ContextPtr& ctx, int64_t type,
                                                  IndexObserver* observer) {
  for (const IndexerPtr& indexer : Indexers()) {
    if (indexer->ID() == type) return IndexMediaItemsWith(ctx, *indexer, observer);
  }
  return utils::Errorf("indexer {} not found", type);
}

utils::Error IndexService::IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium) {
  // Both switches are read once, before the loop, so one medium is treated alike by the indexers
  // even if a setting changes meanwhile.
  const bool no_ai = repo_.IsFeatureEnabled(ctx, "no_ai");
  const bool faces = repo_.IsFeatureEnabled(ctx, "face_recognition");
  for (const IndexerPtr& indexer : Indexers()) {
    // A skipped indexer stores no placeholder, so the medium stays in its backlog and can be
    // indexed once the feature is on.
    if ((indexer->UsesAI() && no_ai) || (indexer->ID() == kLabelTypeFace && !faces)) continue;
    auto labels = Index(ctx, *indexer, medium);
    if (!labels) {
      logger_.Warn("indexer failed for media item", {{"indexer", indexer->Name()},
                                                     {"media_id", medium.ID},
                                                     {"file", medium.FileName},
                                                     {"err", labels.error()}});
      // A failing indexer does not keep the others from the medium, whereas a failed store below
      // ends the call. Labels stored by earlier indexers remain, since each Store is a separate
      // transaction.
      continue;
    }
    if (utils::Error e = Store(ctx, *indexer, medium, *labels, true)) return e;
  }
  return {};
}

// Stores date labels for one medium, without a placeholder: if there are none, nothing is written
// and the medium stays in the backlog.
utils::Error IndexService::TimeIndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium) {
  auto rows = TimeIndexLabels(ctx, medium, logger_);
  if (!rows) return rows.error();
  if (rows->empty()) return {};
  if (utils::Error e = repo_.InsertSearchLabelsForMedia(ctx, medium.ID, *rows)) {
    return utils::Errorf("failed to store search labels: {}", e);
  }
  return {};
}

// Makes the rows but does not store them, so a caller can write them together with other data. An
// indexer error discards the rows gathered so far.
utils::Result<std::vector<db::InsertSearchLabelParams>> IndexService::TimeIndexLabels(const utils::ContextPtr& ctx,
                                                                                      const db::Medium& medium,
                                                                                      const utils::Logger& log) {
  std::vector<db::InsertSearchLabelParams> rows;
  for (const IndexerPtr& indexer : Indexers()) {
    if (indexer->Name() != "time") continue;
    auto labels = Index(ctx, *indexer, medium, log);
    if (!labels) return utils::Unexpected(labels.error());
    std::ranges::move(LabelRows(*indexer, *labels, false), std::back_inserter(rows));
  }
  return rows;
}

// Lists matching labels in the current language first, then matching person clusters. If either
// query fails, the whole call fails.
utils::Result<std::vector<AutoComplete>> IndexService::GetAutoCompletes(const utils::ContextPtr& ctx,
                                                                        const std::string& query) {
  auto labels = repo_.GetSearchLabelWhereLike(ctx, translations_.LanguageID(), query);
  if (!labels) return utils::Unexpected(labels.error());
  auto clusters = repo_.GetClustersWithCountWhereLike(ctx, query, 5);
  if (!clusters) return utils::Unexpected(clusters.error());
  std::vector<AutoComplete> out;
  out.reserve(labels->size() + clusters->size());
  // A label's text serves both as what is shown and as the query to run.
  for (const auto& l : *labels) out.push_back({l.LabelType, l.Text, l.Text});
  const std::string unnamed = translations_.GetTranslation("Unnamed");
  for (const auto& c : *clusters) {
    // Clusters whose name equals the translated word for unnamed are left out, as they would not
    // tell the user whom they stand for.
    if (c.Cluster.Name == unnamed) continue;
    // The query carries the cluster ID, not the name, so two people with the same name stay apart:
    // cluster 42 gives builtin:person:42.
    out.push_back({kLabelTypePerson, c.Cluster.Name, fmt::format("builtin:person:{}", c.Cluster.ID)});
  }
  return out;
}

// Leaves the media key argument at its default, while a backlog run passes the indexer's own
// UsesMediaKey.
utils::Result<std::vector<db::Medium>> IndexService::GetNotIndexedMediaItems(const utils::ContextPtr& ctx,
                                                                             int64_t type) {
  return repo_.GetNotIndexedMediaItems(ctx, type);
}

utils::Result<std::vector<db::Medium>> IndexService::SearchMedia(const utils::ContextPtr& ctx,
                                                                 const std::string& text) {
  return repo_.SearchMediaWhereLabelLike(ctx, text);
}

// ---- search service ----------------------------------------------------------------------

SearchService::SearchService(db::Repo& repo, utils::Logger logger, IndexService& index_service)
    : repo_(repo), logger_(std::move(logger)), index_service_(index_service) {}

std::unique_ptr<SearchService> NewSearchService(db::Repo& repo, utils::Logger logger, IndexService& index_service) {
  return std::make_unique<SearchService>(repo, std::move(logger), index_service);
}

// A blank query returns nothing without asking the repository. A failed search gives an empty list
// too, so callers cannot tell it from no match.
std::vector<db::Medium> SearchService::Search(const utils::ContextPtr& ctx, const std::string& query) {
  const std::string q(utils::TrimSpace(query));
  if (q.empty()) return {};
  auto media = repo_.SearchMediaWhereLabelLike(ctx, q);
  if (!media) return {};
  // The explicit move is needed because the vector is part of the result object; returning it
  // plainly would copy it.
  return std::move(*media);
}

// Trims and treats blank input like Search, but logs a failure before returning the empty list.
std::vector<AutoComplete> SearchService::Autocomplete(const utils::ContextPtr& ctx, const std::string& query) {
  const std::string q(utils::TrimSpace(query));
  if (q.empty()) return {};
  auto entries = index_service_.GetAutoCompletes(ctx, q);
  if (!entries) {
    logger_.Error(entries.error().message());
    return {};
  }
  return std::move(*entries);
}

// Does not return before the run is over, so a caller that must stay responsive has to start it on
// another thread.
utils::Error SearchService::StartIndexing(const utils::ContextPtr& ctx, IndexObserver* observer) {
  return index_service_.IndexMediaItems(ctx, observer);
}

utils::Error SearchService::IndexLabelType(const utils::ContextPtr& ctx, int64_t type, IndexObserver* observer) {
  return index_service_.IndexMediaItemsForType(ctx, type, observer);
}

utils::Error SearchService::QuickIndexItems(const utils::ContextPtr& ctx, IndexObserver* observer) {
  return index_service_.QuickIndexItems(ctx, observer);
}

utils::Error SearchService::IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium) {
  return index_service_.IndexMediaItem(ctx, medium);
}

// Goes straight to the repository, past the index service. It does not start indexing again; that
// takes a separate call.
utils::Error SearchService::ResetIndex(const utils::ContextPtr& ctx) { return repo_.ResetIndex(ctx); }

}  // namespace vantorelm::search
