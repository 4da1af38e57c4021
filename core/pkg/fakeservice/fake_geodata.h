// A loopback fake of the geodata storage: static files per geohash cell
// under "/geodata/v1/<cell>/<file>", answered from what a test stored; any
// other path answers 404. The journal of its own server tells which files
// were asked for. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice {

class FakeGeodataStorage {
 public:
  FakeGeodataStorage();

  // The storage's base address, without trailing slash.
  std::string BaseUrl() const { return server_.BaseUrl(); }
  // Serves `bytes` as `file` ("location.pb", "values_native.pb",
  // "values_en.pb") of `cell`.
  void Put(const std::string& cell, const std::string& file, std::string bytes);
  // The paths of every GET so far, in arrival order.
  std::vector<std::string> RequestedPaths() const;
  // The cells whose `file` was asked for, in arrival order.
  std::vector<std::string> CellsRequested(const std::string& file) const;
  void ClearJournal() { server_.ClearJournal(); }
  FakeService& Server() { return server_; }

 private:
  Answer Get(const RecordedRequest& r);

  FakeService server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // path to bytes
};

}  // namespace vantorelm::fakeservice
