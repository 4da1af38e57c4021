#include "cli/fake/hold.h"

namespace vantorelm::fakeprogram {

bool RequestHold::Arm(const std::string& step, std::optional<std::chrono::milliseconds> complete_after) {
  if (step != "create" && step != "storage" && step != "confirm") return false;
  std::lock_guard lock(mu_);
  step_ = step;
  caught_ = false;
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

bool RequestHold::Matches(const fakeservice::RecordedRequest& r) const {
  if (step_ == "create") return r.method == "POST" && (r.path == "/api/v1/media" || r.path == "/api/v1/media/video");
  if (step_ == "storage") return r.method == "PUT" && r.path.starts_with("/storage/");
  if (step_ == "confirm") return r.method == "PUT" && r.path == "/api/v1/media/confirm-upload";
  return false;
}

std::optional<fakeservice::Answer> RequestHold::Intercept(const fakeservice::RecordedRequest& r) {
  std::unique_lock lock(mu_);
  if (caught_ || !Matches(r)) return std::nullopt;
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
