/*
 * Compares the JSON writer's output with exact literal text, so a change in escaping, member order
 * or number form shows up here. Escaping is driven through JsonQuote, nesting and commas through
 * chained JsonWriter calls, and floats through a fresh writer per value. nlohmann-json serves as
 * an independent reader that confirms the text is valid or reads back to the same value.
 */
#include "core/pkg/utils/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace vantorelm::utils {
namespace {

TEST(JsonWriterTest, EscapesLikeTheServiceEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Inputs that hold a NUL need an explicit length, as the literal would otherwise end there:
  // "nul\0x" with length 5 keeps its x. Byte 0x7F is expected to pass unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // A character cut in two: each stray byte becomes one replacement.
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")"},
      {"x\xC3", R"("x\ufffd")"},
      {"\xFF\xFE", R"("\ufffd\ufffd")"},
      // Overlong form of '/', an encoded surrogate, a code point above U+10FFFF.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80z", R"("\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string got = JsonQuote(c.in);
    EXPECT_EQ(got, c.want) << "input bytes: " << c.in.size();
    // Whatever we write must be valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST(JsonWriterTest, KeepsMemberOrderAndNests) {
  JsonWriter w;
  // Covers a comma after a closed container, empty containers, and an unsigned value beyond the
  // int64 range. The key k< is escaped, while the Raw text goes in untouched.
  w.BeginObject()
      .Key("z").Int(-3)
      .Key("a").String("x")
      .Key("list").BeginArray().Int(1).Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("big").Uint(18446744073709551615ull)
      .Key("obj").BeginObject().Key("k<").Bool(false).Key("raw").Raw(R"({"q":1})").EndObject()
      .Key("empty").BeginObject().EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":-3,"a":"x","list":[1,true,null,{},[]],"big":18446744073709551615,)"
            R"("obj":{"k\u003c":false,"raw":{"q":1}},"empty":{}})");
}

TEST(JsonWriterTest, TopLevelArrayOfObjects) {
  JsonWriter w;
  w.BeginArray();
  // Three elements show that a comma stands between objects but not before the first.
  for (int i = 0; i < 3; ++i) w.BeginObject().Key("i").Int(i).EndObject();
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"i":0},{"i":1},{"i":2}])");
}

TEST(JsonWriterTest, Float32ShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},          {1.0f, "1"},          {0.1f, "0.1"},
      {4.0f / 3.0f, "1.3333334"}, {1.7777778f, "1.7777778"}, {-2.5f, "-2.5"},
      {16777216.0f, "16777216"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Float32(c.value);
    EXPECT_EQ(w.str(), c.text) << c.value;
    // Exact equality is intended: the short text must parse back to the identical float.
    EXPECT_EQ(std::stof(w.str()), c.value);
  }
  JsonWriter w;
  w.BeginArray().Float32(1e-7f).Float32(3.4028235e38f).Float32(std::numeric_limits<float>::infinity()).EndArray();
  // These values are checked after parsing, which leaves the spelling of the exponent open.
  auto parsed = nlohmann::json::parse(w.str());
  EXPECT_EQ(parsed[0].get<float>(), 1e-7f);
  EXPECT_EQ(parsed[1].get<float>(), 3.4028235e38f);
  EXPECT_TRUE(parsed[2].is_null());
}

}  // namespace
}  // namespace vantorelm::utils
