// A media reader as a standard input stream, for the functions that read
// std::istream (hashes, sealing). A read failure ends the stream and is kept
// for the caller to return. Used by one thread at a time, like the reader.
#pragma once

#include <array>
#include <streambuf>

#include "core/pkg/media/reader.h"

namespace vantorelm::media {

class ReaderStreamBuf : public std::streambuf {
 public:
  explicit ReaderStreamBuf(ReadCloserWithSize& in) : in_(in) {}
  // The read failure that ended the stream, if any.
  const utils::Error& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = in_.Read(buf_.data(), buf_.size());
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  ReadCloserWithSize& in_;
  std::array<char, 256 * 1024> buf_{};
  utils::Error err_;
};

}  // namespace vantorelm::media
