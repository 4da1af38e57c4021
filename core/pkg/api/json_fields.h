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

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pkg/api/id.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/json_writer.h"
#include "core/pkg/utils/secrets.h"
#include "core/pkg/utils/strings.h"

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

namespace internal {

// A value of a text the quick parser read: an opaque handle into that parse,
// valid while the `QuickParse` lives.
class QuickValue {
 public:
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind() const;
  std::string_view String() const;
  bool Bool() const;
  std::int64_t Signed() const;
  std::uint64_t Unsigned() const;
  double Float() const;
  // An array's elements and an object's members, in the order of the text
  // (an object's repeated keys included).
  std::vector<QuickValue> Elements() const;
  std::vector<std::pair<std::string_view, QuickValue>> Members() const;
  // The member a reader of the full parse would find for `key`: the last
  // exact match, else the smallest key in byte order that matches without
  // regard to ASCII case (its last occurrence). Null when none matches.
  std::optional<QuickValue> Member(std::string_view key) const;
  std::string Dump() const;

 private:
  friend struct QuickAccess;
  alignas(8) std::array<unsigned char, 16> handle_{};
};

// One parse by the quick parser, which takes only a text that is a single
// document and nothing else (no leading byte-order mark, nothing after it,
// no number it can't hold exactly, a nesting depth it allows).
class QuickParse {
 public:
  explicit QuickParse(std::string_view text);
  ~QuickParse();
  QuickParse(const QuickParse&) = delete;
  QuickParse& operator=(const QuickParse&) = delete;
  // The text's value, or null when the quick parser didn't take the text.
  const QuickValue* Root() const { return root_ ? &*root_ : nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<QuickValue> root_;
};

// What the reader asks of a parsed value, for either parse.
struct Integer {
  enum class Kind { kNone, kUnsigned, kSigned } kind = Kind::kNone;
  std::uint64_t u = 0;
  std::int64_t s = 0;
};
inline bool IsNull(const nlohmann::json& j) { return j.is_null(); }
inline bool IsString(const nlohmann::json& j) { return j.is_string(); }
inline bool IsBool(const nlohmann::json& j) { return j.is_boolean(); }
inline bool IsNumber(const nlohmann::json& j) { return j.is_number(); }
inline bool IsArray(const nlohmann::json& j) { return j.is_array(); }
inline bool IsObject(const nlohmann::json& j) { return j.is_object(); }
inline std::string_view StringOf(const nlohmann::json& j) { return j.get_ref<const std::string&>(); }
inline bool BoolOf(const nlohmann::json& j) { return j.get<bool>(); }
inline double FloatOf(const nlohmann::json& j) { return j.get<double>(); }
inline Integer IntegerOf(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return {Integer::Kind::kUnsigned, j.get<std::uint64_t>(), 0};
  if (j.is_number_integer()) return {Integer::Kind::kSigned, 0, j.get<std::int64_t>()};
  return {};
}
inline const nlohmann::json& ElementsOf(const nlohmann::json& j) { return j; }
inline const nlohmann::json* MemberOf(const nlohmann::json& j, std::string_view key) {
  return utils::FindJsonMember(j, key);
}
template <class F>
void ForEachMember(const nlohmann::json& j, F&& f) {
  for (const auto& [key, element] : j.items()) f(key, element);
}
std::string_view TypeName(const nlohmann::json& j);
std::string Dump(const nlohmann::json& j);

inline bool IsNull(const QuickValue& v) { return v.kind() == QuickValue::Kind::kNull; }
inline bool IsString(const QuickValue& v) { return v.kind() == QuickValue::Kind::kString; }
inline bool IsBool(const QuickValue& v) { return v.kind() == QuickValue::Kind::kBool; }
inline bool IsNumber(const QuickValue& v) {
  auto k = v.kind();
  return k == QuickValue::Kind::kSigned || k == QuickValue::Kind::kUnsigned || k == QuickValue::Kind::kFloat;
}
inline bool IsArray(const QuickValue& v) { return v.kind() == QuickValue::Kind::kArray; }
inline bool IsObject(const QuickValue& v) { return v.kind() == QuickValue::Kind::kObject; }
inline std::string_view StringOf(const QuickValue& v) { return v.String(); }
inline bool BoolOf(const QuickValue& v) { return v.Bool(); }
inline double FloatOf(const QuickValue& v) { return v.Float(); }
inline Integer IntegerOf(const QuickValue& v) {
  if (v.kind() == QuickValue::Kind::kUnsigned) return {Integer::Kind::kUnsigned, v.Unsigned(), 0};
  if (v.kind() == QuickValue::Kind::kSigned) return {Integer::Kind::kSigned, 0, v.Signed()};
  return {};
}
inline std::vector<QuickValue> ElementsOf(const QuickValue& v) { return v.Elements(); }
inline std::optional<QuickValue> MemberOf(const QuickValue& v, std::string_view key) { return v.Member(key); }
template <class F>
void ForEachMember(const QuickValue& v, F&& f) {
  for (const auto& [key, element] : v.Members()) f(key, element);
}
std::string_view TypeName(const QuickValue& v);
inline std::string Dump(const QuickValue& v) { return v.Dump(); }

}  // namespace internal

// Reads the members of one JSON object into a record, from a value of either
// parse (`nlohmann::json`, or `internal::QuickValue`); the rules are the same.
template <class V>
class BasicJsonIn {
 public:
  explicit BasicJsonIn(const V& object) : object_(object) {}

  template <class T>
  void Field(std::string_view key, T& v, Omit = Omit::kNever) {
    if (err_ || shadows_.Has(key)) return;
    auto member = Find(key);
    if (!member) return;
    if (internal::IsNull(*member)) {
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

  static utils::Error Read(const V& j, std::string& v);
  static utils::Error Read(const V& j, bool& v);
  static utils::Error Read(const V& j, float& v);
  static utils::Error Read(const V& j, utils::Time& v);
  static utils::Error Read(const V& j, ByteString& v);
  template <std::integral T>
  static utils::Error Read(const V& j, T& v) {
    internal::Integer n = internal::IntegerOf(j);
    if (n.kind == internal::Integer::Kind::kUnsigned) {
      if (!std::in_range<T>(n.u)) return OutOfRange(j);
      v = static_cast<T>(n.u);
      return {};
    }
    if (n.kind == internal::Integer::Kind::kSigned) {
      if (!std::in_range<T>(n.s)) return OutOfRange(j);
      v = static_cast<T>(n.s);
      return {};
    }
    return WrongType(j, "an integer");
  }
  template <class T>
  static utils::Error Read(const V& j, std::optional<T>& v) {
    if (internal::IsNull(j)) {
      v.reset();
      return {};
    }
    T item{};
    if (utils::Error err = Read(j, item)) return err;
    v = std::move(item);
    return {};
  }
  template <class T>
  static utils::Error Read(const V& j, std::vector<T>& v) {
    if (internal::IsNull(j)) {
      v.clear();
      return {};
    }
    if (!internal::IsArray(j)) return WrongType(j, "an array");
    const auto& elements = internal::ElementsOf(j);
    std::vector<T> items;
    items.reserve(std::size(elements));
    for (const auto& element : elements) {
      T item{};
      if (!internal::IsNull(element)) {
        if (utils::Error err = Read(element, item)) return err;
      }
      items.push_back(std::move(item));
    }
    v = std::move(items);
    return {};
  }
  template <class T>
  static utils::Error Read(const V& j, std::map<std::string, T>& v) {
    if (internal::IsNull(j)) {
      v.clear();
      return {};
    }
    if (!internal::IsObject(j)) return WrongType(j, "an object");
    utils::Error err;
    internal::ForEachMember(j, [&](std::string_view key, const V& element) {
      if (err) return;
      T item{};
      if (!internal::IsNull(element)) {
        if (utils::Error e = Read(element, item)) {
          err = utils::Errorf("key \"{}\": {}", key, e);
          return;
        }
      }
      v[std::string(key)] = std::move(item);
    });
    return err;
  }
  template <JsonRecord T>
  static utils::Error Read(const V& j, T& record) {
    if (internal::IsNull(j)) return {};
    if (!internal::IsObject(j)) return WrongType(j, "an object");
    BasicJsonIn in(j);
    T::Fields(in, record);
    return in.error();
  }

  const utils::Error& error() const { return err_; }

 private:
  // A pointer into the parse, or the value itself where it is a handle.
  auto Find(std::string_view key) const { return internal::MemberOf(object_, key); }
  void Note(std::string_view key, utils::Error err);
  template <class T>
  static void SetNull(T&) {}  // null leaves a plain member unchanged
  template <class T>
  static void SetNull(std::optional<T>& v) { v.reset(); }
  template <class T>
  static void SetNull(std::vector<T>& v) { v.clear(); }
  template <class T>
  static void SetNull(std::map<std::string, T>& v) { v.clear(); }
  static utils::Error WrongType(const V& j, std::string_view expected);
  static utils::Error OutOfRange(const V& j);

  const V& object_;
  utils::Error err_;
  internal::Shadows shadows_;
};

using JsonIn = BasicJsonIn<nlohmann::json>;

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

namespace internal {
// `text` read by the quick parser alone: null where that parser doesn't take
// the text or where reading the record fails.
template <class T>
std::optional<T> QuickDecodeJson(std::string_view text) {
  QuickParse parse(text);
  if (!parse.Root()) return std::nullopt;
  T value{};
  if (BasicJsonIn<QuickValue>::Read(*parse.Root(), value)) return std::nullopt;
  return value;
}
}  // namespace internal

// Reads the first JSON value of `text` into a fresh value of type T.
//
// A page of records is most of a sync's reading, so a text is first read by
// the quick parser. It reads what the full parse reads, but it takes a
// narrower set of texts (see `internal::QuickParse`). Whatever it doesn't
// take, and every record that fails to read, is read again the full way.
// That way a failure is described as it always was, and a text such as a
// value followed by more text reads as it did.
template <class T>
utils::Result<T> DecodeJson(std::string_view text) {
  if (auto quick = internal::QuickDecodeJson<T>(text)) return std::move(*quick);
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
