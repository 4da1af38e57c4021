// Helpers shared by the crypto tests: hex conversion, a nonce source that hands
// out fixed bytes, and stream buffers that fail or cannot seek.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/pkg/crypto/crypto.h"

namespace vantorelm::crypto::testing {

inline ByteString FromHex(std::string_view hex) {
  ByteString out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Bytes first, first + 1, ... (wrapping), as test keys and nonces.
inline ByteString Sequence(std::uint8_t first, std::size_t n) {
  ByteString out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A random source that returns `bytes` over and over.
inline RandomSource FixedSource(ByteString bytes) {
  return [bytes = std::move(bytes)](std::span<std::uint8_t> out) -> utils::Error {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return utils::Error();
  };
}

// Serves `data` in small pieces and cannot seek; after `fail_after` bytes (when
// set) the next read throws, which the stream reports as a read failure.
class PieceBuf : public std::streambuf {
 public:
  explicit PieceBuf(std::string data, std::size_t fail_after = std::string::npos)
      : data_(std::move(data)), fail_after_(fail_after) {}

 protected:
  int_type underflow() override {
    if (pos_ >= fail_after_) throw std::runtime_error("device gone");
    if (pos_ >= data_.size()) return traits_type::eof();
    std::size_t n = std::min<std::size_t>({1000, data_.size() - pos_, fail_after_ - pos_});
    setg(data_.data() + pos_, data_.data() + pos_, data_.data() + pos_ + n);
    pos_ += n;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string data_;
  std::size_t fail_after_;
  std::size_t pos_ = 0;
};

}  // namespace vantorelm::crypto::testing
