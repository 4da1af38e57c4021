// The photo and live-photo upload's own records: the produced representations
// with the item's metadata, the create request built from them, and the file
// list for the transfer. Plain values; one upload worker uses them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/api/api.h"
#include "core/pkg/api/metadata.h"
#include "core/pkg/api/upload.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/sync/upload_files.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/context.h"

namespace vantorelm::sync {

struct PhotoPreProcessResult {
  std::shared_ptr<api::MediaMetaData> MetaData;
  platform::RepresentationReaders FileMap;

  // One file per address, named "<name prefix>_<rep>", stored under
  // "<key prefix>/<rep>", progress key "photo_<rep>", the checksum header as
  // the service asked. An address for a representation that was not produced
  // fails the item.
  utils::Result<UploadFiles> UploadFilesWithChecksumHeader(const std::map<std::string, std::string>& urls,
                                                           const std::string& name_prefix,
                                                           const std::string& key_prefix,
                                                           bool checksum_header) const;
};

// The create request: metadata sealed with the media key, the media key
// sealed with the default collection key, every representation's sealed size,
// aspect ratio, capture time, format 1 for a live photo without its original
// video.
utils::Result<api::CreateMediaRequest> preparePhotoUploadRequest(const PhotoPreProcessResult& p, api::ID collection_id,
                                                                 crypto::ByteView media_key,
                                                                 crypto::ByteView collection_key, api::MediaType type);

// The confirmation of one created medium, with up to three attempts: the
// last attempt's failure, status and answer.
struct UploadConfirmation {
  utils::Error err;
  int status = 0;
  std::optional<api::Media> record;
};
UploadConfirmation confirmUpload(const api::ApiClient& client, const utils::ContextPtr& ctx, api::ID id,
                                 const api::Checksums& sums, const utils::Sleeper& sleep);

}  // namespace vantorelm::sync
