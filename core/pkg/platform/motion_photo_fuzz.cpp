// Motion photos: any still image bytes give the offset of the embedded video
// (inside the bytes held) or none, and the XMP packet reader takes any text.
// The video behind a found offset goes through the transcoding decision.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pkg/platform/motion.h"
#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/utils/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorelm::utils::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorelm;
  if (size == 0) return 0;
  static constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "heic", "heif", "avif", "png"};
  const std::string_view extension = kExtensions[(data[0] & 0x7f) % std::size(kExtensions)];
  // The top bit says the reader holds only the first part of a larger photo.
  const bool partial = data[0] & 0x80;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const int64_t held = static_cast<int64_t>(bytes.size());
  const int64_t full = partial ? held * 2 + 1 : held;

  mp4ffseg::MemoryReadSeeker reader(bytes);
  platform::MotionPhotoOffset found = platform::motionPhotoVideoOffset(reader, extension, full);
  auto pos = mp4ffseg::Tell(reader);
  if (!pos || *pos != 0) __builtin_trap();
  if (found.offset >= 0) {
    if (partial || found.offset >= held) __builtin_trap();
    std::vector<uint8_t> video(bytes.begin() + found.offset, bytes.end());
    mp4ffseg::MemoryReadSeeker video_reader(std::move(video));
    (void)platform::needsTranscoding(video_reader, held - found.offset);
  }

  (void)platform::parseMotionPhotoXMPPacket(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return 0;
}
