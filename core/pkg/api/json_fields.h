// The wire form of the service's JSON records, written once per record.
//
// Every record of the REST API lists its members once, in a static template
// `Fields(io, record)`, with one call per member (`io.Field("ty", r.Type,
// kOmitEmpty)`, `io.Id("i", r.Id)`); `JsonOut` writes those members in that order
// and `JsonIn` reads them back, so writing and reading can never disagree. The
// rules are the service's own: omit-empty members, IDs as quoted decimals, byte
// strings as padded standard Base64 (absent: null), lists and dictionaries as
// [] and {} also when empty (only an absent std::optional one is null, which the
// service refuses where it expects a list), times in RFC 3339 with a
// trimmed fraction, 32-bit floats in their shortest form (a non-finite one fails
// the write), dictionaries in byte order of their keys. Reading matches a key
// exactly first and then without regard to ASCII case, ignores unknown keys,
// lets null clear optional values, lists, dictionaries and byte strings (and
// leave plain members alone) and reads only the first JSON value of a text.
// Used by the REST client, its endpoints and the fake service of the tests.
// Free functions and per-call objects: safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/pkg/api/id.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/json_writer.h"
#include "core/pkg/utils/secrets.h"

namespace vantorelm::api {

using ByteString = crypto::ByteString;
// A byte string that may be absent: absent travels as null, empty as "".
using Bytes = std::optional<ByteString>;

enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

// What replaces secrets (auth tokens, access keys, API keys, second-factor
// codes, the query of a presigned address) in log lines and error texts.
inline constexpr std::string_view kSecretMask = "***";

// The JSON members whose values never reach a log line or an error text are
// utils::IsSecretMember's (matched without regard to ASCII case, as the reader
// matches keys): the one list behind every masked record, body and answer text.

class JsonOut;
class JsonIn;

template <class T>
concept JsonRecord = requires(JsonOut& out, const T& record) { T::Fields(out, record); };

// `record` seen as its embedded part `Base`, keeping its constness.
template <class Base, class Self>
auto& AsBase(Self& record) {
  if constexpr (std::is_const_v<Self>) {
    return static_cast<const Base&>(record);
  } else {
    return static_cast<Base&>(record);
  }
}

namespace internal {
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
template <std::integral T>
bool IsEmpty(T v) { return v == 0; }
inline bool IsEmpty(float v) { return v == 0; }
inline bool IsEmpty(const utils::Time&) { return false; }  // a time is never left out
inline bool IsEmpty(const Bytes& v) { return !v || v->empty(); }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
// An optional value counts as empty only when absent; an optional list or
// dictionary also when present without entries.
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <class T>
bool IsEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
template <class T>
bool IsEmpty(const std::optional<std::map<std::string, T>>& v) { return !v || v->empty(); }
template <JsonRecord T>
bool IsEmpty(const T&) { return false; }

// Keys an embedding record takes over from the record it embeds.
class Shadows {
 public:
  bool Has(std::string_view key) const;
  // Runs `members` with `taken` shadowed.
  template <class F>
  void While(std::initializer_list<std::string_view> taken, F&& members) {
    size_t before = keys.size();
    keys.insert(keys.end(), taken.begin(), taken.end());
    members();
    keys.resize(before);
  }
  std::vector<std::string_view> keys;
};
}  // namespace internal

// Writes one JSON text. `kLog` masks the secret members and writes what JSON
// cannot hold (NaN, infinities) as text, for log lines and error texts only.
class JsonOut {
 public:
  enum class Mode { kWire, kLog };
  explicit JsonOut(Mode mode = Mode::kWire) : mode_(mode) {}

  template <class T>
  void Field(std::string_view key, const T& v, Omit omit = Omit::kNever) {
    if (shadows_.Has(key) || (omit == kOmitEmpty && internal::IsEmpty(v))) return;
    w_.Key(key);
    if (mode_ == Mode::kLog && utils::IsSecretMember(key) && !internal::IsEmpty(v)) {
      w_.String(kSecretMask);
      return;
    }
    Value(v);
  }
  void Id(std::string_view key, ID v, Omit omit = Omit::kNever);
  void Id(std::string_view key, const std::optional<ID>& v, Omit omit = Omit::kNever);
  void Id(std::string_view key, const std::vector<ID>& v, Omit omit = Omit::kNever);
  // Writes the members of an embedded record in place, leaving out `taken`.
  template <class F>
  void Embed(std::initializer_list<std::string_view> taken, F&& members) {
    shadows_.While(taken, members);
  }

  void Value(const std::string& v) { w_.String(v); }
  void Value(bool v) { w_.Bool(v); }
  template <std::integral T>
  void Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      w_.Int(v);
    } else {
      w_.Uint(v);
    }
  }
  void Value(float v);
  void Value(const utils::Time& v);
  void Value(const ByteString& v);
  template <class T>
  void Value(const std::optional<T>& v) {
    if (v) {
      Value(*v);
    } else {
      w_.Null();
    }
  }
  template <class T>
  void Value(std::span<const T> v) {
    w_.BeginArray();
    for (const T& item : v) Value(item);
    w_.EndArray();
  }
  // A present list or dictionary is written as such, also when empty ([] and
  // {}); only an absent one (an empty std::optional) is null.
  template <class T>
  void Value(const std::vector<T>& v) {
    Value(std::span<const T>(v));
  }
  template <class T>
  void Value(const std::map<std::string, T>& v) {
    w_.BeginObject();  // std::map keeps its keys in byte order
    for (const auto& [key, item] : v) {
      w_.Key(key);
      Value(item);
    }
    w_.EndObject();
  }
  template <JsonRecord T>
  void Value(const T& record) {
    internal::Shadows outer = std::move(shadows_);
    shadows_ = {};
    w_.BeginObject();
    T::Fields(*this, record);
    w_.EndObject();
    shadows_ = std::move(outer);
  }

  // The first failure (a non-finite float), empty when the text is complete.
  const utils::Error& error() const { return err_; }
  std::string Take() { return w_.Take(); }

 private:
  utils::JsonWriter w_;
  Mode mode_;
  utils::Error err_;
  internal::Shadows shadows_;
};

// Reads the members of one JSON object into a record.
class JsonIn {
 public:
  explicit JsonIn(const nlohmann::json& object) : object_(object) {}

  template <class T>
  void Field(std::string_view key, T& v, Omit = Omit::kNever) {
    if (err_ || shadows_.Has(key)) return;
    const nlohmann::json* member = Find(key);
    if (!member) return;
    if (member->is_null()) {
      SetNull(v);
      return;
    }
    Note(key, Read(*member, v));
  }
  void Id(std::string_view key, ID& v, Omit = Omit::kNever);
  void Id(std::string_view key, std::optional<ID>& v, Omit = Omit::kNever);
  void Id(std::string_view key, std::vector<ID>& v, Omit = Omit::kNever);
  template <class F>
  void Embed(std::initializer_list<std::string_view> taken, F&& members) {
    shadows_.While(taken, members);
  }

  static utils::Error Read(const nlohmann::json& j, std::string& v);
  static utils::Error Read(const nlohmann::json& j, bool& v);
  static utils::Error Read(const nlohmann::json& j, float& v);
  static utils::Error Read(const nlohmann::json& j, utils::Time& v);
  static utils::Error Read(const nlohmann::json& j, ByteString& v);
  template <std::integral T>
  static utils::Error Read(const nlohmann::json& j, T& v) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (!std::in_range<T>(u)) return OutOfRange(j);
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if (!std::in_range<T>(s)) return OutOfRange(j);
      v = static_cast<T>(s);
      return {};
    }
    return WrongType(j, "an integer");
  }
  template <class T>
  static utils::Error Read(const nlohmann::json& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    T item{};
    if (utils::Error err = Read(j, item)) return err;
    v = std::move(item);
    return {};
  }
  template <class T>
  static utils::Error Read(const nlohmann::json& j, std::vector<T>& v) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return WrongType(j, "an array");
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& element : j) {
      T item{};
      if (!element.is_null()) {
        if (utils::Error err = Read(element, item)) return err;
      }
      items.push_back(std::move(item));
    }
    v = std::move(items);
    return {};
  }
  template <class T>
  static utils::Error Read(const nlohmann::json& j, std::map<std::string, T>& v) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return WrongType(j, "an object");
    for (const auto& [key, element] : j.items()) {
      T item{};
      if (!element.is_null()) {
        if (utils::Error err = Read(element, item)) return utils::Errorf("key \"{}\": {}", key, err);
      }
      v[key] = std::move(item);
    }
    return {};
  }
  template <JsonRecord T>
  static utils::Error Read(const nlohmann::json& j, T& record) {
    if (j.is_null()) return {};
    if (!j.is_object()) return WrongType(j, "an object");
    JsonIn in(j);
    T::Fields(in, record);
    return in.error();
  }

  const utils::Error& error() const { return err_; }

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void Note(std::string_view key, utils::Error err);
  template <class T>
  static void SetNull(T&) {}  // null leaves a plain member unchanged
  template <class T>
  static void SetNull(std::optional<T>& v) { v.reset(); }
  template <class T>
  static void SetNull(std::vector<T>& v) { v.clear(); }
  template <class T>
  static void SetNull(std::map<std::string, T>& v) { v.clear(); }
  static utils::Error WrongType(const nlohmann::json& j, std::string_view expected);
  static utils::Error OutOfRange(const nlohmann::json& j);

  const nlohmann::json& object_;
  utils::Error err_;
  internal::Shadows shadows_;
};

// An ID from its JSON value: a string of signed decimal digits, or a JSON integer.
// null, an empty string and any other character fail.
utils::Result<ID> ReadIdJson(const nlohmann::json& j);

// Parses the first JSON value of `text`; whatever follows it is ignored. An
// empty text fails with an end-of-input failure.
utils::Result<nlohmann::json> ParseFirstJsonValue(std::string_view text);

// The JSON text of a record, list or value; fails only on a non-finite float.
template <class T>
utils::Result<std::string> EncodeJson(const T& value) {
  JsonOut out;
  out.Value(value);
  if (out.error()) return utils::Unexpected(out.error());
  return out.Take();
}

// The JSON text with secret members masked; never fails (for log lines).
template <class T>
std::string EncodeJsonForLog(const T& value) {
  JsonOut out(JsonOut::Mode::kLog);
  out.Value(value);
  return out.Take();
}

// Reads the first JSON value of `text` into a fresh value of type T.
template <class T>
utils::Result<T> DecodeJson(std::string_view text) {
  auto parsed = ParseFirstJsonValue(text);
  if (!parsed) return utils::Unexpected(parsed.error());
  T value{};
  if (utils::Error err = JsonIn::Read(*parsed, value)) return utils::Unexpected(std::move(err));
  return value;
}

// `text` (a JSON body or any other answer text) with the string values of the
// secret members (utils::IsSecretMember) and the query of every http(s) address inside
// a string replaced by the mask. Text that is not JSON is
// scanned the same way and otherwise kept.
std::string MaskSecretsInText(std::string_view text);

// `url` with the value of its query parameter "accessKey" masked.
std::string MaskUrl(std::string_view url);

}  // namespace vantorelm::api
