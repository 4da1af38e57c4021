/*
 * Writes record members as JSON and reads them back from either of two parses, nlohmann's tree or
 * simdjson's document, through one template instantiated for both. Decoding tries the simdjson
 * parse first and falls back to ParseFirstJsonValue, so the two sets of accessors have to give the
 * same answers for the same text. Writer and reader both keep their first error, and the reader
 * skips the remaining members once it has one. Values of the simdjson parse point into parser
 * memory, which may be a per-thread parser lent to one QuickParse at a time. The masking functions
 * at the end stand apart: they scan plain text without parsing it.
 */
#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/strings.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace vantorelm::api {
namespace internal {

bool Shadows::Has(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

}  // namespace internal

// Identifiers go out as strings, so 42 becomes "42". With kOmitEmpty the value 0 is left out, as
// it stands for an identifier not yet known.
void JsonOut::Id(std::string_view key, ID v, Omit omit) {
  if (shadows_.Has(key) || (omit == kOmitEmpty && v == 0)) return;
  w_.Key(key).String(std::to_string(v));
}

// Here empty means absent, not zero: a present 0 is written as "0" even with kOmitEmpty. An absent
// value is dropped with kOmitEmpty and written as null without it.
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
  // Writing goes on after the failure so that the text keeps its structure. The error is what
  // tells EncodeJson to discard it, while EncodeJsonForLog ignores the error and returns the text.
  if (!err_) err_ = utils::NewError("json: unsupported value: " + text);
  if (mode_ == Mode::kLog) {
    // Unquoted NaN or +Inf is not JSON, which is why this form is kept to log mode.
    w_.Raw(text);
  } else {
    w_.Null();
  }
}

void JsonOut::Value(const utils::Time& v) { w_.String(v.FormatRFC3339Nano()); }

void JsonOut::Value(const ByteString& v) { w_.String(crypto::EncodeBase64(v)); }

namespace {

template <class V>
utils::Error InvalidId(const V& j) {
  return utils::NewError(fmt::format("invalid ID {}", internal::Dump(j)));
}

// Accepts an integer or a string of digits from either parse. A number with a fraction, such as
// 1.0, is neither and fails, as do null and booleans.
template <class V>
utils::Result<ID> ReadId(const V& j) {
  internal::Integer n = internal::IntegerOf(j);
  if (n.kind == internal::Integer::Kind::kUnsigned) {
    // Both parses can deliver integers above the signed range as unsigned. 9223372036854775808 is
    // one more than INT64_MAX and would turn negative in the cast below.
    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return utils::Unexpected(InvalidId(j));
    return static_cast<ID>(n.u);
  }
  if (n.kind == internal::Integer::Kind::kSigned) return n.s;
  if (!internal::IsString(j)) return utils::Unexpected(InvalidId(j));
  std::string_view digits = internal::StringOf(j);
  // std::from_chars accepts a minus sign but no plus sign, so "+7" has to lose its sign first to
  // be read as 7.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  ID id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops quietly at the first character it can't use. For "12a" it yields 12 with no
  // error, and only the comparison of end with the end of the string refuses it. A value too large
  // for 64 bits is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
    return utils::Unexpected(InvalidId(j));
  }
  return id;
}

}  // namespace

// An absent key leaves v as it was. Unlike Field, which ignores null for a plain member, this
// overload reports null as an invalid ID.
template <class V>
void BasicJsonIn<V>::Id(std::string_view key, ID& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  auto member = Find(key);
  if (!member) return;
  auto id = ReadId(*member);
  if (!id) {
    Note(key, id.error());
    return;
  }
  v = *id;
}

template <class V>
void BasicJsonIn<V>::Id(std::string_view key, std::optional<ID>& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  auto member = Find(key);
  if (!member) return;
  if (internal::IsNull(*member)) {
    v.reset();
    return;
  }
  auto id = ReadId(*member);
  if (!id) {
    Note(key, id.error());
    return;
  }
  v = *id;
}

template <class V>
void BasicJsonIn<V>::Id(std::string_view key, std::vector<ID>& v, Omit) {
  if (err_ || shadows_.Has(key)) return;
  auto member = Find(key);
  if (!member) return;
  if (internal::IsNull(*member)) {
    v.clear();
    return;
  }
  if (!internal::IsArray(*member)) {
    Note(key, WrongType(*member, "an array"));
    return;
  }
  // Elements are collected aside so that a bad one leaves the caller's list untouched. A null
  // element fails here, whereas the general list reader turns it into a default item.
  std::vector<ID> ids;
  for (const auto& element : internal::ElementsOf(*member)) {
    auto id = ReadId(element);
    if (!id) {
      Note(key, id.error());
      return;
    }
    ids.push_back(*id);
  }
  v = std::move(ids);
}

template <class V>
utils::Error BasicJsonIn<V>::Read(const V& j, std::string& v) {
  if (!internal::IsString(j)) return WrongType(j, "a string");
  // The copy lets the record outlive the parse, since the view may point into a parser's buffer.
  v = std::string(internal::StringOf(j));
  return {};
}

template <class V>
utils::Error BasicJsonIn<V>::Read(const V& j, bool& v) {
  if (!internal::IsBool(j)) return WrongType(j, "a boolean");
  v = internal::BoolOf(j);
  return {};
}

template <class V>
utils::Error BasicJsonIn<V>::Read(const V& j, float& v) {
  if (!internal::IsNumber(j)) return WrongType(j, "a number");
  double d = internal::FloatOf(j);
  // The limit is the largest finite 32-bit float. A larger finite double, such as 3.5e38, has to
  // be refused before the cast, because converting it would be undefined behaviour.
  if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) return OutOfRange(j);
  v = static_cast<float>(d);
  return {};
}

template <class V>
utils::Error BasicJsonIn<V>::Read(const V& j, utils::Time& v) {
  if (!internal::IsString(j)) return WrongType(j, "a time string");
  auto t = utils::Time::ParseRFC3339(std::string(internal::StringOf(j)));
  if (!t) return t.error();
  v = *t;
  return {};
}

template <class V>
utils::Error BasicJsonIn<V>::Read(const V& j, ByteString& v) {
  if (!internal::IsString(j)) return WrongType(j, "a Base64 string");
  auto bytes = crypto::DecodeBase64(internal::StringOf(j));
  if (!bytes) return bytes.error();
  v = std::move(*bytes);
  return {};
}

// Field passes the result of Read straight in, so an empty error must be harmless here. Later
// failures don't replace the first. A failure inside a nested record is wrapped again by the
// enclosing record's member, so the message shows the path from the outside in.
template <class V>
void BasicJsonIn<V>::Note(std::string_view key, utils::Error err) {
  if (err && !err_) err_ = utils::Errorf("json: cannot read member \"{}\": {}", key, err);
}

// The expected text brings its own article, giving for example "got string where an array
// belongs".
template <class V>
utils::Error BasicJsonIn<V>::WrongType(const V& j, std::string_view expected) {
  return utils::NewError(fmt::format("got {} where {} belongs", internal::TypeName(j), expected));
}

template <class V>
utils::Error BasicJsonIn<V>::OutOfRange(const V& j) {
  return utils::NewError(fmt::format("number {} out of range", internal::Dump(j)));
}

// The member templates defined above are visible in this translation unit alone. Reading from
// another value type needs its own instantiation here, or the program won't link.
template class BasicJsonIn<nlohmann::json>;
template class BasicJsonIn<internal::QuickValue>;

utils::Result<ID> ReadIdJson(const nlohmann::json& j) { return ReadId(j); }

namespace internal {

std::string_view TypeName(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

std::string Dump(const nlohmann::json& j) { return j.dump(); }

// The handle is simdjson's element, copied in and out as bytes: the header
// stays free of simdjson's.
struct QuickAccess {
  static simdjson::dom::element Element(const QuickValue& v) {
    simdjson::dom::element e;
    // Copying bytes is valid because the element is trivially copyable and fits the handle; the
    // assertions below stop the build if a simdjson release changes either. The element refers to
    // its document by pointer, so the copy is usable only while that parse lives.
    std::memcpy(static_cast<void*>(&e), v.handle_.data(), sizeof e);
    return e;
  }
  static QuickValue Value(const simdjson::dom::element& e) {
    QuickValue v;
    std::memcpy(v.handle_.data(), static_cast<const void*>(&e), sizeof e);
    return v;
  }
};
static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);
static_assert(sizeof(simdjson::dom::element) <= sizeof(std::array<unsigned char, 16>));

QuickValue::Kind QuickValue::kind() const {
  switch (QuickAccess::Element(*this).type()) {
    case simdjson::dom::element_type::ARRAY:
      return Kind::kArray;
    case simdjson::dom::element_type::OBJECT:
      return Kind::kObject;
    case simdjson::dom::element_type::INT64:
      return Kind::kSigned;
    case simdjson::dom::element_type::UINT64:
      return Kind::kUnsigned;
    case simdjson::dom::element_type::DOUBLE:
      return Kind::kFloat;
    case simdjson::dom::element_type::STRING:
      return Kind::kString;
    case simdjson::dom::element_type::BOOL:
      return Kind::kBool;
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return Kind::kNull;
}

// Each accessor is asked only after `kind()` answered its kind.
std::string_view QuickValue::String() const { return QuickAccess::Element(*this).get_string().value_unsafe(); }
bool QuickValue::Bool() const { return QuickAccess::Element(*this).get_bool().value_unsafe(); }
std::int64_t QuickValue::Signed() const { return QuickAccess::Element(*this).get_int64().value_unsafe(); }
std::uint64_t QuickValue::Unsigned() const { return QuickAccess::Element(*this).get_uint64().value_unsafe(); }
// Any number, as a double: an integer converts as the full parse converts it.
double QuickValue::Float() const {
  simdjson::dom::element e = QuickAccess::Element(*this);
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    default:
      return e.get_double().value_unsafe();
  }
}

std::vector<QuickValue> QuickValue::Elements() const {
  std::vector<QuickValue> out;
  simdjson::dom::array array;
  // A value that isn't an array gives an empty list rather than an error, so callers check the
  // kind first where the difference matters.
  if (QuickAccess::Element(*this).get_array().get(array)) return out;
  out.reserve(array.size());
  for (simdjson::dom::element e : array) out.push_back(QuickAccess::Value(e));
  return out;
}

// Repeated keys are all returned in text order. The dictionary reader assigns them one after
// another, so the last one wins, as in the full parse.
std::vector<std::pair<std::string_view, QuickValue>> QuickValue::Members() const {
  std::vector<std::pair<std::string_view, QuickValue>> out;
  simdjson::dom::object object;
  if (QuickAccess::Element(*this).get_object().get(object)) return out;
  out.reserve(object.size());
  for (simdjson::dom::key_value_pair member : object) out.emplace_back(member.key, QuickAccess::Value(member.value));
  return out;
}

std::optional<QuickValue> QuickValue::Member(std::string_view key) const {
  simdjson::dom::object object;
  if (QuickAccess::Element(*this).get_object().get(object)) return std::nullopt;
  // The full parse keeps one value per key, the last one, and looks for a
  // key that matches without regard to case in byte order of its keys.
  std::optional<simdjson::dom::element> exact;
  std::optional<std::string_view> folded_key;
  simdjson::dom::element folded;
  // The whole object is scanned even after an exact match, since a later repeat of the key
  // replaces it. For key "id" with members "Id" and "ID", the fallback is "ID", as 'D' sorts
  // before 'd'. The <= lets a repeat of the same spelling replace the earlier value.
  for (simdjson::dom::key_value_pair member : object) {
    if (member.key == key) {
      exact = member.value;
    } else if (!exact && member.key.size() == key.size() && utils::EqualFoldAscii(member.key, key) &&
               (!folded_key || member.key <= *folded_key)) {
      folded_key = member.key;
      folded = member.value;
    }
  }
  if (exact) return QuickAccess::Value(*exact);
  if (folded_key) return QuickAccess::Value(folded);
  return std::nullopt;
}

std::string QuickValue::Dump() const { return simdjson::minify(QuickAccess::Element(*this)); }

std::string_view TypeName(const QuickValue& v) {
  // The names are those nlohmann's type_name gives, so an error reads the same from either parse.
  // The three number kinds share the default case.
  switch (v.kind()) {
    case QuickValue::Kind::kNull:
      return "null";
    case QuickValue::Kind::kBool:
      return "boolean";
    case QuickValue::Kind::kString:
      return "string";
    case QuickValue::Kind::kArray:
      return "array";
    case QuickValue::Kind::kObject:
      return "object";
    default:
      return "number";
  }
}

// A parser's buffers are sized by the largest text it read. Each thread keeps
// one parser for texts up to this size, so a sync's pages don't map and unmap
// fresh buffers every time; a larger text gets a parser of its own.
constexpr size_t kKeptParserText = size_t{2} << 20;

struct QuickParse::State {
  simdjson::dom::parser own;
  simdjson::dom::parser* parser = nullptr;
  bool* kept_busy = nullptr;  // set while this parse uses the thread's parser
};

// Picks the thread's kept parser when the text is at most 2 MiB and no other QuickParse on this
// thread holds it. Parsing again with a parser in use would invalidate the values of the earlier
// parse, so a nested one uses its own. On failure root_ stays empty and Root() returns null.
QuickParse::QuickParse(std::string_view text) : state_(std::make_unique<State>()) {
  thread_local simdjson::dom::parser kept;
  thread_local bool kept_busy = false;
  state_->parser = &state_->own;
  if (text.size() <= kKeptParserText && !kept_busy) {
    kept_busy = true;
    state_->kept_busy = &kept_busy;
    state_->parser = &kept;
  }
  simdjson::dom::element root;
  // The parser reads from a padded copy of its own.
  if (state_->parser->parse(text.data(), text.size(), true).get(root)) return;
  root_ = QuickAccess::Value(root);
}

QuickParse::~QuickParse() {
  // The loan lasts until destruction, even when the parse failed, because values may still point
  // into the parser. The flag is a plain thread_local of the constructing thread, so the object
  // must be destroyed on that same thread.
  if (state_->kept_busy) *state_->kept_busy = false;
}

}  // namespace internal

utils::Result<nlohmann::json> ParseFirstJsonValue(std::string_view text) {
  try {
    // The stream needs a string of its own, so the text is copied once. Malformed or empty input
    // makes the extraction throw, and the catch turns that into an error result.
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
    // A backslash takes the next character with it, so an escaped quote doesn't end the string. In
    // "a\"b" with the opening quote at index 0, the quote at 3 is skipped and 5 is returned.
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
  // Carries the decision from a secret key to the string after its colon.
  bool mask_next_value = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      // A value that isn't a string, such as a number or null, ends here without using up the
      // flag, which must not reach a later string.
      if (text[i] == ',' || text[i] == '}' || text[i] == ']') mask_next_value = false;
      out.push_back(text[i++]);
      continue;
    }
    size_t close = StringEnd(text, i);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The content is taken raw, escapes included, so copying it out reproduces the input exactly.
    std::string_view inner = text.substr(i + 1, close - i - 1);
    size_t after = SkipBlanks(text, close + 1);
    // A string counts as a key when a colon follows it, blanks allowed between. This needs no
    // tracking of nesting and also works on fragments of JSON.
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
    // Resumes right after the closing quote, not at after, so that the skipped blanks and the
    // colon are copied by the next rounds.
    i = close + 1;
  }
  return out;
}

// Rebuilds the query part by part, keeping order, empty parts and the spelling of names:
// /a?x=1&ACCESSKEY=abc#f becomes /a?x=1&ACCESSKEY=***#f.
std::string MaskUrl(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  std::string_view fragment;
  // The fragment is set aside first; otherwise it would count as part of the last parameter's
  // value and vanish under the mask.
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
    // This test must come before the removal: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(fragment);
  return out;
}

}  // namespace vantorelm::api
