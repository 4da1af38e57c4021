// The service's media upload, faked on a FakeService: creating a medium,
// object storage behind presigned addresses, and the confirmation.
//
// `FakeMediaService` installs three routes: POST "/api/v1/media" (needs the
// account's X-API-KEY; answers the new record with one presigned address per
// declared representation), PUT "/storage/<id>/<name>?X-Expires=…&X-Signature=…"
// (refuses any request that carries X-API-KEY, a wrong or expired signature, a
// Content-Length or body other than the declared sealed size, a wrong content
// type, and a missing or wrong "X-Checksum-XXH3" when the header is asked for),
// and PUT "/api/v1/media/confirm-upload?id=" (checks every declared file:
// stored, of its declared size, and when checksums are sent, each one equal to
// the XXH3 of the stored bytes; a medium confirmed before answers 409 with its
// record). It never decrypts: tests open what was stored with their own keys.
// Faults are scripted per route. All members are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeMediaService {
 public:
  enum class Route { kCreate, kStorage, kConfirm };

  struct StoredFile {
    int64_t size = 0;
    uint64_t xxh3 = 0;
    std::string body;  // empty when bodies are not kept
  };
  struct MediaRecord {
    int64_t id = 0;
    nlohmann::json request;                   // the create request as sent
    std::map<std::string, int64_t> declared;  // representation name to sealed size
    std::map<std::string, StoredFile> files;  // representation name to what was stored
    bool confirmed = false;
  };

  FakeMediaService(FakeService& fake, std::string api_key);

  // Whether create answers ask for the checksum header (default yes).
  void SetUseXxh3ChecksumHeader(bool use);
  // Whether stored bodies are kept for the test to open (default yes).
  void SetKeepBodies(bool keep);
  // How long each storage upload is held before it is answered.
  void SetStorageDelay(std::chrono::milliseconds delay);
  // The next requests of `route` get these answers (in turn) and are not
  // carried out; then the fake serves the route itself again.
  void FailNext(Route route, std::vector<Answer> answers);
  // Drops the answers that FailNext queued for `route`.
  void ClearFaults(Route route);
  // The next `n` confirmations are carried out, but answered with `answer`
  // (a confirmation whose answer is lost on the way back).
  void LoseNextConfirmAnswers(int n, Answer answer);

  // For other create routes (video): records a new medium with the files it
  // declared (name to sealed size) and returns its id; `PresignedUrl` is the
  // storage address of one of its files.
  int64_t Register(nlohmann::json request, std::map<std::string, int64_t> declared);
  std::string PresignedUrl(int64_t id, const std::string& name) const;
  bool UseXxh3ChecksumHeader() const;
  // The answer record of a medium, as the create and confirm routes send it.
  nlohmann::json RecordOf(int64_t id) const;

  std::vector<MediaRecord> Media() const;
  // Calls `fn` for every medium in id order under the fake's lock, without
  // copying any (`fn` must not call back into this object).
  void ForEachMedium(const std::function<void(const MediaRecord&)>& fn) const;
  // Adds media whose upload ended before (benchmarks: an account that a real
  // upload filled); an id of 0 gets a fresh one. Returns the first id.
  int64_t AddUploaded(std::vector<MediaRecord> media);
  std::optional<MediaRecord> Find(int64_t id) const;
  int CreateCount() const;
  int ConfirmedCount() const;
  // The most storage uploads that were being received at the same time.
  int MaxStorageInFlight() const { return max_in_flight_.load(); }

 private:
  Answer Create(const RecordedRequest& r);
  Answer Store(const RecordedRequest& r);
  Answer Confirm(const RecordedRequest& r);
  std::optional<Answer> NextFault(Route route);
  std::string Sign(const std::string& path, int64_t expires) const;
  nlohmann::json RecordJson(const MediaRecord& m) const;

  FakeService& fake_;
  std::string api_key_;
  std::string secret_;
  mutable std::mutex mu_;
  std::map<int64_t, MediaRecord> media_;
  int64_t next_id_ = 7001;
  int creates_ = 0;
  bool use_xxh3_ = true;
  bool keep_bodies_ = true;
  std::chrono::milliseconds storage_delay_{0};
  std::map<Route, std::deque<Answer>> faults_;
  int lose_confirms_ = 0;
  Answer lost_answer_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace vantorelm::fakeservice
