// Two small flows a front end shows as sheets. `CreateAlbumViewModel`
// ("create_album") asks the core to create a normal or a shared album and
// opens the result through the app view model. `ReceiveShareViewModel`
// ("receive_share") asks the core for a preview of a share link and lets the
// user accept it. Neither checks that an event fits the current phase. The
// hub handles their events on threads of its own; callbacks run after the
// lock is released. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

class AppViewModel;

class CreateAlbumViewModel : public viewModel<dto::CreateAlbumStateSnapshot> {
 public:
  // `app` (may be null in tests) receives the sheet or the navigation.
  explicit CreateAlbumViewModel(AppViewModel* app);

  void SetCreated(int64_t album_id, bool shared);
  // `message` is shown as it is (the core's failure text).
  void SetError(const std::string& message);
  void OnCreateNormalRequested(std::function<void(const std::string&)> cb) { on_create_normal_ = std::move(cb); }
  void OnCreateSharedRequested(std::function<void(const std::string&)> cb) { on_create_shared_ = std::move(cb); }
  void HandleEvent(const dto::CreateAlbumEvent& event);

 private:
  dto::CreateAlbumStateSnapshot render() const;

  int32_t phase_ = dto::CREATE_ALBUM_PHASE_IDLE;
  std::string error_message_;
  int64_t collection_id_ = 0;
  AppViewModel* app_view_model_;
  std::function<void(const std::string&)> on_create_normal_;
  std::function<void(const std::string&)> on_create_shared_;
};

class ReceiveShareViewModel : public viewModel<dto::ReceiveShareStateSnapshot> {
 public:
  ReceiveShareViewModel();

  void SetPreview(const std::string& share_name, bool allow_uploads);
  void SetAcceptSuccess(int64_t collection_id);
  // `message` is already translated by the core.
  void SetError(const std::string& message);
  void OnLoadRequested(std::function<void(const std::string&)> cb) { on_load_ = std::move(cb); }
  void OnAcceptRequested(std::function<void(const std::string&)> cb) { on_accept_ = std::move(cb); }
  void OnCancelRequested(std::function<void()> cb) { on_cancel_ = std::move(cb); }
  void HandleEvent(const dto::ReceiveShareEvent& event);

 private:
  dto::ReceiveShareStateSnapshot render() const;
  void ClearLocked();

  int32_t phase_ = dto::RECEIVE_SHARE_PHASE_IDLE;
  std::string share_name_;
  bool allow_uploads_ = false;
  std::string error_message_;
  int64_t collection_id_ = 0;
  std::string pending_url_;  // holds the share password after "#": never logged
  std::function<void(const std::string&)> on_load_;
  std::function<void(const std::string&)> on_accept_;
  std::function<void()> on_cancel_;
};

}  // namespace vantorelm::viewmodels
