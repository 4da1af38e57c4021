// Model outputs as they cross the platform boundary, and the joined form of
// text lists.
//
// A model run hands its output back as an encoded NestedFloatArray message
// (one inner array per row); `EncodeFloatsArray` and `DecodeFloatsArray` are
// the two ends. Text lists (tool arguments, Android buckets) travel joined with
// kListSeparator. Stateless, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::platform {

// One row per inner array, in order. Bytes that are no such message fail.
utils::Result<std::vector<std::vector<float>>> DecodeFloatsArray(const ByteString& data);
// An empty list gives an empty byte string.
utils::Result<ByteString> EncodeFloatsArray(const std::vector<std::vector<float>>& rows);

// The texts joined with "|||".
std::string EncodeStringSlice(const std::vector<std::string>& texts);
// Split at every "|||"; an empty text gives one empty text.
std::vector<std::string> DecodeStringSlice(std::string_view text);

}  // namespace vantorelm::platform
