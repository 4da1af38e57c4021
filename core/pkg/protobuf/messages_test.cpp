// Wire-level checks of the generated messages: the bytes other clients of the
// service read must not drift when a schema file is edited.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/pkg/protobuf/common.pb.h"
#include "core/pkg/protobuf/location.pb.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/protobuf/name.pb.h"
#include "core/pkg/protobuf/searchlabel.pb.h"

namespace vantorelm::pb {
namespace {

// "3a 00" style rendering so a failing comparison shows the bytes.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The element type must be unsigned: a signed char holding 0xff would shift to a negative index.
  // For 0x3a the digits are kDigits[3] and kDigits[10].
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Built from a range, so zero bytes in the list stay in the string, where a plain C string would
// end.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

template <typename M>
std::string Encode(const M& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(MediaMetaDataWire, EmptyAndTimeOnly) {
  MediaMetaData m;
  EXPECT_EQ(Hex(Encode(m)), "");
  // Mutable access alone makes the sub-message present. Its tag is 7 << 3 | 2 = 0x3a, field 7 with
  // a length, and that length is 0.
  m.mutable_timeinfo();
  EXPECT_EQ(Hex(Encode(m)), "3a 00");
}

TEST(MediaMetaDataWire, ScalarFieldsAndTimeInfo) {
  MediaMetaData m;
  m.set_type(MEDIA_TYPE_VIDEO);
  m.set_filename("a.jpg");
  // 300 splits into the seven-bit groups 0x2c and 2, lowest first; the first gets the continuation
  // bit, so the bytes are ac 02.
  m.set_sizeinbytes(300);
  m.set_width(5);
  m.set_height(6);
  m.mutable_timeinfo()->set_secondssinceepochutc(1);
  m.mutable_timeinfo()->set_secondsutcoffset(-3600);  // negative int32: ten-byte varint
  m.add_searchlabels()->set_remoteid(7);
  m.add_searchlabels()->set_remoteid(0);  // an empty sub-message, still one entry
  // The time part is 0x0d = 13 bytes: two for the 1, then a tag and ten bytes for -3600. The
  // remote id 0 is a default without presence and is left out, which leaves 6a 00.
  EXPECT_EQ(Hex(Encode(m)),
            "08 01 "
            "12 05 61 2e 6a 70 67 "
            "18 ac 02 "
            "28 05 "
            "30 06 "
            "3a 0d 08 01 10 f0 e3 ff ff ff ff ff ff ff 01 "
            "6a 02 08 07 "
            "6a 00");
}

// Fields with explicit presence are written even at zero or empty, so a reader can tell them from
// unset ones. Bytes come in field order, not call order: the hash set first is field 14 (70 00)
// and follows the sub-messages. Field 17 needs a two-byte tag, as 17 << 3 | 2 = 138 exceeds seven
// bits.
TEST(MediaMetaDataWire, OptionalZeroValuesAreWritten) {
  MediaMetaData m;
  m.set_xxh3hash(0);
  m.set_sha1hash("");
  m.set_description("");
  m.mutable_deviceinfo();
  m.mutable_gps()->set_lat(1.0f);
  m.mutable_gps()->set_long_(-2.0f);
  m.mutable_videodetails()->set_bitrate(1);
  m.mutable_photodetails()->set_isospeed(65536);
  std::string wire = Encode(m);
  EXPECT_EQ(Hex(wire),
            "42 00 "
            "4a 0a 0d 00 00 80 3f 15 00 00 00 c0 "
            "52 02 18 01 "
            "5a 04 08 80 80 04 "
            "70 00 "
            "7a 00 "
            "8a 01 00");

  MediaMetaData back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(back.has_xxh3hash());
  EXPECT_TRUE(back.has_sha1hash());
  EXPECT_TRUE(back.has_description());
  EXPECT_TRUE(back.has_deviceinfo());
  EXPECT_FALSE(back.has_timeinfo());
  EXPECT_EQ(back.photodetails().isospeed(), 65536u);

  MediaMetaData none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_FALSE(none.has_xxh3hash());
  EXPECT_FALSE(none.has_sha1hash());
  EXPECT_FALSE(none.has_description());
  EXPECT_FALSE(none.has_gps());
}

TEST(MediaMetaDataWire, FaceEmbeddingPackedAndUnpacked) {
  MediaMetaData m;
  FaceEmbedding* f = m.add_faceembeddings();
  f->add_embedding(1.0f);
  f->add_embedding(-2.0f);
  f->set_model(-1);
  f->set_representationtype(REPRESENTATION_TYPE_1920LE);
  f->set_topleftx(0.5f);
  f->set_clusterid(0);
  f->set_syncid(7);
  f->add_excludedclusterids(1);
  f->add_excludedclusterids(300);
  f->set_iscorepoint(true);
  std::string face_body =
      Bytes({0x0a, 0x08, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0,  // packed floats
             0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
             0x18, 0x01,
             0x25, 0x00, 0x00, 0x00, 0x3f,
             0x40, 0x00,  // optional clusterId 0 is present
             0x50, 0x07,
             0x5a, 0x03, 0x01, 0xac, 0x02,  // packed int64s
             0x60, 0x01});
  // One byte can hold the length only below 128; the body is 39 bytes. The tag is 16 << 3 | 2 =
  // 130, hence 82 01.
  std::string want = Bytes({0x82, 0x01, static_cast<unsigned char>(face_body.size())}) + face_body;
  EXPECT_EQ(Hex(Encode(m)), Hex(want));

  // The unpacked form of both repeated numbers must be read as well.
  std::string unpacked_face =
      Bytes({0x0d, 0x00, 0x00, 0x80, 0x3f, 0x0d, 0x00, 0x00, 0x00, 0xc0, 0x58, 0x01, 0x58, 0xac, 0x02});
  // Here each element has its own tag, 0d before a float (field 1, four bytes) and 58 before an
  // integer (field 11, varint), while the packed form has one tag and one length for the whole
  // list.
  std::string unpacked =
      Bytes({0x82, 0x01, static_cast<unsigned char>(unpacked_face.size())}) + unpacked_face;
  MediaMetaData back;
  ASSERT_TRUE(back.ParseFromString(unpacked));
  ASSERT_EQ(back.faceembeddings_size(), 1);
  const FaceEmbedding& g = back.faceembeddings(0);
  ASSERT_EQ(g.embedding_size(), 2);
  EXPECT_EQ(g.embedding(0), 1.0f);
  EXPECT_EQ(g.embedding(1), -2.0f);
  ASSERT_EQ(g.excludedclusterids_size(), 2);
  EXPECT_EQ(g.excludedclusterids(1), 300);
  EXPECT_FALSE(g.has_clusterid());
}

// The height comes out right only if the parser steps over each unknown field by its exact size.
TEST(MediaMetaDataWire, UnknownAndReservedFieldsAreSkipped) {
  std::string wire = Bytes({
      0x08, 0x02,                    // type 2
      0x20, 0x05,                    // field 4 (not in the schema)
      0x60, 0x01,                    // field 12 (reserved)
      0x9a, 0x06, 0x03, 'x', 'y', 'z',  // field 99, length-delimited
      0x30, 0x09,                    // height 9 after the unknown ones
  });
  MediaMetaData m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.type(), MEDIA_TYPE_LIVE_PHOTO);
  EXPECT_EQ(m.height(), 9);
  // The run time keeps what it does not know; a caller building a fresh
  // message from the decoded fields drops it.
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 3);
}

TEST(MediaMetaDataWire, MalformedInputFails) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // 0x80 promises another varint byte that is not there; 0x3f is 7 << 3 | 7 and 0x3c is 7 << 3 |
  // 4, an end-group tag. 0xc3 opens a two-byte UTF-8 sequence that does not go on, and though
  // nested in field 8 it must fail the outer message.
  const Case cases[] = {
      {"invalid UTF-8 in fileName", Bytes({0x12, 0x01, 0xff})},
      {"length beyond the end", Bytes({0x12, 0x05, 'a'})},
      {"truncated varint", Bytes({0x18, 0x80})},
      {"wire type 7 does not exist", Bytes({0x3f, 0x01})},
      {"end of a group never started", Bytes({0x3c})},
      {"invalid UTF-8 in maker", Bytes({0x42, 0x03, 0x0a, 0x01, 0xc3})},
  };
  for (const Case& c : cases) {
    MediaMetaData m;
    EXPECT_FALSE(m.ParseFromString(c.wire)) << c.name;
  }
  // description is bytes: any content is accepted.
  MediaMetaData m;
  EXPECT_TRUE(m.ParseFromString(Bytes({0x8a, 0x01, 0x02, 0xff, 0xfe})));
  EXPECT_EQ(m.description(), Bytes({0xff, 0xfe}));
}

TEST(SearchLabelSyncWire, LabelAndPerson) {
  SearchLabelSync label;
  label.set_type(1);
  label.set_value("Wien");
  label.set_languageid(2);
  label.set_autocompleteorder(3);
  label.set_visible(false);
  EXPECT_EQ(Hex(Encode(label)), "08 01 12 04 57 69 65 6e 18 02 20 03 30 00");

  SearchLabelSync person;
  person.set_type(10);
  person.set_value("Ann");
  person.set_mergedwith(0);
  person.set_thumbnailid(5);
  EXPECT_EQ(Hex(Encode(person)), "08 0a 12 03 41 6e 6e 28 00 38 05");

  // visible() reads false both when absent and when sent as false, like the label's 30 00 above,
  // so has_visible() is what tells the two apart.
  SearchLabelSync back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x08, 0x0a})));
  EXPECT_EQ(back.type(), 10);
  EXPECT_FALSE(back.has_visible());
  EXPECT_FALSE(back.visible());
  EXPECT_FALSE(back.has_mergedwith());
  EXPECT_FALSE(back.has_thumbnailid());
}

TEST(GeodataWire, EmptyAndPresence) {
  GeoHashData empty;
  EXPECT_EQ(Hex(Encode(empty)), "");
  GeoHashData back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.regionshapes_size(), 0);
  EXPECT_EQ(back.cities_size(), 0);

  RegionShape r;
  r.set_countryid("");
  EXPECT_EQ(Hex(Encode(r)), "12 00");
  RegionShape r2;
  ASSERT_TRUE(r2.ParseFromString(Encode(r)));
  EXPECT_TRUE(r2.has_countryid());

  GeoHashData g;
  RegionShape* shape = g.add_regionshapes();
  shape->set_regionid(3);
  shape->mutable_boundingbox()->mutable_southwest()->set_lat(1.0f);
  shape->mutable_boundingbox()->mutable_northeast();
  // Each level adds a tag and a length: the point body takes 5 bytes, the ring 7, the geometry 9
  // (22 09). With 2 bytes for the region id and 11 for the bounding box, the shape comes to 24,
  // the 0x18 near the front.
  shape->add_geometry()->add_rings()->add_points()->set_long_(-2.0f);
  Location* city = g.add_cities();
  city->mutable_centerpoint();
  city->set_locationid(4);
  city->set_regionid(3);
  city->set_category(CITY_DISTRICT);
  EXPECT_EQ(Hex(Encode(g)),
            "0a 18 08 03 1a 09 0a 05 0d 00 00 80 3f 12 00 22 09 0a 07 0a 05 15 00 00 00 c0 "
            "12 08 0a 00 10 04 18 03 20 01");
}

TEST(NameWire, MapEntries) {
  MultiLanguageValues m;
  // Indexing inserts the key. An entry travels as a small message with the key in field 1 and the
  // value in field 2. A single key keeps the bytes predictable, since plain serialisation does not
  // fix the order of map entries.
  LanguageValues& de = (*m.mutable_values())["de"];
  LanguageValue* v = de.add_values();
  v->set_key(9);
  v->add_values("Wien");
  EXPECT_EQ(Hex(Encode(m)), "0a 10 0a 02 64 65 12 0a 0a 08 08 09 12 04 57 69 65 6e");

  // An entry without a value is that key with empty names; a later entry with
  // the same key wins.
  MultiLanguageValues back;
  ASSERT_TRUE(back.ParseFromString(
      Bytes({0x0a, 0x04, 0x0a, 0x02, 'e', 'n', 0x0a, 0x08, 0x0a, 0x02, 'd', 'e', 0x12, 0x02, 0x12, 0x00,
             0x0a, 0x04, 0x0a, 0x02, 'd', 'e'})));
  ASSERT_EQ(back.values().count("en"), 1u);
  EXPECT_EQ(back.values().at("en").values_size(), 0);
  ASSERT_EQ(back.values().count("de"), 1u);
  // The first "de" entry carries a language (12 00), so its absence here shows that the second
  // entry replaced the first and was not merged into it.
  EXPECT_FALSE(back.values().at("de").has_language());
}

TEST(CommonWire, NestedFloatArray) {
  NestedFloatArray none;
  EXPECT_EQ(Hex(Encode(none)), "");
  NestedFloatArray one;
  one.add_inner_arrays();
  EXPECT_EQ(Hex(Encode(one)), "0a 00");
  NestedFloatArray back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x0a, 0x00})));
  ASSERT_EQ(back.inner_arrays_size(), 1);
  EXPECT_EQ(back.inner_arrays(0).data_size(), 0);

  NestedFloatArray two;
  two.add_inner_arrays()->add_data(0.5f);
  two.add_inner_arrays();
  EXPECT_EQ(Hex(Encode(two)), "0a 06 0a 04 00 00 00 3f 0a 00");

  // -1 fills ten varint bytes and 1 takes one, so the packed length is 11, or 0b.
  LongArray l;
  l.add_data(-1);
  l.add_data(1);
  EXPECT_EQ(Hex(Encode(l)), "0a 0b ff ff ff ff ff ff ff ff ff 01 01");
}

}  // namespace
}  // namespace vantorelm::pb
