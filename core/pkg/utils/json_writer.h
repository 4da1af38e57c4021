// An ordered JSON writer for the records this program sends and stores.
//
// Members appear in the order they are written, and strings are escaped the way
// the service's own encoder does it: '<', '>' and '&' as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, other control characters as
// short or \u00XX escapes, and every byte that does not belong to a valid UTF-8
// sequence (for example a character cut in two by a length limit) as \ufffd.
// Crash reports and the REST records use it wherever member order or escaping
// must match byte for byte; reading JSON is left to nlohmann-json. A writer is
// one value owned by one thread; the free functions are safe everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelm::utils {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// `s` as a quoted, escaped JSON string.
std::string JsonQuote(std::string_view s);

// Builds one JSON text. Commas and colons are placed by the writer; a Key must
// precede every value inside an object. Misuse (a value without a key in an
// object, an unbalanced End) is a programming fault and is not checked beyond
// debug assertions.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  // The shortest decimal text that reads back as the same 32-bit value ("0.1",
  // "1.3333334", "1e-07"). JSON has no form for infinities and NaN: callers
  // check first; such a value is written as null.
  JsonWriter& Float32(float value);
  JsonWriter& Null();
  // A value that is already valid JSON text, written as it stands.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace vantorelm::utils
