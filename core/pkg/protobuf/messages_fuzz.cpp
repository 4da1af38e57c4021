// The protocol-buffer messages of the service over arbitrary bytes: parsing
// never crashes, and a parsed message serialises and parses again to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/pkg/protobuf/common.pb.h"
#include "core/pkg/protobuf/location.pb.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/protobuf/name.pb.h"
#include "core/pkg/protobuf/searchlabel.pb.h"

namespace {

// Only the top-level messages that are stored or sent on their own.
std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t which) {
  namespace pb = vantorelm::pb;
  switch (which % 5) {
    case 0:
      return std::make_unique<pb::MediaMetaData>();
    case 1:
      return std::make_unique<pb::SearchLabelSync>();
    case 2:
      return std::make_unique<pb::NestedFloatArray>();
    case 3:
      return std::make_unique<pb::GeoHashData>();
    default:
      return std::make_unique<pb::MultiLanguageValues>();
  }
}

// Map entries in key order, so that two equal messages give equal bytes.
bool Serialize(const google::protobuf::Message& msg, std::string* out) {
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return msg.SerializeToCodedStream(&coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto msg = NewMessage(data[0]);
  if (!msg->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  std::string out;
  if (!Serialize(*msg, &out)) __builtin_trap();
  auto again = NewMessage(data[0]);
  if (!again->ParseFromString(out)) __builtin_trap();
  std::string out_again;
  if (!Serialize(*again, &out_again) || out_again != out) __builtin_trap();
  return 0;
}
