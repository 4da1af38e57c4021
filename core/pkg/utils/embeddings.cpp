/*
 * Decodes stored vectors of 32-bit floats and provides the distance and scaling arithmetic for
 * them.
 */
#include "core/pkg/utils/embeddings.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace vantorelm::utils {

Result<std::vector<float>> DeserializeFloat32(std::span<const uint8_t> bytes) {
  // Integer division leaves a tail shorter than four bytes unread: 10 bytes give two floats, and
  // empty input gives an empty vector.
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes.data() + i * 4;
    // Assembling the value by shifts reads little-endian data the same on any host and needs no
    // alignment.
    uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

Result<std::vector<float>> DeserializeFloat32(std::string_view bytes) {
  return DeserializeFloat32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

double SquaredEuclideanDistance(std::span<const float> a, std::span<const float> b) {
  // Only the common prefix counts when the lengths differ.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    float diff = b[i] - a[i];
    sum += static_cast<double>(diff) * static_cast<double>(diff);
  }
  return sum;
}

void NormalizeVector(std::span<float> v) {
  float squares = 0;
  for (float x : v) squares += x * x;
  float norm = std::sqrt(squares);
  // An empty or all-zero vector has norm 0 and stays unchanged, which avoids dividing by zero.
  if (norm == 0 || !std::isfinite(norm)) return;
  for (float& x : v) x /= norm;
}

std::vector<float> ZeroVector(size_t n) { return std::vector<float>(n, 0.0f); }

}  // namespace vantorelm::utils
