// Seekable byte streams for the MP4 code: the small reader contract that the box
// walks, the decoder and the segmenter read sources through, with a POSIX file
// implementation and an in-memory one.
//
// Callers (the segmenter, codec detection, the fragmenting front, the platform's
// readers of originals) hand in a `ReadSeeker`; a stream is used by one thread at
// a time. End of input is reported as the sentinels below so that a walk can tell
// "ended at a box boundary" (`kErrEOF`) from "ended inside a record"
// (`kErrUnexpectedEOF`).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::mp4ffseg {

// Nothing at all could be read: the input ended before the first byte.
extern const utils::Error kErrEOF;
// The input ended after some but not all of the bytes asked for.
extern const utils::Error kErrUnexpectedEOF;

enum class Whence { kStart, kCurrent, kEnd };

class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to buf.size() bytes; 0 means end of input.
  virtual utils::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Moves the position; a position past the end is allowed (reads then give 0).
  // A resulting negative position is an error.
  virtual utils::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// Reads exactly buf.size() bytes: kErrEOF when nothing was read,
// kErrUnexpectedEOF when the input ended part-way.
utils::Error ReadFull(ReadSeeker& r, std::span<uint8_t> buf);

// The current position (a Seek of 0 from the current position).
utils::Result<int64_t> Tell(ReadSeeker& r);

// The size of the stream, leaving the position where it was.
utils::Result<int64_t> StreamSize(ReadSeeker& r);

// A read-only file opened by path; reads use pread, so seeking costs nothing.
class FileReadSeeker : public ReadSeeker {
 public:
  static utils::Result<std::unique_ptr<FileReadSeeker>> Open(const std::string& path);
  ~FileReadSeeker() override;
  FileReadSeeker(const FileReadSeeker&) = delete;
  FileReadSeeker& operator=(const FileReadSeeker&) = delete;

  utils::Result<size_t> Read(std::span<uint8_t> buf) override;
  utils::Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  FileReadSeeker(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
};

// A stream over bytes held in memory (test inputs, small boxes).
class MemoryReadSeeker : public ReadSeeker {
 public:
  explicit MemoryReadSeeker(std::vector<uint8_t> data) : data_(std::move(data)) {}
  utils::Result<size_t> Read(std::span<uint8_t> buf) override;
  utils::Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Wraps any reader with `Read(char*, size_t)` and `Seek(int64_t, W)`, where W is
// an enum with the order start, current, end (the media readers of the
// platform), without this package depending on their library.
template <typename R, typename W>
class AdaptedReadSeeker : public ReadSeeker {
 public:
  explicit AdaptedReadSeeker(R& inner) : inner_(inner) {}
  utils::Result<size_t> Read(std::span<uint8_t> buf) override {
    return inner_.Read(reinterpret_cast<char*>(buf.data()), buf.size());
  }
  utils::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    return inner_.Seek(offset, static_cast<W>(static_cast<int>(whence)));
  }

 private:
  R& inner_;
};

}  // namespace vantorelm::mp4ffseg
