/*
 * Sorts service requests into named steps by method and path, then either answers them with a
 * fault or blocks the thread that carries them. Both Intercept methods return an empty optional to
 * let the request go on to its normal handling. A hold is a wait on one condition variable shared
 * by all steps, and Release ends it by raising a counter in the step's map entry.
 */
#include "cli/fake/hold.h"

namespace vantorelm::fakeprogram {

bool KnownUploadStep(const std::string& step) {
  return step == "create" || step == "storage" || step == "confirm" || step == "pull";
}

bool KnownHoldStep(const std::string& step) { return KnownUploadStep(step) || step == "logout"; }

bool IsHoldStep(const std::string& step, const fakeservice::RecordedRequest& r) {
  if (step == "logout") return r.method == "POST" && r.path == "/api/v1/account/logout";
  return IsUploadStep(step, r);
}

bool IsUploadStep(const std::string& step, const fakeservice::RecordedRequest& r) {
  if (step == "create") return r.method == "POST" && (r.path == "/api/v1/media" || r.path == "/api/v1/media/video");
  if (step == "storage") return r.method == "PUT" && r.path.starts_with("/storage/");
  if (step == "confirm") return r.method == "PUT" && r.path == "/api/v1/media/confirm-upload";
  if (step == "pull") return r.method == "GET" && r.path == "/api/v1/sync/media";
  return false;
}

bool RequestFaults::Refuse(const std::string& step, int status) {
  // A logout cannot be refused, and a rejected call leaves an earlier refusal in place.
  if (!KnownUploadStep(step) || status < 400 || status > 599) return false;
  std::lock_guard lock(mu_);
  refused_step_ = step;
  refused_status_ = status;
  return true;
}

void RequestFaults::Revoke() {
  std::lock_guard lock(mu_);
  revoked_ = true;
}

std::optional<fakeservice::Answer> RequestFaults::Intercept(const fakeservice::RecordedRequest& r) const {
  // The test's own control routes keep working even after Revoke.
  if (r.path.starts_with("/_fake/")) return std::nullopt;
  std::lock_guard lock(mu_);
  // The version route needs no session, so it still answers.
  if (revoked_ && r.path != "/api/v1/version") return fakeservice::Answer{401, R"({"error":"session ended"})"};
  if (!refused_step_.empty() && IsUploadStep(refused_step_, r)) {
    return fakeservice::Answer{refused_status_, "refused by the test", "text/plain"};
  }
  return std::nullopt;
}

bool RequestHold::Arm(const std::string& step, std::optional<std::chrono::milliseconds> complete_after, bool every) {
  if (!KnownHoldStep(step)) return false;
  std::lock_guard lock(mu_);
  // Arming again replaces the old setting and clears `caught`, but keeps `releases` and `held`, so
  // requests already waiting stay blocked and counted.
  steps_[step].armed = Armed{false, every || step == "logout", complete_after};
  return true;
}

void RequestHold::Release(const std::string& step) {
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : steps_) {
      if (!step.empty() && name != step) continue;
      s.armed.reset();
      ++s.releases;
    }
  }
  // Waiters of different steps share this variable; waking just one could pick a step that was not
  // released.
  released_cv_.notify_all();
}

int RequestHold::Held(const std::string& step) const {
  std::lock_guard lock(mu_);
  int held = 0;
  for (const auto& [name, s] : steps_) {
    if (step.empty() || name == step) held += s.held;
  }
  return held;
}

std::optional<fakeservice::Answer> RequestHold::Intercept(const fakeservice::RecordedRequest& r) {
  std::unique_lock lock(mu_);
  auto it = steps_.begin();
  while (it != steps_.end() && !(it->second.armed && !it->second.armed->caught && IsHoldStep(it->first, r))) ++it;
  if (it == steps_.end()) return std::nullopt;
  Step& step = it->second;  // map nodes stay put while other steps are armed
  step.armed->caught = !step.armed->every;
  // A request that arrives at count 0 leaves once Release makes it 1, even if the step is armed
  // again before it wakes.
  const uint64_t mine = step.releases;
  // Copied because Release destroys the Armed value during the wait.
  const auto complete_after = step.armed->complete_after;
  ++step.held;
  if (complete_after) {
    // Timeout and release end alike here: the request is carried out.
    released_cv_.wait_for(lock, *complete_after, [&] { return step.releases != mine; });
    --step.held;
    return std::nullopt;
  }
  released_cv_.wait(lock, [&] { return step.releases != mine; });
  --step.held;
  return fakeservice::Answer{503, "held request dropped", "text/plain"};
}

}  // namespace vantorelm::fakeprogram
