/*
 * Each state change here is made under the lock from `Lock()`, which is then moved into
 * `notifyChange`; `render` turns the fields into the snapshot. `HandleEvent` maps event names onto
 * these operations, and holds no lock when it calls them or the hooks because they may take one
 * themselves.
 */
#include "core/pkg/viewmodels/app.h"

#include "core/pkg/viewmodels/search_bar.h"

namespace vantorelm::viewmodels {

// The base is constructed before the members, so the lambda must only be stored at that point:
// running it then would read fields that are not yet initialised.
AppViewModel::AppViewModel(int32_t initial_screen)
    : viewModel([this] { return render(); }), initial_screen_(initial_screen) {}

// Takes no lock itself. A null command pointer leaves its message field absent, so a front end can
// tell no command from an empty one. The reported route and parameter are not part of the
// snapshot.
dto::AppStateSnapshot AppViewModel::render() const {
  dto::AppStateSnapshot s;
  s.set_initialscreen(static_cast<dto::InitialScreen>(initial_screen_));
  s.set_wakelockactive(wake_lock_active_);
  if (pending_navigation_) *s.mutable_pending_navigation() = *pending_navigation_;
  if (pending_sheet_) *s.mutable_pending_sheet() = *pending_sheet_;
  return s;
}

void AppViewModel::SetScreen(int32_t screen) {
  auto lock = Lock();
  initial_screen_ = screen;
  notifyChange(std::move(lock));
}

// Both fields change under one lock with one notification, so no snapshot pairs the new screen
// with the old sheet. `sheet_seq_` is kept, so later sheets still get new numbers.
void AppViewModel::SetScreenAndResetSheet(int32_t screen) {
  auto lock = Lock();
  initial_screen_ = screen;
  pending_sheet_.reset();
  notifyChange(std::move(lock));
}

void AppViewModel::SetWakeLockActive(bool active) {
  auto lock = Lock();
  wake_lock_active_ = active;
  notifyChange(std::move(lock));
}

void AppViewModel::NavigateTo(int32_t route, const std::string& param, bool reset_back_stack) {
  auto lock = Lock();
  auto cmd = std::make_shared<dto::NavigationCommand>();
  cmd->set_route(static_cast<dto::AppRoute>(route));
  cmd->set_param(param);
  cmd->set_reset_back_stack(reset_back_stack);
  // Counted under the same lock that stores the command, so numbers follow the order of the
  // commands. Repeating an identical navigation still gives a new number, which tells it from the
  // first.
  cmd->set_seq(++nav_seq_);
  pending_navigation_ = std::move(cmd);
  notifyChange(std::move(lock));
}

void AppViewModel::ShowSheet(const std::string& sheet_name, const std::string& param) {
  auto lock = Lock();
  auto cmd = std::make_shared<dto::SheetCommand>();
  cmd->set_sheet_name(sheet_name);
  cmd->set_param(param);
  cmd->set_seq(++sheet_seq_);
  pending_sheet_ = std::move(cmd);
  notifyChange(std::move(lock));
}

void AppViewModel::ClearPendingSheet(const std::string& sheet_name) {
  auto lock = Lock();
  // The name check protects a newer sheet from a late dismissal: if "share_selection" has replaced
  // "receive_share", dismissing "receive_share" leaves it pending.
  if (pending_sheet_ && (sheet_name.empty() || sheet_name == pending_sheet_->sheet_name())) {
    pending_sheet_.reset();
  }
  notifyChange(std::move(lock));
}

int32_t AppViewModel::CurrentRoute() {
  auto lock = Lock();
  return current_route_;
}

std::string AppViewModel::CurrentParam() {
  auto lock = Lock();
  return current_param_;
}

void AppViewModel::HandleEvent(const dto::AppEvent& event) {
  const std::string& type = event.event_type();
  if (type == "navigated") {
    auto lock = Lock();
    // Only the reported route changes; the pending command stays in later snapshots, so a reader
    // must use its sequence number to see that it is old.
    current_route_ = event.route();
    current_param_ = event.param();
    notifyChange(std::move(lock));
  } else if (type == "app_resumed") {
    if (on_app_resumed_) on_app_resumed_();
  } else if (type == "app_suspended") {
    if (on_app_suspended_) on_app_suspended_();
  } else if (type == "sheet_dismissed") {
    ClearPendingSheet(event.param());
  } else if (type == "open_receive_share") {
    ShowSheet("receive_share", event.param());
  } else if (type == "open_share_selection") {
    ShowSheet("share_selection", event.param());
  } else if (type == "navigate_on_this_day") {
    // The search bar's lock and ours are taken one after the other, never together.
    if (search_bar_vm_) search_bar_vm_->SelectFilterByType("on_this_day");
    NavigateTo(dto::APP_ROUTE_MAIN_GRID_FILTER, "on_this_day", false);
  }
}

}  // namespace vantorelm::viewmodels
