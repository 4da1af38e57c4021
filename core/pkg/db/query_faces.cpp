// Named queries on the table face_cluster_exclusions.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// Excluding the same pair twice leaves one row and is no error, so callers need not look first.
constexpr NamedQuery<void, ExcludeFaceFromClusterParams> kExcludeFaceFromCluster{
    "-- name: ExcludeFaceFromCluster :exec\n"
    "INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (?, ?) ON CONFLICT DO NOTHING\n"};
// A single column is selected, so each row is read as a plain int64_t instead of a record. The
// order of the clusters is not fixed.
constexpr NamedQuery<int64_t, int64_t> kGetExcludedFaceClusters{
    "-- name: GetExcludedFaceClusters :many\n"
    "SELECT cluster_id FROM face_cluster_exclusions WHERE face_id = ?\n"};
// Drops the exclusions of one cluster for all faces; those of the same faces for other clusters
// stay.
constexpr NamedQuery<void, int64_t> kClearExcludedFaceClustersForCluster{
    "-- name: ClearExcludedFaceClustersForCluster :exec\n"
    "DELETE FROM face_cluster_exclusions WHERE cluster_id = ?\n"};
constexpr NamedQuery<void> kClearExcludedFaceClusters{
    "-- name: ClearExcludedFaceClusters :exec\n"
    "DELETE FROM face_cluster_exclusions\n"};
constexpr NamedQuery<FaceClusterExclusion> kDumpFaceClusterExclusions{
    "-- name: DumpFaceClusterExclusions :many\n"
    "SELECT face_id, cluster_id FROM face_cluster_exclusions\n"};

}  // namespace

// Kept by hand: a query added above must be listed here too.
std::vector<QueryInfo> FaceClusterQueries() {
  return {Describe(kExcludeFaceFromCluster), Describe(kGetExcludedFaceClusters),
          Describe(kClearExcludedFaceClustersForCluster), Describe(kClearExcludedFaceClusters),
          Describe(kDumpFaceClusterExclusions)};
}

Error Queries::ExcludeFaceFromCluster(const ContextPtr& ctx, const ExcludeFaceFromClusterParams& arg) const {
  return exec(ctx, kExcludeFaceFromCluster, arg);
}
// A face without exclusions gives an empty list, not an error.
Result<std::vector<int64_t>> Queries::GetExcludedFaceClusters(const ContextPtr& ctx, int64_t face_id) const {
  return many(ctx, kGetExcludedFaceClusters, face_id);
}
// exec reports no count, so clearing a cluster that has no exclusions looks the same as clearing
// one that has.
Error Queries::ClearExcludedFaceClustersForCluster(const ContextPtr& ctx, int64_t cluster_id) const {
  return exec(ctx, kClearExcludedFaceClustersForCluster, cluster_id);
}
Error Queries::ClearExcludedFaceClusters(const ContextPtr& ctx) const { return exec(ctx, kClearExcludedFaceClusters); }
Result<std::vector<FaceClusterExclusion>> Queries::DumpFaceClusterExclusions(const ContextPtr& ctx) const {
  return many(ctx, kDumpFaceClusterExclusions);
}

}  // namespace vantorelm::db
