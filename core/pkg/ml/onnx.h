// The ONNX model runner: the one object that talks to ONNX Runtime.
//
// `QuorvOnnxRunner` runs the two face models ("yolov5s", the detector, and
// "facenet", the embedder) on tensors of 8-bit values and returns their 32-bit
// float output as rows. It loads each model file once, on the model's first
// successful run, and keeps that session until `Close`. The runtime library is
// loaded once per process, from the path `SetSharedLibraryPath` fixed (the
// dependency container sets it to `GetOnnxLibPath()` before the first run), and
// one environment (log level error, telemetry off) serves every runner.
//
// The library and the model files are looked up beside the running executable
// first, then in the development folder "core/pkg/ml/onnx" below the parent of
// the executable's folder; never below the working directory, which anyone who
// starts the program may choose.
//
// Safe for concurrent use: runs are strictly one at a time across both models
// (one exclusive lock guards the sessions and every run), and the environment
// is created exactly once even when the first runs start together.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::ml {

namespace ort {
struct OrtSession;
}

inline constexpr std::string_view kDetectorModel = "yolov5s";
inline constexpr std::string_view kEmbedderModel = "facenet";
inline constexpr std::string_view kDetectorModelFile = "yolov5sprepost.onnx";
inline constexpr std::string_view kEmbedderModelFile = "mobilefacenet_pre.onnx";
// The runtime library's file name on this system.
inline constexpr std::string_view kLibraryFile = "libonnxruntime.so.1";
// Below the parent of the executable's folder.
inline constexpr std::string_view kDevelopmentFolder = "core/pkg/ml/onnx";

// Where the library and the models are looked for, in this order.
struct SearchFolders {
  std::string program;      // the running executable's folder
  std::string development;  // kDevelopmentFolder below the program folder's parent
};

// The folders of the running executable (from /proc/self/exe); both empty
// when it cannot be resolved.
SearchFolders DefaultSearchFolders();
// The folders for an executable living in `program_folder`.
SearchFolders SearchFoldersFor(const std::string& program_folder);

// The library beside the executable when it is there (and no folder), else the
// one in the development folder when that is there, else the path beside the
// executable (whose load then fails with its name).
std::string GetOnnxLibPath();
std::string GetOnnxLibPath(const SearchFolders& folders);

// The model's file beside the executable when it is there, else in the
// development folder when it is there, else the path beside the executable.
// A name other than "yolov5s" and "facenet" fails with "unknown model <name>".
utils::Result<std::string> GetONNXModelPath(std::string_view model);
utils::Result<std::string> GetONNXModelPath(std::string_view model, const SearchFolders& folders);

// The whole model file: "failed to read ONNX <model> model from <path>: <cause>".
utils::Result<std::vector<std::uint8_t>> GetONNXModelData(std::string_view model);
// The same with the path given (a file above 1 GiB is refused unread).
utils::Result<std::vector<std::uint8_t>> ReadModelFile(std::string_view model, const std::string& path);

// Fixes the runtime library the process loads. Only the first successful load
// counts: later calls change nothing once the runtime is up.
void SetSharedLibraryPath(std::string path);

class QuorvOnnxRunner : public platform::OnnxRunner {
 public:
  // The model's path for a model name; GetONNXModelPath when not given.
  using ModelPathFunc = std::function<utils::Result<std::string>(std::string_view model)>;

  explicit QuorvOnnxRunner(utils::Logger logger, ModelPathFunc model_path = {});
  ~QuorvOnnxRunner() override;
  QuorvOnnxRunner(const QuorvOnnxRunner&) = delete;
  QuorvOnnxRunner& operator=(const QuorvOnnxRunner&) = delete;

  // One run over the first product-of-shape bytes of `input`, which is handed
  // to the runtime without a copy and must stay untouched until the call
  // returns. Row i of the result holds output values i*width..(i+1)*width-1
  // (rows = dimension 0, width = dimension 1). Fails with the failed step's
  // words around the cause: "failed to initialize ONNX Runtime", "failed to
  // get ONNX model data", "failed to create session", "failed to create input
  // tensor", "failed to run session", ...; a failure before the session is
  // stored leaves nothing behind, so the next run tries again.
  utils::Result<std::vector<std::vector<float>>> RunOnnx(const std::string& model_name,
                                                         const platform::ByteString& input,
                                                         const std::vector<int64_t>& shape) override;

  // Releases every session; the next run of a model loads its file again.
  void Close();

 private:
  utils::Logger logger_;
  ModelPathFunc model_path_;
  // Only the exclusive side is taken: it guards sessions_ and every run.
  std::shared_mutex mu_;
  std::unordered_map<std::string, ort::OrtSession*> sessions_;
};

}  // namespace vantorelm::ml
