/*
 * Converts float rows to and from a protobuf message, and string lists to and from one joined
 * text. The float functions report failure through their result. The string functions cannot fail,
 * but they do not escape the separator, so a text containing it comes back as several entries.
 */
#include "core/pkg/platform/protobuf.h"

#include "core/pkg/protobuf/common.pb.h"

namespace vantorelm::platform {

utils::Result<std::vector<std::vector<float>>> DecodeFloatsArray(const ByteString& data) {
  vantorelm::pb::NestedFloatArray msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return utils::Unexpected(utils::NewError("proto: cannot parse invalid wire-format data"));
  }
  std::vector<std::vector<float>> rows;
  rows.reserve(static_cast<size_t>(msg.inner_arrays_size()));
  for (const auto& inner : msg.inner_arrays()) {
    rows.emplace_back(inner.data().begin(), inner.data().end());
  }
  return rows;
}

utils::Result<ByteString> EncodeFloatsArray(const std::vector<std::vector<float>>& rows) {
  vantorelm::pb::NestedFloatArray msg;
  for (const auto& row : rows) {
    // Added for an empty row too, so the number and order of rows survive.
    auto* inner = msg.add_inner_arrays();
    inner->mutable_data()->Add(row.begin(), row.end());
  }
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return utils::Unexpected(utils::NewError("proto: cannot serialize model output"));
  }
  return ByteString(out.begin(), out.end());
}

std::string EncodeStringSlice(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += kListSeparator;
    out += texts[i];
  }
  return out;
}

std::vector<std::string> DecodeStringSlice(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(kListSeparator, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is added even when empty, so the result has at least one
      // entry.
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    // Continues behind the whole separator, so adjacent separators yield an empty entry between
    // them.
    start = pos + kListSeparator.size();
  }
}

}  // namespace vantorelm::platform
