// The JSON records of the service's answers: any body decodes into its record
// or fails, the quick parser reads what the full parse reads, and a decoded
// record encodes and decodes again. The masking of
// secrets in answer texts (used for every logged body) runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/api/api.h"
#include "core/pkg/api/json_fields.h"

namespace {

using namespace vantorelm::api;

// Whatever the quick parser reads, the full parse reads the same way.
template <class T>
void QuickAgrees(std::string_view body) {
  auto quick = internal::QuickDecodeJson<T>(body);
  if (!quick) return;
  auto parsed = ParseFirstJsonValue(body);
  if (!parsed) __builtin_trap();
  T full{};
  if (JsonIn::Read(*parsed, full)) __builtin_trap();
  auto a = EncodeJson(*quick);
  auto b = EncodeJson(full);
  if (a.has_value() != b.has_value() || (a && *a != *b)) __builtin_trap();
}

template <class T>
void RoundTrip(std::string_view body) {
  QuickAgrees<T>(body);
  auto record = DecodeJson<T>(body);
  if (!record) return;
  auto text = EncodeJson(*record);
  // Encoding fails only on a non-finite float, which JSON can't have carried.
  if (!text) __builtin_trap();
  if (!DecodeJson<T>(*text)) __builtin_trap();
  (void)EncodeJsonForLog(*record);
}

// Every record type that an answer body is decoded into.
void Decode(uint8_t which, std::string_view body) {
  switch (which % 20) {
    case 0: return RoundTrip<KdfSettings>(body);
    case 1: return RoundTrip<LoginResponse>(body);
    case 2: return RoundTrip<Account>(body);
    case 3: return RoundTrip<CreateMediaResponse>(body);
    case 4: return RoundTrip<CreateVideoResponse>(body);
    case 5: return RoundTrip<Media>(body);
    case 6: return RoundTrip<PushMediaConflictResponse>(body);
    case 7: return RoundTrip<PageResult<MediaWithKey>>(body);
    case 8: return RoundTrip<PageResult<AnonymousUpload>>(body);
    case 9: return RoundTrip<Collection>(body);
    case 10: return RoundTrip<UpdateResponse>(body);
    case 11: return RoundTrip<PageResult<Collection>>(body);
    case 12: return RoundTrip<PageResult<CollectionMedia>>(body);
    case 13: return RoundTrip<CreateShareResponse>(body);
    case 14: return RoundTrip<ShareOpen>(body);
    case 15: return RoundTrip<ShareList>(body);
    case 16: return RoundTrip<PageResult<ReceivedShare>>(body);
    case 17: return RoundTrip<PageResult<ReceivedShareMediaItem>>(body);
    case 18: return RoundTrip<CreateSearchLabelResponse>(body);
    default: return RoundTrip<PageResult<SearchLabel>>(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Decode(data[0], body);
  (void)MaskSecretsInText(body);
  (void)MaskUrl(body);
  return 0;
}
