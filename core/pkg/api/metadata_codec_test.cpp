/*
 * Checks the metadata codec from both sides: records are encoded and read back, and wire bytes are
 * built by hand or with the generated protobuf classes to stand for what another client may send.
 * A record goes through Codec::Encode to bytes and through Codec::Decode back to a MediaMetaData,
 * which is compared with the one that went in. Where a round trip alone would hide a rule, the
 * tests parse the bytes with the pb classes or compare them byte for byte. Tables of cases cover
 * text cleaning, time conversion and malformed input. The tests share no state, so their order
 * doesn't matter.
 */
#include "core/pkg/api/metadata_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorelm::api {
namespace {

using ::testing::Each;
using ::testing::SizeIs;

std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> b) { return b; }

std::string AsText(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The instant that TimeInfo counts as zero seconds. Tests that compare whole records set it
// explicitly, because a default utils::Time lies before the earliest time the encoder can carry
// and comes back clamped to 1607.
utils::Time Epoch() { return utils::Time::Date(1900, 1, 1, 0, 0, 0, 0, 0); }

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function that returns
// one. A failed decoding gives an empty record, so the caller's own comparisons still run and
// report.
MediaMetaData EncodeDecode(const MediaMetaData& md) {
  Codec codec;
  auto bytes = codec.Encode(md);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  auto back = codec.Decode(std::span<const std::uint8_t>(*bytes));
  EXPECT_TRUE(back.has_value()) << back.error().message();
  return back.value_or(MediaMetaData{});
}

// Builds a record whose values survive the wire exactly, so that tests can compare it with ==. The
// position, 48.25 and -16.5, loses nothing when narrowed to single precision; 48.2 there would
// break the equality.
MediaMetaData FullRecord() {
  MediaMetaData md;
  md.MediaType = kMediaTypeLivePhoto;
  md.Name = "IMG_0001.HEIC";
  // Above 2^31 - 1 = 2147483647, so a signed 32-bit step on the way would turn the size negative.
  md.FileSize = 4'000'000'000u;
  md.Height = 3024;
  md.Width = 4032;
  md.GpsCoords = GpsCoordinates{48.25, -16.5};
  md.Device = DeviceInfo{"Apple", "iPhone 15"};
  md.Timestamp = utils::Time::Date(2024, 5, 17, 14, 3, 9, 0, 2 * 3600);
  // The top bit is set, so a signed step in the conversion would show; StringForm expects
  // 18364758544493064720 for it.
  md.XXH3Hash = 0xFEDCBA9876543210ULL;
  md.SHA1Hash = std::vector<std::uint8_t>(20, 0xAB);
  md.PhotoMetaData = api::PhotoMetaData{65535, 0.125f, 4.25f, 1.75f};
  md.VideoMetaData = api::VideoMetaData{2.5f, 30.0f, 12'000'000'000ULL};
  md.SearchLabels = {1, -2, 1LL << 40};
  md.Description = "Sommer am See – ☀️";
  FaceEmbedding face;
  face.Embedding.assign(kFaceEmbeddingLength, 0.0f);
  // Eighths are exact in binary floating point, and each position has its own value, so a shifted
  // or reordered vector fails the comparison.
  for (std::size_t i = 0; i < kFaceEmbeddingLength; ++i) face.Embedding[i] = static_cast<float>(i) / 8.0f;
  face.Model = 2;
  face.Representation = kRepresentation1920le;
  face.TopLeftX = 0.25f;
  face.TopLeftY = 0.5f;
  face.Width = 0.125f;
  face.Height = 0.0625f;
  face.ClusterId = 0;  // present, and zero
  face.Id = 77;
  face.ExcludedClusterIds = {5, 6};
  face.IsCorePoint = true;
  md.FaceEmbeddings.push_back(face);
  FaceEmbedding second;
  second.Model = 1;
  // One element instead of kFaceEmbeddingLength: with a non-negative model the vector keeps the
  // length it came with. ClusterId stays unset, the counterpart of the present zero in the first
  // face.
  second.Embedding = {1.0f};
  second.Id = 78;
  md.FaceEmbeddings.push_back(second);
  return md;
}

TEST(Codec, EpochOnlyRecordIsTwoBytes) {
  MediaMetaData md;
  md.Timestamp = Epoch();
  Codec codec;
  auto bytes = codec.Encode(md);
  ASSERT_TRUE(bytes.has_value());
  // 0x3A is 7 << 3 | 2, field 7 with a length prefix, and 0x00 is its length. At the epoch both
  // the seconds and the offset are zero and are left out, yet the empty timeInfo message itself is
  // still written.
  EXPECT_EQ(*bytes, Bytes({0x3A, 0x00}));

  auto back = codec.Decode(std::span<const std::uint8_t>(*bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, md);
  EXPECT_EQ(back->Timestamp.OffsetSeconds(), 0);
  EXPECT_FALSE(back->GpsCoords || back->Device || back->XXH3Hash || back->SHA1Hash || back->PhotoMetaData ||
               back->VideoMetaData || back->Description);
  EXPECT_TRUE(back->SearchLabels.empty());
  EXPECT_TRUE(back->FaceEmbeddings.empty());
}

TEST(Codec, RoundTripsEveryField) {
  MediaMetaData md = FullRecord();
  MediaMetaData back = EncodeDecode(md);
  EXPECT_EQ(back, md) << back.String() << "\n" << md.String();
  // The offset is checked on its own, so the test doesn't depend on whether comparing two times
  // also compares their offsets.
  EXPECT_EQ(back.Timestamp.OffsetSeconds(), 7200);
  ASSERT_EQ(back.FaceEmbeddings.size(), 2u);
  EXPECT_EQ(back.FaceEmbeddings[0].ClusterId, std::optional<ID>(0));
  EXPECT_FALSE(back.FaceEmbeddings[1].ClusterId.has_value());
}

// Presence and value are separate facts: each optional here holds its type's zero or empty value
// and must not come back absent. Comparing with std::optional("") rather than "" makes the
// expected presence explicit.
TEST(Codec, EmptyOptionalValuesSurviveAsPresent) {
  MediaMetaData md;
  md.Timestamp = Epoch();
  md.Description = "";
  md.XXH3Hash = 0;
  md.SHA1Hash = std::vector<std::uint8_t>{};
  md.Device = DeviceInfo{};
  md.GpsCoords = GpsCoordinates{};
  md.PhotoMetaData = api::PhotoMetaData{};
  md.VideoMetaData = api::VideoMetaData{};
  MediaMetaData back = EncodeDecode(md);
  EXPECT_EQ(back, md);
  EXPECT_EQ(back.Description, std::optional<std::string>(""));
  EXPECT_EQ(back.XXH3Hash, std::optional<std::uint64_t>(0));
  ASSERT_TRUE(back.SHA1Hash.has_value());
  EXPECT_TRUE(back.SHA1Hash->empty());
}

TEST(Codec, PositionIsRoundedToSinglePrecision) {
  MediaMetaData md;
  md.GpsCoords = GpsCoordinates{48.2082, 16.3738};
  MediaMetaData back = EncodeDecode(md);
  ASSERT_TRUE(back.GpsCoords.has_value());
  EXPECT_EQ(back.GpsCoords->Latitude, static_cast<double>(48.2082f));
  // 48.2082 has no exact single-precision form. This line proves that the narrowing really
  // happened; without it, the test would rest on the cast in the line above alone.
  EXPECT_NE(back.GpsCoords->Latitude, 48.2082);
  EXPECT_EQ(back.GpsCoords->Longitude, static_cast<double>(16.3738f));
}

TEST(Codec, IsoSpeedKeepsSixteenBits) {
  MediaMetaData md;
  md.PhotoMetaData = api::PhotoMetaData{65535, 0, 0, 0};
  EXPECT_EQ(EncodeDecode(md).PhotoMetaData->IsoSpeed, 65535);

  // Another client may write a wider value.
  pb::MediaMetaData m;
  // 65636 is 0x10064; the reader keeps the low sixteen bits, 0x0064, which is 100. The value wraps
  // and is neither clamped nor refused.
  m.mutable_photodetails()->set_isospeed(65536 + 100);
  auto back = Codec{}.Decode(m.SerializeAsString());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PhotoMetaData->IsoSpeed, 100);
}

// A negative model marks a face whose vector is not carried. The encoder leaves the vector out,
// the decoder puts kFaceEmbeddingLength zeros in its place, and the other members of the face
// travel as usual.
TEST(Codec, FaceWithoutVectorIsSentWithoutIt) {
  MediaMetaData md;
  FaceEmbedding face;
  face.Embedding.assign(kFaceEmbeddingLength, 0.5f);
  face.Model = -1;
  face.TopLeftX = 0.1f;
  face.Height = 0.3f;
  face.ClusterId = 9;
  face.Id = 4;
  face.ExcludedClusterIds = {3};
  face.IsCorePoint = true;
  md.FaceEmbeddings.push_back(face);

  auto bytes = Codec{}.Encode(md);
  ASSERT_TRUE(bytes.has_value());
  pb::MediaMetaData m;
  // Reads the bytes with the generated class because Codec::Decode fills in zeros and so can't
  // show whether a vector was sent.
  ASSERT_TRUE(m.ParseFromString(AsText(*bytes)));
  ASSERT_EQ(m.faceembeddings_size(), 1);
  EXPECT_EQ(m.faceembeddings(0).embedding_size(), 0);

  auto back = Codec{}.Decode(std::span<const std::uint8_t>(*bytes));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->FaceEmbeddings.size(), 1u);
  const FaceEmbedding& g = back->FaceEmbeddings[0];
  // The size needs its own check: Each also passes on an empty vector.
  EXPECT_THAT(g.Embedding, SizeIs(kFaceEmbeddingLength));
  EXPECT_THAT(g.Embedding, Each(0.0f));
  FaceEmbedding expected = face;
  expected.Embedding.assign(kFaceEmbeddingLength, 0.0f);
  EXPECT_EQ(g, expected);

  // A vector another client left in a negative-model face is not read either.
  pb::MediaMetaData other;
  pb::FaceEmbedding* e = other.add_faceembeddings();
  e->set_model(-3);
  e->add_embedding(7.0f);
  auto read = Codec{}.Decode(other.SerializeAsString());
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(read->FaceEmbeddings.at(0).Embedding, Each(0.0f));
  EXPECT_THAT(read->FaceEmbeddings.at(0).Embedding, SizeIs(kFaceEmbeddingLength));
}

// Invalid bytes are removed and nothing is put in their place, so the result is never longer than
// the input in these cases. A character cut short goes entirely, including its well-formed leading
// bytes.
TEST(ToValidUTF8, RemovesInvalidRuns) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Literals such as "\x80" "b" are split because a hex escape takes every hex digit that follows.
  // C0 AF is an overlong "/" (0xAF & 0x3F = 0x2F), ED A0 80 would be the surrogate U+D800, and F4
  // 90 80 80 would be U+110000, one past the last code point.
  const Case cases[] = {
      {"ascii", "photo.jpg", "photo.jpg"},
      {"multi-byte", "Grüße 日本 😀", "Grüße 日本 😀"},
      {"lone continuation", "a\x80" "b", "ab"},
      {"run of bad bytes", "a\xff\xfe\xfd" "b", "ab"},
      {"two-byte cut at the end", "ab\xc3", "ab"},
      {"three-byte cut at the end", "ab\xe6\x97", "ab"},
      {"four-byte cut at the end", "ab\xf0\x9f\x98", "ab"},
      {"cut character followed by text", "\xe6\x97" "x", "x"},
      {"overlong slash", "a\xc0\xaf" "b", "ab"},
      {"overlong three-byte", "\xe0\x80\xaf", ""},
      {"surrogate", "a\xed\xa0\x80" "b", "ab"},
      {"above U+10FFFF", "\xf4\x90\x80\x80" "z", "z"},
      {"replacement character is valid", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.name;
}

TEST(Codec, InvalidTextIsCleanedBeforeEncoding) {
  MediaMetaData md;
  md.Name = "bad\xff\xfename.jpg";
  md.Device = DeviceInfo{"Can\xc3", "\xed\xa0\x80" "EOS"};
  // A description cut to a 2000-byte limit in the middle of "ä".
  std::string long_text = "x" + std::string();
  for (int i = 0; i < 1000; ++i) long_text += "\xc3\xa4";
  // The whole text has 1 + 2 * 1000 = 2001 bytes. The first 2000 hold "x", 999 whole characters
  // and a lone 0xC3; cleaning drops that byte and leaves 1999.
  md.Description = long_text.substr(0, 2000);

  auto bytes = Codec{}.Encode(md);
  ASSERT_TRUE(bytes.has_value());
  // Every text field must pass the run time's own check on the way in.
  pb::MediaMetaData m;
  // Parsing fails if a proto3 string field holds invalid UTF-8, so this shows that the name and
  // the device texts were cleaned before they were written.
  ASSERT_TRUE(m.ParseFromString(AsText(*bytes)));

  auto back = Codec{}.Decode(std::span<const std::uint8_t>(*bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "badname.jpg");
  EXPECT_EQ(back->Device->Maker, "Can");
  EXPECT_EQ(back->Device->Model, "EOS");
  ASSERT_TRUE(back->Description.has_value());
  EXPECT_EQ(back->Description->size(), 1999u);
  EXPECT_EQ(*back->Description, long_text.substr(0, 1999));

  // Descriptions travel as bytes; one written uncleaned by another client is
  // cleaned on reading.
  pb::MediaMetaData raw;
  raw.set_description("ok\xff");
  auto read = Codec{}.Decode(raw.SerializeAsString());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Description, std::optional<std::string>("ok"));
}

TEST(TimeInfo, EncodeAndDecode) {
  struct Case {
    const char* name;
    utils::Time in;
    std::int64_t seconds;
    int offset;
    std::string back;  // RFC 3339 of the decoded time
  };
  // Seconds count from 1900 in UTC, and the offset travels beside them. 03:04:05 at +02:00 is
  // 01:04:05 UTC, so its count, 3913146245, is 7200 below the 3913153445 of the same reading at
  // UTC. Fractions are cut toward zero, so half a second before 1900 gives 0 and not -1. The limit
  // of 9223372036 is the number of whole seconds that fit a signed 64-bit count of nanoseconds.
  const Case cases[] = {
      {"epoch", Epoch(), 0, 0, "1900-01-01T00:00:00Z"},
      {"offset +02:00", utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 7200), 3913146245, 7200,
       "2024-01-02T03:04:05+02:00"},
      {"offset +05:30", utils::Time::Date(2020, 6, 1, 9, 15, 0, 0, 19800), 3799971900, 19800,
       "2020-06-01T09:15:00+05:30"},
      {"offset -08:00", utils::Time::Date(1999, 12, 31, 23, 59, 59, 0, -28800), 3155702399, -28800,
       "1999-12-31T23:59:59-08:00"},
      {"fraction truncated", utils::Time::Date(2024, 1, 2, 3, 4, 5, 999'000'000, 0), 3913153445, 0,
       "2024-01-02T03:04:05Z"},
      {"before 1900", utils::Time::Date(1850, 6, 1, 12, 0, 0, 0, 0), -1564747200, 0, "1850-06-01T12:00:00Z"},
      {"half a second before 1900 truncates toward zero", utils::Time::Date(1899, 12, 31, 23, 59, 59, 500'000'000, 0),
       0, 0, "1900-01-01T00:00:00Z"},
      {"after 2192 clamps", utils::Time::Date(2300, 1, 1, 0, 0, 0, 0, 0), 9223372036, 0, "2192-04-10T23:47:16Z"},
      {"before 1607 clamps", utils::Time::Date(1500, 1, 1, 0, 0, 0, 0, 0), -9223372036, 0,
       "1607-09-22T00:12:44Z"},
      {"the zero time clamps", utils::Time(), -9223372036, 0, "1607-09-22T00:12:44Z"},
  };
  for (const Case& c : cases) {
    pb::TimeInfo info = EncodeTimeInfo(c.in);
    // The wire field is unsigned; the cast turns times before 1900 back into negative counts.
    EXPECT_EQ(static_cast<std::int64_t>(info.secondssinceepochutc()), c.seconds) << c.name;
    EXPECT_EQ(info.secondsutcoffset(), c.offset) << c.name;
    utils::Time back = DecodeTimeInfo(info);
    EXPECT_EQ(back.FormatRFC3339(), c.back) << c.name;
    EXPECT_EQ(back.OffsetSeconds(), c.offset) << c.name;
  }
}

// The instant alone is not enough: 22:30 at +05:30 is 17:00 UTC, and the record must still read
// 22:30 after the round trip.
TEST(TimeInfo, LocalReadingSurvivesRecordRoundTrip) {
  MediaMetaData md;
  md.Timestamp = utils::Time::Date(2021, 3, 4, 22, 30, 0, 0, 19800);
  MediaMetaData back = EncodeDecode(md);
  EXPECT_EQ(back.Timestamp, md.Timestamp);
  EXPECT_EQ(back.Timestamp.OffsetSeconds(), 19800);
  EXPECT_EQ(back.Timestamp.Hour(), 22);
  EXPECT_EQ(back.Timestamp.Minute(), 30);
}

TEST(TimeInfo, ExtremeCountsDoNotOverflow) {
  pb::TimeInfo info;
  info.set_secondssinceepochutc(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  utils::Time t = DecodeTimeInfo(info);
  // 2208988800 is the number of seconds from 1900 to 1970. Subtracting it fits at the upper end,
  // but at the lower end it would pass the smallest 64-bit value, so the result stays at that
  // minimum.
  EXPECT_EQ(t.UnixSeconds(), std::numeric_limits<std::int64_t>::max() - 2208988800LL);
  info.set_secondssinceepochutc(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(DecodeTimeInfo(info).UnixSeconds(), std::numeric_limits<std::int64_t>::min());
}

TEST(Codec, DecodeSkipsUnknownFieldsAndDropsThem) {
  // Each tag is field << 3 | wire type. 0x9a 0x06 is a two-byte varint: 0x1a + (6 << 7) = 794 = 99
  // << 3 | 2. The skipped fields sit between known ones, so a wrong skip length would spoil
  // timeInfo as well.
  std::vector<std::uint8_t> wire = Bytes({
      0x08, 0x01,                          // type: video
      0x20, 0x05,                          // field 4, never used
      0x60, 0x01,                          // field 12, reserved
      0x9a, 0x06, 0x03, 'x', 'y', 'z',     // field 99
      0x3a, 0x02, 0x10, 0x3c,              // timeInfo with offset 60
  });
  Codec codec;
  auto back = codec.Decode(std::span<const std::uint8_t>(wire));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->MediaType, kMediaTypeVideo);
  EXPECT_EQ(back->Timestamp.OffsetSeconds(), 60);

  auto again = codec.Encode(*back);
  ASSERT_TRUE(again.has_value());
  // The unknown fields are gone after one decode and encode, so a client that rewrites a record
  // drops what a newer one may have added.
  EXPECT_EQ(*again, Bytes({0x08, 0x01, 0x3a, 0x02, 0x10, 0x3c}));
}

TEST(Codec, DecodeFailures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
  };
  // The first row announces five bytes and holds one; the second ends on a varint byte that
  // promises another; 0x0f is field 1 with wire type 7, which protobuf doesn't define. The last
  // row hides a lone 0xC3 inside the nested device message.
  const Case cases[] = {
      {"truncated length", Bytes({0x12, 0x05, 'a'})},
      {"truncated varint", Bytes({0x18, 0x80})},
      {"invalid wire type", Bytes({0x0f})},
      {"invalid UTF-8 in fileName", Bytes({0x12, 0x02, 'a', 0xff})},
      {"invalid UTF-8 in model", Bytes({0x42, 0x03, 0x12, 0x01, 0xc3})},
  };
  for (const Case& c : cases) {
    auto r = Codec{}.Decode(std::span<const std::uint8_t>(c.wire));
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

// An absent timeInfo reads like one with zero seconds and zero offset. An empty text is a valid
// protobuf message, so it decodes to a record and is not an error.
TEST(Codec, MessageWithoutTimeInfoReadsAsEpoch) {
  auto back = Codec{}.Decode(std::string_view("\x08\x01", 2));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Timestamp, Epoch());
  EXPECT_EQ(back->Timestamp.OffsetSeconds(), 0);
  auto empty = Codec{}.Decode(std::string_view());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Timestamp, Epoch());
}

TEST(MediaMetaData, AspectRatio) {
  struct Case {
    std::int64_t width, height;
    float want;
  };
  // Only the height is a divisor: a zero width gives the ratio 0, while a zero height gives
  // kErrZeroHeight, whatever the width.
  const Case cases[] = {{4032, 3024, 4032.0f / 3024.0f}, {1080, 1920, 0.5625f}, {0, 10, 0.0f}};
  for (const Case& c : cases) {
    MediaMetaData md;
    md.Width = c.width;
    md.Height = c.height;
    auto r = md.AspectRatio();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
  }
  MediaMetaData zero;
  zero.Width = 100;
  auto r = zero.AspectRatio();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(utils::Is(r.error(), kErrZeroHeight));
  EXPECT_FALSE(MediaMetaData{}.AspectRatio().has_value());
}

TEST(MediaMetaData, StringForm) {
  MediaMetaData md = FullRecord();
  // Short bytes with leading zeros show that each one prints as two hex digits: 00 1f a0 gives
  // 001fa0.
  md.SHA1Hash = Bytes({0x00, 0x1f, 0xa0});
  // Floats print with two decimals, so 0.125 becomes 0.12, a tie that goes to the even digit.
  // Labels print as unsigned numbers, so -2 becomes 2^64 - 2 = 18446744073709551614. The faces
  // don't appear in the text.
  EXPECT_EQ(md.String(),
            "MediaMetaData{\n"
            "  MediaType: 2,\n"
            "  Name: IMG_0001.HEIC,\n"
            "  Description: Sommer am See – ☀️,\n"
            "  FileSize: 4000000000,\n"
            "  Width: 4032, Height: 3024,\n"
            "  GpsCoords: Latitude: 48.250000, Longitude: -16.500000,\n"
            "  Device: Maker: Apple, Model: iPhone 15,\n"
            "  Timestamp: 2024-05-17T14:03:09+02:00,\n"
            "  PhotoMetaData: IsoSpeed: 65535, ExposureTime: 0.12, FocalLength: 4.25, Aperture: 1.75,\n"
            "  VideoMetaData: DurationInSeconds: 2.50, Fps: 30.00,\n"
            " SHA1: 001fa0,\n"
            " XXH3: 18364758544493064720\n"
            " SearchLabels: [1, 18446744073709551614, 1099511627776]\n"
            "}");

  // Absent optionals print as N/A, while an empty name prints as nothing and an empty label list
  // as [].
  MediaMetaData empty;
  empty.Timestamp = Epoch();
  EXPECT_EQ(empty.String(),
            "MediaMetaData{\n"
            "  MediaType: 0,\n"
            "  Name: ,\n"
            "  Description: N/A,\n"
            "  FileSize: 0,\n"
            "  Width: 0, Height: 0,\n"
            "  GpsCoords: N/A,\n"
            "  Device: N/A,\n"
            "  Timestamp: 1900-01-01T00:00:00Z,\n"
            "  PhotoMetaData: N/A,\n"
            "  VideoMetaData: N/A,\n"
            " SHA1: N/A,\n"
            " XXH3: N/A\n"
            " SearchLabels: []\n"
            "}");
}

}  // namespace
}  // namespace vantorelm::api
