// Holds the requests of one upload step until the test lets them go, so a
// black-box test can stop the client at a known point (for instance kill it
// while its storage upload or its confirmation is open), or the client's
// logout, so a test sees what a client does before its library is wiped.
//
// `Arm` names the step ("create", "storage", "confirm" or "logout"); the
// first request of an upload step to arrive then blocks in the interceptor,
// later ones pass (so the server's threads are never used up by held
// requests), unless the step was armed for every request. Every logout blocks: a client sends one for each time it found
// its session ended, and any one that passed would wipe its library.
// Several steps may be armed at once. `Release` disarms and wakes the named
// step, or every step: a released request is dropped, answered 503 and never
// carried out, since its client was stopped meanwhile, unless it was armed to
// complete. `Held` counts the requests blocked now (of one step, or of all).
// Safe for concurrent use; `Release` must run before the server stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeprogram {

// Whether the request belongs to the upload step ("create", "storage" or
// "confirm") or is a page of the media pull ("pull"); false for any other
// step name.
bool IsUploadStep(const std::string& step, const fakeservice::RecordedRequest& r);
bool KnownUploadStep(const std::string& step);
// An upload step, or "logout" (the client's end of its session).
bool IsHoldStep(const std::string& step, const fakeservice::RecordedRequest& r);
bool KnownHoldStep(const std::string& step);

// Faults a black-box test switches on for the rest of the fake's run:
// `Refuse` answers every request of an upload step with that status (a
// storage that refuses every upload with 403); `Revoke` ends the session as
// a logout on another device would, so every request of the client is
// answered 401. Safe for concurrent use.
class RequestFaults {
 public:
  // False for a step name it does not know or a status outside 400-599.
  bool Refuse(const std::string& step, int status);
  void Revoke();
  std::optional<fakeservice::Answer> Intercept(const fakeservice::RecordedRequest& r) const;

 private:
  mutable std::mutex mu_;
  std::string refused_step_;
  int refused_status_ = 0;
  bool revoked_ = false;
};

class RequestHold {
 public:
  // False for a step name it does not know. With `complete_after`, the held
  // request is carried out after that time (or at `Release`), as a service
  // finishes a request whose client has gone meanwhile.
  // With `every`, each request of the step is held, not only the first
  // (a service that stays slow); a logout is always held so.
  bool Arm(const std::string& step, std::optional<std::chrono::milliseconds> complete_after = std::nullopt,
           bool every = false);
  // An empty step releases every step.
  void Release(const std::string& step = "");
  int Held(const std::string& step = "") const;
  // The interceptor's body: blocks a matching request while armed.
  std::optional<fakeservice::Answer> Intercept(const fakeservice::RecordedRequest& r);

 private:
  struct Armed {
    bool caught = false;  // the step's request has been taken
    bool every = false;   // every request of the step is held, not only the first
    std::optional<std::chrono::milliseconds> complete_after;
  };
  struct Step {
    std::optional<Armed> armed;
    uint64_t releases = 0;  // so a waiter wakes only for its own release
    int held = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  std::map<std::string, Step> steps_;
};

}  // namespace vantorelm::fakeprogram
