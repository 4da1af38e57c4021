// The importer through which a Google Takeout import fills the library: the
// export's albums are created by name and each item goes through the facade's
// local-media intake with its sidecar's metadata, so the upload later reads
// it from its archive.
//
// The command line builds one per `takeout` command (and may override the
// progress and failure reports). Called on the import's one thread; the
// facade must outlive it.
#pragma once

#include "core/pkg/core/core.h"
#include "core/pkg/takeout/types.h"

namespace vantorelm::core {

class TakeoutImporter : public takeout::GoogleTakeoutImporter {
 public:
  explicit TakeoutImporter(VantorelmCore& core) : core_(core) {}

  void FailedImport(const std::string&) override {}
  // All albums at once; those already in the library are kept.
  utils::Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) override;
  // The item by its archive path, with no file name and no date text.
  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>& record, const platform::LocalMediaItem& item,
                             const std::vector<std::string>& albums, int64_t count) override;
  void SetTakeoutProgress(int64_t, int64_t, const std::string&) override {}
  void TotalImportTakeout(int64_t) override {}

 private:
  VantorelmCore& core_;
};

}  // namespace vantorelm::core
