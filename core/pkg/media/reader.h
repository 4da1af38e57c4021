// Media bytes as the core reads them: originals, entries of zip archives and
// cached representations.
//
// Every byte of an original reaches the uploaders, the indexers and the local
// viewers through a `ReadCloserWithSize`, whose size is known before the first
// read and which can be rewound to read the same content again. The media
// platform opens them; the caller owns each reader and ends its life with
// `Close`, or with `Release` where a temporary copy may stand behind it. A
// reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pkg/utils/error.h"

namespace vantorelm::media {

class ReadCloserWithSize {
 public:
  virtual ~ReadCloserWithSize() = default;
  // Fills up to `size` bytes of `buf`; 0 means the end of the content (also for
  // every later call).
  virtual utils::Result<size_t> Read(char* buf, size_t size) = 0;
  virtual utils::Error Close() = 0;
  // Frees what the reader holds besides its open stream (a temporary copy);
  // closes the stream too.
  virtual utils::Error Release() = 0;
  // Starts the content again from its first byte.
  virtual utils::Error Reset() = 0;
  // The total size in bytes; a negative or zero value where it is unknown.
  virtual int64_t Size() = 0;
};

// Where a seek counts from.
enum class Whence { kStart, kCurrent, kEnd };

// A stream that can be positioned: plain files and in-memory buffers.
class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start; a negative result position fails.
  virtual utils::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A reader over a plain file on disk. Metadata readers map the file through
// its descriptor instead, so that they read only the parts they need (a
// TIFF's directories, a JPEG's segments before its image data) rather than a
// prefix of the stream; never by name again, which may point at another file
// by now.
class FileBacked {
 public:
  virtual ~FileBacked() = default;
  virtual const std::string& FileName() const = 0;
  // The open descriptor of the regular file; -1 once closed.
  virtual int Fd() const = 0;
};

}  // namespace vantorelm::media
