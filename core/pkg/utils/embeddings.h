// Float vectors of face embeddings: decoding the library's vector blobs,
// distances and normalisation.
//
// Used by the repository (face vectors read back from the library), the
// metadata codec (absent vectors filled with zeros) and the face clustering.
// Stateless functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// Little-endian float32 groups of four bytes; 1 to 3 trailing bytes are
// ignored and an empty input gives an empty list.
Result<std::vector<float>> DeserializeFloat32(std::span<const uint8_t> bytes);
Result<std::vector<float>> DeserializeFloat32(std::string_view bytes);

// Sum over the indexes of `a` of (b[i] - a[i])^2; the difference in single
// precision, square and sum in double. Stops at the shorter of the two.
double SquaredEuclideanDistance(std::span<const float> a, std::span<const float> b);

// Divides every element by the vector's Euclidean norm. A vector whose norm is
// zero is left unchanged (there is no direction to keep).
void NormalizeVector(std::span<float> v);

// `n` zeros.
std::vector<float> ZeroVector(size_t n);

}  // namespace vantorelm::utils
