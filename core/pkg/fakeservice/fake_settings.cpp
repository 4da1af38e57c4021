/*
 * Keeps one account's flags in memory and merges each accepted PUT into them; requests and the
 * test's calls share the flags and the queued failures under mu_.
 */
#include "core/pkg/fakeservice/fake_settings.h"

#include <nlohmann/json.hpp>

namespace vantorelm::fakeservice {

namespace {

Answer Text(int status, std::string body) { return Answer{status, std::move(body), "text/plain", {}, {}}; }

}  // namespace

// The route holds a bare `this`, so this object must outlive any request the fake may still serve.
FakeSettingsService::FakeSettingsService(FakeService& fake, std::string api_key) : api_key_(std::move(api_key)) {
  fake.Handle("PUT", kPath, [this](const RecordedRequest& r) { return Serve(r); });
}

std::map<std::string, bool> FakeSettingsService::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void FakeSettingsService::FailNext(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  failures_.insert(failures_.end(), answers.begin(), answers.end());
}

Answer FakeSettingsService::Serve(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  // Comes before the key check, so a request with a wrong key uses up a queued failure too.
  if (!failures_.empty()) {
    Answer a = failures_.front();
    failures_.pop_front();
    return a;
  }
  if (r.HeaderValue("X-API-KEY") != api_key_) return Text(401, "unauthorized");
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so answers
  // 400.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("featureFlags") || !body["featureFlags"].is_object()) {
    return Text(400, "body must be {\"featureFlags\": {...}}");
  }
  // Gathered first and merged only once all are valid: {"a": true, "b": 1} answers 400 and leaves
  // "a" unchanged.
  std::map<std::string, bool> incoming;
  for (const auto& [name, value] : body["featureFlags"].items()) {
    if (!value.is_boolean()) return Text(400, "flag " + name + " is not a boolean");
    incoming[name] = value.get<bool>();
  }
  for (const auto& [name, value] : incoming) flags_[name] = value;
  return Answer{204, "", "text/plain", {}, {}};
}

}  // namespace vantorelm::fakeservice
