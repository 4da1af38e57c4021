// The search field above the media grid ("search_bar" at the hub): the typed
// text, the fixed filters offered on focus, the suggestions for the typed text
// (asked for 300 ms after the last edit of three bytes or more) and the entry
// finally chosen. Snapshot ids number the filters and then the suggestions as
// one sequence; "select" sends such an id back. The suppliers are called
// without the lock; the delayed request runs on the debouncer's thread, which
// the view model owns and joins when it is closed or destroyed. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

using FilterSupplier = std::function<std::vector<dto::SearchBarFilter>()>;
using SuggestionSupplier =
    std::function<std::vector<dto::SearchBarFilter>(const utils::ContextPtr&, const std::string&)>;

// One entry of the facade's fixed grid filters or of its autocompletion.
struct SearchFilterEntry {
  std::string Type;
  std::string Description;
  std::string Query;
};

// The facade's entries as search-bar entries (ids are given at render); an
// absent list gives an empty one.
std::vector<dto::SearchBarFilter> ToSearchBarFilters(const std::optional<std::vector<SearchFilterEntry>>& entries);

// Delays a call until no newer one arrived for its time-out; a newer call
// drops the pending one and cancels the context of one that already runs.
class DebounceScheduler {
 public:
  using Call = std::function<void(const utils::ContextPtr&)>;
  virtual ~DebounceScheduler() = default;
  virtual void Debounce(Call f) = 0;
  // Drops the pending call and waits for one that runs (no more calls after).
  virtual void Close() = 0;
};

// The foundation's timer-thread debouncer behind the scheduler interface.
std::unique_ptr<DebounceScheduler> NewDebounceScheduler(utils::Duration timeout);

inline constexpr utils::Duration kSearchDebounce = std::chrono::milliseconds(300);
// Texts shorter than this (in bytes) ask for no suggestions.
inline constexpr size_t kMinAutocompleteBytes = 3;

class SearchBarViewModel : public viewModel<dto::SearchBarStateSnapshot> {
 public:
  // Empty suppliers until the facade installs its own.
  explicit SearchBarViewModel(std::unique_ptr<DebounceScheduler> debouncer);
  ~SearchBarViewModel();

  void SetSearchFunctions(FilterSupplier filters, SuggestionSupplier suggestions);
  void OnSearch(std::function<void(const std::string&)> cb);
  // True when a fixed filter of `type` exists and became the active search.
  bool SelectFilterByType(const std::string& type);
  // "appeared", "focus", "typed", "select", "clear"; anything else is ignored.
  void HandleEvent(const dto::SearchBarEvent& event);
  // Stops the delayed request and joins its thread.
  void Close();

 private:
  dto::SearchBarStateSnapshot render() const;
  std::pair<FilterSupplier, SuggestionSupplier> Suppliers();
  void Autocomplete(const utils::ContextPtr& ctx, const std::string& text);
  void Choose(const dto::SearchBarFilter& entry, std::unique_lock<std::mutex> lock);

  int32_t state_ = dto::SEARCH_BAR_STATE_UNTOUCHED;
  std::string query_;
  std::string description_;
  std::string filter_type_;
  std::vector<dto::SearchBarFilter> filter_items_;
  std::vector<dto::SearchBarFilter> autocomplete_items_;
  bool waiting_for_autocomplete_ = false;
  FilterSupplier get_search_filter_;
  SuggestionSupplier get_search_autocomplete_;
  std::function<void(const std::string&)> on_search_;
  // Last member: destroyed (and its thread joined) before the fields above.
  std::unique_ptr<DebounceScheduler> debouncer_;
};

}  // namespace vantorelm::viewmodels
