/*
 * Decodes an export sidecar from parsed JSON into ExportSidecarRead without giving up at the first
 * bad member. from_json is the hook that nlohmann's get<ExportSidecarRead>() finds; it resets the
 * result, runs the members through one Decoder and at the end copies that Decoder's first failure
 * into Err. A caller has to look at Err itself, since a member of the wrong type raises no
 * exception here.
 */
#include "core/pkg/takeout/export_sidecar.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace vantorelm::takeout {

utils::Time ExportTimestampDisplay::ToTime() const {
  // Zero is what an absent or refused timestamp leaves behind, so it must not come out as a real
  // instant in 1970.
  if (Timestamp <= 0) return utils::Time();
  return utils::Time::Unix(Timestamp).Local();
}

namespace {

// Keeps the first failure; later members are still decoded.
struct Decoder {
  utils::Error err;
  void Fail(std::string_view member, std::string_view why) {
    if (!err) err = utils::NewError(fmt::format("decode {}: {}", member, why));
  }
  void Text(const nlohmann::json& obj, const char* member, std::string& out) {
    auto it = obj.find(member);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return Fail(member, "not a string");
    out = it->get<std::string>();
  }
  void Number(const nlohmann::json& obj, const char* member, double& out) {
    auto it = obj.find(member);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number()) return Fail(member, "not a number");
    out = it->get<double>();
  }
  void Timestamp(const nlohmann::json& obj, const char* member, ExportTimestampDisplay& out) {
    auto it = obj.find(member);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_object()) return Fail(member, "not an object");
    Text(*it, "formatted", out.Formatted);
    auto ts = it->find("timestamp");
    if (ts == it->end() || ts->is_null()) return;
    // The export quotes the number; a bare number is refused as a decoder of
    // the quoted form refuses it.
    if (!ts->is_string()) return Fail("timestamp", "not a quoted number");
    const std::string& text = ts->get_ref<const std::string&>();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed: "12x" stops early, "" parses nothing and a number beyond
    // int64_t reports out of range. In these cases out.Timestamp keeps its default.
    if (ec != std::errc() || end != text.data() + text.size()) return Fail("timestamp", "not a decimal number");
    out.Timestamp = value;
  }
};

}  // namespace

void from_json(const nlohmann::json& j, ExportSidecarRead& out) {
  // A reused target would otherwise keep old values for members this sidecar lacks.
  out = ExportSidecarRead{};
  Decoder d;
  if (!j.is_object()) {
    out.Err = utils::NewError("decode sidecar: not an object");
    return;
  }
  d.Text(j, "title", out.Item.Title);
  d.Timestamp(j, "creationTime", out.Item.CreationTime);
  d.Timestamp(j, "modificationTime", out.Item.ModificationTime);
  if (auto geo = j.find("geoData"); geo != j.end() && !geo->is_null()) {
    if (geo->is_object()) {
      d.Number(*geo, "latitude", out.Item.GeoData.Latitude);
      d.Number(*geo, "longitude", out.Item.GeoData.Longitude);
    } else {
      d.Fail("geoData", "not an object");
    }
  }
  if (auto desc = j.find("description"); desc != j.end() && !desc->is_null()) {
    // An empty text still sets the optional, so "" stays distinct from none.
    if (desc->is_string()) {
      out.Item.Description = desc->get<std::string>();
    } else {
      d.Fail("description", "not a string");
    }
  }
  out.Err = d.err;
}

}  // namespace vantorelm::takeout
