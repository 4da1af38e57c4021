// Photo metadata from any image bytes: the EXIF, IPTC and XMP reader, the
// keyword list and the metadata record of an upload (rationals with zero
// denominators, odd time texts, huge dimensions) give values or errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "core/pkg/photo/exif.h"
#include "core/pkg/photo/metadata.h"
#include "core/pkg/photo/stub_platform_for_test.h"
#include "core/pkg/utils/fuzz_support.h"

namespace {

using namespace vantorelm;

// Each reader owns a copy of the bytes and a position of its own, so nothing it does reaches
// another reader or the source it came from.
class MemoryReader : public media::ReadCloserWithSize {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  utils::Result<size_t> Read(char* buf, size_t size) override {
    // The position never passes the end, so the subtraction cannot wrap. With 10 bytes and a
    // buffer of 8, the calls return 8, then 2, then 0, and 0 is how the end of the data shows.
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  utils::Error Close() override { return {}; }
  utils::Error Release() override { return {}; }
  utils::Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class MemorySource : public photo::OriginalSource {
 public:
  // Replaces the stub's default name of iOS, so extraction runs as it would for the command line.
  explicit MemorySource(std::string data) : data_(std::move(data)) { platform_.name = "cli"; }
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string&) override {
    return std::unique_ptr<media::ReadCloserWithSize>(std::make_unique<MemoryReader>(data_));
  }
  platform::Platform& GetPlatform() override { return platform_; }
  utils::Result<int64_t> GetOriginalSize(const std::string&) override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  photo::testing::StubPlatform platform_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  // The length is given explicitly, so NUL bytes inside the input stay in the text.
  const std::string text(reinterpret_cast<const char*>(data), size);

  photo::WalkOptions all;
  all.all_exif_directories = true;
  (void)photo::WalkMetadata(bytes, all, [](const photo::Entry&) {}, [](std::string_view) {});
  (void)photo::ReadExif(bytes);
  (void)photo::ParseExifBlock(bytes);
  {
    std::istringstream in(text);
    (void)photo::ExtractPhotoTags(in, "jpg");
  }
  {
    MemorySource source(text);
    platform::LocalMediaItem item;
    // The path is fixed and the source ignores it, so no file is opened and only the bytes vary
    // between runs.
    item.LocalReference = "/photos/IMG_20230415_143012.jpg";
    item.Name = "IMG_20230415_143012.jpg";
    (void)photo::ExtractPhotoMetaData(utils::Context::Background(), item, source);
  }
  // A date and an offset as EXIF writes them, split at the first NUL.
  size_t nul = text.find('\0');
  // Input "a", NUL, "b" gives the parts "a" and "b". A NUL in last place gives an empty second
  // part, since a substring may start at the very end.
  if (nul != std::string::npos) {
    (void)photo::ParseExifTime(std::string_view(text).substr(0, nul), std::string_view(text).substr(nul + 1));
  }
  (void)photo::CutAtCharacter(text, size / 2);
  return 0;
}
