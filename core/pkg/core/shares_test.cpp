// Share links, share keys and QR images: the plain functions under the share
// operations.
#include "core/pkg/core/shares.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <qrencode.h>

#include <string>
#include <vector>

#include "core/pkg/core/qr.h"

namespace vantorelm::core {
namespace {

// Two lowercase digits for each byte, high half first: 0x2b gives "2b". The expected keys below
// are written the same way, so they compare as plain text.
std::string Hex(const crypto::ByteString& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The inverse of Hex: "2b" is read as 43 and becomes one byte. Passwords kept as hex reach the
// derivation byte for byte, whatever encoding the source file has. A single digit left at the end
// is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t j = 0; j + 1 < h.size(); j += 2) out += static_cast<char>(std::stoi(h.substr(j, 2), nullptr, 16));
  return out;
}

TEST(ShareLinkTest, ExtractURLParts) {
  struct Case {
    std::string link;
    uint64_t id;
    std::string password;
    std::string err;  // empty: parses
  };
  // A last segment that is no decimal number still parses, with id 0: letters, a minus sign, and
  // 18446744073709551616, which is 2^64 and one more than uint64_t holds. A missing password or
  // path is an error instead.
  const std::vector<Case> cases = {
      {"https://share.example.com/s/12345#Abc123", 12345, "Abc123", ""},
      {"https://share.example.com/12345?x=1#pw%20with%20blank", 12345, "pw with blank", ""},
      {"https://share.example.com/s/abc#pw", 0, "pw", ""},
      {"https://share.example.com/s/-3#pw", 0, "pw", ""},
      {"https://share.example.com/s/18446744073709551616#pw", 0, "pw", ""},
      {"https://share.example.com/s/12345", 0, "", "password not found in URL"},
      {"https://share.example.com/s/12345#", 0, "", "password not found in URL"},
      {"https://share.example.com#pw", 0, "", "invalid URL structure, could not find shareId"},
      {"https://share.example.com?a=b#pw", 0, "", "invalid URL structure, could not find shareId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto parts = ExtractURLParts(c.link);
    if (!c.err.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().message(), c.err);
      // A failed result has no parts to compare.
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->share_id, c.id);
    EXPECT_EQ(parts->password, c.password);
  }
  EXPECT_FALSE(ExtractURLParts("not a url at all"));
}

TEST(ShareLinkTest, DisplayFormHasNeitherSchemeQueryNorPassword) {
  // The port belongs to the host and stays; the query and the fragment go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://share.example.com/s/42", "share.example.com/s/42"},
      {"http://127.0.0.1:8080/share/7?ref=x", "127.0.0.1:8080/share/7"},
      {"https://share.example.com/s/42#secret", "share.example.com/s/42"},
  };
  for (const auto& [link, want] : cases) {
    auto display = LinkDisplayOf(link);
    ASSERT_TRUE(display) << link;
    EXPECT_EQ(*display, want);
  }
}

// The rows come from testdata/share_key_vectors.py (Python's hashlib and hmac).
TEST(ShareKeysTest, MatchIndependentlyComputedVectors) {
  struct Vector {
    const char* password_hex;
    uint64_t iterations;
    const char* access_key;
    const char* index_key;
  };
  // The first row uses exactly the lowest count allowed. The second uses one more, so a derivation
  // that ignored its argument and always ran 1,000,000 rounds would fail.
  const Vector vectors[] = {
      {"636f727265637420686f727365206261747465727920737461706c65", 1000000,
       "9b1323a7522abe22618e16bdfbf21b77075bcde1c50a0add42b09a1ea08cbc46",
       "ab4987dbf51c00d54c7c9bb5300e337a5f56de09235e2b07b4b399813ee22bce"},
      {"4772c3bcc39f6520617573205769656e20e29c93", 1000001,
       "52f9e4c479d900680304e4c04a7b75838541cf19c05b0810291f9907615053dc",
       "d0725d29fe90cb94c34c9a5c764e0e32adf865cda4dd685e5f7b32eb1e479711"},
  };
  for (const auto& v : vectors) {
    auto keys = getShareKeys(Unhex(v.password_hex), v.iterations);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(Hex(keys->access_key), v.access_key);
    EXPECT_EQ(Hex(keys->share_index_key), v.index_key);
  }
}

TEST(ShareKeysTest, RefusesTooFewIterations) {
  // Zero, as from a count never set, and the last value below the limit.
  for (uint64_t n : {uint64_t{0}, uint64_t{999'999}}) {
    auto keys = getShareKeys("pw", n);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), "insufficient iteration count");
  }
}

// Pixels lie row after row without padding, `components` bytes each. All sizes stay 0 when the
// header cannot be read, which the width check in the test then reports.
struct Decoded {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;
};

Decoded DecodeJpeg(const std::vector<uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before the decompressor is created, because creating it
  // can already report errors.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  Decoded d;
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return d;
  // The output sizes are final only after this call, so the buffer is sized below it.
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.output_components;
  d.pixels.resize(static_cast<size_t>(d.width) * d.height * d.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so each turn computes the start of the next
    // row anew; this also ends the loop.
    JSAMPROW row = d.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * d.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// The image is compared with the symbol libqrencode itself gives for the
// text at level Q: every module's centre pixel has the module's colour.
TEST(QrCodeTest, JpegGeometryFollowsTheSymbolMatrix) {
  const std::vector<std::string> texts = {
      "0123",  // numeric: a version-1 symbol
      "https://share.example.com/s/1234567#aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1",
      std::string(600, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    // Version 0 lets the library choose the smallest symbol that fits. The reference must use
    // level Q like the code under test, or version and width would differ.
    QRcode* ref = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1);
    ASSERT_NE(ref, nullptr);
    auto symbol = EncodeQrSymbol(text);
    ASSERT_TRUE(symbol) << symbol.error().message();
    EXPECT_EQ(symbol->version, ref->version);
    ASSERT_EQ(symbol->width, ref->width);
    auto jpeg = RenderQrJpeg(*symbol);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    const Decoded d = DecodeJpeg(*jpeg);
    // 20 pixels for each module and a border of 40 on each side: 21 modules give 420 + 80 = 500.
    const int side = ref->width * 20 + 80;
    ASSERT_EQ(d.width, side);
    ASSERT_EQ(d.height, side);
    ASSERT_EQ(d.components, 1);
    auto px = [&](int x, int y) { return d.pixels[static_cast<size_t>(y) * d.width + x]; };
    int wrong = 0;
    for (int y = 0; y < ref->width; ++y) {
      for (int x = 0; x < ref->width; ++x) {
        // The lowest bit of a libqrencode module is its colour, 1 for dark; the other bits
        // describe its role in the symbol.
        const bool dark = ref->data[y * ref->width + x] & 1;
        // Skips the border and goes to the middle of the module: module (0, 0) is read at (50,
        // 50). JPEG blurs the edges between modules, the middle keeps its colour.
        const int v = px(40 + x * 20 + 10, 40 + y * 20 + 10);
        // JPEG is lossy, so dark may reach 64 and light may fall to 192; a grey in between is
        // wrong for either. Counting gives one failure per image, not one per module.
        wrong += dark ? v > 64 : v < 192;
      }
    }
    EXPECT_EQ(wrong, 0);
    // Samples every 7th pixel along four lines near the edges, well inside the 40-pixel border.
    for (int j = 0; j < side; j += 7) {  // the border is white all round
      EXPECT_GT(px(j, 5), 240);
      EXPECT_GT(px(5, j), 240);
      EXPECT_GT(px(j, side - 6), 240);
      EXPECT_GT(px(side - 6, j), 240);
    }
    QRcode_free(ref);
  }
  auto v1 = EncodeQrSymbol("0123");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1);
  // Version 1 is 21 modules wide, so the formula is checked here against a fixed number as well.
  EXPECT_EQ(v1->width * 20 + 80, 500);
}

TEST(QrCodeTest, TextTooLongForVersion40Fails) {
  auto symbol = EncodeQrSymbol(std::string(3000, 'x'));  // level Q holds 1,663 bytes at most
  ASSERT_FALSE(symbol);
  // The wording is left open; the test only asks that the failure explains itself.
  EXPECT_FALSE(symbol.error().message().empty());
}

}  // namespace
}  // namespace vantorelm::core
