// The metadata codec: `MediaMetaData` records to protocol-buffer bytes and back.
//
// The bytes are what the library stores in a media row's meta_data column and
// what is sealed with the media key for the service; other devices of the
// account decode them, so the mapping below is a wire contract. Every text is
// made valid UTF-8 before it enters a message, so a record never fails to encode
// because of its texts and stored metadata stays decodable. Stateless: any
// number of threads may encode and decode at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// The text with every run of bytes that is not valid UTF-8 removed (a
// character cut in two by a byte limit goes entirely). Valid text is returned
// unchanged.
std::string ToValidUTF8(std::string_view text);

// Capture time as seconds since 1900-01-01T00:00:00Z plus the time's own UTC
// offset. Instants beyond about ±292 years from 1900 are clamped to
// ±9223372036 seconds.
pb::TimeInfo EncodeTimeInfo(const utils::Time& t);
// The instant at the message's offset, so its local reading is the capture's
// local time. A missing message (all zero) gives 1900-01-01T00:00:00Z.
utils::Time DecodeTimeInfo(const pb::TimeInfo& info);

class Codec {
 public:
  // Fails only when the protocol-buffer run time does; texts are cleaned first.
  utils::Result<std::vector<std::uint8_t>> Encode(const MediaMetaData& md) const;
  // Fails on bytes that are no valid message (truncated, wrong wire type,
  // invalid UTF-8 in a text field). Unknown field numbers are dropped. Empty
  // bytes decode to an all-zero record at the 1900 epoch.
  utils::Result<MediaMetaData> Decode(std::span<const std::uint8_t> bytes) const;
  utils::Result<MediaMetaData> Decode(std::string_view bytes) const;
};

}  // namespace vantorelm::api
