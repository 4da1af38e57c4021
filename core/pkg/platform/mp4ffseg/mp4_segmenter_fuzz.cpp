// MP4 files from the camera roll or an archive: the box layer decodes any
// bytes or fails, codec detection and the structure checks answer, and a file
// that decodes is cut into fragmented-MP4 segments (or refused) without
// reading outside the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/pkg/platform/mp4ffseg/box.h"
#include "core/pkg/platform/mp4ffseg/codecs.h"
#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"
#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/utils/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorelm::utils::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using namespace vantorelm::mp4ffseg;
  const std::vector<uint8_t> bytes(data, data + size);

  {
    MemoryReadSeeker r(bytes);
    (void)DetectAVCodecsLoose(r);
  }
  {
    MemoryReadSeeker r(bytes);
    (void)findVideoTkhdMatrixOffset(r);
  }
  {
    MemoryReadSeeker r(bytes);
    if (validateMP4Structure(r)) return 0;
  }
  {
    MemoryReadSeeker r(bytes);
    if (!DecodeFile(r)) return 0;
  }
  const fs::path out = vantorelm::utils::fuzz::ScratchDir() / "segments";
  {
    MemoryReadSeeker r(bytes);
    // A short target makes several segments of the few samples a small input has.
    (void)SplitMP4ToFMP4(r, (out / "seg").string(), 100);
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
