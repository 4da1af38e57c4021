// The front end's top-level navigation state ("app" at the hub): the start
// screen, the wake lock, the latest navigation and sheet commands (each with its
// own sequence number from 1) and the route the front end reports as shown.
// The core facade and the create-album view model drive it through the
// operations below; front ends send `AppEvent`s. Safe for concurrent use. The
// callbacks and the search-bar link are set before front ends can reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

class SearchBarViewModel;

class AppViewModel : public viewModel<dto::AppStateSnapshot> {
 public:
  explicit AppViewModel(int32_t initial_screen = dto::SCREEN_UNSPECIFIED);

  void SetScreen(int32_t screen);
  // The screen, and no sheet pending any more (logout).
  void SetScreenAndResetSheet(int32_t screen);
  void SetWakeLockActive(bool active);
  void NavigateTo(int32_t route, const std::string& param, bool reset_back_stack);
  void ShowSheet(const std::string& sheet_name, const std::string& param);
  // Clears the pending sheet when `sheet_name` is empty or names it; notifies
  // in every case.
  void ClearPendingSheet(const std::string& sheet_name);
  int32_t CurrentRoute();
  std::string CurrentParam();

  void SetSearchBarViewModel(SearchBarViewModel* search_bar) { search_bar_vm_ = search_bar; }
  void OnAppSuspended(std::function<void()> cb) { on_app_suspended_ = std::move(cb); }
  void OnAppResumed(std::function<void()> cb) { on_app_resumed_ = std::move(cb); }

  // Unknown event types are ignored.
  void HandleEvent(const dto::AppEvent& event);

 private:
  dto::AppStateSnapshot render() const;

  int32_t initial_screen_;
  bool wake_lock_active_ = false;
  std::shared_ptr<const dto::NavigationCommand> pending_navigation_;
  std::shared_ptr<const dto::SheetCommand> pending_sheet_;
  int64_t nav_seq_ = 0;
  int64_t sheet_seq_ = 0;
  int32_t current_route_ = dto::APP_ROUTE_UNSPECIFIED;
  std::string current_param_;
  SearchBarViewModel* search_bar_vm_ = nullptr;
  std::function<void()> on_app_suspended_;
  std::function<void()> on_app_resumed_;
};

}  // namespace vantorelm::viewmodels
