#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace vantorelm::api {
namespace {

std::string_view TypeName(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

utils::Error InvalidId(const nlohmann::json& j) { return utils::NewError(fmt::format("invalid ID {}", j.dump())); }

}  // namespace

namespace internal {

bool Shadows::Has(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

}  // namespace internal

void JsonOut::Id(std::string_view key, ID v, Omit omit) {
  if (shadows_.Has(key) || (omit == kOmitEmpty && v == 0)) return;
  w_.Key(key).String(std::to_string(v));
}

void JsonOut::Id(std::string_view key, const std::optional<ID>& v, Omit omit) {
  if (shadows_.Has(key) || (omit == kOmitEmpty && !v)) return;
  w_.Key(key);
  if (v) {
    w_.String(std::to_string(*v));
  } else {
    w_.Null();
  }
}

void JsonOut::Id(std::string_view key, const std::vector<ID>& v, Omit omit) {
  if (shadows_.Has(key) || (omit == kOmitEmpty && v.empty())) return;
  w_.Key(key).BeginArray();
  for (ID id : v) w_.String(std::to_string(id));
  w_.EndArray();
}

void JsonOut::Value(float v) {
  if (std::isfinite(v)) {
    w_.Float32(v);
    return;
  }
  std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (!err_) err_ = utils::NewError("json: unsupported value: " + text);
  if (mode_ == Mode::kLog) {
    w_.Raw(text);
  } else {
    w_.Null();
  }
}

void JsonOut::Value(const utils::Time& v) { w_.String(v.FormatRFC3339Nano()); }

void JsonOut::Value(const ByteString& v) { w_.String(crypto::EncodeBase64(v)); }

void JsonIn::Id(std::string_view key, ID& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  const nlohmann::json* member = Find(key);
  if (!member) return;
  auto id = ReadIdJson(*member);
  if (!id) {
    Note(key, id.error());
    return;
  }
  v = *id;
}

void JsonIn::Id(std::string_view key, std::optional<ID>& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  const nlohmann::json* member = Find(key);
  if (!member) return;
  if (member->is_null()) {
    v.reset();
    return;
  }
  auto id = ReadIdJson(*member);
  if (!id) {
    Note(key, id.error());
    return;
  }
  v = *id;
}

void JsonIn::Id(std::string_view key, std::vector<ID>& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  const nlohmann::json* member = Find(key);
  if (!member) return;
  if (member->is_null()) {
    v.clear();
    return;
  }
  if (!member->is_array()) {
    Note(key, WrongType(*member, "an array"));
    return;
  }
  std::vector<ID> ids;
  for (const auto& element : *member) {
    auto id = ReadIdJson(element);
    if (!id) {
      Note(key, id.error());
      return;
    }
    ids.push_back(*id);
  }
  v = std::move(ids);
}

utils::Error JsonIn::Read(const nlohmann::json& j, std::string& v) {
  if (!j.is_string()) return WrongType(j, "a string");
  v = j.get<std::string>();
  return {};
}

utils::Error JsonIn::Read(const nlohmann::json& j, bool& v) {
  if (!j.is_boolean()) return WrongType(j, "a boolean");
  v = j.get<bool>();
  return {};
}

utils::Error JsonIn::Read(const nlohmann::json& j, float& v) {
  if (!j.is_number()) return WrongType(j, "a number");
  double d = j.get<double>();
  if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) return OutOfRange(j);
  v = static_cast<float>(d);
  return {};
}

utils::Error JsonIn::Read(const nlohmann::json& j, utils::Time& v) {
  if (!j.is_string()) return WrongType(j, "a time string");
  auto t = utils::Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return t.error();
  v = *t;
  return {};
}

utils::Error JsonIn::Read(const nlohmann::json& j, ByteString& v) {
  if (!j.is_string()) return WrongType(j, "a Base64 string");
  auto bytes = crypto::DecodeBase64(j.get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  v = std::move(*bytes);
  return {};
}

const nlohmann::json* JsonIn::Find(std::string_view key) const {
  return utils::FindJsonMember(object_, key);
}

void JsonIn::Note(std::string_view key, utils::Error err) {
  if (err && !err_) err_ = utils::Errorf("json: cannot read member \"{}\": {}", key, err);
}

utils::Error JsonIn::WrongType(const nlohmann::json& j, std::string_view expected) {
  return utils::NewError(fmt::format("got {} where {} belongs", TypeName(j), expected));
}

utils::Error JsonIn::OutOfRange(const nlohmann::json& j) {
  return utils::NewError(fmt::format("number {} out of range", j.dump()));
}

utils::Result<ID> ReadIdJson(const nlohmann::json& j) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return utils::Unexpected(InvalidId(j));
    }
    return j.get<std::int64_t>();
  }
  if (!j.is_string()) return utils::Unexpected(InvalidId(j));
  const std::string& s = j.get_ref<const std::string&>();
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  ID id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
    return utils::Unexpected(InvalidId(j));
  }
  return id;
}

utils::Result<nlohmann::json> ParseFirstJsonValue(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    nlohmann::json j;
    in >> j;  // the stream form stops after the first value
    return j;
  } catch (const nlohmann::json::exception& e) {
    return utils::Unexpected(utils::NewError(e.what()));
  }
}

namespace {

// Where the JSON string starting at `open` (a quote) ends: the index of its
// closing quote, or npos.
size_t StringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

std::string MaskAddressQuery(std::string_view value) {
  if (!(value.starts_with("http://") || value.starts_with("https://"))) return std::string(value);
  size_t q = value.find('?');
  if (q == std::string_view::npos) return std::string(value);
  return fmt::format("{}?{}", value.substr(0, q), kSecretMask);
}

}  // namespace

std::string MaskSecretsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool mask_next_value = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      if (text[i] == ',' || text[i] == '}' || text[i] == ']') mask_next_value = false;
      out.push_back(text[i++]);
      continue;
    }
    size_t close = StringEnd(text, i);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view inner = text.substr(i + 1, close - i - 1);
    size_t after = SkipBlanks(text, close + 1);
    bool is_key = after < text.size() && text[after] == ':';
    out.push_back('"');
    if (is_key) {
      out.append(inner);
      mask_next_value = utils::IsSecretMember(inner);
    } else if (mask_next_value) {
      out.append(kSecretMask);
      mask_next_value = false;
    } else {
      out.append(MaskAddressQuery(inner));
    }
    out.push_back('"');
    i = close + 1;
  }
  return out;
}

std::string MaskUrl(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  std::string_view fragment;
  if (size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && utils::EqualFoldAscii(part.substr(0, eq), "accessKey")) {
      out.append(part.substr(0, eq + 1));
      out.append(kSecretMask);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(fragment);
  return out;
}

}  // namespace vantorelm::api
