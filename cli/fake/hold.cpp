#include "cli/fake/hold.h"

namespace vantorelm::fakeprogram {

bool KnownUploadStep(const std::string& step) {
  return step == "create" || step == "storage" || step == "confirm" || step == "pull";
}

bool IsUploadStep(const std::string& step, const fakeservice::RecordedRequest& r) {
  if (step == "create") return r.method == "POST" && (r.path == "/api/v1/media" || r.path == "/api/v1/media/video");
  if (step == "storage") return r.method == "PUT" && r.path.starts_with("/storage/");
  if (step == "confirm") return r.method == "PUT" && r.path == "/api/v1/media/confirm-upload";
  if (step == "pull") return r.method == "GET" && r.path == "/api/v1/sync/media";
  return false;
}

bool RequestFaults::Refuse(const std::string& step, int status) {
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
  if (!KnownUploadStep(step)) return false;
  std::lock_guard lock(mu_);
  step_ = step;
  caught_ = false;
  every_ = every;
  complete_after_ = complete_after;
  return true;
}

void RequestHold::Release() {
  {
    std::lock_guard lock(mu_);
    step_.clear();
    caught_ = false;
    ++generation_;
  }
  released_cv_.notify_all();
}

int RequestHold::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool RequestHold::Matches(const fakeservice::RecordedRequest& r) const { return IsUploadStep(step_, r); }

std::optional<fakeservice::Answer> RequestHold::Intercept(const fakeservice::RecordedRequest& r) {
  std::unique_lock lock(mu_);
  if ((caught_ && !every_) || !Matches(r)) return std::nullopt;
  caught_ = true;
  const uint64_t mine = generation_;
  const auto complete_after = complete_after_;
  ++held_;
  if (complete_after) {
    released_cv_.wait_for(lock, *complete_after, [&] { return generation_ != mine; });
    --held_;
    return std::nullopt;
  }
  released_cv_.wait(lock, [&] { return generation_ != mine; });
  --held_;
  return fakeservice::Answer{503, "held request dropped", "text/plain"};
}

}  // namespace vantorelm::fakeprogram
