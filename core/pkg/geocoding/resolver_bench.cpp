// Cost of one reverse-geocoding lookup in a cell that is already in memory:
// a grid of region outlines with many vertices each and a few thousand
// cities, as a dense two-character cell holds. The bounding-box test keeps
// the polygon tests to the one or two shapes around the point.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/pkg/geocoding/geohash.h"
#include "core/pkg/geocoding/resolver.h"

namespace vantorelm::geocoding {
namespace {

class Quiet : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

class InMemory : public GeoHashDataRetriever {
 public:
  explicit InMemory(GeoHashDataPtr data) : data_(std::move(data)) {}
  utils::Result<GeoHashDataPtr> GetGeoHashData(const utils::ContextPtr&, const std::string&,
                                               const std::vector<std::string>&) override {
    return data_;
  }

 private:
  GeoHashDataPtr data_;
};

// u3 (50.625..56.25 N, 11.25..22.5 E) cut into `side` x `side` regions whose
// outlines have `vertices` points on a wobbly circle-ish square.
GeoHashDataPtr Cell(int side, int vertices, int cities) {
  auto d = std::make_shared<GeoHashData>();
  const float lat0 = 50.625f, long0 = 11.25f, dlat = 5.625f / side, dlong = 11.25f / side;
  for (int i = 0; i < side; ++i) {
    for (int j = 0; j < side; ++j) {
      RegionShape s;
      s.RegionID = i * side + j + 1;
      s.CountryID = "DE";
      const float south = lat0 + i * dlat, west = long0 + j * dlong;
      s.BoundingBox = Rect{{south, west}, {south + dlat, west + dlong}};
      std::vector<Point> ring;
      for (int k = 0; k < vertices; ++k) {
        const float t = 2 * 3.1415927f * k / vertices;
        const float r = 0.5f + 0.02f * std::sin(7 * t);
        ring.push_back({south + dlat * (0.5f + r * std::sin(t)), west + dlong * (0.5f + r * std::cos(t))});
      }
      ring.push_back(ring.front());
      s.Geometry.push_back(Polygon{{ring}});
      d->RegionShapes.push_back(std::move(s));
    }
  }
  for (int c = 0; c < cities; ++c) {
    const float lat = lat0 + 5.625f * ((c * 37) % 1000) / 1000.0f;
    const float lng = long0 + 11.25f * ((c * 91) % 1000) / 1000.0f;
    d->Cities.push_back(Location{{lat, lng}, 1000000 + c, 0, c % 5 == 0 ? kCategoryCityDistrict : kCategoryCity});
  }
  return d;
}

void BM_LookupInCachedCell(benchmark::State& state) {
  InMemory retriever(Cell(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 5000));
  GeoResolver resolver(utils::Logger(std::make_shared<Quiet>()), retriever);
  const auto ctx = utils::Context::Background();
  int i = 0;
  for (auto _ : state) {
    // Points spread over the inner part of the cell, away from its edges.
    const Point p{51.5f + 4.0f * ((i * 13) % 100) / 100.0f, 12.5f + 9.0f * ((i * 29) % 100) / 100.0f};
    ++i;
    auto tag = resolver.Lookup(ctx, p);
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInCachedCell)->Args({10, 500})->Args({20, 2000})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorelm::geocoding
