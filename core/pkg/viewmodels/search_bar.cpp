/*
 * Turns search field events into state changes, snapshots and calls of the search listener.
 * Suppliers are copied under the lock and called without it; their results are then stored under
 * the lock, which is handed to `notifyChange`, and the listener runs last. Typed text of at least
 * `kMinAutocompleteBytes` takes a detour through the debouncer, whose delayed call runs
 * `Autocomplete` and searches from there, while shorter text searches at once. The delayed call
 * uses the view model through a plain pointer, so the debouncer must be closed before the fields
 * go away.
 */
#include "core/pkg/viewmodels/search_bar.h"

#include "core/pkg/utils/debounce.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::viewmodels {

std::vector<dto::SearchBarFilter> ToSearchBarFilters(const std::optional<std::vector<SearchFilterEntry>>& entries) {
  std::vector<dto::SearchBarFilter> out;
  if (!entries) return out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    dto::SearchBarFilter f;
    f.set_type(e.Type);
    f.set_description(e.Description);
    f.set_query(e.Query);
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// A null `d_` means closed: a call that arrives after `Close` is dropped, and a second `Close`
// finds nothing to do.
class TimerDebounceScheduler : public DebounceScheduler {
 public:
  explicit TimerDebounceScheduler(utils::Duration timeout) : d_(utils::NewDebouncer(timeout)) {}
  void Debounce(Call f) override {
    std::lock_guard lock(mu_);
    if (d_) d_->Debounce(std::move(f));
  }
  void Close() override {
    std::unique_ptr<utils::Debouncer> d;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but destroyed after it. A running call may lead back to
      // `Debounce`, which needs `mu_`, so joining while holding it could deadlock.
      d.swap(d_);
    }
    d.reset();  // cancels and joins outside our lock
  }

 private:
  std::mutex mu_;
  std::unique_ptr<utils::Debouncer> d_;
};

}  // namespace

std::unique_ptr<DebounceScheduler> NewDebounceScheduler(utils::Duration timeout) {
  return std::make_unique<TimerDebounceScheduler>(timeout);
}

// The default suppliers return empty lists, so events that arrive before `SetSearchFunctions` work
// and simply offer nothing.
SearchBarViewModel::SearchBarViewModel(std::unique_ptr<DebounceScheduler> debouncer)
    : viewModel([this] { return render(); }),
      get_search_filter_([] { return std::vector<dto::SearchBarFilter>{}; }),
      get_search_autocomplete_(
          [](const utils::ContextPtr&, const std::string&) { return std::vector<dto::SearchBarFilter>{}; }),
      debouncer_(std::move(debouncer)) {}

SearchBarViewModel::~SearchBarViewModel() { Close(); }

void SearchBarViewModel::Close() {
  if (debouncer_) debouncer_->Close();
}

dto::SearchBarStateSnapshot SearchBarViewModel::render() const {
  dto::SearchBarStateSnapshot s;
  s.set_state(static_cast<dto::SearchBarState>(state_));
  s.set_query(query_);
  s.set_description(description_);
  s.set_type(filter_type_);
  // One counter runs through both loops and overwrites whatever id an entry carried. With 2
  // filters and 3 suggestions the filters get 0 and 1, the suggestions 2 to 4; "select" reverses
  // this.
  int32_t id = 0;
  for (const auto& f : filter_items_) {
    auto* out = s.add_filter_items();
    *out = f;
    out->set_id(id++);
  }
  for (const auto& f : autocomplete_items_) {
    auto* out = s.add_autocomplete_items();
    *out = f;
    out->set_id(id++);
  }
  return s;
}

void SearchBarViewModel::SetSearchFunctions(FilterSupplier filters, SuggestionSupplier suggestions) {
  auto lock = Lock();
  get_search_filter_ = std::move(filters);
  get_search_autocomplete_ = std::move(suggestions);
}

void SearchBarViewModel::OnSearch(std::function<void(const std::string&)> cb) {
  auto lock = Lock();
  on_search_ = std::move(cb);
}

// Returns copies, so that a supplier can take its time or call back into the view model without
// the lock being held. Taking both at once also keeps a pair from the same `SetSearchFunctions`
// call together.
std::pair<FilterSupplier, SuggestionSupplier> SearchBarViewModel::Suppliers() {
  auto lock = Lock();
  return {get_search_filter_, get_search_autocomplete_};
}

// Calling an empty `std::function` throws, so an empty supplier counts as one with no entries.
static std::vector<dto::SearchBarFilter> Call(const FilterSupplier& f) {
  return f ? f() : std::vector<dto::SearchBarFilter>{};
}
static std::vector<dto::SearchBarFilter> Call(const SuggestionSupplier& f, const utils::ContextPtr& ctx,
                                              const std::string& text) {
  return f ? f(ctx, text) : std::vector<dto::SearchBarFilter>{};
}

// Must be entered with the view model's lock held and gives it up. The listener is copied before
// the lock is handed on, and is called after the notification, so it can use the view model again.
void SearchBarViewModel::Choose(const dto::SearchBarFilter& entry, std::unique_lock<std::mutex> lock) {
  query_ = entry.query();
  description_ = entry.description();
  filter_type_ = entry.type();
  state_ = dto::SEARCH_BAR_STATE_SEARCHED;
  auto on_search = on_search_;
  std::string query = entry.query();
  notifyChange(std::move(lock));
  if (on_search) on_search(query);
}

bool SearchBarViewModel::SelectFilterByType(const std::string& type) {
  auto filters = Call(Suppliers().first);
  auto lock = Lock();
  // The fresh list is kept even when no entry matches, but then nobody is notified. With several
  // entries of the same type the first one wins.
  filter_items_ = std::move(filters);
  for (const auto& f : filter_items_) {
    if (f.type() == type) {
      dto::SearchBarFilter entry = f;
      Choose(entry, std::move(lock));
      return true;
    }
  }
  return false;
}

// Runs on the debouncer's thread and notifies twice, before and after asking the supplier. The
// lock is free in between, so typing goes on while a slow supplier works.
void SearchBarViewModel::Autocomplete(const utils::ContextPtr& ctx, const std::string& text) {
  {
    auto lock = Lock();
    waiting_for_autocomplete_ = true;
    notifyChange(std::move(lock));
  }
  auto suggestions = Call(Suppliers().second, ctx, text);
  utils::DefaultLogger().Debug("Received autocomplete update",
                               {{"autocompletes", static_cast<int64_t>(suggestions.size())}});
  std::function<void(const std::string&)> on_search;
  {
    auto lock = Lock();
    // Stored even when a newer edit cancelled this request meanwhile.
    autocomplete_items_ = std::move(suggestions);
    waiting_for_autocomplete_ = false;
    on_search = on_search_;
    notifyChange(std::move(lock));
  }
  // A cancelled request has been replaced by a newer one, so searching for its old text would
  // override the newer search.
  if (on_search && !ctx->Done()) on_search(text);
}

void SearchBarViewModel::HandleEvent(const dto::SearchBarEvent& event) {
  const std::string& type = event.event_type();
  if (type == "appeared") {
    auto [filters_fn, suggest_fn] = Suppliers();
    auto filters = Call(filters_fn);
    auto suggestions = Call(suggest_fn, utils::Context::Background(), "");
    auto lock = Lock();
    filter_items_ = std::move(filters);
    autocomplete_items_ = std::move(suggestions);
    notifyChange(std::move(lock));
  } else if (type == "focus") {
    auto filters = Call(Suppliers().first);
    auto lock = Lock();
    filter_items_ = std::move(filters);
    // Focus does not discard a query: if one is present, the field returns to the suggestion
    // state.
    state_ = query_.empty() ? dto::SEARCH_BAR_STATE_FOCUSED : dto::SEARCH_BAR_STATE_FOCUSED_AUTOCOMPLETE;
    notifyChange(std::move(lock));
  } else if (type == "typed") {
    const std::string text = event.query();
    auto lock = Lock();
    query_ = text;
    description_ = text;
    // Typed text is no longer the chosen entry, so its type is cleared and the description repeats
    // the text.
    filter_type_.clear();
    state_ = text.empty() ? dto::SEARCH_BAR_STATE_FOCUSED : dto::SEARCH_BAR_STATE_FOCUSED_AUTOCOMPLETE;
    if (text.size() >= kMinAutocompleteBytes) {
      if (debouncer_) {
        // The text is captured by value because the event is gone when the call runs. `Debounce`
        // is called with the view model's lock held, so a scheduler must not run the call right
        // here or wait for a running one: `Autocomplete` needs the same lock.
        debouncer_->Debounce([this, text](const utils::ContextPtr& ctx) { Autocomplete(ctx, text); });
      }
      notifyChange(std::move(lock));
      return;
    }
    auto on_search = on_search_;
    notifyChange(std::move(lock));
    if (on_search) on_search(text);
  } else if (type == "select") {
    const int64_t k = event.id();
    auto lock = Lock();
    const int64_t n = static_cast<int64_t>(filter_items_.size());
    const int64_t m = static_cast<int64_t>(autocomplete_items_.size());
    dto::SearchBarFilter entry;
    // With 2 filters and 3 suggestions, id 1 is the second filter, id 3 becomes 3 - 2 = 1, the
    // second suggestion, and id 5 is out of range. A negative id fails both tests.
    if (k >= 0 && k < n) {
      entry = filter_items_[k];
    } else if (k - n >= 0 && k - n < m) {
      entry = autocomplete_items_[k - n];
    } else {
      return;  // out of range: nothing changes, nobody is told
    }
    Choose(entry, std::move(lock));
  } else if (type == "clear") {
    // Suggestions for the empty text replace those of the old query; the fixed filters stay as
    // they are.
    auto suggestions = Call(Suppliers().second, utils::Context::Background(), "");
    auto lock = Lock();
    query_.clear();
    description_.clear();
    filter_type_.clear();
    state_ = dto::SEARCH_BAR_STATE_UNTOUCHED;
    autocomplete_items_ = std::move(suggestions);
    auto on_search = on_search_;
    notifyChange(std::move(lock));
    if (on_search) on_search("");
  }
}

}  // namespace vantorelm::viewmodels
