// Downloaded geodata cells: the storage's bytes go through the three codecs
// (decode, encode, decode again must give the same encoding), a decoded cell
// answers shape and city look-ups for a point taken from the input, and the
// geohash helpers take the input's text and point.
//
// Input: 8 bytes of two 32-bit floats (latitude, longitude), one byte of
// geohash precision, then the file's bytes.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/pkg/geocoding/geodata.h"
#include "core/pkg/geocoding/geohash.h"
#include "core/pkg/geocoding/resolver.h"
#include "core/pkg/geocoding/retriever.h"

namespace {

using namespace vantorelm;

// A broken promise of the code under test: said, then a crash for the fuzzer.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  __builtin_trap();
}
using namespace vantorelm::geocoding;

// Every cell the resolver asks for is the one decoded from the input.
class OneCell : public GeoHashDataRetriever {
 public:
  explicit OneCell(GeoHashDataPtr data) : data_(std::move(data)) {}
  utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr&, const std::string&,
                                            const std::vector<std::string>&) override {
    return data_;
  }

 private:
  GeoHashDataPtr data_;
};

// decode(encode(decode(bytes))) encodes as encode(decode(bytes)) does. A
// map's entries may be written in any order: there the decoded values are
// compared (they hold no floats, which could be NaN).
template <typename Codec, bool kHasMap = false>
void RoundTrip(std::string_view bytes) {
  Codec codec;
  auto first = codec.Decode(bytes);
  if (!first) return;
  auto encoded = codec.Encode(*first);
  if (!encoded) Fail("a decoded file does not encode");
  auto second = codec.Decode(*encoded);
  if (!second) Fail("an encoded file does not decode");
  auto again = codec.Encode(*second);
  if (!again) Fail("a decoded file does not encode");
  if constexpr (kHasMap) {
    auto third = codec.Decode(*again);
    if (!third || *third != *second) Fail("decode and encode do not round-trip");
  } else {
    if (*again != *encoded) Fail("decode and encode do not round-trip");
  }
}

void GeoHashHelpers(double lat, double lng, int precision, std::string_view text) {
  const std::string hash = EncodeGeoHash(lat, lng, precision);
  if (!IsGeoHash(hash) || hash.size() != static_cast<size_t>(precision)) Fail("a point encodes to no geohash of the precision");
  for (std::string_view h : {std::string_view(hash), text.substr(0, 12)}) {
    const bool valid = IsGeoHash(h);
    auto bounds = GeoHashBounds(h);
    auto block = GeoHashBlock(h);
    if (bounds.has_value() != valid || block.has_value() != valid) Fail("bounds or block disagree with IsGeoHash");
    if (!valid) continue;
    if (!(bounds->MinLat <= bounds->MaxLat && bounds->MinLong <= bounds->MaxLong)) Fail("a cell's bounds are reversed");
    for (const std::string& n : *block) {
      if (n.size() != h.size() || !IsGeoHash(n)) Fail("a neighbour is no geohash of the same size");
    }
  }
  const std::string numbered = GeoHashOfNumber(static_cast<uint32_t>(precision) * 97 % 1024);
  if (numbered.size() != 2 || !IsGeoHash(numbered)) Fail("a numbered cell is no two-character geohash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  float lat = 0, lng = 0;
  std::memcpy(&lat, data, 4);
  std::memcpy(&lng, data + 4, 4);
  const int precision = 1 + data[8] % 12;
  std::string_view bytes(reinterpret_cast<const char*>(data + 9), size - 9);

  RoundTrip<LocationCodec>(bytes);
  RoundTrip<NameCodec>(bytes);
  RoundTrip<MultiLangCodec, true>(bytes);

  // Only finite points are looked up here.
  if (std::isfinite(lat) && std::isfinite(lng)) {
    GeoHashHelpers(lat, lng, precision, bytes);
    auto cell = LocationCodec{}.Decode(bytes);
    if (cell) {
      OneCell retriever(std::make_shared<const GeoHashData>(std::move(*cell)));
      GeoResolver resolver(utils::Logger(), retriever);
      auto tag = resolver.Lookup(utils::Context::Background(), Point{lat, lng});
      if (!tag) Fail("a look-up failed with a retriever that never fails");
      if (!tag->GeoHash.empty() && !IsGeoHash(tag->GeoHash)) Fail("a tag names no geohash");
    }
  }
  return 0;
}
