/*
 * Runs the photo metadata readers against images made on the spot by command line tools and
 * compares what they report with what was written. A test creates a temporary folder, has the
 * tools write and tag the files there, then reads them back from memory or by path and looks
 * entries up by name. Other tests change single bytes of the TIFF structure, cut containers short,
 * or build a JPEG segment by hand, for input the tools would not produce. A local listening socket
 * shows whether a read reaches out to the network. The tools must be installed, since a tool that
 * exits with an error fails the test that ran it.
 */
#include "core/pkg/photo/metadata.h"

#include "core/pkg/photo/fixtures_for_test.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace vantorelm::photo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::RunTool;
using testing::TempDir;

// Reads to the end of the file in one pass. A file that cannot be opened gives an empty vector,
// which the readers then refuse as empty image data.
std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first match in reading order wins, whatever its group or source, so a name present in two
// directories yields the earlier one. The pointer refers into `entries` and is valid only while
// that vector lives unchanged.
const Entry* Find(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Adds up degrees, minutes and seconds, with `unit` growing by 60 at each step: 33/1, 51/1,
// 5976/100 gives 33 + 51/60 + 59.76/3600 = 33.8666. The result carries no sign, because the
// hemisphere is a tag of its own.
double Degrees(const Entry& e) {
  const auto& r = std::get<std::vector<URational>>(e.value);
  double v = 0;
  double unit = 1;
  for (const URational& x : r) {
    v += static_cast<double>(x.numerator) / x.denominator / unit;
    unit *= 60;
  }
  return v;
}

// These pass through a shell, hence the single quotes around values with blanks. The blanks around
// Canon and beach and the commas in the keyword are there on purpose: the tests check that the
// readers neither trim nor split. The # after Orientation makes exiftool take 6 as the raw number
// instead of a description.
constexpr const char* kCameraTags =
    "-ModifyDate='2020:01:01 12:00:00' -DateTimeOriginal='2019:12:31 10:00:00' "
    "-OffsetTimeOriginal='+02:00' -Make=' Canon ' -Model='EOS R' -ISO=200 -FNumber=2.8 "
    "-ExposureTime=1/200 -ImageDescription=imgdesc -Orientation#=6 "
    "-GPSLatitude=33.8666 -GPSLatitudeRef=S -GPSLongitude=151.21 -GPSLongitudeRef=E "
    "'-XMP-dc:Subject= beach ' -XMP-dc:Subject=sunset '-IPTC:Keywords=beach, holiday,' "
    "-XMP-dc:Description=a-description";

TEST(ReadExif, ReadsCameraFieldsInReadingOrder) {
  TempDir dir;
  fs::path jpg = dir / "a.jpg";
  RunTool("convert -size 8x8 xc:gray " + jpg.string());
  RunTool(std::string("exiftool -q -overwrite_original ") + kCameraTags + " " + jpg.string());

  // The buffer and the path must give the same entries, so both go through the same checks.
  for (bool from_file : {false, true}) {
    auto entries = from_file ? ReadExifFile(jpg) : ReadExif(ReadFile(jpg));
    ASSERT_TRUE(entries) << entries.error().message();
    const Entry* make = Find(*entries, "Make");
    // Must stop the test here on a missing tag, since the pointer is dereferenced next.
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->type, kTypeAscii);
    EXPECT_EQ(std::get<std::string>(make->value), " Canon ");
    EXPECT_EQ(make->group, "Image");
    EXPECT_EQ(std::get<std::string>(Find(*entries, "Model")->value), "EOS R");
    EXPECT_EQ(std::get<std::string>(Find(*entries, "ImageDescription")->value), "imgdesc");
    const Entry* orientation = Find(*entries, "Orientation");
    EXPECT_EQ(orientation->type, kTypeShort);
    EXPECT_THAT(std::get<std::vector<std::uint16_t>>(orientation->value), ElementsAre(6));
    // exiftool writes this tag as ISO; exiv2 lists the same tag under the name ISOSpeedRatings.
    EXPECT_THAT(std::get<std::vector<std::uint16_t>>(Find(*entries, "ISOSpeedRatings")->value),
                ElementsAre(200));
    const auto& fnumber = std::get<std::vector<URational>>(Find(*entries, "FNumber")->value);
    ASSERT_EQ(fnumber.size(), 1u);
    // Compares the quotient, not the pair, because 2.8 may be stored as 28/10 or as 14/5.
    EXPECT_DOUBLE_EQ(static_cast<double>(fnumber[0].numerator) / fnumber[0].denominator, 2.8);
    EXPECT_THAT(std::get<std::vector<URational>>(Find(*entries, "ExposureTime")->value),
                ElementsAre(URational{1, 200}));
    EXPECT_EQ(std::get<std::string>(Find(*entries, "OffsetTimeOriginal")->value), "+02:00");
    EXPECT_EQ(Find(*entries, "DateTimeOriginal")->group, "Photo");

    // DateTime (first directory) before DateTimeOriginal before OffsetTimeOriginal,
    // all before the GPS directory.
    std::vector<std::string> order;
    for (const Entry& e : *entries) {
      // Only these four names are collected, so other tags the tools add cannot disturb the
      // comparison. DateTime is exiv2's name for what exiftool wrote as ModifyDate.
      if (e.name == "DateTime" || e.name == "DateTimeOriginal" || e.name == "OffsetTimeOriginal" ||
          e.name == "GPSLatitude") {
        order.push_back(e.name);
      }
    }
    EXPECT_THAT(order, ElementsAre("DateTime", "DateTimeOriginal", "OffsetTimeOriginal", "GPSLatitude"));
  }
}

TEST(ReadExif, GpsInAllFourQuadrants) {
  // Coordinates are positive throughout; south and west are expressed by the reference letter
  // alone, as EXIF stores them.
  struct Case {
    double lat;
    const char* lat_ref;
    double lon;
    const char* lon_ref;
  };
  const Case cases[] = {
      {33.8666, "S", 151.21, "E"},
      {40.7128, "N", 74.006, "W"},
      {51.5, "N", 0.1275, "E"},
      {22.9068, "S", 43.1729, "W"},
  };
  TempDir dir;
  fs::path jpg = dir / "gps.jpg";
  RunTool("convert -size 4x4 xc:white " + jpg.string());
  // Each pass overwrites the four GPS tags in the same file, so a pass sees its own values and
  // none from the one before.
  for (const Case& c : cases) {
    RunTool(
        fmt::format("exiftool -q -overwrite_original -GPSLatitude={} -GPSLatitudeRef={} "
                    "-GPSLongitude={} -GPSLongitudeRef={} {}",
                    c.lat, c.lat_ref, c.lon, c.lon_ref, jpg.string()));
    auto entries = ReadExif(ReadFile(jpg));
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(std::get<std::string>(Find(*entries, "GPSLatitudeRef")->value), c.lat_ref);
    EXPECT_EQ(std::get<std::string>(Find(*entries, "GPSLongitudeRef")->value), c.lon_ref);
    EXPECT_EQ(Find(*entries, "GPSLatitude")->group, "GPSInfo");
    // 1e-4 degrees is 0.36 arc seconds, which leaves room for the rounding of the stored seconds.
    EXPECT_NEAR(Degrees(*Find(*entries, "GPSLatitude")), c.lat, 1e-4);
    EXPECT_NEAR(Degrees(*Find(*entries, "GPSLongitude")), c.lon, 1e-4);
  }
}

TEST(WalkMetadata, ReportsIptcAndXmpTagsAndThePacket) {
  TempDir dir;
  fs::path jpg = dir / "k.jpg";
  RunTool("convert -size 8x8 xc:gray " + jpg.string());
  RunTool(std::string("exiftool -q -overwrite_original ") + kCameraTags + " " + jpg.string());

  std::vector<Entry> tags;
  std::string packet;
  // Empty options mean all three sources, with EXIF limited to the first image directory. The
  // packet is copied into a string because the view points into metadata that is gone once the
  // walk returns.
  utils::Error err = WalkMetadata(
      ReadFile(jpg), {}, [&](const Entry& e) { tags.push_back(e); }, [&](std::string_view p) { packet = p; });
  ASSERT_FALSE(err) << err.message();

  std::vector<std::string> exif_groups;
  for (const Entry& e : tags) {
    if (e.source == Source::kExif) exif_groups.push_back(e.group);
  }
  EXPECT_THAT(exif_groups, ::testing::Each(std::string("Image")));  // first directory only

  // The file stores this property as "subject"; the walk capitalises the first letter of XMP
  // names, so the lookup uses "Subject".
  const Entry* subject = Find(tags, "Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->source, Source::kXmp);
  // Two subjects written separately arrive as one list entry with two items, blanks included.
  EXPECT_THAT(std::get<std::vector<std::string>>(subject->value), ElementsAre(" beach ", "sunset"));
  const Entry* keywords = Find(tags, "Keywords");
  ASSERT_NE(keywords, nullptr);
  EXPECT_EQ(keywords->source, Source::kIptc);
  // One IPTC keyword stays one text, with its commas. Splitting it is left to the caller.
  EXPECT_EQ(std::get<std::string>(keywords->value), "beach, holiday,");
  const Entry* description = Find(tags, "Description");
  ASSERT_NE(description, nullptr);
  // A description is a language alternative in XMP. The reader picks its default language, so a
  // plain string arrives here and not a list.
  EXPECT_EQ(std::get<std::string>(description->value), "a-description");
  EXPECT_THAT(packet, HasSubstr("sunset"));

  // Sources can be chosen; the full EXIF listing reaches the sub-directories.
  std::vector<Entry> exif_only;
  // The fields not named keep their defaults, so `exif` stays on. DateTimeOriginal lies in the
  // EXIF directory and would be missing without `all_exif_directories`.
  ASSERT_FALSE(WalkMetadataFile(jpg, {.iptc = false, .xmp = false, .all_exif_directories = true},
                                [&](const Entry& e) { exif_only.push_back(e); }));
  EXPECT_EQ(Find(exif_only, "Keywords"), nullptr);
  EXPECT_NE(Find(exif_only, "DateTimeOriginal"), nullptr);
}

// Every container the platform decodes carries metadata that reads back.
TEST(ReadExif, ReadsEveryContainer) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string make_command;
  };
  fs::path png = dir / "src.png";
  RunTool("convert -size 16x16 xc:red " + png.string());
  // The order matters: the commands run from top to bottom, and the HEIC file is encoded from the
  // x.jpg that the first one makes.
  const Case cases[] = {
      {"x.jpg", "convert " + png.string() + " " + (dir / "x.jpg").string()},
      {"x.png", "cp " + png.string() + " " + (dir / "x.png").string()},
      {"x.tif", "convert " + png.string() + " " + (dir / "x.tif").string()},
      {"x.webp", "cwebp -quiet " + png.string() + " -o " + (dir / "x.webp").string()},
      {"x.heic", "heif-enc -q 50 -o " + (dir / "x.heic").string() + " " + (dir / "x.jpg").string()},
  };
  std::string files;
  for (const Case& c : cases) {
    RunTool(c.make_command);
    files += " " + (dir / c.name).string();
  }
  // A single exiftool call tags all the files after every one has been made. The IFD0 prefix puts
  // Make into the first image directory whatever the container.
  RunTool("exiftool -m -q -overwrite_original -IFD0:Make=Maker -XMP-dc:Subject=tagged" + files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / c.name;
    auto entries = ReadExif(ReadFile(file));
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_NE(Find(*entries, "Make"), nullptr);
    EXPECT_EQ(std::get<std::string>(Find(*entries, "Make")->value), "Maker");
    std::vector<std::string> subjects;
    ASSERT_FALSE(WalkMetadataFile(file, {}, [&](const Entry& e) {
      // Were the value not a list of texts, std::get would throw inside the callback; the walk
      // catches that and returns it as an error, which fails the surrounding assertion.
      if (e.name == "Subject") subjects = std::get<std::vector<std::string>>(e.value);
    }));
    EXPECT_THAT(subjects, ElementsAre("tagged"));

    // Cut short, the same container gives an error or what it still holds.
    auto cut = ReadFile(file);
    cut.resize(cut.size() / 3);
    auto partial = ReadExif(cut);
    // Either outcome is accepted, but a successful read must still contain the tag that was
    // written.
    if (partial) EXPECT_NE(Find(*partial, "Make"), nullptr);
    (void)WalkMetadata(cut, {}, [](const Entry&) {});
  }
}

// Offsets inside the TIFF structure of an exiftool-written JPEG, so a test can
// break it on purpose.
class TiffPatcher {
 public:
  // The data must hold an EXIF header. The six bytes "Exif\0\0" are skipped so that `base_` stands
  // at the TIFF header, from which all offsets in the structure are counted. That header starts
  // with "MM" for big endian and "II" for little endian.
  explicit TiffPatcher(std::vector<std::uint8_t>& data) : d_(data) {
    static constexpr std::string_view kExif{"Exif\0\0", 6};
    std::string_view view(reinterpret_cast<const char*>(d_.data()), d_.size());
    base_ = view.find(kExif) + kExif.size();
    big_ = d_[base_] == 'M';
  }
  // The bytes 01 02 read as 0x0102 = 258 in big endian and as 0x0201 = 513 in little endian.
  std::uint32_t Get16(std::size_t off) const {
    return big_ ? (d_[base_ + off] << 8) | d_[base_ + off + 1] : d_[base_ + off] | (d_[base_ + off + 1] << 8);
  }
  std::uint32_t Get32(std::size_t off) const {
    return big_ ? (Get16(off) << 16) | Get16(off + 2) : Get16(off) | (Get16(off + 2) << 16);
  }
  // Overwrites four bytes in place, most significant first in the loop. For 0x11223344 the byte
  // 0x11 goes to `off` in big endian and to `off` + 3 in little endian. The size of the data never
  // changes, so other offsets stay valid.
  void Put32(std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      d_[base_ + off + (big_ ? i : 3 - i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
  }
  // Bytes 4 to 7 of the TIFF header hold the offset of the first directory.
  std::uint32_t Ifd0() const { return Get32(4); }
  // Offset of the value field of `tag` in the directory at `ifd`, if present.
  std::optional<std::size_t> Entry(std::uint32_t ifd, std::uint16_t tag) const {
    std::uint32_t n = Get16(ifd);
    for (std::uint32_t i = 0; i < n; ++i) {
      // A directory is a 2-byte count followed by 12-byte entries: tag (2), type (2), count (4),
      // value (4). With the directory at 8, entry number 2 starts at 8 + 2 + 24 = 34 and its value
      // field at 42.
      std::size_t e = ifd + 2 + 12 * i;
      if (Get16(e) == tag) return e + 8;
    }
    return std::nullopt;
  }
  // The link to the next directory follows the last entry: a directory at 8 with 5 entries has it
  // at 8 + 2 + 60 = 70.
  std::size_t NextIfdField(std::uint32_t ifd) const { return ifd + 2 + 12 * Get16(ifd); }

 private:
  // A reference, so patches land directly in the caller's vector, which must outlive this object.
  std::vector<std::uint8_t>& d_;
  std::size_t base_ = 0;
  bool big_ = true;
};

TEST(ReadExif, MalformedDataGivesErrorsOrKeptValues) {
  TempDir dir;
  fs::path jpg = dir / "m.jpg";
  RunTool("convert -size 8x8 xc:gray " + jpg.string());
  // The picture embeds itself as its own thumbnail. That gives the file a second directory, so the
  // link from the first to the next one is in use before the cases below bend it.
  RunTool("exiftool -q -overwrite_original -Make=M -FNumber=2.8 '-ThumbnailImage<=" + jpg.string() + "' " +
          jpg.string());
  const std::vector<std::uint8_t> good = ReadFile(jpg);

  // A zero denominator is handed on as stored: nothing divides it here.
  {
    auto data = good;
    TiffPatcher t(data);
    // Tag 0x8769 is the pointer to the EXIF directory, and 0x829D inside it is FNumber. A rational
    // takes 8 bytes and does not fit the 4-byte value field, so that field holds the offset of the
    // numerator, with the denominator 4 bytes further on.
    std::uint32_t exif_ifd = t.Get32(*t.Entry(t.Ifd0(), 0x8769));
    std::uint32_t fnumber = t.Get32(*t.Entry(exif_ifd, 0x829D));
    std::uint32_t numerator = t.Get32(fnumber);
    t.Put32(fnumber + 4, 0);
    auto entries = ReadExif(data);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_THAT(std::get<std::vector<URational>>(Find(*entries, "FNumber")->value),
                ElementsAre(URational{numerator, 0}));
  }

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
  };
  const Case cases[] = {
      {"next directory points back at the first",
       [](auto& d) {
         TiffPatcher t(d);
         // Makes the chain of directories a loop; a reader that simply followed the links would
         // never finish.
         t.Put32(t.NextIfdField(t.Ifd0()), t.Ifd0());
       }},
      {"EXIF directory pointer points at the first directory",
       [](auto& d) {
         TiffPatcher t(d);
         t.Put32(*t.Entry(t.Ifd0(), 0x8769), t.Ifd0());
       }},
      {"directory offsets beyond the block",
       [](auto& d) {
         TiffPatcher t(d);
         // The two offsets probe different arithmetic: 0x7FFFFFF0 is still positive as a signed
         // 32-bit number, while 0xFFFFFFF0 wraps to 0 in 32 bits as soon as 16 is added.
         t.Put32(*t.Entry(t.Ifd0(), 0x8769), 0x7FFFFFF0);
         t.Put32(t.NextIfdField(t.Ifd0()), 0xFFFFFFF0);
       }},
      {"first directory beyond the block", [](auto& d) { TiffPatcher(d).Put32(4, 0xFFFFFF00); }},
      {"cut inside the EXIF segment", [](auto& d) { d.resize(60); }},
      {"random bytes after the signature",
       [](auto& d) {
         // The values come from a fixed formula, so each run sees the same bytes: index 30 becomes
         // 2, index 31 becomes 241. The first 30 bytes stay, so the data still begins as a JPEG
         // and gets past the type check.
         for (std::size_t i = 30; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7919);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = good;
    c.corrupt(data);
    auto entries = ReadExif(data);  // any outcome but a crash or a hang
    if (entries) {
      for (const Entry& e : *entries) EXPECT_FALSE(e.name.empty());
    }
    (void)WalkMetadata(data, {.all_exif_directories = true}, [](const Entry&) {});
  }

  // Data that is no image at all, or no supported one, is an error.
  const std::vector<std::vector<std::uint8_t>> refused = {
      {}, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, {'B', 'M', 0, 0}, {0, 1, 2, 3, 4}};
  // The empty buffer is turned away before any parser sees it; the others fail because their
  // detected type is not among the allowed containers.
  for (const auto& data : refused) EXPECT_FALSE(ReadExif(data));

  // A picture without EXIF says so with the sentinel.
  fs::path bare = dir / "bare.png";
  RunTool("convert -size 4x4 xc:red " + bare.string());
  auto none = ReadExif(ReadFile(bare));
  ASSERT_FALSE(none);
  // The reader wraps the sentinel in a longer message, so the test looks for the cause and does
  // not compare texts.
  EXPECT_TRUE(utils::Is(none.error(), kErrNoExif));
  EXPECT_TRUE(utils::Is(ParseExifBlock({}).error(), kErrNoExif));
}

TEST(ParseExifBlock, ReadsABareBlock) {
  TempDir dir;
  fs::path jpg = dir / "b.jpg";
  RunTool("convert -size 4x4 xc:red " + jpg.string());
  RunTool("exiftool -q -overwrite_original -Orientation#=8 " + jpg.string());
  auto data = ReadFile(jpg);
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t start = view.find(std::string_view("Exif\0\0", 6));
  // The two bytes before "Exif" are the length of the JPEG segment, high byte first, and that
  // length counts itself. Bytes 00 62 mean 98, which leaves 96 bytes of block.
  std::size_t length = (data[start - 2] << 8 | data[start - 1]) - 2;
  // The span still starts with "Exif\0\0", so this also covers the removal of that prefix by
  // ParseExifBlock.
  auto entries = ParseExifBlock(std::span(data).subspan(start, length));
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_THAT(std::get<std::vector<std::uint16_t>>(Find(*entries, "Orientation")->value), ElementsAre(8));
}

// A listening socket on 127.0.0.1 that counts connection attempts.
class CountingListener {
 public:
  // The port is left at 0, so the system picks a free one and getsockname has to report which.
  // Once the socket listens, the kernel completes incoming connections by itself, so a client is
  // counted even though nobody is accepting at that moment.
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the backlog (never accepted, so they stay there).
  int Pending() const {
    int n = 0;
    int flags = fcntl(fd_, F_GETFL);
    // Without this, accept would wait for ever once the queue is empty; now it fails and ends the
    // loop. Connections taken here leave the queue, so a second call counts only those that came
    // since.
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Safety, NoFileOrNetworkAccessFromPathsOrXmp) {
  CountingListener listener;
  TempDir dir;

  // A path that looks like a URL is a (missing) file name, never a download.
  std::string url = fmt::format("http://127.0.0.1:{}/x.jpg", listener.port());
  auto entries = ReadExifFile(url);
  ASSERT_FALSE(entries);
  // "Not found" comes from the plain open of the path, which shows that the text was used as a
  // local file name.
  EXPECT_TRUE(utils::Is(entries.error(), utils::kErrNotFound));

  // XMP with external entities: neither the file nor the address is read.
  fs::path secret = dir / "secret.txt";
  { std::ofstream(secret) << "TOPSECRET"; }
  fs::path xmp = dir / "evil.xmp";
  {
    // The format property refers to two external entities, one for the secret file and one for the
    // listener. The temporary stream closes at the end of the statement, so the packet is complete
    // on disk before it is read back.
    std::ofstream(xmp) << "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                       << "<!DOCTYPE x [<!ENTITY f SYSTEM \"file://" << secret.string() << "\">"
                       << "<!ENTITY u SYSTEM \"http://127.0.0.1:" << listener.port() << "/e\">]>\n"
                       << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                       << "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                       << "<dc:format>&f;&u;</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>\n"
                       << "<?xpacket end='w'?>";
  }
  // A JPEG carrying that packet byte for byte, built without an XMP writer.
  fs::path plain = dir / "plain.jpg";
  RunTool("convert -size 4x4 xc:red " + plain.string());
  std::vector<std::uint8_t> jpg = ReadFile(plain);
  std::vector<std::uint8_t> packet = ReadFile(xmp);
  // The identifier of an XMP segment ends with a NUL byte, which has to be appended explicitly to
  // become part of the string.
  std::string ns = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  // The segment length counts its own two bytes but not the FF E1 marker. With the 29-byte
  // identifier and a packet of 700 bytes it is 731, stored as 02 DB. It has to fit in 16 bits.
  std::size_t len = 2 + ns.size() + packet.size();
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len)};
  segment.insert(segment.end(), ns.begin(), ns.end());
  segment.insert(segment.end(), packet.begin(), packet.end());
  // Offset 2 is directly behind the start-of-image marker, where the first segment belongs.
  jpg.insert(jpg.begin() + 2, segment.begin(), segment.end());

  std::string all;
  (void)WalkMetadata(jpg, {}, [&](const Entry& e) {
    // Gathers every plain text value, whatever its tag, so leaked file content would show up under
    // any name. Whether the walk succeeds does not matter here.
    if (const auto* s = std::get_if<std::string>(&e.value)) all += *s;
  });
  EXPECT_THAT(all, ::testing::Not(HasSubstr("TOPSECRET")));
  EXPECT_EQ(listener.Pending(), 0);
}

// The packet callback gets the XMP as the file stores it: an element-form
// property stays an element (exiv2's own serialisation would turn it into an
// attribute).
TEST(WalkMetadata, HandsOverTheXmpPacketAsStored) {
  TempDir dir;
  const fs::path xmp = dir / "in.xmp";
  std::ofstream(xmp) << "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                     << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
                     << "<rdf:Description rdf:about='' xmlns:Camera='http://ns.google.com/photos/1.0/camera/'>\n"
                     << "<Camera:MotionPhoto>1</Camera:MotionPhoto>\n"
                     << "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
  for (const std::string ext : {"jpg", "png", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    const fs::path image = dir / ("a." + ext);
    RunTool("convert -size 8x8 xc:gray " + image.string());
    // Stores the file as one block instead of setting single properties, so exiftool does not
    // rewrite the element form.
    RunTool("exiftool -q -q -overwrite_original '-XMP<=" + xmp.string() + "' " + image.string());
    const std::string read_back = "exiftool -b -XMP " + image.string() + " > " + (dir / "stored.xmp").string();
    // Runs without RunTool, which sends standard output to /dev/null and would override the
    // redirection into the file.
    ASSERT_EQ(std::system(read_back.c_str()), 0) << read_back;
    const std::vector<std::uint8_t> stored = ReadFile(dir / "stored.xmp");
    ASSERT_FALSE(stored.empty());

    std::string packet;
    std::string flag;
    utils::Error err = WalkMetadata(
        ReadFile(image), {.exif = false, .iptc = false},
        [&](const Entry& e) {
          if (e.name == "MotionPhoto") flag = std::get<std::string>(e.value);
        },
        [&](std::string_view p) { packet = p; });
    ASSERT_FALSE(err) << err.message();
    // For the TIFF this also covers the fallback that takes the packet from the XMLPacket tag when
    // exiv2 offers none.
    EXPECT_EQ(packet, std::string(stored.begin(), stored.end()));
    EXPECT_THAT(packet, HasSubstr("<Camera:MotionPhoto>1</Camera:MotionPhoto>"));
    EXPECT_EQ(flag, "1");  // the parsed tags are still reported
  }
}

TEST(ReadPrefix, StopsAtTheLimitAndAtTheEnd) {
  std::istringstream in(std::string(100, 'x'));
  auto head = ReadPrefix(in, 30);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 30u);
  // Continues at byte 30, where the first call stopped. Asking for more than the stream holds
  // returns the remaining 70 bytes, because reaching the end is not an error.
  auto rest = ReadPrefix(in, 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 70u);
  std::ifstream missing("/nonexistent/file");
  // A failed open sets the fail bit without the end-of-file bit, which is how ReadPrefix tells a
  // broken stream from one that is merely finished.
  EXPECT_FALSE(ReadPrefix(missing, 10));
}

}  // namespace
}  // namespace vantorelm::photo
