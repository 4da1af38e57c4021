// The metadata codec over stored or downloaded message bytes: decoding never
// crashes, and what decodes encodes and decodes again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/pkg/api/metadata_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantorelm::api::Codec;
  Codec codec;
  auto md = codec.Decode(std::span<const uint8_t>(data, size));
  if (md) {
    auto bytes = codec.Encode(*md);
    if (!bytes) __builtin_trap();
    auto again = codec.Decode(*bytes);
    if (!again) __builtin_trap();
    auto bytes_again = codec.Encode(*again);
    // One round settles a record: cleaned texts and clamped times stay as they are.
    if (!bytes_again || *bytes_again != *bytes) __builtin_trap();
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string valid = vantorelm::api::ToValidUTF8(text);
  if (valid.size() > text.size() || vantorelm::api::ToValidUTF8(valid) != valid) __builtin_trap();
  return 0;
}
