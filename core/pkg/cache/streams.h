// Streams the cache hands out and takes in: an open cache file and a byte
// string. Internal to the package; each stream is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/media/reader.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::cache::internal {

// A cache file opened read-only, seekable. A missing file fails with
// "open <path>: <cause>" wrapping utils::kErrNotFound.
utils::Result<std::unique_ptr<media::ReadCloserWithSize>> OpenCacheFile(const std::string& path);

// A stream over bytes owned by the caller; closing it does nothing.
class BytesReader : public media::ReadCloserWithSize, public media::Seeker {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  utils::Result<size_t> Read(char* buf, size_t size) override;
  utils::Error Close() override { return {}; }
  utils::Error Release() override { return {}; }
  utils::Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override;

 private:
  std::string_view data_;
  int64_t pos_ = 0;
};

// An errno as an error text "<op> <path>: <reason>", wrapping
// utils::kErrNotFound for ENOENT.
utils::Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace vantorelm::cache::internal
