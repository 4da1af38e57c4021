// The dependency container: the core's object graph, one instance of every
// service, each built by its own supplier on first use and then kept.
//
// `NewVantorelmCore` builds the container with `NewDiWithLogger` and resolves
// every component on its start-up thread in a fixed order; the facade keeps
// the instances (shared with the services built from them) and drops the
// container. A supplier may `Get` other components: that is how the graph is
// wired. A supplier's failure leaves its component empty and comes back from
// `Get`, so start-up ends with it. This container serves desktop hosts and
// the command line only. Not safe for concurrent use: the first `Get` of a
// component must not race another.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/pkg/account/account.h"
#include "core/pkg/account/environment.h"
#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/core/cluster_hook.h"
#include "core/pkg/core/interface.h"
#include "core/pkg/core/observer.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/geocoding/chain.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/logging/logger.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/measuring_platform.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/search/face/cluster_service.h"
#include "core/pkg/search/index_service.h"
#include "core/pkg/search/metadata_indexers.h"
#include "core/pkg/sync/remote_sync.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/webservice/server.h"

namespace vantorelm::di {

// Deployment settings: the service's API servers by stored environment (kept
// with the account service, which switches between them).
inline constexpr const char* kProdBaseUrl = account::kProdBaseUrl;
inline constexpr const char* kTestBaseUrl = account::kTestBaseUrl;
inline constexpr const char* kLocalBaseUrl = account::kLocalBaseUrl;
// The size limit of the file cache.
inline constexpr int64_t kCacheMaxSize = 1073741824;
// The geodata storage: cells and place names for offline reverse geocoding.
inline constexpr const char* kGeodataBaseUrl = "https://geodata.vantorelm.app";
// Per-request limit of the object-storage transfers.
inline constexpr utils::Duration kUploadTimeout = std::chrono::seconds(120);
// Parallel object-storage transfers to one host reuse up to this many
// connections instead of opening new ones.
inline constexpr size_t kUploadIdleConnections = 15;

// The API base address of a stored environment ("PROD", "TEST", "LOCAL",
// "LOCALNONDOCKER", compared exactly); anything else fails with
// "unknown environment".
utils::Result<std::string> BaseUrlForEnvironment(std::string_view environment);

// One component, built once by its supplier on the first successful Get.
template <typename T>
class Lazy {
 public:
  using Supplier = std::function<utils::Result<std::shared_ptr<T>>()>;
  Lazy() = default;
  explicit Lazy(Supplier supplier) : supplier_(std::move(supplier)) {}

  // The held component; the first call runs the supplier. A failed supplier
  // keeps nothing, so a later Get tries again.
  utils::Result<std::shared_ptr<T>> Get() {
    if (t_) return t_;
    if (!supplier_) return utils::Unexpected(utils::NewError("component has no supplier"));
    auto built = supplier_();
    if (!built) return utils::Unexpected(built.error());
    t_ = std::move(*built);
    return t_;
  }
  bool Built() const { return t_ != nullptr; }
  // False for a component this build leaves out.
  bool HasSupplier() const { return static_cast<bool>(supplier_); }

 private:
  Supplier supplier_;
  std::shared_ptr<T> t_;
};

class NilTaskObserver : public core::AsyncTaskObserver {
 public:
  void SetTotal(int) override {}
  void SetFinished(int) override {}
  void SetMessage(const std::string&) override {}
};

class NilCollectionObserver : public core::CollectionObserver {
 public:
  std::string Identifier() override { return "nil_collection_observer"; }
  void OnCollectionCreated(int64_t) override {}
  void OnCollectionDeleted(int64_t) override {}
  void OnCollectionUpdated(int64_t) override {}
  void OnMediaAdded(int64_t, int64_t) override {}
  void OnMediaRemoved(int64_t, int64_t) override {}
};

class NilMediaObserver : public core::MediaObserver {
 public:
  std::string Identifier() override { return "nil_media_observer"; }
  void MediaAdded(const db::Medium&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t, int64_t) override {}
};

class NilLoginObserver : public account::LoginObserver {
 public:
  void State(const std::string&) override {}
};

class NilUploadObserver : public sync::UploadObserver {
 public:
  void Confirming(int64_t) override {}
  void Error(int64_t, const utils::Error&) override {}
  void Processing(int64_t) override {}
  void UploadProgress(int64_t, int64_t, int64_t) override {}
  void Uploaded(int64_t) override {}
  void Uploading(int64_t) override {}
};

class DI {
 public:
  // The host platform wrapped in its measuring decorator.
  std::shared_ptr<platform::MeasuringPlatform> systemInterface;
  Lazy<logging::DefaultLeveler> Leveler;
  Lazy<utils::Logger> Logger;
  Lazy<i18n::Translations> Translations;
  Lazy<db::Db> Db;
  Lazy<db::Repo> Repo;
  Lazy<api::ApiClient> ApiClient;
  Lazy<geocoding::GeoTaggerService> GeoTaggerService;
  Lazy<media_cache::ThumbnailCacheProvider> ThumbnailProvider;
  Lazy<search::IndexService> IndexService;
  Lazy<cache::FileSystemCache> FileSystemCache;
  Lazy<cache::AccessCache> AccessCache;
  // Starts listening when built.
  Lazy<webservice::MediaWebService> MediaWebService;
  Lazy<account::Service> AccountService;
  // The remote-sync service joins here once it exists.
  Lazy<platform::Provider> MediaProvider;
  Lazy<sync::UploadService> UploadService;
  Lazy<sync::RemoteSyncService> RemoteSyncService;
  Lazy<search::SearchService> SearchService;
  // The face-cluster service: the facade's person operations and clustering
  // go through it. Without a supplier the build has none and they are refused
  // or passed over.
  Lazy<core::FaceClusterService> FaceClusterService;
  Lazy<di::NilCollectionObserver> NilCollectionObserver;
  Lazy<di::NilMediaObserver> NilMediaObserver;
  Lazy<di::NilLoginObserver> NilLoginObserver;
  Lazy<di::NilUploadObserver> NilUploadObserver;
  Lazy<di::NilTaskObserver> NilTaskObserver;

  // The client of object-storage transfers, built with the container.
  const std::shared_ptr<utils::HttpClient>& UploadClient() const { return upload_client_; }

  // Told the name of each component once its supplier has built it (tests and
  // start-up diagnostics); none by default.
  std::function<void(std::string_view)> OnBuilt;

 private:
  friend std::unique_ptr<DI> NewDiWithLogger(const utils::ContextPtr& ctx, std::shared_ptr<platform::Platform> platform,
                                             std::shared_ptr<utils::Logger> logger,
                                             std::shared_ptr<logging::DefaultLeveler> leveler);
  DI() = default;
  void InstallSuppliers(const utils::ContextPtr& ctx);
  template <typename T>
  Lazy<T> Supply(std::string_view name, std::function<utils::Result<std::shared_ptr<T>>()> build);
  utils::Result<std::shared_ptr<api::ApiClient>> BuildApiClient();
  utils::Result<std::shared_ptr<platform::Provider>> BuildMediaProvider();
  utils::Result<std::shared_ptr<sync::UploadService>> BuildUploadService();
  utils::Result<std::shared_ptr<search::IndexService>> BuildIndexService();
  // The face indexer over the desktop platform's model runner (faces.cpp).
  utils::Result<search::IndexerPtr> BuildFaceIndexer();
  utils::Result<std::shared_ptr<geocoding::GeocodingChain>> BuildGeocodingChain();
  // The desktop platform behind the measuring decorator, or none.
  std::shared_ptr<platform::DesktopPlatform> Desktop() const;

  std::shared_ptr<utils::HttpClient> upload_client_;
  // The geocoding chain, whose privacy-masking retriever the geo-tagger and
  // the place indexer share.
  Lazy<geocoding::GeocodingChain> geo_retriever_;
  // The basic indexers, shared by the index service only.
  Lazy<search::DateIndexer> date_indexer_;
  Lazy<geocoding::LocationIndexer> location_indexer_;
  Lazy<search::MetadataKeywordIndexer> keyword_indexer_;
  Lazy<search::CameraIndexer> camera_indexer_;
};

// Builds the leveler and logger (the given ones, else a leveler at warn and a
// logger over the platform's log output), the platform's measuring wrapper and
// the upload client; everything else is built on first use. `ctx` is used
// only to open the library. Never fails.
std::unique_ptr<DI> NewDiWithLogger(const utils::ContextPtr& ctx, std::shared_ptr<platform::Platform> platform,
                                    std::shared_ptr<utils::Logger> logger = nullptr,
                                    std::shared_ptr<logging::DefaultLeveler> leveler = nullptr);

// Attaches the ONNX model runner to a desktop or command-line platform that
// has none, after fixing the runtime library to GetOnnxLibPath(); the face
// indexer is registered only where a runner is attached.
void initializeDesktopPlatform(platform::DesktopPlatform& desktop);

}  // namespace vantorelm::di
