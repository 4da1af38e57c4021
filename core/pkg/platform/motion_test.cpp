/*
 * Tests the search for a video inside a still image, the choice whether that video needs
 * transcoding, and the XMP packet reader. The fixture makes a JPEG, a GIF and two short videos
 * with external commands; helpers splice XMP text and a video onto the JPEG, so the expected
 * offset is the photo's size less the video's. A capturing log handler stands in for the default
 * logger, because a failed search answers -1 and gives its reason only as a warning. The machine
 * needs convert, and ffmpeg with libx264 and libx265.
 */
#include "core/pkg/platform/motion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::platform {
namespace {

using ::testing::HasSubstr;

// A file that can't be opened gives an empty string rather than an error, so a missing fixture
// shows up as a failed expectation further on.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a test may open it on the next line.
void Spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Copies the bytes, so the reader stays valid after a temporary string passed in here is gone.
mp4ffseg::MemoryReadSeeker Memory(std::string_view data) {
  return mp4ffseg::MemoryReadSeeker(std::vector<uint8_t>(data.begin(), data.end()));
}

// An XMP packet in the Motion Photo form; `description_attrs` and `items` are
// spliced in as written.
std::string Xmp(std::string_view description_attrs, std::string_view items) {
  // The attributes land in the same start tag that declares the Camera, Container and Item
  // prefixes, so a prefixed attribute in them resolves. Nothing is escaped: quotes or angle
  // brackets in the arguments become part of the markup.
  return fmt::format(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://ns.google.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" {}>"
      "<Container:Directory><rdf:Seq>{}</rdf:Seq></Container:Directory>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
      description_attrs, items);
}

// The length is text, not a number, so that a test can write a malformed value such as "4x2".
std::string Item(std::string_view mime, std::string_view semantic, std::string_view length) {
  return fmt::format(
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"{}\" Item:Semantic=\"{}\" "
      "Item:Length=\"{}\"/></rdf:li>",
      mime, semantic, length);
}

// The same properties written as elements, not attributes: the flag as an
// element with text, an item's properties as child elements.
std::string ElementFlag() { return "<Camera:MotionPhoto>1</Camera:MotionPhoto>"; }
std::string ElementItem(std::string_view mime, std::string_view semantic, std::string_view length) {
  return fmt::format(
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item rdf:parseType=\"Resource\">"
      "<Item:Mime>{}</Item:Mime><Item:Semantic>{}</Item:Semantic><Item:Length>{}</Item:Length>"
      "</Container:Item></rdf:li>",
      mime, semantic, length);
}
// A packet whose Description holds `children` as written.
std::string XmpElements(std::string_view children) {
  // The start tag takes no extra attributes here, so a flag can reach this packet only as a child
  // element.
  return fmt::format(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://ns.google.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\">{}</rdf:Description>"
      "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
      children);
}

// The JPEG with an XMP APP1 segment right behind its start marker.
std::string WithXmp(const std::string& jpeg, const std::string& xmp) {
  // The zero byte ends the identifier that marks an APP1 segment as XMP. It is appended as a
  // character because a string literal converted to std::string stops before its terminator.
  std::string payload = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + xmp;
  // The segment length counts its own two bytes but not the marker. With 1000 bytes of XMP the
  // payload is 29 + 1000 = 1029 bytes and the length 1031, stored high byte first as 04 07. Two
  // bytes hold at most 65535, so the packet must stay below that.
  size_t len = payload.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  // The first two bytes are the JPEG start marker, which has to stay in front of the new segment.
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

// The media files are made once and shared by the tests of this suite, which must leave them
// unchanged; files that a test writes itself go into the same directory under other names. The log
// handler is new for each test.
class MotionPhotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-motion-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Make(fmt::format("convert -size 64x48 xc:steelblue {}/still.jpg", dir_));
    Make(fmt::format("convert -size 64x48 xc:steelblue {}/still.gif", dir_));
    // One second of ten small frames keeps both videos far below the size limit, so their codec
    // alone decides about transcoding unless a test passes another size.
    const std::string src = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt yuv420p";
    Make(fmt::format("ffmpeg -nostdin -loglevel error -y {} -c:v libx264 -preset ultrafast {}/h264.mp4", src, dir_));
    // The tag makes ffmpeg name the sample entry hvc1; without it ffmpeg would write hev1.
    Make(fmt::format("ffmpeg -nostdin -loglevel error -y {} -c:v libx265 -preset ultrafast -tag:v hvc1 "
                     "-x265-params log-level=none {}/hevc.mp4",
                     src, dir_));
    jpeg_ = new std::string(Slurp(dir_ + "/still.jpg"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    delete jpeg_;
  }
  // A failed assertion returns from this helper only, so the caller goes on with its next line;
  // the message shows the command that failed.
  static void Make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // The default logger is shared by the whole process, so it is replaced before each test to keep
  // records of earlier tests out of Warnings().
  void SetUp() override {
    logs_ = std::make_shared<utils::testing::CaptureHandler>();
    utils::SetDefaultLogger(logs_);
  }
  // Joins message and "err" attribute into one string, so a test can match the failed step and its
  // cause together. Records of other levels are left out.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) {
      if (r.level == utils::kLevelWarn) out.push_back(r.message + ": " + utils::testing::CaptureHandler::Attr(r, "err"));
    }
    return out;
  }
  // A motion photo: the still with the given XMP, then the video.
  static std::string MotionPhoto(const std::string& video, std::string_view flag = "Camera:MotionPhoto=\"1\"") {
    // The directory states the video's true byte count and the video is the last thing in the
    // file, which is what makes size minus length point at its first byte.
    std::string items = Item("image/jpeg", "Primary", "0") + Item("video/mp4", "MotionPhoto", std::to_string(video.size()));
    return WithXmp(*jpeg_, Xmp(flag, items)) + video;
  }

  static std::string dir_;
  static std::string* jpeg_;
  std::shared_ptr<utils::testing::CaptureHandler> logs_;
};
std::string MotionPhotoTest::dir_;
std::string* MotionPhotoTest::jpeg_ = nullptr;

TEST_F(MotionPhotoTest, SmallH264VideoIsFoundAndUsedAsIs) {
  std::string video = Slurp(dir_ + "/h264.mp4");
  std::string photo = MotionPhoto(video);
  Spit(dir_ + "/motion.jpg", photo);
  auto reader = mp4ffseg::FileReadSeeker::Open(dir_ + "/motion.jpg");
  ASSERT_TRUE(reader);
  // Any position other than 0 shows that the old position is restored, and not merely that the
  // reader is rewound to the start.
  ASSERT_TRUE((*reader)->Seek(100, mp4ffseg::Whence::kStart));

  MotionPhotoOffset found = motionPhotoVideoOffset(**reader, "jpg", static_cast<int64_t>(photo.size()));
  EXPECT_EQ(found.offset, static_cast<int64_t>(photo.size() - video.size()));
  EXPECT_EQ(found.mime, "video/mp4");
  EXPECT_EQ(*mp4ffseg::Tell(**reader), 100) << "the original is rewound to where it was";
  EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());

  // Takes everything from the offset to the end, the same bytes the provider would store as the
  // live photo's video.
  std::string extracted = photo.substr(static_cast<size_t>(found.offset));
  ASSERT_EQ(extracted, video);
  Spit(dir_ + "/extracted.mp4", extracted);
  auto ex = mp4ffseg::FileReadSeeker::Open(dir_ + "/extracted.mp4");
  ASSERT_TRUE(ex);
  TranscodingDecision d = needsTranscoding(**ex, static_cast<int64_t>(extracted.size()));
  EXPECT_FALSE(d.needed);
  EXPECT_FALSE(d.err);
}

TEST_F(MotionPhotoTest, TranscodingDecisions) {
  std::string h264 = Slurp(dir_ + "/h264.mp4");
  std::string hevc = Slurp(dir_ + "/hevc.mp4");
  struct Case {
    std::string name;
    std::string video;
    int64_t size;
    bool needed;
    bool err;
  };
  // The size is passed apart from the bytes, so the limit can be tested with a tiny file: 3145728
  // bytes still go up unchanged, 3145729 do not. In the last case the literal is split because "f"
  // is a hex digit and would join the escape before it, and the length 8 is given because of the
  // zero bytes.
  const Case cases[] = {
      {"h264 at the limit", h264, kMotionPhotoMaxUntranscodedSize, false, false},
      {"h264 above the limit", h264, kMotionPhotoMaxUntranscodedSize + 1, true, false},
      {"hevc", hevc, static_cast<int64_t>(hevc.size()), true, false},
      {"no moov", std::string("\x00\x00\x00\x08" "free", 8), 8, true, true},
  };
  for (const Case& c : cases) {
    auto r = Memory(c.video);
    TranscodingDecision d = needsTranscoding(r, c.size);
    EXPECT_EQ(d.needed, c.needed) << c.name;
    EXPECT_EQ(static_cast<bool>(d.err), c.err) << c.name;
    if (c.err) EXPECT_THAT(d.err.message(), HasSubstr("failed to detect av codecs: ")) << c.name;
  }
}

// Runs search and decision in sequence on a small HEVC video, where the codec and not the size
// forces transcoding.
TEST_F(MotionPhotoTest, HevcMotionPhotoIsFoundAndTranscoded) {
  std::string video = Slurp(dir_ + "/hevc.mp4");
  std::string photo = MotionPhoto(video);
  auto r = Memory(photo);
  MotionPhotoOffset found = motionPhotoVideoOffset(r, "jpg", static_cast<int64_t>(photo.size()));
  ASSERT_EQ(found.offset, static_cast<int64_t>(photo.size() - video.size()));
  auto v = Memory(photo.substr(static_cast<size_t>(found.offset)));
  EXPECT_TRUE(needsTranscoding(v, static_cast<int64_t>(video.size())).needed);
}

TEST_F(MotionPhotoTest, XmpThatGivesNoAnswerLeavesItToTheFallbackScan) {
  std::string video = Slurp(dir_ + "/h264.mp4");
  struct Case {
    std::string name;
    std::string photo;
    std::string warning;  // expected warning, empty for none
  };
  // This item is correct in itself, so in the case that uses it the element form of the flag is
  // the only reason for finding nothing.
  std::string items = Item("video/mp4", "MotionPhoto", std::to_string(video.size()));
  // A missing flag, a flag of 0 or a directory without a matching item is an ordinary "no" and
  // logs nothing. A flag or length that can't be used is an error and logs one warning, and the
  // search still goes on to the byte scan.
  const Case cases[] = {
      {"flag 0", MotionPhoto(video, "Camera:MotionPhoto=\"0\""), ""},
      {"no flag", MotionPhoto(video, ""), ""},
      {"flag not a number", MotionPhoto(video, "Camera:MotionPhoto=\"true\""),
       "invalid Camera:MotionPhoto value \"true\""},
      {"length 0", WithXmp(*jpeg_, Xmp("Camera:MotionPhoto=\"1\"", Item("video/mp4", "MotionPhoto", "0"))) + video,
       "invalid MotionPhoto item length 0"},
      {"length beyond the file",
       WithXmp(*jpeg_, Xmp("Camera:MotionPhoto=\"1\"", Item("video/mp4", "MotionPhoto", "99999999"))) + video,
       "invalid MotionPhoto item length 99999999"},
      {"semantic in other letter case",
       WithXmp(*jpeg_, Xmp("Camera:MotionPhoto=\"1\"", Item("video/mp4", "motionphoto", "10"))) + video, ""},
      // Only the attribute form counts, as the file stores it.
      {"flag as an element",
       WithXmp(*jpeg_, XmpElements(ElementFlag() + "<Container:Directory><rdf:Seq>" + items +
                                   "</rdf:Seq></Container:Directory>")) +
           video,
       ""},
      {"item properties as elements",
       WithXmp(*jpeg_, Xmp("Camera:MotionPhoto=\"1\"",
                           ElementItem("video/mp4", "MotionPhoto", std::to_string(video.size())))) +
           video,
       ""},
      {"flag and item properties as elements",
       WithXmp(*jpeg_, XmpElements(ElementFlag() + "<Container:Directory><rdf:Seq>" +
                                   ElementItem("video/mp4", "MotionPhoto", std::to_string(video.size())) +
                                   "</rdf:Seq></Container:Directory>")) +
           video,
       ""},
  };
  // ffmpeg writes the major brand "isom", so the byte search finds nothing in
  // these: every case ends in "none".
  for (const Case& c : cases) {
    // A new handler for each case, so that the warning count below covers this photo alone.
    logs_ = std::make_shared<utils::testing::CaptureHandler>();
    utils::SetDefaultLogger(logs_);
    auto r = Memory(c.photo);
    MotionPhotoOffset found = motionPhotoVideoOffset(r, "jpg", static_cast<int64_t>(c.photo.size()));
    EXPECT_EQ(found.offset, -1) << c.name;
    EXPECT_EQ(found.mime, "") << c.name;
    auto warnings = Warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << ::testing::PrintToString(warnings);
    } else {
      // Exactly one warning also shows that the byte scan after the failed XMP step ended quietly:
      // finding no header is no error.
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_THAT(warnings[0], HasSubstr("failed to extract motion photo offset from xmp")) << c.name;
      EXPECT_THAT(warnings[0], HasSubstr(c.warning)) << c.name;
    }
  }
}

TEST_F(MotionPhotoTest, FallbackScanFindsTheMp42Header) {
  // Box size, "ftyp", major brand and minor version, four bytes each. The expected offsets point
  // at the size field, four bytes before the text "ftyp". The explicit length 16 keeps the zero
  // bytes in the string.
  const std::string header("\x00\x00\x00\x18" "ftyp" "mp42" "\x00\x00\x00\x00", 16);
  // 5000 bytes of filler, the 16 header bytes and 3984 more make the 9000 bytes that are passed as
  // the size below.
  std::string at5000 = std::string(5000, 'j') + header + std::string(9000 - 5016, 'v');
  // The header starts 7 bytes before the 1 MiB mark, so the size field and "fty" lie before it and
  // "p" behind it. A scan in blocks of that length finds it only if it carries bytes over from one
  // block to the next.
  std::string across_chunks = std::string((1 << 20) - 7, 'j') + header + "tail";
  std::string at_start = header + std::string(100, 'v');

  auto r = Memory(at5000);
  MotionPhotoOffset found = motionPhotoVideoOffset(r, "jpg", 9000);
  EXPECT_EQ(found.offset, 5000);
  EXPECT_EQ(found.mime, "video/mp4");
  EXPECT_THAT(Warnings(), ::testing::Contains(HasSubstr("failed to extract motion photo offset from xmp")))
      << "the bytes are no image, so the XMP step fails first";

  auto across = Memory(across_chunks);
  EXPECT_EQ(motionPhotoVideoOffset(across, "jpg", static_cast<int64_t>(across_chunks.size())).offset, (1 << 20) - 7);

  // Drops the warnings of the two scans above. The file now begins with the header, so there is no
  // still image in front of the video and offset 0 is refused; the size in the message is 16 + 100
  // = 116.
  logs_ = std::make_shared<utils::testing::CaptureHandler>();
  utils::SetDefaultLogger(logs_);
  auto mp4 = Memory(at_start);
  EXPECT_EQ(motionPhotoVideoOffset(mp4, "mp4", static_cast<int64_t>(at_start.size())).offset, -1);
  EXPECT_THAT(Warnings(), ::testing::Contains(AllOf(HasSubstr("failed to extract motion photo offset from mp4 fallback scan"),
                                                    HasSubstr("invalid mp4 offset 0 for file size 116"))));
}

// The extension has no image format to look for XMP in, which logs the single warning; the scan
// then finds no header and adds none.
TEST_F(MotionPhotoTest, GifGoesStraightToTheFallback) {
  std::string gif = Slurp(dir_ + "/still.gif");
  auto r = Memory(gif);
  EXPECT_EQ(motionPhotoVideoOffset(r, "gif", static_cast<int64_t>(gif.size())).offset, -1);
  EXPECT_THAT(Warnings(), ::testing::ElementsAre(HasSubstr("failed to map image format: ")));
}

TEST_F(MotionPhotoTest, VideoBeyondTheBytesReadIsNoMotionPhoto) {
  std::string video = Slurp(dir_ + "/h264.mp4");
  std::string photo = MotionPhoto(video);
  int64_t jpeg_end = static_cast<int64_t>(photo.size() - video.size());
  // The provider buffered only the first part of an archive entry and passes
  // the entry's full size.
  for (int64_t held : {jpeg_end - 10, jpeg_end + 100}) {
    // The first length ends inside the JPEG's own data, the second 100 bytes into the video. In
    // the second case the computed offset does lie within the bytes held, but the video isn't
    // whole, so it must be refused as well.
    auto r = Memory(std::string_view(photo).substr(0, static_cast<size_t>(held)));
    MotionPhotoOffset found = motionPhotoVideoOffset(r, "jpg", static_cast<int64_t>(photo.size()));
    EXPECT_EQ(found.offset, -1) << held;
    EXPECT_THAT(Warnings(), ::testing::Contains(HasSubstr("motion photo video lies beyond the bytes read"))) << held;
  }
}

TEST(MotionPhotoXmpTest, PacketParsing) {
  struct Case {
    std::string name;
    std::string packet;
    bool flag;
    size_t items;
    std::string err;
  };
  const std::string two_items = Item("image/jpeg", "Primary", "0") + Item("video/mp4", "MotionPhoto", "42");
  // Where an error text is given, the flag and item columns are not looked at. A flag value other
  // than 1 is false without an error, an empty packet is valid and holds nothing, and zero padding
  // behind the packet is accepted.
  const Case cases[] = {
      {"flag with blanks", Xmp("Camera:MotionPhoto=\" 1 \"", two_items), true, 2, ""},
      {"flag 2", Xmp("Camera:MotionPhoto=\"2\"", two_items), false, 2, ""},
      {"other prefix, same namespace",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:Description xmlns:rdf=\"r\" "
       "xmlns:GCam=\"http://ns.google.com/photos/1.0/camera/\" GCam:MotionPhoto=\"1\"/></x:xmpmeta>",
       true, 0, ""},
      {"right prefix, wrong namespace",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:Description xmlns:rdf=\"r\" "
       "xmlns:Camera=\"http://example.com/camera/\" Camera:MotionPhoto=\"1\"/></x:xmpmeta>",
       false, 0, ""},
      {"trailing zero bytes", Xmp("Camera:MotionPhoto=\"1\"", two_items) + std::string(64, '\0'), true, 2, ""},
      {"bad length", Xmp("Camera:MotionPhoto=\"1\"", Item("video/mp4", "MotionPhoto", "4x2")), false, 0,
       "invalid Item:Length value \"4x2\""},
      {"broken xml", "<x:xmpmeta><rdf:Description", false, 0, "xml: "},
      {"document type declaration",
       "<!DOCTYPE lol [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><x>&b;</x>", false, 0,
       "document type declarations are not allowed"},
      {"external entity", "<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><x/>", false, 0,
       "document type declarations are not allowed"},
      {"empty", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = parseMotionPhotoXMPPacket(c.packet);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.name;
      // A failed result holds no packet, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->flag, c.flag) << c.name;
    EXPECT_EQ(got->items.size(), c.items) << c.name;
  }
  // The counts above don't show the contents, so the second item is read back here; it also proves
  // that the items keep their document order.
  auto items = parseMotionPhotoXMPPacket(Xmp("Camera:MotionPhoto=\"1\"", two_items));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->items[1].semantic, "MotionPhoto");
  EXPECT_EQ(items->items[1].mime, "video/mp4");
  EXPECT_EQ(items->items[1].length, 42);
}

TEST(MotionPhotoXmpTest, OffsetFromContainer) {
  // With 1000 bytes in the file and a video of 300, the offset is 1000 - 300 = 700. The same items
  // against a file of 200 bytes would give a negative offset and are an error, while a list
  // without a "MotionPhoto" item is a plain "none".
  std::vector<motionPhotoContainerItem> items = {{"Primary", "image/jpeg", 0}, {"MotionPhoto", "video/mp4", 300}};
  auto got = motionPhotoOffsetFromContainer(1000, items);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offset, 700);
  EXPECT_EQ(got->mime, "video/mp4");
  EXPECT_EQ(motionPhotoOffsetFromContainer(1000, {{"Primary", "image/jpeg", 0}})->offset, -1);
  EXPECT_THAT(motionPhotoOffsetFromContainer(200, items).error().message(),
              HasSubstr("invalid MotionPhoto item length 300 for file size 200"));
}

}  // namespace
}  // namespace vantorelm::platform
