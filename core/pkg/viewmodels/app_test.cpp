/*
 * Drives the app view model through direct calls and through events, then checks the rendered
 * snapshots and how many notifications arrived. A `Recorder` attached to the model supplies the
 * count and the last snapshot; the search-bar test installs its own handler to observe order.
 */
#include "core/pkg/viewmodels/app.h"

#include <gtest/gtest.h>

#include "core/pkg/viewmodels/fixture_test.h"
#include "core/pkg/viewmodels/search_bar.h"
#include "core/pkg/viewmodels/share_album.h"

namespace vantorelm::viewmodels {
namespace {

using testing::Recorder;

dto::AppEvent Ev(const std::string& type, const std::string& param = "", dto::AppRoute route = dto::APP_ROUTE_UNSPECIFIED) {
  dto::AppEvent e;
  e.set_event_type(type);
  e.set_param(param);
  e.set_route(route);
  return e;
}

TEST(AppViewModelTest, NavigationCommandsCarryGrowingSequenceNumbers) {
  AppViewModel vm(dto::SCREEN_LOGIN);
  auto fresh = vm.Render();
  EXPECT_FALSE(fresh.has_pending_navigation());
  EXPECT_FALSE(fresh.has_pending_sheet());
  // 0x08 is the tag of field 1 as a varint, (1 << 3) | 0, and 0x01 is its value. The wake lock is
  // false and adds no bytes.
  EXPECT_EQ(fresh.SerializeAsString(), std::string("\x08\x01", 2));  // neither field 3 nor 4 on the wire

  vm.NavigateTo(dto::APP_ROUTE_SETTINGS, "", false);
  vm.NavigateTo(dto::APP_ROUTE_LOGIN, "", true);
  auto s = vm.Render();
  EXPECT_EQ(s.pending_navigation().seq(), 2);
  EXPECT_EQ(s.pending_navigation().route(), dto::APP_ROUTE_LOGIN);
  EXPECT_TRUE(s.pending_navigation().reset_back_stack());

  // "navigated" records the route and keeps the command in every snapshot.
  Recorder<dto::AppStateSnapshot> rec(vm);
  vm.HandleEvent(Ev("navigated", "p", dto::APP_ROUTE_SHARES));
  // The recorder is attached after both `NavigateTo` calls, so the event accounts for the single
  // notification.
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.Last().pending_navigation().seq(), 2);
  EXPECT_EQ(vm.CurrentRoute(), dto::APP_ROUTE_SHARES);
  EXPECT_EQ(vm.CurrentParam(), "p");
  vm.SetWakeLockActive(true);
  EXPECT_EQ(rec.Last().pending_navigation().seq(), 2);
  EXPECT_TRUE(rec.Last().wakelockactive());
}

TEST(AppViewModelTest, SheetsAreDismissedByNameOrByAnEmptyName) {
  AppViewModel vm(dto::SCREEN_GRID);
  Recorder<dto::AppStateSnapshot> rec(vm);
  vm.HandleEvent(Ev("open_receive_share", "link"));
  vm.HandleEvent(Ev("open_share_selection", "42"));
  EXPECT_EQ(rec.Last().pending_sheet().sheet_name(), "share_selection");
  EXPECT_EQ(rec.Last().pending_sheet().param(), "42");
  EXPECT_EQ(rec.Last().pending_sheet().seq(), 2);

  vm.HandleEvent(Ev("sheet_dismissed", "receive_share"));  // another sheet: kept, still notified
  // Two sheets opened plus one dismissal that matched nothing make three notifications.
  EXPECT_EQ(rec.Count(), 3u);
  EXPECT_TRUE(rec.Last().has_pending_sheet());
  vm.HandleEvent(Ev("sheet_dismissed", ""));
  EXPECT_FALSE(rec.Last().has_pending_sheet());

  vm.ShowSheet("create_share", "1");
  vm.SetScreenAndResetSheet(dto::SCREEN_LOGIN);
  EXPECT_FALSE(rec.Last().has_pending_sheet());
  EXPECT_EQ(rec.Last().initialscreen(), dto::SCREEN_LOGIN);
  vm.ShowSheet("create_share", "2");
  // Numbers 1 and 2 went to the sheets opened by events and 3 to the first "create_share". The
  // reset in between does not restart the count, so this one is 4.
  EXPECT_EQ(rec.Last().pending_sheet().seq(), 4);
}

TEST(AppViewModelTest, UnknownEventsAndUnsetHooksDoNothing) {
  AppViewModel vm(dto::SCREEN_GRID);
  Recorder<dto::AppStateSnapshot> rec(vm);
  // Event names must match exactly: neither the capitalised "Navigated" nor the shortened
  // "navigate" counts. The two hook events arrive while no callback is set, and calling an empty
  // `std::function` would throw, so this also covers the null checks in `HandleEvent`.
  for (const char* type : {"Navigated", "app_resumed", "app_suspended", "", "navigate"}) vm.HandleEvent(Ev(type));
  EXPECT_EQ(rec.Count(), 0u);
  int resumed = 0, suspended = 0;
  vm.OnAppResumed([&] { ++resumed; });
  vm.OnAppSuspended([&] { ++suspended; });
  vm.HandleEvent(Ev("app_resumed"));
  vm.HandleEvent(Ev("app_suspended"));
  vm.HandleEvent(Ev("app_suspended"));
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(suspended, 2);
  // Hooks run without a notification, since suspending and resuming change no field of the
  // snapshot.
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(AppViewModelTest, OnThisDaySelectsTheFilterBeforeNavigating) {
  SearchBarViewModel bar(nullptr);
  // The wanted filter is second in the list, so picking the first one would fail the query check
  // below.
  bar.SetSearchFunctions(
      [] {
        std::vector<dto::SearchBarFilter> out(2);
        out[0].set_type("liked");
        out[1].set_type("on_this_day");
        out[1].set_query("otd-query");
        out[1].set_description("On this day");
        return out;
      },
      nullptr);
  AppViewModel vm(dto::SCREEN_GRID);
  // The model keeps a raw pointer, so `bar` is declared first and outlives `vm`.
  vm.SetSearchBarViewModel(&bar);
  dto::SearchBarState state_seen = dto::SEARCH_BAR_STATE_UNTOUCHED;
  // The handler samples the search bar while the navigation is being announced. `state_seen`
  // starts as untouched, so it can become searched only if the filter was selected before
  // `NavigateTo` notified; the reverse order would leave the old state here.
  vm.SetHandler([&](const dto::AppStateSnapshot&) { state_seen = bar.Render().state(); });
  vm.HandleEvent(Ev("navigate_on_this_day"));
  EXPECT_EQ(state_seen, dto::SEARCH_BAR_STATE_SEARCHED);
  auto s = vm.Render();
  EXPECT_EQ(s.pending_navigation().route(), dto::APP_ROUTE_MAIN_GRID_FILTER);
  EXPECT_EQ(s.pending_navigation().param(), "on_this_day");
  EXPECT_FALSE(s.pending_navigation().reset_back_stack());
  EXPECT_EQ(bar.Render().query(), "otd-query");

  // Without a search bar the navigation still happens.
  AppViewModel alone(dto::SCREEN_GRID);
  alone.HandleEvent(Ev("navigate_on_this_day"));
  // The counter belongs to each view model, so this new one starts at 1 regardless of `vm`.
  EXPECT_EQ(alone.Render().pending_navigation().seq(), 1);
}

}  // namespace
}  // namespace vantorelm::viewmodels
