// Shared pieces of this package's tests: a migrated library in a fresh
// temporary folder with its repository, row builders, and indexers and
// observers whose behaviour a test picks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/pkg/db/test_util_test.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/search/index_service.h"

namespace vantorelm::search {

// Readable failure messages for the records the tests compare.
inline void PrintTo(const SearchLabel& l, std::ostream* os) {
  *os << "{" << l.Type << " \"" << l.Value << "\" lang " << l.LanguageId << " order " << l.AutoCompleteOrder
      << (l.Visible ? " shown}" : " hidden}");
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to sit in the
// namespace of the printed types and not in the testing namespace below.
inline void PrintTo(const AutoComplete& a, std::ostream* os) {
  *os << "{" << a.Type << " \"" << a.Description << "\" \"" << a.Query << "\"}";
}

}  // namespace vantorelm::search

namespace vantorelm::search::testing {

using db::testing::Bg;

// One medium row as a test wants it.
struct Row {
  std::string file_name = "m.jpg";
  int64_t type = 0;
  int64_t state = 1;
  // With no value, Add binds a default-constructed db::Value for the column instead of a text;
  // local_reference and meta_data work the same way.
  std::optional<std::string> ts = "2024-01-02 03:04:05+00:00";
  std::optional<std::string> local_reference;
  int64_t hidden = 0;
  int64_t from_share = 0;
  std::optional<db::Blob> meta_data;
};

class SearchLibraryTest : public db::testing::TempLibrary {
 protected:
  // The base goes first because the repository is built with the inherited logger_. The repository
  // needs db_ open, so that line has to stay before it.
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = db::NewRepo(db_, logger_);
    translations_ = i18n::NewTranslations();
  }
  void TearDown() override {
    // Teardown mirrors SetUp: the repository goes before the database it works on, and the base
    // part runs last, when the library is closed.
    repo_.reset();
    db_.Close();
    TempLibrary::TearDown();
  }

  // A failed ASSERT_TRUE leaves just this helper. The calling test is marked as failed but goes on
  // with its next statement.
  void Exec(const std::string& sql, std::vector<db::Value> args = {}) {
    auto r = db_.ExecContext(Bg(), sql, std::move(args));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t Int(const std::string& sql) { return db::testing::QueryInt(db_, sql); }

  // Returns the id of the new row, or -1 when the insert failed.
  int64_t Add(const Row& r) {
    db::Value ts = r.ts ? db::Value(*r.ts) : db::Value();
    db::Value ref = r.local_reference ? db::Value(*r.local_reference) : db::Value();
    db::Value md = r.meta_data ? db::Value(*r.meta_data) : db::Value();
    auto res = db_.ExecContext(Bg(),
                               "INSERT INTO media (file_name, type, state, ts, local_reference, hidden, from_share, "
                               "meta_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               {r.file_name, r.type, r.state, ts, ref, r.hidden, r.from_share, md});
    // A fatal ASSERT needs a function returning void, so this is an EXPECT and the caller gets -1
    // to go on with.
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->last_insert_id : -1;
  }
  db::Medium Medium(int64_t id) {
    auto m = repo_->FindMediaById(Bg(), id);
    EXPECT_TRUE(m.has_value()) << id;
    // The empty medium keeps a test that has already failed from reading an optional without a
    // value.
    return m ? *m : db::Medium{};
  }
  // The media ids still in the backlog of a type, ascending.
  std::vector<int64_t> Backlog(int64_t type) {
    auto list = repo_->GetNotIndexedMediaItems(Bg(), type);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<int64_t> ids;
    if (list) {
      for (const auto& m : *list) ids.push_back(m.ID);
    }
    // Sorting frees the tests from the order in which the repository returns the backlog.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // "text/order/visible" of each label linked to the medium, by label id.
  std::vector<std::string> Linked(int64_t media_id) {
    auto rows = db_.QueryContext(Bg(),
                                 "SELECT sl.language, sl.label_type, sl.text, sl.autocomplete_order, sl.visible "
                                 "FROM search_label sl JOIN search_label_media slm ON slm.label_id = sl.id "
                                 "WHERE slm.media_id = ? AND slm.state = 0 ORDER BY sl.id",
                                 {media_id});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    // The check on rows comes first in the condition, so a failed query skips the loop and gives
    // an empty list.
    while (rows && rows->Next()) {
      int64_t language = 0, type = 0, order = 0;
      std::string text;
      bool visible = false;
      // Scan hands back an error, hence EXPECT_FALSE. Its targets have to follow the column order
      // of the SELECT.
      EXPECT_FALSE(rows->Scan(language, type, text, order, visible));
      // An entry reads language/type/text/order/visibility: language 1, type 2, text Paris, order
      // 3 and a visible label give 1/2/Paris/3/shown.
      out.push_back(std::to_string(language) + "/" + std::to_string(type) + "/" + text + "/" +
                    std::to_string(order) + "/" + (visible ? "shown" : "hidden"));
    }
    return out;
  }

  // Declared before repo_, so if a test object is destroyed without TearDown the repository still
  // goes first.
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
  std::unique_ptr<i18n::Translations> translations_;
  // What the services log, apart from the library's own lines.
  std::shared_ptr<db::testing::CaptureHandler> log_ = std::make_shared<db::testing::CaptureHandler>();
  // Built from log_, which must therefore stay declared above it: members are initialised in
  // declaration order.
  utils::Logger service_logger_{log_};
};

// An indexer whose answer per medium a test decides; counts its calls.
class ScriptedIndexer : public Indexer {
 public:
  using Script = std::function<utils::Result<std::vector<SearchLabel>>(const utils::ContextPtr&, const db::Medium&)>;
  ScriptedIndexer(int64_t id, std::string name, bool uses_ai, Script script)
      : id_(id), name_(std::move(name)), uses_ai_(uses_ai), script_(std::move(script)) {}
  int64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  bool UsesAI() const override { return uses_ai_; }
  bool UsesMediaKey() const override { return uses_media_key; }
  utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx, const db::Medium& medium,
                                                         const i18n::Translations&) override {
    // Counted before the script runs, so calls that end in an error count too.
    ++calls;
    // The service calls this from several workers at once, so state that a script captures by
    // reference needs its own protection.
    return script_(ctx, medium);
  }
  // Atomic because pool workers raise it at the same time while a test may read it.
  std::atomic<int> calls{0};
  // A plain bool without protection: set it before the indexer is handed to a running service.
  bool uses_media_key = true;

 private:
  int64_t id_;
  std::string name_;
  bool uses_ai_;
  Script script_;
};

// Builds an indexer that gives the same labels for whatever medium it gets. The lambda holds its
// own copy of them, so the caller's vector may go away.
inline std::shared_ptr<ScriptedIndexer> Returning(int64_t id, std::string name, std::vector<SearchLabel> labels,
                                                  bool uses_ai = false) {
  return std::make_shared<ScriptedIndexer>(
      id, std::move(name), uses_ai,
      [labels](const utils::ContextPtr&, const db::Medium&) -> utils::Result<std::vector<SearchLabel>> {
        return labels;
      });
}

// Keeps every progress report.
class RecordingObserver : public IndexObserver {
 public:
  // The service reports from its workers and from the batch flusher as well as from the calling
  // thread, hence the lock.
  void SetPending(const std::string& text, int64_t count) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(text, count);
  }
  std::vector<std::pair<std::string, int64_t>> Reports() {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held, so a test can inspect it while more reports arrive.
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> reports_;
};

}  // namespace vantorelm::search::testing
