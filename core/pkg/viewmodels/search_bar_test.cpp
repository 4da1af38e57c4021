/*
 * Checks the search field by sending it events and looking at snapshots, at the texts the
 * suggestion supplier was asked for and at the searches reported to the listener.
 * `ManualDebouncer` replaces the timer, so a delayed request runs on the test's own thread, when
 * `Fire` is called. The fixture's suppliers build numbered entries whose type and query tell where
 * they came from. One test at the end uses the real timer to cover closing.
 */
#include "core/pkg/viewmodels/search_bar.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using testing::Recorder;

// A debouncer whose time the test decides: `Fire` runs the pending call as
// if its quiet time had passed.
class ManualDebouncer : public DebounceScheduler {
 public:
  // Shared with the test, because the view model owns the debouncer itself and the test still
  // needs to reach the pending call.
  struct State {
    std::mutex mu;
    Call pending;
    utils::ContextPtr ctx;
    utils::CancelFunc cancel;
    int scheduled = 0;
  };
  explicit ManualDebouncer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void Debounce(Call f) override {
    std::lock_guard l(st_->mu);
    if (st_->cancel) st_->cancel();  // a newer call cancels the one that runs
    // Each call gets a context of its own, so cancelling the older one leaves the newer one alive.
    auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
    st_->pending = std::move(f);
    st_->ctx = ctx;
    st_->cancel = cancel;
    ++st_->scheduled;
  }
  // There is no thread to wait for here, so dropping the pending call is enough.
  void Close() override {
    std::lock_guard l(st_->mu);
    st_->pending = nullptr;
  }

 private:
  std::shared_ptr<State> st_;
};

void Fire(ManualDebouncer::State& st) {
  DebounceScheduler::Call call;
  utils::ContextPtr ctx;
  {
    std::lock_guard l(st.mu);
    call = std::move(st.pending);
    // A moved-from `std::function` has no specified content, so it is cleared explicitly; a second
    // `Fire` then does nothing.
    st.pending = nullptr;
    ctx = st.ctx;
  }
  // Runs after the lock is released, so the call may schedule again without a deadlock.
  if (call) call(ctx);
}

// The first filter gets the type "on_this_day", so that `SelectFilterByType` has one distinct
// match: `Entries("filter", 2)` has the types "on_this_day" and "filter" and the queries
// "filter-q0" and "filter-q1".
std::vector<dto::SearchBarFilter> Entries(const std::string& prefix, int n) {
  std::vector<dto::SearchBarFilter> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].set_type(i == 0 && prefix == "filter" ? "on_this_day" : prefix);
    out[i].set_description(prefix + " " + std::to_string(i));
    out[i].set_query(prefix + "-q" + std::to_string(i));
  }
  return out;
}

dto::SearchBarEvent Ev(const std::string& type, const std::string& query = "", int id = 0) {
  dto::SearchBarEvent e;
  e.set_event_type(type);
  e.set_query(query);
  e.set_id(id);
  return e;
}

class SearchBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `filters_` is read at each call, so a test can change the number of filters between two
    // events.
    vm_.SetSearchFunctions([this] { return Entries("filter", filters_); },
                           [this](const utils::ContextPtr&, const std::string& text) {
                             std::lock_guard l(mu_);
                             asked_.push_back(text);
                             // Empty and typed text give different types, which shows later which
                             // request filled the list.
                             return Entries(text.empty() ? "empty" : "sugg", 3);
                           });
    vm_.OnSearch([this](const std::string& q) {
      std::lock_guard l(mu_);
      searches_.push_back(q);
    });
  }
  std::shared_ptr<ManualDebouncer::State> deb_ = std::make_shared<ManualDebouncer::State>();
  SearchBarViewModel vm_{std::make_unique<ManualDebouncer>(deb_)};
  std::atomic<int> filters_ = 2;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::string> searches_;
};

TEST_F(SearchBarTest, OnlyTextsOfThreeBytesAskForSuggestionsAndTheLastOneWins) {
  vm_.HandleEvent(Ev("typed", "ab"));
  EXPECT_EQ(vm_.Render().state(), dto::SEARCH_BAR_STATE_FOCUSED_AUTOCOMPLETE);
  EXPECT_EQ(deb_->scheduled, 0);
  EXPECT_EQ(searches_, std::vector<std::string>{"ab"});  // short texts search at once

  // The limit counts bytes, not characters: this one has 2 bytes and searches at once, the next
  // has 3 and is scheduled.
  vm_.HandleEvent(Ev("typed", "\xc3\xa4"));  // one two-byte character
  EXPECT_EQ(deb_->scheduled, 0);
  vm_.HandleEvent(Ev("typed", "\xe2\x82\xac"));  // one three-byte character
  EXPECT_EQ(deb_->scheduled, 1);
  vm_.HandleEvent(Ev("typed", "abc"));
  vm_.HandleEvent(Ev("typed", "abcd"));
  // Three edits reached the limit: the three-byte character, "abc" and "abcd". Each replaced the
  // one before, so `Fire` asks for "abcd" alone.
  EXPECT_EQ(deb_->scheduled, 3);
  Fire(*deb_);
  EXPECT_EQ(asked_, std::vector<std::string>{"abcd"});
  EXPECT_EQ(searches_.back(), "abcd");
  auto s = vm_.Render();
  EXPECT_EQ(s.autocomplete_items_size(), 3);
  EXPECT_EQ(s.query(), "abcd");
  EXPECT_EQ(s.description(), "abcd");
  EXPECT_EQ(s.type(), "");

  vm_.HandleEvent(Ev("typed", ""));
  EXPECT_EQ(vm_.Render().state(), dto::SEARCH_BAR_STATE_FOCUSED);
}

TEST_F(SearchBarTest, ACancelledRequestStoresItsSuggestionsButDoesNotSearch) {
  vm_.HandleEvent(Ev("typed", "abc"));
  DebounceScheduler::Call first;
  utils::ContextPtr first_ctx;
  {
    std::lock_guard l(deb_->mu);
    // Copied together with its context, because the next edit overwrites the pending call. This
    // stands for a request that had already started when the newer text came.
    first = deb_->pending;
    first_ctx = deb_->ctx;
  }
  vm_.HandleEvent(Ev("typed", "abcd"));  // cancels the context of "abc"
  Recorder<dto::SearchBarStateSnapshot> rec(vm_);
  size_t searches_before = searches_.size();
  first(first_ctx);
  EXPECT_EQ(rec.Count(), 2u);  // waiting, then the result
  EXPECT_EQ(rec.Last().autocomplete_items_size(), 3);
  EXPECT_EQ(searches_.size(), searches_before);
}

TEST_F(SearchBarTest, SelectNumbersFiltersThenSuggestions) {
  // "focus" loads the 8 filters and `Fire` the 3 suggestions, so the valid ids are 0 to 7 and 8 to
  // 10.
  filters_ = 8;
  vm_.HandleEvent(Ev("focus"));
  vm_.HandleEvent(Ev("typed", "abc"));
  Fire(*deb_);
  auto s = vm_.Render();
  ASSERT_EQ(s.filter_items_size(), 8);
  EXPECT_EQ(s.filter_items(7).id(), 7);
  EXPECT_EQ(s.autocomplete_items(0).id(), 8);

  Recorder<dto::SearchBarStateSnapshot> rec(vm_);
  // 11 is the first id past the end. None of these may change the state or notify.
  for (int bad : {-1, 11, 100}) vm_.HandleEvent(Ev("select", "", bad));
  EXPECT_EQ(rec.Count(), 0u);
  // 9 - 8 filters = 1, the second suggestion, hence "sugg-q1".
  vm_.HandleEvent(Ev("select", "", 9));
  s = rec.Last();
  EXPECT_EQ(s.state(), dto::SEARCH_BAR_STATE_SEARCHED);
  EXPECT_EQ(s.query(), "sugg-q1");
  EXPECT_EQ(s.description(), "sugg 1");
  EXPECT_EQ(s.type(), "sugg");
  EXPECT_EQ(searches_.back(), "sugg-q1");

  // The ids of the suggestions follow the number of filters.
  filters_ = 1;
  // With a single filter the same three suggestions move to the ids 1 to 3. The query left by the
  // selection decides the state after this focus.
  vm_.HandleEvent(Ev("focus"));
  s = vm_.Render();
  EXPECT_EQ(s.autocomplete_items(0).id(), 1);
  EXPECT_EQ(s.autocomplete_items(2).id(), 3);
  EXPECT_EQ(s.state(), dto::SEARCH_BAR_STATE_FOCUSED_AUTOCOMPLETE);  // a query is present
}

TEST_F(SearchBarTest, AppearedAndClearFetchSuggestionsForTheEmptyText) {
  vm_.HandleEvent(Ev("appeared"));
  auto s = vm_.Render();
  EXPECT_EQ(s.filter_items_size(), 2);
  EXPECT_EQ(s.autocomplete_items(0).type(), "empty");
  EXPECT_EQ(s.state(), dto::SEARCH_BAR_STATE_UNTOUCHED);

  vm_.HandleEvent(Ev("typed", "abc"));
  Fire(*deb_);
  // Id 0 is a filter with a type, so that "clear" has a query, a description and a type to remove.
  vm_.HandleEvent(Ev("select", "", 0));
  vm_.HandleEvent(Ev("clear"));
  s = vm_.Render();
  EXPECT_EQ(s.state(), dto::SEARCH_BAR_STATE_UNTOUCHED);
  EXPECT_EQ(s.query(), "");
  EXPECT_EQ(s.type(), "");
  // The filters survive "clear", while the suggestions are those for the empty text again.
  EXPECT_EQ(s.filter_items_size(), 2);
  EXPECT_EQ(s.autocomplete_items(0).type(), "empty");
  EXPECT_EQ(searches_.back(), "");
}

TEST_F(SearchBarTest, SelectFilterByType) {
  // No event came before, so the call has to fetch the filters itself.
  EXPECT_TRUE(vm_.SelectFilterByType("on_this_day"));
  auto s = vm_.Render();
  EXPECT_EQ(s.state(), dto::SEARCH_BAR_STATE_SEARCHED);
  EXPECT_EQ(s.query(), "filter-q0");
  EXPECT_EQ(searches_.back(), "filter-q0");

  filters_ = 3;
  Recorder<dto::SearchBarStateSnapshot> rec(vm_);
  // Without a match the list still grows from 2 to 3 entries, but no snapshot is sent.
  EXPECT_FALSE(vm_.SelectFilterByType("nothing"));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(vm_.Render().filter_items_size(), 3);  // the refreshed list stays
}

TEST(SearchBarDefaultsTest, EmptySuppliersAndTheRealDebouncer) {
  SearchBarViewModel vm(NewDebounceScheduler(kSearchDebounce));
  vm.HandleEvent(Ev("appeared"));
  vm.HandleEvent(Ev("typed", "abcdef"));
  // Comes well within the 300 ms, so the request is normally still pending. The view model stays
  // usable afterwards, as the next two checks show.
  vm.Close();  // joins a pending or running request
  EXPECT_EQ(vm.Render().filter_items_size(), 0);
  EXPECT_FALSE(vm.SelectFilterByType("on_this_day"));
  EXPECT_EQ(kSearchDebounce, std::chrono::milliseconds(300));
}

TEST(SearchBarFiltersTest, FacadeEntriesBecomeSearchBarEntries) {
  // An absent list and an empty one look the same to the search field.
  EXPECT_TRUE(ToSearchBarFilters(std::nullopt).empty());
  auto out = ToSearchBarFilters(std::vector<SearchFilterEntry>{{"on_this_day", "On this day", "q"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), "on_this_day");
  EXPECT_EQ(out[0].description(), "On this day");
  EXPECT_EQ(out[0].query(), "q");
}

}  // namespace
}  // namespace vantorelm::viewmodels
