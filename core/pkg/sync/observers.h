// What the upload service tells the rest of the core: media events and the
// progress of one item's upload.
//
// The facade's observer hub implements both and forwards each call. Calls come
// from the upload workers and, for progress, from the file tasks of one item:
// implementations must accept concurrent calls and return quickly.
#pragma once

#include <cstdint>
#include <string>

#include "core/pkg/db/models.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::sync {

class MediaObserver {
 public:
  virtual ~MediaObserver() = default;
  virtual std::string Identifier() = 0;
  virtual void MediaAdded(const db::Medium& medium) = 0;
  virtual void MediaHideChanged(int64_t id, bool hidden) = 0;
  virtual void MediaLikeChanged(int64_t id, bool liked) = 0;
  virtual void MediaRemoved(int64_t id) = 0;
  virtual void MediaStateUpdated(int64_t id, int64_t state) = 0;
};

class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  virtual void Confirming(int64_t id) = 0;
  virtual void Error(int64_t id, const utils::Error& err) = 0;
  virtual void Processing(int64_t id) = 0;
  // Bytes of the item sent so far, of `total`; may go down when a file is retried.
  virtual void UploadProgress(int64_t id, int64_t done, int64_t total) = 0;
  virtual void Uploaded(int64_t id) = 0;
  virtual void Uploading(int64_t id) = 0;
};

}  // namespace vantorelm::sync
