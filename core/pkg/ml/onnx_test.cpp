/*
 * Checks model runs, file lookup and library loading of the ONNX runner against small generated
 * models. A typical runner test writes models into a temporary folder, gives the runner a lookup
 * callback that resolves names there, and compares the rows or the error text of RunOnnx with
 * values the test chose. The lookup tests create placeholder files and check which folder's path
 * comes back. The load test changes the process-wide library path, so it works in a child process
 * that reports through its exit code.
 */
#include "core/pkg/ml/onnx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pkg/ml/tiny_models_test.h"

namespace vantorelm::ml {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::TinyModels;
using testing::WriteTinyModels;
using Rows = std::vector<std::vector<float>>;

// The value at row i, column j is base + i * width + j, so Numbered(2, 16) holds 0 to 15 and then
// 16 to 31. No two cells are equal, which makes a shifted or transposed row visible. Small whole
// numbers are exact as floats, so the tests can compare with ==.
Rows Numbered(int rows, int width, float base = 0) {
  Rows out(rows);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < width; ++j) out[i].push_back(base + static_cast<float>(i * width + j));
  }
  return out;
}

// One byte per element of kDetectorShape: 640 * 640 * 3 = 1,228,800 bytes. The two must change
// together, because the runner refuses an input shorter than its shape.
platform::ByteString DetectorInput() { return platform::ByteString(640 * 640 * 3, 7); }
const std::vector<int64_t> kDetectorShape = {640, 640, 3};
const std::vector<int64_t> kEmbedderShape = {112, 112, 3};

class OnnxRunnerTest : public ::testing::Test {
 protected:
  // TempFolder leaves its path empty when the folder cannot be made. The fatal assertion then
  // skips the test body, which would otherwise write its models relative to the working directory.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // A runner that finds its models in `dir` only.
  QuorvOnnxRunner Runner(const fs::path& dir) {
    // The callback keeps its own copy of `dir`, since the runner calls it long after this function
    // has returned.
    return QuorvOnnxRunner(utils::Logger(), [dir](std::string_view model) {
      return GetONNXModelPath(model, SearchFolders{dir.string(), ""});
    });
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's models. The folder
  // goes with the fixture, after the runner in the test body has been destroyed.
  TempFolder tmp_;
};

// The model file is read once per session: replacing it changes nothing until
// Close drops the sessions.
TEST_F(OnnxRunnerTest, SessionsLiveUntilClose) {
  fs::path dir = tmp_.path() / "models";
  WriteTinyModels(dir, {.detector_rows = Numbered(2, 16)});
  auto runner = std::make_unique<QuorvOnnxRunner>(utils::Logger(), [dir](std::string_view model) {
    return GetONNXModelPath(model, SearchFolders{dir.string(), ""});
  });

  auto first = runner->RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Numbered(2, 16));

  // The replacement differs in row count and in values (one row of 100 to 115), so an answer shows
  // which file it came from. `only` leaves the embedder's file as it was.
  WriteTinyModels(dir, {.detector_rows = Numbered(1, 16, 100), .only = "yolov5s"});
  platform::ByteString face(112 * 112 * 3, 9);
  auto embedded = runner->RunOnnx("facenet", face, kEmbedderShape);
  ASSERT_TRUE(embedded) << embedded.error().message();
  ASSERT_EQ(embedded->size(), 1u);
  // The tests expect the embedder to answer 128 copies of the input's fill byte plus one, here 9 +
  // 1.
  EXPECT_EQ((*embedded)[0], std::vector<float>(128, 10.0f));

  auto again = runner->RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, Numbered(2, 16)) << "the first session answers, not the replaced file";

  // This also prepares the last check: after Close the detector has a new file to load and the
  // embedder has none.
  fs::remove(dir / "mobilefacenet_pre.onnx");
  EXPECT_TRUE(runner->RunOnnx("facenet", face, kEmbedderShape)) << "the session outlives its file";

  // Close does not end the runner's life: the next run of a model has to create its session again.
  runner->Close();
  auto reloaded = runner->RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(*reloaded, Numbered(1, 16, 100));
  EXPECT_FALSE(runner->RunOnnx("facenet", face, kEmbedderShape)) << "closed sessions read their file again";
}

// A failed lookup must not be remembered. Two attempts have to fail alike, and then the same
// runner must succeed once the file is there.
TEST_F(OnnxRunnerTest, MissingModelFailsUntilItExists) {
  fs::path dir = tmp_.path() / "models";
  fs::create_directories(dir);
  QuorvOnnxRunner runner = Runner(dir);
  platform::ByteString face(112 * 112 * 3, 1);
  const std::string path = (dir / "mobilefacenet_pre.onnx").string();

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto missing = runner.RunOnnx("facenet", face, kEmbedderShape);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to get ONNX model data: failed to read ONNX facenet "
                                                      "model from " + path + ": "))
        << missing.error().message();
    // The not-found kind has to survive the two layers of text wrapped around it, so that callers
    // can test for it without reading the message.
    EXPECT_TRUE(utils::Is(missing.error(), utils::kErrNotFound)) << missing.error().message();
  }

  WriteTinyModels(dir, {.only = "facenet"});
  auto found = runner.RunOnnx("facenet", face, kEmbedderShape);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)[0], std::vector<float>(128, 2.0f));
  EXPECT_FALSE(runner.RunOnnx("yolov5s", DetectorInput(), kDetectorShape)) << "the other model is still missing";
}

TEST_F(OnnxRunnerTest, UnreadableModelFailsToCreateSession) {
  fs::path dir = tmp_.path() / "models";
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the runner reads it. The file is readable, so the failure has to come from session
  // creation and not from the lookup.
  std::ofstream(dir / "yolov5sprepost.onnx") << "not a model";
  QuorvOnnxRunner runner = Runner(dir);
  auto res = runner.RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("failed to create session: ")) << res.error().message();
}

TEST_F(OnnxRunnerTest, OutputShapes) {
  struct Case {
    std::string name;
    Rows rows;
    std::string shape;
    Rows want;
  };
  // The case without rows must state its shape, because an empty list carries no row width. In the
  // last but one case 64 values are viewed as 2 x 16 x 2; the runner takes 2 * 16 = 32 of them,
  // which gives the rows 0 to 15 and 16 to 31.
  const std::vector<Case> cases = {
      {"no rows", {}, "0,16", {}},
      {"rows of 16", Numbered(2, 16), "", Numbered(2, 16)},
      {"third dimension of 1", Numbered(3, 16), "3,16,1", Numbered(3, 16)},
      // Only dimension 0 x dimension 1 values are read.
      {"third dimension of 2", Numbered(2, 32), "2,16,2", {Numbered(4, 16)[0], Numbered(4, 16)[1]}},
      {"rows of 20 values", Numbered(1, 20), "", Numbered(1, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder and runner: a runner that already has a session would go on
    // answering with the previous case's model.
    TempFolder dir;
    WriteTinyModels(dir.path(), {.detector_rows = c.rows, .detector_shape = c.shape, .only = "yolov5s"});
    QuorvOnnxRunner runner = Runner(dir.path());
    auto res = runner.RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }
}

TEST_F(OnnxRunnerTest, OutputOfOneDimensionFails) {
  // The 16 values would fill one row, but a row's width is read from the second dimension, so a
  // shape without one is refused.
  WriteTinyModels(tmp_.path(), {.detector_rows = Numbered(1, 16), .detector_shape = "16", .only = "yolov5s"});
  QuorvOnnxRunner runner = Runner(tmp_.path());
  auto res = runner.RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "failed to read session output: shape [16] has fewer than 2 dimensions");
}

TEST_F(OnnxRunnerTest, InputMustCoverTheShape) {
  WriteTinyModels(tmp_.path(), {.only = "facenet"});
  QuorvOnnxRunner runner = Runner(tmp_.path());
  struct Case {
    std::string name;
    size_t bytes;
    std::vector<int64_t> shape;
    std::string error;  // empty: the run succeeds
  };
  // The shape asks for 112 * 112 * 3 = 37,632 bytes. One byte fewer is an error, 50 more are
  // ignored, and a negative dimension is reported as such before any byte count. The cases share
  // one runner, so the last also shows that refused inputs leave it usable.
  const std::vector<Case> cases = {
      {"one byte short", 112 * 112 * 3 - 1, kEmbedderShape,
       "failed to create input tensor: 37631 input bytes for shape [112 112 3] of 37632 bytes"},
      {"negative dimension", 112 * 112 * 3, {112, -112, 3},
       "failed to create input tensor: negative dimension in shape [112 -112 3]"},
      {"longer input uses the first bytes", 112 * 112 * 3 + 50, kEmbedderShape, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ByteString input(c.bytes, 4);
    auto res = runner.RunOnnx("facenet", input, c.shape);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ((*res)[0], std::vector<float>(128, 5.0f));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
  // A shape the model does not take is the runtime's to refuse.
  auto wrong = runner.RunOnnx("facenet", platform::ByteString(64 * 64 * 3), {64, 64, 3});
  // The 64 * 64 * 3 bytes do cover their shape, so the runner's own input check passes and the
  // error carries the prefix of the run step.
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("failed to run session: ")) << wrong.error().message();
}

TEST_F(OnnxRunnerTest, UnknownModelIsRefused) {
  // The braces matter: with `utils::Logger()` as the sole argument this line would declare a
  // function instead of a runner.
  QuorvOnnxRunner runner(utils::Logger{});
  auto res = runner.RunOnnx("resnet", platform::ByteString(3), {1, 1, 3});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "failed to get ONNX model data: unknown model resnet");
}

// Runs from many threads at once, the first ones racing to create the
// sessions: every caller gets the answer to its own input.
TEST_F(OnnxRunnerTest, ConcurrentRunsGetTheirOwnResults) {
  WriteTinyModels(tmp_.path(), {.detector_rows = Numbered(3, 16)});
  QuorvOnnxRunner runner = Runner(tmp_.path());
  constexpr int kThreads = 8;
  constexpr int kRuns = 6;
  // One slot per thread, sized up front: each thread touches only its own string, so no lock is
  // needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; the rest is captured by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns && failures[t].empty(); ++r) {
        // Even threads start with the embedder and odd ones with the detector, so both sessions
        // are raced for.
        if ((t + r) % 2 == 0) {
          // Every run gets a different byte, at most 7 * 6 + 5 = 47. Thread 3 in run 1 sends 19
          // and must get 20 back; any other number would be another caller's answer.
          const auto value = static_cast<std::uint8_t>(t * kRuns + r);
          auto res = runner.RunOnnx("facenet", platform::ByteString(112 * 112 * 3, value), kEmbedderShape);
          if (!res) {
            failures[t] = res.error().message();
          } else if (res->size() != 1 || (*res)[0] != std::vector<float>(128, value + 1.0f)) {
            failures[t] = "wrong embedding for input " + std::to_string(value);
          }
        } else {
          auto res = runner.RunOnnx("yolov5s", DetectorInput(), kDetectorShape);
          if (!res) {
            failures[t] = res.error().message();
          } else if (*res != Numbered(3, 16)) {
            failures[t] = "wrong detections";
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

class LookupTest : public ::testing::Test {
 protected:
  // The content is irrelevant, since these tests only ask for paths and never load the file.
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  TempFolder tmp_;
};

TEST_F(LookupTest, ExecutableFolderFirstThenDevelopmentFolder) {
  const fs::path root = tmp_.path();
  // The development folder is derived from the parent of the executable's folder: build/bin leads
  // to build/core/pkg/ml/onnx.
  const SearchFolders folders = SearchFoldersFor((root / "build" / "bin").string());
  EXPECT_EQ(folders.development, (root / "build" / "core/pkg/ml/onnx").string());
  const fs::path beside = root / "build/bin";
  const fs::path dev = root / "build/core/pkg/ml/onnx";

  struct Case {
    std::string name;
    std::vector<fs::path> present;
    std::vector<fs::path> folders;  // present as folders, not files
    std::string want_lib;
    std::string want_detector;
  };
  // With no file in either folder the path beside the executable is still returned, so a missing
  // file is no lookup error. Library and model are looked up separately: in the last case they
  // come from different folders.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {}, beside / "libonnxruntime.so.1", beside / "yolov5sprepost.onnx"},
      {"development folder only",
       {dev / "libonnxruntime.so.1", dev / "yolov5sprepost.onnx"},
       {},
       dev / "libonnxruntime.so.1",
       dev / "yolov5sprepost.onnx"},
      {"both: beside the executable wins",
       {dev / "libonnxruntime.so.1", dev / "yolov5sprepost.onnx", beside / "libonnxruntime.so.1",
        beside / "yolov5sprepost.onnx"},
       {},
       beside / "libonnxruntime.so.1",
       beside / "yolov5sprepost.onnx"},
      {"a folder of the library's name does not count",
       {dev / "libonnxruntime.so.1"},
       {beside / "libonnxruntime.so.1"},
       dev / "libonnxruntime.so.1",
       beside / "yolov5sprepost.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "build");
    fs::create_directories(beside);
    for (const auto& p : c.present) Touch(p);
    for (const auto& p : c.folders) fs::create_directories(p);
    EXPECT_EQ(GetOnnxLibPath(folders), c.want_lib);
    auto detector = GetONNXModelPath("yolov5s", folders);
    ASSERT_TRUE(detector) << detector.error().message();
    EXPECT_EQ(*detector, c.want_detector);
  }
  auto embedder = GetONNXModelPath("facenet", folders);
  ASSERT_TRUE(embedder);
  EXPECT_EQ(*embedder, (beside / "mobilefacenet_pre.onnx").string());
  // An unknown name is an error, unlike a known model whose file is missing.
  EXPECT_FALSE(GetONNXModelPath("other", folders));
}

// Whoever starts the program chooses the working directory: files below its
// parent are never taken.
TEST_F(LookupTest, WorkingDirectoryIsNeverSearched) {
  const fs::path root = tmp_.path();
  Touch(root / "core/pkg/ml/onnx/libonnxruntime.so.1");
  Touch(root / "core/pkg/ml/onnx/yolov5sprepost.onnx");
  fs::create_directories(root / "cwd");
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // so a failure cannot leave later tests inside a folder that is about to be removed.
  const fs::path before = fs::current_path();
  fs::current_path(root / "cwd");
  const std::string lib = GetOnnxLibPath();
  auto model = GetONNXModelPath("yolov5s");
  fs::current_path(before);

  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(lib, exe_dir + "/libonnxruntime.so.1") << "the build copies the library beside the tests";
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->starts_with(root.string())) << *model;
}

// The runtime is process-wide state, so these run in a fresh process each.
class RuntimeLoadTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary anew instead of only forking, so it does not
  // inherit a runtime that an earlier test has loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeLoadTest, MissingLibraryFailsEveryRunUntilItLoads) {
  // The child exits with 0 only if every step went as expected. The model is present throughout,
  // so each failure is the library's: an absent file fails twice, a bare name is refused (dlopen
  // would search the system's folders for it), and a valid path then works in the same process.
  EXPECT_EXIT(
      {
        TempFolder tmp;
        WriteTinyModels(tmp.path(), {.only = "facenet"});
        QuorvOnnxRunner runner(utils::Logger(), [&](std::string_view model) {
          return GetONNXModelPath(model, SearchFolders{tmp.path().string(), ""});
        });
        platform::ByteString face(112 * 112 * 3, 0);
        SetSharedLibraryPath((tmp.path() / "libonnxruntime.so.1").string());
        for (int i = 0; i < 2; ++i) {
          auto res = runner.RunOnnx("facenet", face, kEmbedderShape);
          if (res || !res.error().message().starts_with("failed to initialize ONNX Runtime: failed to load " +
                                                        (tmp.path() / "libonnxruntime.so.1").string())) {
            std::fprintf(stderr, "unexpected: %s\n", res ? "success" : res.error().message().c_str());
            std::_Exit(1);
          }
        }
        SetSharedLibraryPath("libonnxruntime.so.1");
        auto bare = runner.RunOnnx("facenet", face, kEmbedderShape);
        if (bare || bare.error().message() !=
                        "failed to initialize ONNX Runtime: library path libonnxruntime.so.1 has no folder") {
          std::fprintf(stderr, "unexpected: %s\n", bare ? "success" : bare.error().message().c_str());
          std::_Exit(1);
        }
        SetSharedLibraryPath(VANTORELM_RUNTIME_DIR "/libonnxruntime.so.1");
        auto ok = runner.RunOnnx("facenet", face, kEmbedderShape);
        if (!ok) {
          std::fprintf(stderr, "unexpected: %s\n", ok.error().message().c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorelm::ml
