#include "core/pkg/core/qr.h"

#include <errno.h>
#include <qrencode.h>
#include <stdio.h>
#include <string.h>

#include <csetjmp>
#include <memory>
#include <string>

#include <jpeglib.h>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// libjpeg reports fatal errors through a callback that must not return; the
// jump brings control back to the encoder's frame with the library's text.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, mgr->message);
  std::longjmp(mgr->jump, 1);
}

// The encoder's sink: a growable buffer owned by libjpeg until it finishes
// (jpeg_mem_dest), copied out and freed here whatever the outcome.
struct MemDest {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~MemDest() { free(data); }
};

}  // namespace

utils::Result<QrSymbol> EncodeQrSymbol(std::string_view text) {
  if (text.empty()) return utils::Unexpected(utils::NewError("empty text"));
  // QRcode_encodeString needs a NUL-terminated text; one with an inner NUL is
  // encoded as 8-bit data instead, so no byte is dropped.
  const std::string copy(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (copy.find('\0') == std::string::npos) {
    code.reset(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(copy.size()), reinterpret_cast<const unsigned char*>(copy.data()),
                                 0, QR_ECLEVEL_Q));
  }
  if (!code) {
    const int e = errno;
    if (e == ERANGE) return utils::Unexpected(utils::NewError("input data too large"));
    return utils::Unexpected(utils::NewError(e ? std::string(strerror(e)) : std::string("encoding failed")));
  }
  QrSymbol symbol;
  symbol.version = code->version;
  symbol.width = code->width;
  const size_t n = static_cast<size_t>(code->width) * code->width;
  symbol.dark.resize(n);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (size_t j = 0; j < n; ++j) symbol.dark[j] = (code->data[j] & 1) != 0;
  return symbol;
}

utils::Result<std::vector<uint8_t>> RenderQrJpeg(const QrSymbol& symbol) {
  if (symbol.width <= 0 || symbol.dark.size() != static_cast<size_t>(symbol.width) * symbol.width) {
    return utils::Unexpected(utils::NewError("invalid QR symbol"));
  }
  const int side = symbol.width * kQrModulePixels + 2 * kQrBorderPixels;
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  MemDest dest;
  std::vector<JSAMPLE> row(static_cast<size_t>(side));
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return utils::Unexpected(utils::NewError(err.message));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &dest.data, &dest.size);
  cinfo.image_width = static_cast<JDIMENSION>(side);
  cinfo.image_height = static_cast<JDIMENSION>(side);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQrJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < side; ++y) {
    const int my = (y - kQrBorderPixels) / kQrModulePixels;
    const bool in_rows = y >= kQrBorderPixels && my < symbol.width;
    for (int x = 0; x < side; ++x) {
      const int mx = (x - kQrBorderPixels) / kQrModulePixels;
      const bool dark = in_rows && x >= kQrBorderPixels && mx < symbol.width && symbol.Dark(mx, my);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::vector<uint8_t>(dest.data, dest.data + dest.size);
}

utils::Result<std::vector<uint8_t>> VantorelmCore::GenerateQrCode(const std::string& text) {
  return utils::MeasureDurationV(logger_, "GenerateQrCode", [&]() -> utils::Result<std::vector<uint8_t>> {
    auto symbol = EncodeQrSymbol(text);
    if (!symbol) return utils::Unexpected(utils::Errorf("could not generate QRCode: {}", symbol.error()));
    auto jpeg = RenderQrJpeg(*symbol);
    if (!jpeg) return utils::Unexpected(utils::Errorf("failed to write QR code to buffer: {}", jpeg.error()));
    return jpeg;
  });
}

}  // namespace vantorelm::core
