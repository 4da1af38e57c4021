/*
 * Serves stored bytes over HTTP: Put files them under the full request path and Get looks that
 * path up exactly, while the two listing methods read the server's journal instead of the map, so
 * they don't depend on what was stored.
 */
#include "core/pkg/fakeservice/fake_geodata.h"

namespace vantorelm::fakeservice {

namespace {
constexpr std::string_view kPrefix = "/geodata/v1/";
}

FakeGeodataStorage::FakeGeodataStorage() {
  server_.HandlePrefix("GET", std::string(kPrefix), [this](const RecordedRequest& r) { return Get(r); });
}

void FakeGeodataStorage::Put(const std::string& cell, const std::string& file, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[std::string(kPrefix) + cell + "/" + file] = std::move(bytes);
}

Answer FakeGeodataStorage::Get(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  auto it = files_.find(r.path);
  if (it == files_.end()) return Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
  return Answer{.status = 200, .body = it->second, .content_type = "application/octet-stream"};
}

std::vector<std::string> FakeGeodataStorage::RequestedPaths() const {
  std::vector<std::string> out;
  for (const auto& r : server_.Requests()) out.push_back(r.path);
  return out;
}

std::vector<std::string> FakeGeodataStorage::CellsRequested(const std::string& file) const {
  std::vector<std::string> out;
  for (const auto& r : server_.Requests()) {
    std::string_view p = r.path;
    if (!p.starts_with(kPrefix)) continue;
    p.remove_prefix(kPrefix.size());
    auto slash = p.find('/');
    // The file name must match whole: "u33d/location.pb" splits at its first slash into cell
    // "u33d" and file "location.pb". Repeated requests list their cell again.
    if (slash == std::string_view::npos || p.substr(slash + 1) != file) continue;
    out.emplace_back(p.substr(0, slash));
  }
  return out;
}

}  // namespace vantorelm::fakeservice
