// The service's copy of the account's feature settings, faked on a
// FakeService: PUT "/api/v1/account/feature-settings".
//
// The route needs the account's X-API-KEY (else 401), takes exactly the body
// {"featureFlags": {name: bool, …}} (anything else answers 400) and merges the
// flags into the account's stored ones, answering 204. A scripted failure
// answers instead and stores nothing. All members are safe for concurrent use.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeSettingsService {
 public:
  static constexpr const char* kPath = "/api/v1/account/feature-settings";

  FakeSettingsService(FakeService& fake, std::string api_key);

  // The account's flags as the pushes left them.
  std::map<std::string, bool> Flags() const;
  // The next requests get these answers (in turn) and change nothing.
  void FailNext(std::vector<Answer> answers);

 private:
  Answer Serve(const RecordedRequest& r);

  std::string api_key_;
  mutable std::mutex mu_;
  std::map<std::string, bool> flags_;
  std::deque<Answer> failures_;
};

}  // namespace vantorelm::fakeservice
