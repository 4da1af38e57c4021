/*
 * Loads ONNX Runtime through dlopen, keeps one session per model name and turns an input byte
 * buffer into rows of floats. A run first brings up the process-wide Runtime, then takes the
 * runner's own lock, finds or builds the session, checks the shape against the buffer, runs the
 * model and copies the checked output. Path lookup and file reading serve the library load and the
 * session build. Failures travel back as error results, and a runtime status becomes an error
 * through StatusError, which also frees it.
 */
#include "core/pkg/ml/onnx.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <utility>

#include "core/pkg/ml/ort_api.h"

namespace vantorelm::ml {

namespace {

// The real models are a few tens of MiB; anything near this is no model.
constexpr std::uintmax_t kMaxModelFileBytes = std::uintmax_t{1} << 30;

// Runs `f` when the scope ends, on every path.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  // Callers capture by reference and declare the guard right after the resource exists. Guards in
  // one scope therefore fire in reverse order: in RunOnnx the shape info goes before the output,
  // and the input tensor before its memory info.
  F f_;
};

// The runtime as the process holds it: loaded once, never unloaded (sessions
// of every runner live in it), one environment for all runners.
struct Runtime {
  // Held while the runtime is started or the path is set. Once env is non-null neither api nor env
  // is written again, which is why a runner may read both without this lock after StartRuntime has
  // succeeded.
  std::mutex mu;
  std::string library_path;
  // Can be set while env is still null: the library loaded but creating the environment failed.
  // The next attempt then skips the load and retries only the environment.
  void* handle = nullptr;
  ort::Api api;
  ort::OrtEnv* env = nullptr;
};

Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime();  // never destroyed: sessions may outlive static destructors
  return *runtime;
}

// Takes over the status and releases it, so a caller must not touch it afterwards. The text
// belongs to the status, hence the copy into a string before the release.
utils::Error StatusError(const ort::Api& api, ort::OrtStatus* status) {
  const char* text = api.GetErrorMessage(status);
  std::string message = text ? text : "unknown ONNX Runtime error";
  const int code = api.GetErrorCode(status);
  api.ReleaseStatus(status);
  return utils::NewError(fmt::format("{} (code {})", message, code));
}

// Present for the lookups: a path that can be examined and is not a folder.
bool IsPresentFile(const std::string& path) {
  // stat follows symbolic links, so a link to a real file counts as present and a dangling one
  // does not.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::string& folder, std::string_view name) {
  // With no folder known the bare name comes back. For the library, StartRuntime then refuses it
  // because it contains no slash.
  if (folder.empty()) return std::string(name);
  return (std::filesystem::path(folder) / name).string();
}

// The first folder holding `name`, else the program folder's path of it.
std::string Lookup(const SearchFolders& folders, std::string_view name) {
  for (const std::string* folder : {&folders.program, &folders.development}) {
    if (folder->empty()) continue;
    std::string candidate = Join(*folder, name);
    if (IsPresentFile(candidate)) return candidate;
  }
  return Join(folders.program, name);
}

utils::Result<std::string_view> ModelFile(std::string_view model) {
  if (model == kDetectorModel) return kDetectorModelFile;
  if (model == kEmbedderModel) return kEmbedderModelFile;
  return utils::Unexpected(utils::NewError(fmt::format("unknown model {}", model)));
}

// Loads the library and creates the environment once; a failed attempt is
// made again by the next run. Returns the functions of the runtime.
utils::Result<const ort::Api*> StartRuntime() {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mu);
  // A non-null env marks the start as complete, so later runs pay only for the lock and this test.
  if (rt.env != nullptr) return &rt.api;
  if (rt.handle == nullptr) {
    const std::string path = rt.library_path.empty() ? GetOnnxLibPath() : rt.library_path;
    // Only a path with a folder: a bare name would make dlopen search the
    // library path and whatever folders the environment names.
    if (path.find('/') == std::string::npos) {
      return utils::Unexpected(utils::NewError(fmt::format("library path {} has no folder", path)));
    }
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load instead of
    // surfacing in the middle of a run. RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded later; the code reaches them through dlsym.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return utils::Unexpected(
          utils::NewError(fmt::format("failed to load {}: {}", path, why ? why : "unknown error")));
    }
    // Each step passes null on to the next, so the single test of table covers a missing symbol, a
    // missing base and a library that does not offer kApiVersion.
    auto get_base = reinterpret_cast<ort::GetApiBaseFn>(dlsym(handle, ort::kGetApiBaseSymbol));
    const ort::OrtApiBase* base = get_base ? get_base() : nullptr;
    const ort::OrtApi* table = base && base->GetApi ? base->GetApi(ort::kApiVersion) : nullptr;
    if (table == nullptr) {
      const char* version = base && base->GetVersionString ? base->GetVersionString() : "unknown";
      dlclose(handle);
      return utils::Unexpected(utils::NewError(
          fmt::format("{} (version {}) offers no C API version {}", path, version, ort::kApiVersion)));
    }
    // Stored only once the function table is in hand. Until then a failed attempt leaves handle
    // null, and the next one works out the path afresh.
    rt.handle = handle;
    rt.api = ort::ReadApi(table);
  }
  ort::OrtEnv* env = nullptr;
  if (ort::OrtStatus* st = rt.api.CreateEnv(ort::kLogError, "vantorelm", &env)) {
    return utils::Unexpected(StatusError(rt.api, st));
  }
  rt.env = env;
  // The environment exists from here on; a failure to switch telemetry off is
  // reported once and not tried again.
  if (ort::OrtStatus* st = rt.api.DisableTelemetryEvents(env)) {
    return utils::Unexpected(utils::Errorf("failed to disable ONNX Runtime telemetry: {}", StatusError(rt.api, st)));
  }
  return &rt.api;
}

std::string ShapeText(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, " ")); }

}  // namespace

SearchFolders SearchFoldersFor(const std::string& program_folder) {
  SearchFolders f;
  f.program = program_folder;
  if (!program_folder.empty()) {
    // For "/opt/app/bin" the development folder is "/opt/app/core/pkg/ml/onnx". The argument must
    // not end in a slash: parent_path of "/opt/app/bin/" is "/opt/app/bin", which would move the
    // folder one level down.
    f.development = (std::filesystem::path(program_folder).parent_path() / kDevelopmentFolder).string();
  }
  return f;
}

SearchFolders DefaultSearchFolders() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return SearchFoldersFor(exe.parent_path().string());
}

std::string GetOnnxLibPath() { return GetOnnxLibPath(DefaultSearchFolders()); }

std::string GetOnnxLibPath(const SearchFolders& folders) { return Lookup(folders, kLibraryFile); }

utils::Result<std::string> GetONNXModelPath(std::string_view model) {
  return GetONNXModelPath(model, DefaultSearchFolders());
}

utils::Result<std::string> GetONNXModelPath(std::string_view model, const SearchFolders& folders) {
  auto file = ModelFile(model);
  if (!file) return utils::Unexpected(file.error());
  // Success does not mean the file exists, since Lookup falls back to a path it has not found. A
  // missing model shows up in ReadModelFile.
  return Lookup(folders, *file);
}

utils::Result<std::vector<std::uint8_t>> ReadModelFile(std::string_view model, const std::string& path) {
  auto fail = [&](utils::Error cause) {
    return utils::Unexpected(utils::Errorf("failed to read ONNX {} model from {}: {}", model, path, cause));
  };
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    // Only a missing file gets kErrNotFound in its cause; other failures carry just the system's
    // message.
    utils::Error cause = ec == std::errc::no_such_file_or_directory
                             ? utils::Errorf("{}: {}", ec.message(), utils::kErrNotFound)
                             : utils::NewError(ec.message());
    return fail(cause);
  }
  if (size > kMaxModelFileBytes) return fail(utils::NewError(fmt::format("file of {} bytes is too large", size)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(utils::NewError(std::strerror(errno)));
  // The buffer takes the size measured above. An empty file gives an empty vector and counts as
  // success, leaving it to session creation to judge the content.
  std::vector<std::uint8_t> data(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (in.gcount() != static_cast<std::streamsize>(data.size())) {
    return fail(utils::NewError("file shorter than its size"));
  }
  return data;
}

utils::Result<std::vector<std::uint8_t>> GetONNXModelData(std::string_view model) {
  auto path = GetONNXModelPath(model);
  if (!path) return utils::Unexpected(path.error());
  return ReadModelFile(model, *path);
}

void SetSharedLibraryPath(std::string path) {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mu);
  rt.library_path = std::move(path);
}

QuorvOnnxRunner::QuorvOnnxRunner(utils::Logger logger, ModelPathFunc model_path)
    : logger_(std::move(logger)), model_path_(std::move(model_path)) {}

QuorvOnnxRunner::~QuorvOnnxRunner() { Close(); }

void QuorvOnnxRunner::Close() {
  // Waits for a run in progress, so no session is released while in use. A repeated call,
  // including the one from the destructor, finds the map empty and returns.
  std::unique_lock lock(mu_);
  if (sessions_.empty()) return;
  const ort::Api& api = TheRuntime().api;  // sessions exist only once the runtime is up
  for (auto& [name, session] : sessions_) api.ReleaseSession(session);
  // Without this the map would keep released pointers, which the next run would use and the next
  // Close would release again.
  sessions_.clear();
}

utils::Result<std::vector<std::vector<float>>> QuorvOnnxRunner::RunOnnx(const std::string& model_name,
                                                                       const platform::ByteString& input,
                                                                       const std::vector<int64_t>& shape) {
  using Rows = std::vector<std::vector<float>>;
  // Comes before mu_ is taken, and the runtime's lock is already free again when this returns.
  // Every run calls it, because any of them may be the first.
  auto started = StartRuntime();
  if (!started) return utils::Unexpected(utils::Errorf("failed to initialize ONNX Runtime: {}", started.error()));
  const ort::Api& api = **started;
  ort::OrtEnv* env = TheRuntime().env;

  // Held to the end of the function, so it covers building the session, the run and copying the
  // output.
  std::unique_lock lock(mu_);
  auto found = sessions_.find(model_name);
  if (found == sessions_.end()) {
    ort::OrtSessionOptions* options = nullptr;
    if (ort::OrtStatus* st = api.CreateSessionOptions(&options)) {
      return utils::Unexpected(utils::Errorf("failed to create session options: {}", StatusError(api, st)));
    }
    Finally release_options([&] { api.ReleaseSessionOptions(options); });
    auto data = [&]() -> utils::Result<std::vector<std::uint8_t>> {
      if (!model_path_) return GetONNXModelData(model_name);
      // Called with mu_ held, so the function must not call RunOnnx or Close on this runner. With
      // a custom function, the check for known model names in ModelFile is not applied.
      auto path = model_path_(model_name);
      if (!path) return utils::Unexpected(path.error());
      return ReadModelFile(model_name, *path);
    }();
    if (!data) return utils::Unexpected(utils::Errorf("failed to get ONNX model data: {}", data.error()));
    ort::OrtSession* session = nullptr;
    if (ort::OrtStatus* st = api.CreateSessionFromArray(env, data->data(), data->size(), options, &session)) {
      return utils::Unexpected(utils::Errorf("failed to create session: {}", StatusError(api, st)));
    }
    // Reached only with a finished session. The input is checked afterwards, so a bad shape on a
    // first run still leaves the session stored for the next one.
    found = sessions_.emplace(model_name, session).first;
  }
  ort::OrtSession* session = found->second;

  // The tensor covers exactly the bytes the shape names; a shorter buffer
  // would let the runtime read past it.
  size_t needed = 1;
  for (int64_t d : shape) {
    if (d < 0) {
      return utils::Unexpected(utils::NewError(
          fmt::format("failed to create input tensor: negative dimension in shape {}", ShapeText(shape))));
    }
    const auto dim = static_cast<size_t>(d);
    // Dividing avoids the overflow that multiplying first would cause. With a 64-bit size_t,
    // needed at 2^40 and dim at 2^30, the limit is 2^34 - 1, so the shape is refused. A zero
    // dimension skips the division and makes needed 0.
    if (dim != 0 && needed > std::numeric_limits<size_t>::max() / dim) {
      return utils::Unexpected(
          utils::NewError(fmt::format("failed to create input tensor: shape {} is too large", ShapeText(shape))));
    }
    needed *= dim;
  }
  if (input.size() < needed) {
    return utils::Unexpected(utils::NewError(fmt::format(
        "failed to create input tensor: {} input bytes for shape {} of {} bytes", input.size(), ShapeText(shape),
        needed)));
  }
  ort::OrtMemoryInfo* memory = nullptr;
  if (ort::OrtStatus* st = api.CreateCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemTypeDefault, &memory)) {
    return utils::Unexpected(utils::Errorf("failed to create input tensor: {}", StatusError(api, st)));
  }
  Finally release_memory([&] { api.ReleaseMemoryInfo(memory); });
  ort::OrtValue* tensor = nullptr;
  // The runtime only reads an input tensor; the caller's bytes are not copied.
  if (ort::OrtStatus* st = api.CreateTensorWithDataAsOrtValue(
          memory, const_cast<std::uint8_t*>(input.data()), needed, shape.data(), shape.size(), ort::kElementUint8,
          &tensor)) {
    return utils::Unexpected(utils::Errorf("failed to create input tensor: {}", StatusError(api, st)));
  }
  Finally release_tensor([&] { api.ReleaseValue(tensor); });

  // These must match the names in the model's graph; a model that names its input or output
  // differently fails in Run.
  const char* input_names[] = {"input"};
  const char* output_names[] = {"output"};
  const ort::OrtValue* inputs[] = {tensor};
  // Null asks the runtime to allocate the output itself, which makes this function responsible for
  // releasing it.
  ort::OrtValue* output = nullptr;
  if (ort::OrtStatus* st = api.Run(session, nullptr, input_names, inputs, 1, output_names, 1, &output)) {
    return utils::Unexpected(utils::Errorf("failed to run session: {}", StatusError(api, st)));
  }
  Finally release_output([&] { api.ReleaseValue(output); });

  auto bad_output = [](std::string why) {
    return utils::Unexpected(utils::NewError("failed to read session output: " + why));
  };
  ort::ONNXType value_type{};
  if (ort::OrtStatus* st = api.GetValueType(output, &value_type)) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  // Must come before the shape query, which applies to tensors only.
  if (value_type != ort::kTypeTensor) return bad_output("output is not a tensor");
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (ort::OrtStatus* st = api.GetTensorTypeAndShape(output, &info)) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  Finally release_info([&] { api.ReleaseTensorTypeAndShapeInfo(info); });
  ort::ONNXTensorElementDataType element{};
  size_t rank = 0;
  size_t count = 0;
  if (ort::OrtStatus* st = api.GetTensorElementType(info, &element)) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  // The data pointer fetched later is untyped, so this test is what justifies reading it as float.
  if (element != ort::kElementFloat) return bad_output(fmt::format("element type {} is not float", int{element}));
  if (ort::OrtStatus* st = api.GetDimensionsCount(info, &rank)) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  // The rank is fetched first so that the buffer has room for every dimension written into it.
  std::vector<int64_t> dims(rank);
  if (ort::OrtStatus* st = api.GetDimensions(info, dims.data(), dims.size())) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  if (rank < 2) return bad_output(fmt::format("shape {} has fewer than 2 dimensions", ShapeText(dims)));
  if (ort::OrtStatus* st = api.GetTensorShapeElementCount(info, &count)) {
    return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
  }
  // A negative dimension would turn into a huge size_t in the casts below.
  if (dims[0] < 0 || dims[1] < 0) return bad_output(fmt::format("shape {} is not concrete", ShapeText(dims)));
  const auto rows = static_cast<size_t>(dims[0]);
  const auto width = static_cast<size_t>(dims[1]);
  // Only dimension 0 x dimension 1 values are read, and never more than the
  // tensor holds (a later dimension of 0 leaves it empty).
  if (width != 0 && rows > count / width) {
    return bad_output(fmt::format("shape {} holds only {} values", ShapeText(dims), count));
  }
  Rows result;
  if (rows * width > 0) {
    void* raw = nullptr;
    if (ort::OrtStatus* st = api.GetTensorMutableData(output, &raw)) {
      return utils::Unexpected(utils::Errorf("failed to read session output: {}", StatusError(api, st)));
    }
    const auto* values = static_cast<const float*>(raw);
    result.reserve(rows);
    // Copies the values, since the output tensor is released on return. For [2 3 4], row 0 takes
    // values 0 to 2 and row 1 values 3 to 5; the other 18 are left unread.
    for (size_t i = 0; i < rows; ++i) result.emplace_back(values + i * width, values + (i + 1) * width);
  } else {
    // Keeps the row count when rows are merely empty: [5 0] gives five empty rows, while [0 5]
    // gives none.
    result.resize(width == 0 ? rows : 0);
  }
  logger_.Debug("ONNX model run completed", {{"model", model_name}, {"shape", ShapeText(dims)}});
  return result;
}

}  // namespace vantorelm::ml
