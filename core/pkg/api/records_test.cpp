// The wire form of the service's records: IDs, paging, writing and reading rules,
// validators, masking of secrets and the share's sealed members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/pkg/api/account.h"
#include "core/pkg/api/api.h"
#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/media.h"
#include "core/pkg/api/paging.h"
#include "core/pkg/api/server_id.h"
#include "core/pkg/api/share.h"
#include "core/pkg/api/upload.h"

namespace vantorelm::api {
namespace {

using ::testing::HasSubstr;

// Shorthand for a time given by its local reading. The offset is in seconds, so +02:00 is 2 *
// 3600; without it the time is UTC.
utils::Time T(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0, int offset = 0) {
  return utils::Time::Date(y, mo, d, h, mi, s, ns, offset);
}

// Encodes a record for comparison with literal JSON. A failure is reported here and gives "", so
// the caller's comparison fails as well instead of reading a missing value.
template <class T>
std::string Json(const T& v) {
  auto text = EncodeJson(v);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(IdTest, ReadsQuotedDecimalsAndBareIntegersOnly) {
  struct Case {
    std::string json;
    std::optional<ID> want;
  };
  // Both forms share one range: 2^63 - 1 is read, and 9223372036854775808, one more, fails quoted
  // as well as bare. Blanks, letters, fractions and null are refused and never read as a partial
  // number or as zero.
  const Case cases[] = {
      {R"("-5")", -5},
      {R"("42")", 42},
      {R"("9223372036854775807")", std::numeric_limits<ID>::max()},
      {"42", 42},
      {"7", 7},
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {R"("4x2")", std::nullopt},
      {R"(" 42")", std::nullopt},
      {R"("42 ")", std::nullopt},
      {R"("x42y")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"4.5", std::nullopt},
      {"[42]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = UnmarshalIdJson(c.json);
    if (c.want) {
      ASSERT_TRUE(id) << c.json << ": " << id.error().message();
      EXPECT_EQ(*id, *c.want) << c.json;
    } else {
      // The streamed *id is evaluated only when the expectation fails, which is just when a value
      // exists.
      EXPECT_FALSE(id) << c.json << " read as " << *id;
    }
  }
}

TEST(IdTest, WritesAndExplainsItsBits) {
  EXPECT_EQ(MarshalIdJson(42), R"("42")");
  EXPECT_EQ(MarshalIdJson(-5), R"("-5")");
  EXPECT_EQ(IdString(42), "42");
  // IdString prints the 64 bits as unsigned, so -1 becomes 2^64 - 1, whereas MarshalIdJson keeps
  // the sign. The two forms of a negative ID must not be mixed.
  EXPECT_EQ(IdString(-1), "18446744073709551615");
  EXPECT_EQ(IdStringPtr(42), "42");
  EXPECT_EQ(IdTime(0).FormatRFC3339Nano(), "1900-01-01T00:00:00Z");
  // Builds an ID by its layout: milliseconds since 1900 from bit 19 up, the node from bit 11, and
  // the rest below. 1000 << 19 therefore reads as one second after the epoch, and 5 << 11 as node
  // 5.
  ID id = (ID{1000} << 19) | (5 << 11) | 7;
  EXPECT_EQ(IdTime(id).FormatRFC3339Nano(), "1900-01-01T00:00:01Z");
  EXPECT_EQ(IdNode(id), 5);
  // 0x7FFFF sets all 19 bits below the time. The result is still 1234 ms, so the lower bits don't
  // leak into the time.
  EXPECT_EQ(IdTime((ID{1234} << 19) | 0x7FFFF).FormatRFC3339Nano(), "1900-01-01T00:00:01.234Z");
}

TEST(PagingTest, QueryKeepsOrderAndEscapesTheServicesTexts) {
  // Empty texts and the count are all written, so the query has the same four parameters in the
  // same order for any request.
  EXPECT_EQ((PageRequest{"", 1000, "", ""}).ToQuery(), "?cursor=&sortField=&sortDirection=&count=1000");
  EXPECT_EQ((PageRequest{"c/1+2=", 2000, "updatedAt", kSortAscending}).ToQuery(),
            "?cursor=c%2F1%2B2%3D&sortField=updatedAt&sortDirection=asc&count=2000");
  // A cursor can't smuggle in a parameter of its own.
  EXPECT_EQ((PageRequest{"n1&count=1", 2000, "updatedAt", kSortAscending}).ToQuery(),
            "?cursor=n1%26count%3D1&sortField=updatedAt&sortDirection=asc&count=2000");
  // The records of a page use one- and two-letter keys. "t" counts seconds from 1900, so 10 reads
  // as 00:00:10 on that first day, while queryTime is a full RFC 3339 text whose offset and
  // fraction must be kept.
  auto page = DecodeJson<PageResult<MediaWithKey>>(
      R"({"nextCursor":"n1","hasNext":true,"queryTime":"2024-01-02T03:04:05.25+01:00",
          "result":[{"i":"3","k":"AQID","m":"BA==","ty":1,"t":10,"a":1.5,"by":"9","li":true,"hi":true}]})");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->NextCursor, "n1");
  EXPECT_TRUE(page->HasNext);
  EXPECT_EQ(page->QueryTime.FormatRFC3339Nano(), "2024-01-02T03:04:05.25+01:00");
  ASSERT_EQ(page->Result.size(), 1u);
  const MediaWithKey& m = page->Result[0];
  EXPECT_EQ(m.Id, 3);
  // Byte members travel as Base64: AQID is the bytes 1, 2, 3, and BA== is the single byte 4.
  EXPECT_EQ(m.CryKey, (ByteString{1, 2, 3}));
  EXPECT_EQ(m.CryMeta, (ByteString{4}));
  EXPECT_EQ(m.Type, kMediaTypeVideo);
  EXPECT_EQ(m.GetTimeStamp().FormatRFC3339Nano(), "1900-01-01T00:00:10Z");
  EXPECT_EQ(m.AspectRatio, 1.5f);
  EXPECT_EQ(m.CreatedBy, 9);
  EXPECT_TRUE(m.Liked && m.Hidden);
}

// Compares the whole text, so it fixes the names, the order and the spelling of each member. The
// keys are not alike across requests: this one writes "Liked" and "Hidden" with capitals, the
// video request writes "hidden" and "liked" in lower case and in the other order.
TEST(WireTest, PhotoRequestMembersInOrder) {
  CreateMediaRequest r;
  r.MetaDataFormat = kMetaDataFormat;
  r.CollectionId = 12;
  // These bytes give "//4=", which shows the standard Base64 alphabet; the URL form would write
  // "__4=".
  r.CryMeta = ByteString{0xff, 0xfe};
  // Present but empty is written as "". The reset CryMeta further down is absent and is written as
  // null.
  r.CryKey = ByteString{};
  r.Type = kMediaTypeLivePhoto;
  // Given out of order on purpose. The map writes its keys in byte order, so "1920le" comes before
  // "250h" although the number is larger.
  r.UploadSizes = {{"orig", 128}, {"250h", 40}, {"1920le", 90}, {"150sq", 30}};
  // 4/3 is written with the fewest digits that read back as the same 32-bit float, 1.3333334, not
  // with the digits of a double.
  r.AspectRatio = 4.0f / 3.0f;
  r.Timestamp = T(2024, 2, 29, 23, 59, 58, 120000000, 2 * 3600);
  r.Liked = true;
  EXPECT_EQ(Json(r),
            R"({"mf":3,"collectionId":"12","cryMeta":"//4=","cryKey":"","type":2,)"
            R"("uploadSizes":{"150sq":30,"1920le":90,"250h":40,"orig":128},"aspectRatio":1.3333334,)"
            R"("timestamp":"2024-02-29T23:59:58.12+02:00","format":0,"Liked":true,"Hidden":false})");
  // A zero format is left out, while an empty size map stays as {}: of the members changed here,
  // only the format is omitted when empty.
  r.MetaDataFormat = 0;
  r.CryMeta.reset();
  r.UploadSizes.clear();
  EXPECT_THAT(Json(r), HasSubstr(R"({"collectionId":"12","cryMeta":null,"cryKey":"","type":2,"uploadSizes":{},)"));
}

// A record whose lists may be absent.
struct Holder {
  // The same list type is declared with and without kOmitEmpty, so the two rules can be compared
  // within one record.
  std::optional<std::vector<AdHocItem>> items;
  std::optional<std::map<std::string, std::int64_t>> sizes;
  std::optional<std::vector<AdHocItem>> omitted;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("items", r.items);
    io.Field("sizes", r.sizes);
    io.Field("omitted", r.omitted, kOmitEmpty);
  }
};

// The service refuses null where it expects a list: a present empty list or
// dictionary travels as [] or {}, only an absent one as null, and omit-empty
// members still leave out both.
TEST(WireTest, EmptyListsAreWrittenAsEmptyAndOnlyAbsentOnesAsNull) {
  CreateVideoRequest video;
  // One representation without segments: the empty list sits inside a map, and it too must come
  // out as [] and not as null.
  video.Chunks = {{"orig", {}}};
  CreateAdHocShareRequest adhoc;
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The texts are encoded while the table is built, so a failed encoding is reported without the
  // case's name. The wanted pieces include the closing bracket, so a list that holds anything
  // doesn't match.
  const Case cases[] = {
      {"photo sizes", Json(CreateMediaRequest{}), R"("uploadSizes":{},)"},
      {"video preview sizes", Json(CreateVideoRequest{}), R"("preview":{"uploadSizes":{}},)"},
      {"video chunks", Json(CreateVideoRequest{}), R"("chunks":{},)"},
      {"segments of one rep", Json(video), R"("chunks":{"orig":[]},)"},
      {"default-key request", Json(MediaAddDefaultKeyRequest{}), "[]"},
      {"trash request", Json(TrashMediasRequest{}), R"({"mediaIds":[]})"},
      {"ad-hoc share media", Json(adhoc), R"("medias":[]})"},
      {"feature flags", Json(ChangeFeatureSettingsRequest{}), R"({"featureFlags":{}})"},
      {"page result", Json(PageResult<Media>{}), R"("result":[],)"},
      {"omit-empty checksums", Json(ConfirmUploadRequest{}), "{}"},
      {"absent lists", Json(Holder{}), R"({"items":null,"sizes":null})"},
      {"present empty lists",
       Json(Holder{std::vector<AdHocItem>{}, std::map<std::string, std::int64_t>{}, std::vector<AdHocItem>{}}),
       R"({"items":[],"sizes":{}})"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.got, HasSubstr(c.want)) << c.name;

  // Reading keeps the difference: null leaves an optional list absent, [] present.
  auto absent = DecodeJson<Holder>(R"({"items":null,"sizes":null})");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->items);
  EXPECT_FALSE(absent->sizes);
  auto present = DecodeJson<Holder>(R"({"items":[],"sizes":{}})");
  ASSERT_TRUE(present) << present.error().message();
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(present->items);
  EXPECT_TRUE(present->items->empty());
  ASSERT_TRUE(present->sizes);
}

TEST(WireTest, VideoRequestMembersInOrder) {
  CreateVideoRequest r;
  r.MetaDataFormat = kMetaDataFormat;
  r.CollectionId = 1;
  r.Preview.UploadSizes = {{"250h", 10}};
  r.CryMeta = ByteString{1};
  r.CryKey = ByteString{2};
  // The third member of a segment is a local path and doesn't travel; only its size "s" and
  // duration "d" do. Representations are sorted by key, but the segments of one keep their order:
  // 100 stays before 50.
  r.Chunks = {{"orig", {{100, 2000, "/tmp/a"}, {50, 1000, "/tmp/b"}}}, {"1920le", {{80, 3000, "/tmp/c"}}}};
  r.AspectRatio = 0.5625f;
  r.Timestamp = T(2023, 1, 1, 0, 0, 0);
  r.Liked = true;
  // "type":1 and "format":2 are written although the test never sets them.
  EXPECT_EQ(Json(r),
            R"({"mf":3,"collectionId":"1","preview":{"uploadSizes":{"250h":10}},"cryMeta":"AQ==","cryKey":"Ag==",)"
            R"("chunks":{"1920le":[{"s":80,"d":3000}],"orig":[{"s":100,"d":2000},{"s":50,"d":1000}]},)"
            R"("aspectRatio":0.5625,"timestamp":"2023-01-01T00:00:00Z","type":1,"format":2,"hidden":false,"liked":true})");
}

TEST(WireTest, OmitEmptyAndExactNumbers) {
  EXPECT_EQ(Json(ConfirmUploadRequest{}), "{}");
  // 2^64 - 1 is far above 2^53, up to which a double holds every integer. A step through a
  // floating-point number would change the checksum, so it is checked both in writing and in
  // reading.
  EXPECT_EQ(Json(ConfirmUploadRequest{{{"5/chunks/orig/0003", std::numeric_limits<uint64_t>::max()}}}),
            R"({"checksums":{"5/chunks/orig/0003":18446744073709551615}})");
  // The chunk number is padded to four digits, so 3 becomes 0003.
  EXPECT_EQ(ChunkStorageKey(5, "orig", 3), "5/chunks/orig/0003");
  EXPECT_EQ(StorageKey(5, "250h"), "5/250h");
  auto back = DecodeJson<ConfirmUploadRequest>(R"({"checksums":{"k":18446744073709551615}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Checksums.at("k"), std::numeric_limits<uint64_t>::max());

  PushMediaRequestItem item;
  item.MediaId = 3;
  item.Status = kMediaStatusTrashed;
  // An unset timestamp is left out, but false, a zero version and the null cryMeta are written.
  // Setting the timestamp then adds it as the last member.
  EXPECT_EQ(Json(item), R"({"mediaId":"3","status":2,"cryMeta":null,"liked":false,"hidden":false,"version":0})");
  item.Timestamp = T(2020, 5, 6, 7, 8, 9, 500);
  // 500 nanoseconds print as .0000005: trailing zeros are dropped, but the digits above them stay.
  EXPECT_THAT(Json(item), HasSubstr(R"("version":0,"timestamp":"2020-05-06T07:08:09.0000005Z"})"));

  // A medium written back: empty members left out, but never a time or the ratio.
  Media m;
  // An unset time is written as the first instant of year 1, and the ratio as 0.
  EXPECT_EQ(Json(m), R"({"u":"0001-01-01T00:00:00Z","a":0})");
  // A false "delete" is left out, so the member appears only when the entry is to be deleted.
  EXPECT_EQ(Json(UpdateSearchLabelRequestEntry{4, ByteString{9}, false}), R"({"id":"4","cryLabel":"CQ=="})");
  EXPECT_EQ(Json(UpdateSearchLabelRequestEntry{4, ByteString{9}, true}),
            R"({"id":"4","cryLabel":"CQ==","delete":true})");
  EXPECT_EQ(Json(TrashMediasRequest{{1, 22}}), R"({"mediaIds":["1","22"]})");
  // The absent cover ID is written as null and not left out, unlike the omit-empty members above.
  EXPECT_EQ(Json(CreateCollectionRequest{ByteString{1}, ByteString{2}, std::nullopt}),
            R"({"cryName":"AQ==","cryKey":"Ag==","coverMediaId":null})");
}

// Follows the lenient rules of reading first and the values that still fail after them. A change
// that makes reading stricter breaks the first half, one that makes it laxer breaks the table of
// bad texts.
TEST(WireTest, ReadingToleratesCaseUnknownKeysNullAndTrailingData) {
  auto r = DecodeJson<CreateMediaResponse>(
      R"({"I":"8","uploadurls":{"orig":"https://s/o"},"USEXXH3CHECKSUMHEADER":true,"extra":{"x":[1,2]}} trailing)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Id, 8);
  EXPECT_EQ(r->UploadUrls.at("orig"), "https://s/o");
  EXPECT_TRUE(r->UseXxh3ChecksumHeader);
  // The type and the time are read as zero when their keys are missing, and zero is a meaningful
  // value for both.
  EXPECT_EQ(r->Type, kMediaTypePhoto);                                  // no "ty": a photo
  EXPECT_EQ(r->GetTimeStamp().FormatRFC3339Nano(), "1900-01-01T00:00:00Z");  // no "t": the epoch

  // An exact key wins over one that differs only in case.
  auto exact = DecodeJson<KdfSettings>(R"({"Algorithm":"x","algorithm":"PBKDF2-SHA512","iterations":5})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Algorithm, "PBKDF2-SHA512");

  // null: plain members unchanged, optional values, lists, bytes and maps absent.
  auto account = DecodeJson<Account>(
      R"({"firstName":null,"currentPeriodEnd":null,"featureFlags":null,"wrappedDefaultCollectionKey":null,"quota":null})");
  // Null is accepted for text, time, map and byte members here. An ID is the exception: the table
  // below expects {"i":null} to fail.
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->FirstName, "");
  EXPECT_FALSE(account->CurrentPeriodEnd);
  EXPECT_FALSE(account->WrappedDefaultCollectionKey);
  auto with_flags = DecodeJson<Account>(
      R"({"featureFlags":{"showGpsMap":true,"faceSync":false},"cancellationAt":"2025-01-01T00:00:00Z","wrappedDefaultCollectionKey":""})");
  ASSERT_TRUE(with_flags);
  EXPECT_EQ(with_flags->FeatureFlags.size(), 2u);
  EXPECT_TRUE(with_flags->FeatureFlags.at("showGpsMap"));
  ASSERT_TRUE(with_flags->CancellationAt);
  // "" decodes to zero bytes that are present, which is not the same as the null above that leaves
  // the key absent.
  EXPECT_EQ(with_flags->WrappedDefaultCollectionKey, ByteString{});  // present but empty

  struct Bad {
    std::string name;
    std::string json;
  };
  // Decoding fails as a whole on one bad member, and values are not converted between kinds: "10"
  // is no number for "t". 70000 doesn't fit sixteen bits and is refused, where the metadata codec
  // would have cut such a value down.
  const Bad bad[] = {
      {"null ID", R"({"i":null})"},
      {"ID with letters", R"({"i":"12a"})"},
      {"bad Base64", R"({"m":"not base64!"})"},
      {"bad time", R"({"u":"yesterday"})"},
      {"string for a number", R"({"t":"10"})"},
      {"16-bit overflow", R"({"v":70000})"},
      {"array for a record", R"([1])"},
      {"empty body", ""},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(DecodeJson<Media>(b.json)) << b.name;
  }
  auto err = DecodeJson<Media>(R"({"v":70000})").error();
  // The message must name the member that failed, quoted by its JSON key.
  EXPECT_THAT(err.message(), HasSubstr("\"v\""));
}

// A record with a member of every kind the readers know, one embedded.
struct ProbeChild {
  std::string Label;
  int64_t Count = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("label", r.Label);
    io.Field("count", r.Count);
  }
};
// Covers the member kinds that the two readers handle, so that a difference between them shows for
// any one of them. A new kind of member needs a field here and a value in the "every member" case
// below.
struct Probe {
  std::string Name;
  bool Flag = false;
  float Ratio = 0;
  utils::Time At;
  Bytes Blob;
  int16_t Tiny = 0;
  int32_t Small = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  std::optional<int64_t> Maybe;
  std::vector<int32_t> List;
  std::map<std::string, int64_t> Dict;
  ID Id = 0;
  std::optional<ID> MaybeId;
  std::vector<ID> Ids;
  std::optional<ProbeChild> Child;
  std::vector<ProbeChild> Children;
  ProbeChild Embedded;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("name", r.Name);
    io.Field("flag", r.Flag);
    io.Field("ratio", r.Ratio);
    io.Field("at", r.At);
    io.Field("blob", r.Blob);
    io.Field("tiny", r.Tiny);
    io.Field("small", r.Small);
    io.Field("big", r.Big);
    io.Field("huge", r.Huge);
    io.Field("maybe", r.Maybe);
    io.Field("list", r.List);
    io.Field("dict", r.Dict);
    // An ID is a plain 64-bit integer in C++, so its type can't choose the wire form. io.Id asks
    // for the quoted decimal text, io.Field for a bare number as in "big".
    io.Id("id", r.Id);
    io.Id("maybeId", r.MaybeId);
    io.Id("ids", r.Ids);
    io.Field("child", r.Child);
    io.Field("children", r.Children);
    // Embedded members sit at the record's own level, without a key around them. The listed
    // "count" is held back from the child, so only "label" reaches Embedded.
    // ReceivedShareMediaItem needs the same to keep its own "by".
    io.Embed({"count"}, [&] { ProbeChild::Fields(io, AsBase<ProbeChild>(r.Embedded)); });
  }
};

// The full parse's reading of `text`, the way every text was read before the
// quick parser.
template <class T>
utils::Result<T> FullDecode(std::string_view text) {
  // Goes straight to the full parse, so the expected result doesn't pass through the quick parser
  // that is under test.
  auto parsed = ParseFirstJsonValue(text);
  if (!parsed) return utils::Unexpected(parsed.error());
  T value{};
  // An Error counts as true when it holds a failure, so the branch is taken only when reading
  // failed.
  if (utils::Error err = JsonIn::Read(*parsed, value)) return utils::Unexpected(std::move(err));
  return value;
}

// Texts are first read by the quick parser, which must read each one it takes
// exactly as the full parse does: the same member among repeated keys and
// keys that differ in case, the same numbers, nulls and embedded members. A
// text it doesn't take, and a record that fails, read as they always did,
// failures with the same message.
TEST(WireTest, QuickReadingAgreesWithTheFullParse) {
  // Two thousand nested arrays under a key the record doesn't know. The value is never read into a
  // member, yet the text still makes the quick parser decline.
  std::string deep = R"({"name":"deep","other":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  struct Case {
    std::string name;
    std::string json;
    bool quick_takes;
  };
  // With quick_takes false, a text may be readable or broken; either way DecodeJson must end where
  // the full parse ends. In the case with "Name", "NAME" and "Name", the smallest key in byte
  // order is "NAME", since 'A' sorts before 'a', so the rule in the case names gives "2". The loop
  // checks only that both readers agree and doesn't compare with such a value.
  const Case cases[] = {
      {"every member",
       R"({"name":"a\"b\u00e9","flag":true,"ratio":0.1,"at":"2024-02-03T04:05:06.5+02:00","blob":"AQID","tiny":-7,)"
       R"("small":-2147483648,"big":-9223372036854775808,"huge":18446744073709551615,"maybe":4,"list":[1,2],)"
       R"("dict":{"b":2,"a":1},"id":"12","maybeId":"-3","ids":["1",2],"child":{"label":"c","count":5},)"
       R"("children":[{"label":"d"},null],"label":"e","count":9,"unknown":{"x":[1.5,null]}})",
       true},
      {"a repeated key: the last one", R"({"name":"first","name":"second","id":"1","id":"2"})", true},
      {"keys in other cases: the smallest in byte order", R"({"Name":"y","NAME":"x","nAmE":"z"})", true},
      {"an exact key over other cases", R"({"Name":"y","name":"z","NAME":"x"})", true},
      {"a repeated key in another case", R"({"Name":"1","NAME":"2","Name":"3"})", true},
      {"a repeated key of a dictionary", R"({"dict":{"a":1,"b":2,"a":3}})", true},
      {"nulls", R"({"name":null,"maybe":null,"list":[1,null,3],"dict":{"a":null},"child":null,"blob":null})", true},
      {"numbers at their edges", R"({"big":-0,"tiny":-32768,"ratio":3,"huge":0,"small":2147483647})", true},
      {"an integer for a float", R"({"ratio":18446744073709551615})", true},
      {"IDs as digits and integers", R"({"id":"+5","maybeId":-3,"ids":[]})", true},
      {"an embedded member the record takes over", R"({"count":1,"label":"only the label is read"})", true},
      // What the quick parser doesn't take.
      {"text after the value", R"({"name":"a"} more)", false},
      {"a second value", R"({"name":"a"}{"name":"b"})", false},
      {"a byte-order mark", "\xEF\xBB\xBF{\"name\":\"a\"}", false},
      {"an integer too long for 64 bits elsewhere", R"({"name":"a","other":123456789012345678901234567890})", false},
      {"deep nesting elsewhere", deep, false},
      {"a bad earlier value of a repeated key", R"({"dict":{"a":"x","a":3}})", false},
      // Failures.
      {"an ID over 63 bits", R"({"id":9223372036854775808})", false},
      {"an ID with letters", R"({"ids":["1","x"]})", false},
      {"32-bit overflow", R"({"small":2147483648})", false},
      {"a negative unsigned", R"({"huge":-1})", false},
      {"a float beyond 32 bits", R"({"ratio":1e39})", false},
      {"a fraction for an integer", R"({"big":1.5})", false},
      {"a string for a boolean", R"({"flag":"yes"})", false},
      {"a number for a record", R"({"child":3})", false},
      {"a bad list element", R"({"list":[1,"2"]})", false},
      {"a bad dictionary value", R"({"dict":{"k":true}})", false},
      {"bad Base64", R"({"blob":"not base64!"})", false},
      {"a bad time", R"({"at":"yesterday"})", false},
      {"an array for the record", "[1]", false},
      {"a lone surrogate", R"({"name":"\ud800"})", false},
      {"broken text", R"({"name":)", false},
      {"no text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = FullDecode<Probe>(c.json);
    auto quick = internal::QuickDecodeJson<Probe>(c.json);
    // Keeps the quick path honest: if it stopped taking a text, DecodeJson would still give the
    // right record by the full parse, and only this line would notice.
    EXPECT_EQ(quick.has_value(), c.quick_takes);
    if (quick) {
      ASSERT_TRUE(full) << full.error().message();
      // Compares the encoded forms, as Probe has no equality of its own. Each member of it is
      // written, so a difference in any of them shows.
      EXPECT_EQ(Json(*quick), Json(*full));
    }
    auto decoded = DecodeJson<Probe>(c.json);
    // Must be an ASSERT: below it, the code reads either both values or both errors.
    ASSERT_EQ(decoded.has_value(), full.has_value());
    if (decoded) {
      EXPECT_EQ(Json(*decoded), Json(*full));
    } else {
      // Callers see the same text whichever path a failure took, so the quick parser must not
      // bring in messages of its own.
      EXPECT_EQ(decoded.error().message(), full.error().message());
    }
  }
}

// A thread keeps one parser for texts of a page's size: a parse that starts
// while another of the same thread is alive gets a parser of its own, and a
// text beyond the kept size reads as well.
TEST(WireTest, QuickParsesOfOneThreadDontShareADocument) {
  // Stays alive through the inner block, which makes the second parse overlap with it on the same
  // thread.
  internal::QuickParse first(R"({"name":"first"})");
  ASSERT_TRUE(first.Root());
  {
    internal::QuickParse second(R"({"name":"second"})");
    ASSERT_TRUE(second.Root());
    EXPECT_EQ(second.Root()->Member("name")->String(), "second");
    // Read after the second parse has run: with a shared document, the first one's text would have
    // been overwritten by then.
    EXPECT_EQ(first.Root()->Member("name")->String(), "first");
  }
  // Read once more after the second parse is destroyed, because its clean-up must not release or
  // reset what the first still uses.
  EXPECT_EQ(first.Root()->Member("name")->String(), "first");

  // The name alone is 3 << 20 = 3145728 bytes, beyond the size that a thread keeps its parser for.
  std::string big = R"({"name":")" + std::string(size_t{3} << 20, 'x') + R"("})";
  auto decoded = internal::QuickDecodeJson<Probe>(big);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Name.size(), size_t{3} << 20);
  // A small text after the large one must still read, so the large parse may leave nothing behind
  // that disturbs the next.
  auto small = internal::QuickDecodeJson<Probe>(R"({"name":"after"})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Name, "after");
}

// In Media, "by" is an ID; in this record it is an object with the creator's name. The outer
// record takes the key over, so the Media part must not try to read the object as an ID, which
// would fail.
TEST(WireTest, ReceivedShareMediaItemOwnsTheCreatorKey) {
  auto item = DecodeJson<ReceivedShareMediaItem>(
      R"({"i":"5","by":{"id":"77","firstName":"Ana","lastName":"B"},"k":"AQ==","ci":"3","cms":1,"a":2})");
  ASSERT_TRUE(item) << item.error().message();
  ASSERT_TRUE(item->CreatedBy);
  EXPECT_EQ(item->CreatedBy->Id, 77);
  EXPECT_EQ(item->CreatedBy->FirstName, "Ana");
  // The ID of the base stays 0 although the text has a "by": code that wants the creator has to
  // ask the outer member.
  EXPECT_EQ(AsBase<Media>(*item).CreatedBy, 0);
  EXPECT_EQ(item->CollectionMediaStatus, 1);
  // The Media members come first and the record's own after them. The key "by" appears once, since
  // the base doesn't write its own.
  EXPECT_EQ(Json(*item), R"({"i":"5","u":"0001-01-01T00:00:00Z","a":2,"k":"AQ==","ci":"3","cms":1,)"
                         R"("by":{"id":"77","firstName":"Ana","lastName":"B"}})");
  auto no_by = DecodeJson<ReceivedShareMediaItem>(R"({"by":null})");
  ASSERT_TRUE(no_by);
  EXPECT_FALSE(no_by->CreatedBy);

  auto membership = DecodeJson<CollectionMedia>(R"({"i":"1","c":"2","v":4})");
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->Status, 0);  // no "s": the medium belongs to the collection
}

// The rows stand in pairs around each limit: a token of 100 characters passes and 101 fails, a
// segment of 2^30 = 1073741824 bytes passes and one more fails, an access key of 1000 bytes passes
// and 1001 fails. The exact messages are part of what is checked.
TEST(ValidateTest, RecordRules) {
  struct Case {
    std::string name;
    utils::Error err;
    std::string want;  // empty: passes
  };
  auto segment = [](int64_t size, int32_t duration) { return Segment{size, duration, ""}.Validate(); };
  // The errors are worked out while the table is built. ByteString(59) in parentheses means 59
  // bytes; in braces it would be one byte of value 59. The "receive id" row breaks three rules at
  // once and expects "invalid id", so it also fixes that the ID is checked first.
  const Case cases[] = {
      {"kdf ok", KdfSettings{"PBKDF2-SHA512", 1}.Validate(), ""},
      {"kdf algorithm", KdfSettings{"PBKDF2-SHA256", 1}.Validate(), "invalid kdf algorithm"},
      {"kdf iterations", KdfSettings{"PBKDF2-SHA512", 0}.Validate(), "invalid kdf iterations"},
      {"kdf request empty", KdfRequest{""}.Validate(), "email is required"},
      {"kdf request bad", KdfRequest{"no-at-sign"}.Validate(), "email is invalid"},
      {"kdf request named", KdfRequest{"Ana B <ana@example.org>"}.Validate(), ""},
      {"login empty email", LoginRequest{"", "tok", ""}.Validate(), "email is invalid"},
      {"login two ats", LoginRequest{"a@@b", "tok", ""}.Validate(), "email is invalid"},
      {"login dots", LoginRequest{"a..b@c.d", "tok", ""}.Validate(), "email is invalid"},
      {"login token empty", LoginRequest{"a@b.c", "", ""}.Validate(), "invalid auth token"},
      {"login token long", LoginRequest{"a@b.c", std::string(101, 'x'), ""}.Validate(), "invalid auth token"},
      {"login ok", LoginRequest{"first.last+tag@sub.example.com", std::string(100, 'x'), ""}.Validate(), ""},
      {"segment max", segment(1LL << 30, 0), ""},
      {"segment too big", segment((1LL << 30) + 1, 0), "invalid segment size 1073741825"},
      {"segment negative", segment(-1, 0), "invalid segment size -1"},
      {"segment duration", segment(1, -3), "invalid segment duration -3"},
      {"chunks rep", ValidateChunks({{"orig", {}}, {"250h", {}}}), "invalid video representation '250h'"},
      {"chunks segment", ValidateChunks({{"1920le", {{1, 1, ""}, {-2, 1, ""}}}}), "invalid segment size -2"},
      {"receive id", ReceiveShareRequest{0, ByteString{}, ByteString(59)}.Validate(), "invalid id"},
      {"receive access empty", ReceiveShareRequest{1, ByteString{}, ByteString(60)}.Validate(),
       "invalid access key"},
      {"receive access long", ReceiveShareRequest{1, ByteString(1001), ByteString(60)}.Validate(),
       "invalid access key"},
      {"receive cry key", ReceiveShareRequest{1, ByteString(32), ByteString(59)}.Validate(), "invalid cry key"},
      {"receive ok", ReceiveShareRequest{1, ByteString(1000), ByteString(60)}.Validate(), ""},
  };
  for (const Case& c : cases) {
    // A validator that passes returns an empty Error, whose message is "".
    EXPECT_EQ(c.err.message(), c.want) << c.name;
  }
}

TEST(ShareTest, OpensSealedMembers) {
  ByteString key(32, 7);
  // Seals with the same key that the accessors get later, so the test needs no fixed ciphertext.
  auto seal = [&](std::string_view text) { return *crypto::Encrypt(crypto::AsBytes(text), key); };
  Share share;
  // An absent member is reported by its name before any decryption is tried, which tells it apart
  // from data that is there but can't be opened.
  EXPECT_EQ(share.Key(key).error().message(), "could not decrypt key because cryKey is nil");
  EXPECT_EQ(share.Name(key).error().message(), "could not decrypt name because cryName is nil");
  EXPECT_EQ(share.Password(key).error().message(), "could not decrypt password because cryPassword is nil");
  share.CryKey = ByteString{};  // present but empty: reaches the decryption, which refuses it
  EXPECT_EQ(share.Key(key).error().message(), "invalid data to decrypt");
  share.CryKey = seal("collection key");
  share.CryName = seal("Holidays");
  share.CryPassword = seal("pw");
  EXPECT_EQ(*share.Key(key), ByteString(crypto::AsBytes("collection key").begin(), crypto::AsBytes("collection key").end()));
  EXPECT_EQ(*share.Name(key), "Holidays");
  EXPECT_EQ(*share.Password(key), "pw");
  // Wrong in content but of the right length, so the failure comes from the authentication and not
  // from a check of the key's size.
  ByteString wrong(32, 8);
  auto failed = share.Password(wrong);
  ASSERT_FALSE(failed);
  // The accessor puts its own text in front of the cause and keeps the cause inside: the message
  // starts with the member's name, and utils::Is still finds kErrAuthentication. Callers can test
  // for that without comparing texts.
  EXPECT_THAT(failed.error().message(), HasSubstr("could not decrypt cryPassword: "));
  EXPECT_TRUE(utils::Is(failed.error(), crypto::kErrAuthentication));
}

TEST(MaskTest, SecretsLeaveTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Keys match in either case, and blanks around the colon are kept. The first value holds an
  // escaped quote, so the masking has to pass over \" to find the real end; stopping there would
  // leave def behind. Null stays null. Of the upload URLs only the query is replaced, which leaves
  // host and path readable in a log.
  const Case cases[] = {
      {R"({"email":"a@b.c","authToken":"abc\"def","secondFactor":"157814"})",
       R"({"email":"a@b.c","authToken":"***","secondFactor":"***"})"},
      {R"({"SecondFactor" : "157814"})", R"({"SecondFactor" : "***"})"},
      {R"({"apiKey" : "k", "ApiKey":null, "accessKey":"x"})", R"({"apiKey" : "***", "ApiKey":null, "accessKey":"***"})"},
      {R"({"UploadUrls":{"orig":"https://s3.example/b/1?X-Amz-Signature=abc&X-Amz-Credential=def"},"link":"https://l/x"})",
       R"({"UploadUrls":{"orig":"https://s3.example/b/1?***"},"link":"https://l/x"})"},
      {"plain text, no JSON", "plain text, no JSON"},
      {R"({"apiKey":"cut off)", R"({"apiKey":"cut off)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretsInText(c.in), c.want) << c.in;
  // Cut-off text keeps nothing secret beyond what it had; no crash on a lone quote.
  EXPECT_EQ(MaskSecretsInText("\""), "\"");

  // The value is replaced up to the "#", so the other parameter and the fragment stay. URLs
  // without such a parameter come back unchanged, as the next two lines show.
  EXPECT_EQ(MaskUrl("http://h/api/v1/share?shareId=7&accessKey=ab%2B%3D#f"),
            "http://h/api/v1/share?shareId=7&accessKey=***#f");
  EXPECT_EQ(MaskUrl("/p?a=1&b=2"), "/p?a=1&b=2");
  EXPECT_EQ(MaskUrl("/p"), "/p");
  // The log form keeps the member order and the e-mail of the normal encoding and replaces only
  // the values of the secret members.
  EXPECT_EQ(EncodeJsonForLog(LoginRequest{"a@b.c", "tok", "157814"}),
            R"({"email":"a@b.c","authToken":"***","secondFactor":"***"})");
  // Without a code there is nothing to hide.
  EXPECT_EQ(EncodeJsonForLog(LoginRequest{"a@b.c", "tok", ""}),
            R"({"email":"a@b.c","authToken":"***","secondFactor":""})");
}

TEST(EscapeTest, QueryComponent) {
  // The characters ~ . _ - stay as they are beside letters and digits; the others here become %XX
  // with capital hex digits.
  EXPECT_EQ(EscapeQueryComponent("ab+/=~._-Z9"), "ab%2B%2F%3D~._-Z9");
  EXPECT_EQ(EscapeQueryComponent("orig&id=1"), "orig%26id%3D1");
  // Escaping works on bytes and not on characters: "ä" is C3 A4 in UTF-8 and so gives two escapes.
  EXPECT_EQ(EscapeQueryComponent("ä"), "%C3%A4");
}

}  // namespace
}  // namespace vantorelm::api
