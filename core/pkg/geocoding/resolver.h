// Offline reverse geocoding: the cell of a point, the region outline that
// holds it, and the nearest city and city district, read from the geodata
// cells of the retriever chain. No position ever leaves the client; the
// retriever below hides which cells are fetched. The resolver and the tagger
// hold no state and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/geocoding/geodata.h"
#include "core/pkg/geocoding/retriever.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::geocoding {

struct LocationTag {
  int64_t RegionID = 0;  // 0 when no region was found
  std::optional<std::string> CountryID;
  int64_t CityID = 0;
  int64_t CityDistrictID = 0;
  std::string GeoHash;  // the cell whose name files describe the place
  bool Empty() const { return RegionID == 0 && !CountryID && CityID == 0 && CityDistrictID == 0; }
  friend bool operator==(const LocationTag&, const LocationTag&) = default;
};

// Great-circle distance in kilometres on a sphere of radius 6371.
double haversine(Point a, Point b);

// Even-odd ray test over the vertices; fewer than 3: outside.
bool Contains(const std::vector<Point>& polygon, Point point);

// The point's cell followed by the neighbours within 10 km of it.
utils::Result<std::vector<std::string>> geoHashesForPoint(Point point);

// The shape containing the point (bounding box first, then its polygons with
// their rings joined), else the one with a first-ring vertex under 20 km
// away; fails with "no shape found".
utils::Result<const RegionShape*> findShape(const std::vector<RegionShape>& shapes, Point point,
                                            const utils::Logger& logger);

struct CityMatch {
  const Location* city = nullptr;
  const Location* district = nullptr;
};

// The nearest city and district among the candidates, preferring those of
// `region` (and of no region) when any city of it is there. A district more
// than 2 km away and farther than the city is dropped.
CityMatch findCity(const std::vector<const Location*>& candidates, int64_t region, Point point);

class GeoResolver {
 public:
  // `retriever` must outlive the resolver.
  GeoResolver(utils::Logger logger, GeoHashDataRetriever& retriever) : logger_(std::move(logger)), retriever_(retriever) {}
  // Fails when a cell can't be had.
  utils::Result<LocationTag> Lookup(const utils::ContextPtr& ctx, Point point);

 private:
  utils::Logger logger_;
  GeoHashDataRetriever& retriever_;
};

class GeoTagger {
 public:
  virtual ~GeoTagger() = default;
  // Fails with "no GPS coordinates for medium" without coordinates or at
  // (0, 0).
  virtual utils::Result<LocationTag> Tag(const utils::ContextPtr& ctx, const api::MediaMetaData& metadata) = 0;
};

class GeoTaggerService : public GeoTagger {
 public:
  explicit GeoTaggerService(std::unique_ptr<GeoResolver> resolver) : resolver_(std::move(resolver)) {}
  utils::Result<LocationTag> Tag(const utils::ContextPtr& ctx, const api::MediaMetaData& metadata) override;

 private:
  std::unique_ptr<GeoResolver> resolver_;
};

// Whether a medium's coordinates name a place: present and not both 0 (a
// point on the equator or the prime meridian is a real place; (0, 0) is what
// cameras write when they have no fix).
bool HasPosition(const api::MediaMetaData& metadata);

}  // namespace vantorelm::geocoding
