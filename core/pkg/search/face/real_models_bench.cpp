// Faces per second of the installed face models on 12-megapixel photos: one
// iteration detects the faces of a 4000 x 3000 photo (four group photos of the
// face tests, 15 people) and embeds the good ones, as the face indexer does
// after decoding. "faces" counts every face found, "embedded"
// the good ones that also went through the embedder.
//
//   build/bin/vantorelm_face_bench --benchmark_filter=RealModels
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/pkg/media/imaging.h"
#include "core/pkg/ml/onnx.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/face/embedding.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::face {
namespace {

namespace fs = std::filesystem;

void BM_RealModelsFacesPerSecond(benchmark::State& state) {
  const fs::path photos = fs::path(VANTORELM_RUNTIME_DIR).parent_path() / "testdata" / "face-photos";
  if (utils::StartVips()) return state.SkipWithError("libvips did not start");
  std::vector<vips::VImage> parts;
  for (const char* name : {"sample1.jpg", "sample3.jpg", "sample5.jpg", "sample6.jpg"}) {
    std::ifstream in(photos / name, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto decoded = media::DecodeImage(bytes);
    if (!decoded) return state.SkipWithError(decoded.error().message().c_str());
    parts.push_back(decoded->image);
  }
  // Four group photos side by side at their own size on a 4000 x 3000 canvas:
  // scaling them up would blur the faces below the sharpness check.
  const vips::VImage picture = vips::VImage::arrayjoin(parts, vips::VImage::option()->set("across", 2))
                                   .embed(0, 0, 4000, 3000)
                                   .copy_memory();
  const fs::path root = fs::temp_directory_path() / ("vantorelm-face-bench-" + std::to_string(::getpid()));
  auto desktop = platform::NewDesktopPlatform("bench-device", (root / "data").string(), utils::Logger(), true);
  if (!desktop) return state.SkipWithError(desktop.error().message().c_str());
  (*desktop)->OnnxRunner = std::make_shared<ml::QuorvOnnxRunner>(utils::Logger(), [](std::string_view model) {
    return ml::GetONNXModelPath(model, ml::SearchFolders{VANTORELM_RUNTIME_DIR, ""});
  });
  Yolov5FaceRecognizer detector(**desktop, utils::Logger(), false);
  FaceEmbedder embedder(**desktop, utils::Logger(), false);
  auto ctx = utils::Context::Background();

  int64_t faces = 0, embedded = 0;
  for (auto _ : state) {
    auto found = detector.RecognizeFace(ctx, picture);
    if (!found) return state.SkipWithError(found.error().message().c_str());
    std::vector<RawFaceDetection> good;
    for (const auto& d : *found) {
      if (!d.LowQuality) good.push_back(d);
    }
    auto embeddings = embedder.GenerateEmbeddings(ctx, picture, good, 1);
    if (!embeddings) return state.SkipWithError(embeddings.error().message().c_str());
    faces += static_cast<int64_t>(found->size());
    embedded += static_cast<int64_t>(good.size());
    benchmark::DoNotOptimize(embeddings);
  }
  state.counters["faces"] = benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kIsRate);
  state.counters["embedded"] = benchmark::Counter(static_cast<double>(embedded), benchmark::Counter::kIsRate);
  state.counters["photos"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_RealModelsFacesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantorelm::face
