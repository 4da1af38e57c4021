/*
 * Runs two small state machines, one for creating an album and one for accepting a shared link. An
 * event sets the phase, notifies observers and then calls the registered callback on the same
 * thread; the outcome comes back through setters such as `SetCreated` or `SetError`. Because the
 * phase is stored before the callback runs, a callback may call those setters directly without its
 * result being overwritten.
 */
#include "core/pkg/viewmodels/share_album.h"

#include "core/pkg/viewmodels/app.h"

namespace vantorelm::viewmodels {

// ---- create album -----------------------------------------------------------------------------

CreateAlbumViewModel::CreateAlbumViewModel(AppViewModel* app)
    : viewModel([this] { return render(); }), app_view_model_(app) {}

dto::CreateAlbumStateSnapshot CreateAlbumViewModel::render() const {
  dto::CreateAlbumStateSnapshot s;
  s.set_phase(static_cast<dto::CreateAlbumPhase>(phase_));
  s.set_error_message(error_message_);
  s.set_collection_id(collection_id_);
  return s;
}

// Stores the result, then tells the app view model what to show: the "create_share" sheet for a
// shared album or the detail page for a normal one. The id travels as text, so 42 becomes "42".
void CreateAlbumViewModel::SetCreated(int64_t album_id, bool shared) {
  auto lock = Lock();
  collection_id_ = album_id;
  phase_ = shared ? dto::CREATE_ALBUM_PHASE_SHARED_READY : dto::CREATE_ALBUM_PHASE_SUCCESS;
  notifyChange(std::move(lock));
  // Our lock is released: the two view models' locks are never held together.
  if (!app_view_model_) return;
  if (shared) {
    app_view_model_->ShowSheet("create_share", std::to_string(album_id));
  } else {
    app_view_model_->NavigateTo(dto::APP_ROUTE_COLLECTION_DETAIL, std::to_string(album_id), false);
  }
}

// Leaves `collection_id_` alone; the next accepted event sets it to 0.
void CreateAlbumViewModel::SetError(const std::string& message) {
  auto lock = Lock();
  phase_ = dto::CREATE_ALBUM_PHASE_ERROR;
  error_message_ = message;
  notifyChange(std::move(lock));
}

void CreateAlbumViewModel::HandleEvent(const dto::CreateAlbumEvent& event) {
  const std::string& type = event.event_type();
  const bool normal = type == "create_normal", shared = type == "create_shared";
  // Unknown types return before any change, so observers aren't notified. The match is
  // case-sensitive.
  if (type != "reset" && !normal && !shared) return;
  auto lock = Lock();
  phase_ = type == "reset" ? dto::CREATE_ALBUM_PHASE_IDLE : dto::CREATE_ALBUM_PHASE_CREATING;
  // All three events start from a clean slate, so an earlier failure or album id doesn't show in
  // the new attempt.
  error_message_.clear();
  collection_id_ = 0;
  notifyChange(std::move(lock));
  // For "reset" this picks the shared callback, but the condition below keeps it from being
  // called.
  const auto& cb = normal ? on_create_normal_ : on_create_shared_;
  if ((normal || shared) && cb) cb(event.album_name());
}

// ---- receive share ----------------------------------------------------------------------------

ReceiveShareViewModel::ReceiveShareViewModel() : viewModel([this] { return render(); }) {}

dto::ReceiveShareStateSnapshot ReceiveShareViewModel::render() const {
  dto::ReceiveShareStateSnapshot s;
  s.set_phase(static_cast<dto::ReceiveSharePhase>(phase_));
  s.set_share_name(share_name_);
  s.set_allow_uploads(allow_uploads_);
  s.set_error_message(error_message_);
  s.set_collection_id(collection_id_);
  return s;
}

// The stored link isn't touched, since a later "accept" needs it.
void ReceiveShareViewModel::SetPreview(const std::string& share_name, bool allow_uploads) {
  auto lock = Lock();
  phase_ = dto::RECEIVE_SHARE_PHASE_PREVIEW;
  share_name_ = share_name;
  allow_uploads_ = allow_uploads;
  error_message_.clear();
  notifyChange(std::move(lock));
}

void ReceiveShareViewModel::SetAcceptSuccess(int64_t collection_id) {
  auto lock = Lock();
  phase_ = dto::RECEIVE_SHARE_PHASE_SUCCESS;
  collection_id_ = collection_id;
  notifyChange(std::move(lock));
}

void ReceiveShareViewModel::SetError(const std::string& message) {
  auto lock = Lock();
  phase_ = dto::RECEIVE_SHARE_PHASE_ERROR;
  error_message_ = message;
  notifyChange(std::move(lock));
}

// The caller must hold the lock and notify afterwards. It also forgets the link, so an "accept"
// that follows passes an empty one.
void ReceiveShareViewModel::ClearLocked() {
  phase_ = dto::RECEIVE_SHARE_PHASE_IDLE;
  pending_url_.clear();
  share_name_.clear();
  error_message_.clear();
  allow_uploads_ = false;
  collection_id_ = 0;
}

// Other event types fall through without a change or a notification.
void ReceiveShareViewModel::HandleEvent(const dto::ReceiveShareEvent& event) {
  const std::string& type = event.event_type();
  if (type == "load") {
    auto lock = Lock();
    phase_ = dto::RECEIVE_SHARE_PHASE_LOADING;
    // Kept for "accept", which uses this link and ignores the one in its own event.
    pending_url_ = event.url();
    error_message_.clear();
    notifyChange(std::move(lock));
    if (on_load_) on_load_(event.url());
  } else if (type == "accept") {
    auto lock = Lock();
    phase_ = dto::RECEIVE_SHARE_PHASE_ACCEPTING;
    // Copied under the lock, because a "load" on another thread may replace the field before the
    // callback runs.
    std::string url = pending_url_;
    notifyChange(std::move(lock));
    if (on_accept_) on_accept_(url);
  } else if (type == "reset" || type == "cancel") {
    auto lock = Lock();
    ClearLocked();
    notifyChange(std::move(lock));
    // "reset" clears the same state but tells the core nothing.
    if (type == "cancel" && on_cancel_) on_cancel_();
  }
}

}  // namespace vantorelm::viewmodels
