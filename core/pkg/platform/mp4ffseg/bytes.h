// Big-endian integer helpers shared by the box readers and writers of this
// package (internal; not part of the package contract).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorelm::mp4ffseg {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return static_cast<uint64_t>(GetU32(p)) << 32 | GetU32(p + 4); }

// Appends big-endian values to a byte buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void FourCC(std::string_view s) { out_.insert(out_.end(), s.begin(), s.begin() + 4); }
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t Size() const { return out_.size(); }
  // Starts a box: writes a placeholder size and the type; returns the box start.
  size_t Begin(std::string_view type) {
    size_t at = out_.size();
    U32(0);
    FourCC(type);
    return at;
  }
  // A full box: header plus version and flags.
  size_t BeginFull(std::string_view type, uint8_t version, uint32_t flags) {
    size_t at = Begin(type);
    U32(static_cast<uint32_t>(version) << 24 | (flags & 0xFFFFFF));
    return at;
  }
  // Ends the box begun at `at` by filling in its 32-bit size.
  void End(size_t at) { PutU32(at, static_cast<uint32_t>(out_.size() - at)); }
  void PutU32(size_t at, uint32_t v) {
    out_[at] = static_cast<uint8_t>(v >> 24);
    out_[at + 1] = static_cast<uint8_t>(v >> 16);
    out_[at + 2] = static_cast<uint8_t>(v >> 8);
    out_[at + 3] = static_cast<uint8_t>(v);
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace vantorelm::mp4ffseg
