// Tiny stand-ins of the face models for tests, written by
// testdata/make_models.py with Debian's python3-onnx: the real file names,
// tensor names, types and shapes, with outputs a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vantorelm::ml::testing {

// Debian's interpreter: python3-onnx is installed for it, not for others on
// the search path.
inline constexpr const char* kPython = "/usr/bin/python3";

struct TinyModels {
  // The detector's output rows, and its shape when it is not rows x values.
  std::vector<std::vector<float>> detector_rows;
  std::string detector_shape;  // e.g. "3,16,1"; empty: the rows' own shape
  bool zero_embedder = false;  // the embedder answers 128 zeros
  std::string only;            // "yolov5s" or "facenet": write just that one
};

inline std::string RowsJson(const std::vector<std::vector<float>>& rows) {
  std::ostringstream out;
  out.precision(9);
  out << "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    out << (i ? "," : "") << "[";
    for (size_t j = 0; j < rows[i].size(); ++j) out << (j ? "," : "") << rows[i][j];
    out << "]";
  }
  out << "]";
  return out.str();
}

// Writes the models into `dir`; a failure fails the calling test.
inline void WriteTinyModels(const std::filesystem::path& dir, const TinyModels& m) {
  std::string cmd = std::string(kPython) + " '" VANTORELM_SOURCE_DIR "/core/pkg/ml/testdata/make_models.py' '" +
                    dir.string() + "' --detector-rows '" + RowsJson(m.detector_rows) + "'";
  if (!m.detector_shape.empty()) cmd += " --detector-shape " + m.detector_shape;
  if (m.zero_embedder) cmd += " --embedder zero";
  if (!m.only.empty()) cmd += " --only " + m.only;
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// A fresh temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorelm-ml-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantorelm::ml::testing
