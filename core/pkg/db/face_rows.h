// Reading face rows of the vector table, shared by the face and cluster
// operations of the repository. Internal to the package; the functions keep no
// state and are safe for concurrent use.
#pragma once

#include <vector>

#include "core/pkg/db/models.h"
#include "core/pkg/db/sql.h"

namespace vantorelm::db::internal {

// The twelve columns every face reader selects, in `FaceEmbedding` order.
inline constexpr const char* kFaceColumns =
    "embedding, id, media_id, model, topleft_x, topleft_y, width, height, representation, cluster_id, state, core";

enum class StoredZeroCluster { kAbsent, kKept };

// Scans the current row and decodes its vector into `Embedding`.
Error ScanFace(Rows& rows, FaceEmbedding& face, StoredZeroCluster zero);

// Every row of `rows`, scanned as above; closes the cursor.
Result<std::vector<FaceEmbedding>> ReadFaces(Rows& rows, StoredZeroCluster zero);

// A random face id: 0 <= id < 2^63.
int64_t RandomFaceId();

}  // namespace vantorelm::db::internal
