// What an indexer is: the contract between the index service and the code that
// computes the search labels of one medium (dates, places, cameras, keywords,
// recognised text, faces).
//
// An indexer reads a copy of a library row and returns label records; the
// index service stores them. Indexers are called from several worker threads
// at once and must be safe for concurrent use; those that run a model
// serialise their model runs themselves. Observers are called from worker
// threads too and must accept concurrent calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/db/models.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::search {

// Label types; each is also the id of the indexer that writes it.
inline constexpr int64_t kLabelTypeDate = 0;
inline constexpr int64_t kLabelTypePlace = 1;
inline constexpr int64_t kLabelTypeText = 2;
inline constexpr int64_t kLabelTypeThings = 3;  // no indexer writes it
inline constexpr int64_t kLabelTypeFace = 4;
inline constexpr int64_t kLabelTypeKeyword = 6;
inline constexpr int64_t kLabelTypeCamera = 7;
// Autocompletion entries of a named face cluster; never stored as a label.
inline constexpr int64_t kLabelTypePerson = 10;

// One label an indexer found (not the library row of the same name).
struct SearchLabel {
  int64_t Type = 0;
  std::string Value;
  int64_t LanguageId = 0;  // 0 every language, 1 English (and the rest), 2 German
  int64_t AutoCompleteOrder = 0;  // smallest first in autocompletion
  bool Visible = false;  // shown among a medium's labels; hidden ones still match
  friend bool operator==(const SearchLabel&, const SearchLabel&) = default;
};

// One autocompletion entry.
struct AutoComplete {
  int64_t Type = 0;  // label type, or kLabelTypePerson
  std::string Description;
  std::string Query;  // the label text, or "builtin:person:<cluster id>"
  friend bool operator==(const AutoComplete&, const AutoComplete&) = default;
};

class Indexer {
 public:
  virtual ~Indexer() = default;
  // The label type it writes.
  virtual int64_t ID() const = 0;
  // The labels of one medium; an empty list marks it indexed with nothing
  // found, a failure leaves it in the backlog of this type.
  virtual utils::Result<std::vector<SearchLabel>> IndexMediaItem(const utils::ContextPtr& ctx,
                                                                 const db::Medium& medium,
                                                                 const i18n::Translations& translations) = 0;
  // Short name for logs and the progress text key "indexing_" + name.
  virtual std::string Name() const = 0;
  // Runs a model or an external recogniser: gets half the workers.
  virtual bool UsesAI() const = 0;
  // Opens a medium's content (its cached or downloaded representations), for
  // which it needs the medium's key; an indexer that reads only the row's
  // columns is handed media without keys.
  virtual bool UsesMediaKey() const { return true; }
};

class IndexObserver {
 public:
  virtual ~IndexObserver() = default;
  // The running indexer's progress text and a hint of how many items are
  // left; an empty text with 0 means indexing has finished.
  virtual void SetPending(const std::string& text, int64_t count) = 0;
};

}  // namespace vantorelm::search
