/*
 * Wires a set of services into a graph in which a component is made when it is first asked for.
 * NewDiWithLogger builds the logger, wraps the host platform and then calls InstallSuppliers,
 * which stores closures without running them. A Get runs the stored closure, which calls Get on
 * what it depends on, so one request pulls in a whole branch, for example SearchService, Repo, Db.
 * Errors travel back up the same path unchanged. The closures hold a pointer to the container, so
 * it must stay at its address and outlive any Get. Services often take plain references to each
 * other, and Holding ties those lifetimes together.
 */
#include "core/pkg/di/di.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/pkg/ml/onnx.h"
#include "core/pkg/utils/build.h"

namespace vantorelm::di {

namespace {

// A component that refers to others by reference keeps them alive as long as
// it lives, whatever order its holders let go in.
template <typename T, typename... Deps>
std::shared_ptr<T> Holding(std::unique_ptr<T> component, std::shared_ptr<Deps>... deps) {
  // The deleter carries copies of the dependency pointers. It deletes the component first and lets
  // the copies go afterwards, so the component's destructor can still use what it refers to. A
  // dependency passed to a constructor by reference but left out of this list could be destroyed
  // too early.
  return std::shared_ptr<T>(component.release(), [deps...](T* p) { delete p; });
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A prefix test that minds case: "desktop-linux" and "cli" match, "Desktop" does not.
bool IsDesktopName(std::string_view name) { return name.starts_with("desktop") || name.starts_with("cli"); }

}  // namespace

utils::Result<std::string> BaseUrlForEnvironment(std::string_view environment) {
  return account::BaseUrlForEnvironment(environment);
}

// Wraps a build function so that a success is reported by name before the component is handed to
// Lazy. Dependencies are resolved inside build(), so their names are reported before the name of
// the component that needed them.
template <typename T>
Lazy<T> DI::Supply(std::string_view name, std::function<utils::Result<std::shared_ptr<T>>()> build) {
  return Lazy<T>([this, name = std::string(name), build = std::move(build)]() -> utils::Result<std::shared_ptr<T>> {
    auto built = build();
    // OnBuilt is read at build time, not when the supplier is installed, so a hook set on a
    // finished container still hears of later components. It cannot hear of the logger, which
    // NewDiWithLogger builds before the caller has the container.
    if (built && OnBuilt) OnBuilt(name);
    return built;
  });
}

std::shared_ptr<platform::DesktopPlatform> DI::Desktop() const {
  // Only the plain decorator may sit around a desktop platform: a host with
  // the iOS or Android operations is no desktop host.
  if (dynamic_cast<platform::IOSPlatform*>(systemInterface.get()) ||
      dynamic_cast<platform::AndroidPlatform*>(systemInterface.get())) {
    return nullptr;
  }
  // The cast looks at the wrapped platform, since the decorator itself is not the desktop type. It
  // yields null when the host is some other kind of platform, and callers turn that null into an
  // error.
  return std::dynamic_pointer_cast<platform::DesktopPlatform>(systemInterface->Delegate());
}

// The steps depend on each other: the logger supplier needs the leveler, the measuring wrapper
// needs a logger, and InstallSuppliers copies the wrapper into its closures. Moving
// InstallSuppliers above the wrapper would give those closures a null platform.
std::unique_ptr<DI> NewDiWithLogger(const utils::ContextPtr& ctx, std::shared_ptr<platform::Platform> platform,
                                    std::shared_ptr<utils::Logger> logger,
                                    std::shared_ptr<logging::DefaultLeveler> leveler) {
  std::unique_ptr<DI> di(new DI());
  di->Leveler = di->Supply<logging::DefaultLeveler>("Leveler", [leveler] {
    return utils::Result<std::shared_ptr<logging::DefaultLeveler>>(
        leveler ? leveler : std::make_shared<logging::DefaultLeveler>(utils::kLevelWarn));
  });
  DI* self = di.get();
  // Works on the bare platform, because the measuring wrapper does not exist yet and needs this
  // logger itself. When the caller passes a logger, the leveler is not consulted here and stays
  // unbuilt until someone asks for it.
  di->Logger = di->Supply<utils::Logger>("Logger", [self, logger, platform]() -> utils::Result<std::shared_ptr<utils::Logger>> {
    if (logger) return logger;
    auto lev = self->Leveler.Get();
    if (!lev) return utils::Unexpected(lev.error());
    auto handler = std::make_shared<logging::Handler>(platform->Logger(), *lev);
    return std::make_shared<utils::Logger>(handler);
  });
  auto resolved = di->Logger.Get();  // never fails: the leveler can always be made
  // The platform can be moved here because the logger supplier captured its own copy of the
  // pointer.
  di->systemInterface = platform::NewMeasuringPlatformFor(std::move(platform), resolved ? **resolved : utils::Logger());
  di->InstallSuppliers(ctx ? ctx : utils::Context::Background());
  utils::HttpClientOptions upload;
  upload.timeout = kUploadTimeout;
  upload.max_idle_connections = kUploadIdleConnections;
  di->upload_client_ = std::make_shared<utils::HttpClient>(upload);
  return di;
}

// Only stores suppliers, so their order here is free: RemoteSyncService uses IndexService although
// that is assigned further down. The dependencies must not form a circle. Lazy keeps a component
// only after its supplier has returned, so a component that reached itself through its
// dependencies would recurse without end.
void DI::InstallSuppliers(const utils::ContextPtr& ctx) {
  // Resolves the logger at the time of the call and returns a copy. The result is dereferenced
  // without a check, which relies on NewDiWithLogger having built the logger before this method
  // runs.
  auto log = [this] { return **Logger.Get(); };
  // Closures take this shared pointer by value, so the callbacks passed to services below keep the
  // platform usable after the container is gone.
  auto plat = systemInterface;

  // A host that cannot name its locale leaves this component empty, and with it the geocoding
  // chain, the index service and the face clusters, which all need it.
  Translations = Supply<i18n::Translations>("Translations", [plat]() -> utils::Result<std::shared_ptr<i18n::Translations>> {
    auto locale = plat->GetLocale();
    if (!locale) return utils::Unexpected(locale.error());
    std::shared_ptr<i18n::Translations> t = i18n::NewTranslations();
    t->SetLocale(*locale);
    return t;
  });

  // The context reaches the opening of the database and nothing else here. An error at this point
  // also fails Repo and everything that is built on it.
  Db = Supply<db::Db>("Db", [plat, log, ctx]() -> utils::Result<std::shared_ptr<db::Db>> {
    auto dir = plat->DataDirectory();
    if (!dir) {
      log().Error(dir.error().message());
      return utils::Unexpected(dir.error());
    }
    auto opened = db::OpenDatabaseConnection(ctx, db::DefaultDatabase(*dir), log());
    if (!opened) return utils::Unexpected(opened.error());
    // A failed migration leaves the schema the file has; the library may
    // still serve what it holds.
    if (auto err = opened->Migrate()) log().Error(err.message());
    // The connection moves to the heap so that Repo can refer to it at a fixed address and share
    // its ownership.
    return std::make_shared<db::Db>(std::move(*opened));
  });

  Repo = Supply<db::Repo>("Repo", [this, log]() -> utils::Result<std::shared_ptr<db::Repo>> {
    auto d = Db.Get();
    if (!d) return utils::Unexpected(d.error());
    // The repo gets the connection by reference, so it has to hold it. Whoever keeps the repo
    // thereby keeps the database open.
    return Holding(db::NewRepo(**d, log()), *d);
  });

  ApiClient = Supply<api::ApiClient>("ApiClient", [this] { return BuildApiClient(); });

  FileSystemCache = Supply<cache::FileSystemCache>(
      "FileSystemCache", [plat, log]() -> utils::Result<std::shared_ptr<cache::FileSystemCache>> {
        auto dir = plat->CacheDirectory();
        if (!dir) {
          log().Error(dir.error().message());
          return utils::Unexpected(dir.error());
        }
        auto fs = cache::NewFileSystemCache(*dir);
        if (!fs) return utils::Unexpected(fs.error());
        return std::shared_ptr<cache::FileSystemCache>(std::move(*fs));
      });

  // Combines the database's records with the files on disk. The limit passed on is 1073741824,
  // which is 1024 * 1024 * 1024 bytes or 1 GiB.
  AccessCache = Supply<cache::AccessCache>("AccessCache", [this]() -> utils::Result<std::shared_ptr<cache::AccessCache>> {
    auto repo = Repo.Get();
    if (!repo) return utils::Unexpected(repo.error());
    auto fs = FileSystemCache.Get();
    if (!fs) return utils::Unexpected(fs.error());
    return Holding(std::make_unique<cache::AccessCache>(**repo, **fs, kCacheMaxSize), *repo, *fs);
  });

  // The service is given the shared pointers themselves instead of references, which is why its
  // result is not wrapped in Holding as its neighbours are.
  AccountService = Supply<account::Service>("AccountService", [this, log]() -> utils::Result<std::shared_ptr<account::Service>> {
    auto repo = Repo.Get();
    if (!repo) return utils::Unexpected(repo.error());
    auto api = ApiClient.Get();
    if (!api) return utils::Unexpected(api.error());
    auto service = account::NewService(*api, *repo, log());
    if (!service) return utils::Unexpected(service.error());
    return std::shared_ptr<account::Service>(std::move(*service));
  });

  MediaProvider = Supply<platform::Provider>("MediaProvider", [this] { return BuildMediaProvider(); });
  UploadService = Supply<sync::UploadService>("UploadService", [this] { return BuildUploadService(); });
  // Needs the index service, so a first Get here can build the indexers, the thumbnails and the
  // media provider too, and it fails wherever one of those fails.
  RemoteSyncService = Supply<sync::RemoteSyncService>(
      "RemoteSyncService", [this, log]() -> utils::Result<std::shared_ptr<sync::RemoteSyncService>> {
        auto client = ApiClient.Get();
        if (!client) return utils::Unexpected(client.error());
        auto repo = Repo.Get();
        if (!repo) return utils::Unexpected(repo.error());
        auto cache = AccessCache.Get();
        if (!cache) return utils::Unexpected(cache.error());
        auto index = IndexService.Get();
        if (!index) return utils::Unexpected(index.error());
        return Holding(std::make_unique<sync::RemoteSyncService>(**client, **repo, log(), **cache, **index), *client,
                       *repo, *cache, *index);
      });

  // The name given to OnBuilt differs from the member's name, so code that matches on reported
  // names has to use this string.
  geo_retriever_ = Supply<geocoding::GeocodingChain>("PrivacyEnhancingGeoHashRetriever",
                                                     [this] { return BuildGeocodingChain(); });
  GeoTaggerService = Supply<geocoding::GeoTaggerService>(
      "GeoTaggerService", [this, log]() -> utils::Result<std::shared_ptr<geocoding::GeoTaggerService>> {
        auto chain = geo_retriever_.Get();
        if (!chain) return utils::Unexpected(chain.error());
        return geocoding::NewGeoTaggerService(*chain, log());
      });
  // Takes the tagger and also the chain the tagger was built on. Lazy returns the kept instance
  // the second time, so both work on one chain and not on two.
  location_indexer_ = Supply<geocoding::LocationIndexer>(
      "LocationIndexer", [this, log]() -> utils::Result<std::shared_ptr<geocoding::LocationIndexer>> {
        auto tagger = GeoTaggerService.Get();
        if (!tagger) return utils::Unexpected(tagger.error());
        auto chain = geo_retriever_.Get();
        if (!chain) return utils::Unexpected(chain.error());
        return geocoding::NewLocationIndexer(*tagger, *chain, log());
      });
  date_indexer_ = Supply<search::DateIndexer>("DateIndexer", [] {
    return utils::Result<std::shared_ptr<search::DateIndexer>>(std::make_shared<search::DateIndexer>());
  });
  // Reaches the media provider, which refuses hosts that are not desktop ones, so this indexer
  // fails there as well.
  keyword_indexer_ = Supply<search::MetadataKeywordIndexer>(
      "MetadataKeywordIndexer", [this]() -> utils::Result<std::shared_ptr<search::MetadataKeywordIndexer>> {
        auto provider = MediaProvider.Get();
        if (!provider) return utils::Unexpected(provider.error());
        return Holding(std::make_unique<search::MetadataKeywordIndexer>(**provider), *provider);
      });
  camera_indexer_ = Supply<search::CameraIndexer>("CameraIndexer", [] {
    return utils::Result<std::shared_ptr<search::CameraIndexer>>(std::make_shared<search::CameraIndexer>());
  });
  IndexService = Supply<search::IndexService>("IndexService", [this] { return BuildIndexService(); });
  SearchService = Supply<search::SearchService>(
      "SearchService", [this, log]() -> utils::Result<std::shared_ptr<search::SearchService>> {
        auto repo = Repo.Get();
        if (!repo) return utils::Unexpected(repo.error());
        auto index = IndexService.Get();
        if (!index) return utils::Unexpected(index.error());
        return Holding(search::NewSearchService(**repo, log(), **index), *repo, *index);
      });

  // The connection type is passed as a callback, so it is looked up whenever the provider calls it
  // and is not frozen at the value it had during start-up.
  ThumbnailProvider = Supply<media_cache::ThumbnailCacheProvider>(
      "ThumbnailProvider", [this, plat, log]() -> utils::Result<std::shared_ptr<media_cache::ThumbnailCacheProvider>> {
        auto cache = AccessCache.Get();
        if (!cache) return utils::Unexpected(cache.error());
        auto repo = Repo.Get();
        if (!repo) return utils::Unexpected(repo.error());
        auto api = ApiClient.Get();
        if (!api) return utils::Unexpected(api.error());
        auto provider = MediaProvider.Get();
        if (!provider) return utils::Unexpected(provider.error());
        auto thumbs = media_cache::NewThumbnailCacheProvider(
            **cache, **repo, **api, media_cache::RepresentationPathOf(**provider),
            [plat] { return plat->GetConnectionType(); }, log());
        return Holding(std::move(thumbs), *cache, *repo, *api, *provider, plat);
      });

  MediaWebService = Supply<webservice::MediaWebService>(
      "MediaWebService", [this, plat, log]() -> utils::Result<std::shared_ptr<webservice::MediaWebService>> {
        auto repo = Repo.Get();
        if (!repo) return utils::Unexpected(repo.error());
        auto api = ApiClient.Get();
        if (!api) return utils::Unexpected(api.error());
        auto cache = AccessCache.Get();
        if (!cache) return utils::Unexpected(cache.error());
        auto thumbs = ThumbnailProvider.Get();
        if (!thumbs) return utils::Unexpected(thumbs.error());
        // The thumbnail provider goes in as a raw pointer and the others as references, none of
        // which own anything. The Holding below is what keeps them alive while the web service
        // exists.
        auto web = webservice::NewMediaWebService(**repo, **api, **cache, thumbs->get(),
                                                  [plat] { return plat->GetConnectionType(); }, log());
        if (!web) return utils::Unexpected(web.error());
        return Holding(std::move(*web), *repo, *api, *cache, *thumbs, plat);
      });

  FaceClusterService = Supply<core::FaceClusterService>(
      "FaceClusterService", [this, plat, log]() -> utils::Result<std::shared_ptr<core::FaceClusterService>> {
        auto repo = Repo.Get();
        if (!repo) return utils::Unexpected(repo.error());
        auto thumbs = ThumbnailProvider.Get();
        if (!thumbs) return utils::Unexpected(thumbs.error());
        auto translations = Translations.Get();
        if (!translations) return utils::Unexpected(translations.error());
        auto service = face::NewClusterService(**repo, **thumbs, *plat, log(), **translations);
        if (!service) return utils::Unexpected(service.error());
        // Holding makes the pointer with the type NewClusterService returned, and the conversion
        // to the interface comes after. Deletion therefore still goes through the type the deleter
        // was made with.
        return std::shared_ptr<core::FaceClusterService>(
            Holding(std::move(*service), *repo, *thumbs, *translations, plat));
      });

  // Inside DI the member hides the class of the same name, so the type has to be written with di::
  // here and in the observers that follow.
  NilCollectionObserver = Supply<di::NilCollectionObserver>("NilCollectionObserver", [] {
    return utils::Result<std::shared_ptr<di::NilCollectionObserver>>(std::make_shared<di::NilCollectionObserver>());
  });
  NilMediaObserver = Supply<di::NilMediaObserver>("NilMediaObserver", [] {
    return utils::Result<std::shared_ptr<di::NilMediaObserver>>(std::make_shared<di::NilMediaObserver>());
  });
  NilLoginObserver = Supply<di::NilLoginObserver>("NilLoginObserver", [] {
    return utils::Result<std::shared_ptr<di::NilLoginObserver>>(std::make_shared<di::NilLoginObserver>());
  });
  NilUploadObserver = Supply<di::NilUploadObserver>("NilUploadObserver", [] {
    return utils::Result<std::shared_ptr<di::NilUploadObserver>>(std::make_shared<di::NilUploadObserver>());
  });
  NilTaskObserver = Supply<di::NilTaskObserver>("NilTaskObserver", [] {
    return utils::Result<std::shared_ptr<di::NilTaskObserver>>(std::make_shared<di::NilTaskObserver>());
  });
}

// Needs the repo only to read the stored environment, which decides the server. The setting is
// read once, when the client is built.
utils::Result<std::shared_ptr<api::ApiClient>> DI::BuildApiClient() {
  auto repo = Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  const utils::Logger logger = **Logger.Get();
  auto stored = (*repo)->GetSetting(utils::Context::Background(), "environment");
  // A missing setting and a failed read both fall back to "PROD". A value that is present is
  // passed on as it is, so an unknown one makes the build fail instead of silently choosing a
  // server.
  std::string environment = stored && *stored ? **stored : "PROD";
  auto base_url = BaseUrlForEnvironment(environment);
  if (!base_url) return utils::Unexpected(base_url.error());

  std::string name;
  // A failure to get the name or the version is logged and passed over, because both serve only
  // the user agent. BuildMediaProvider needs the name for a decision and treats the same failure
  // as an error.
  if (auto n = systemInterface->Name()) {
    name = *n;
  } else {
    logger.Error(n.error().message());
  }
  std::string version;
  if (auto v = systemInterface->Version()) {
    version = *v;
  } else {
    logger.Error(v.error().message());
  }
  // A name "Desktop" with version "2.1" gives "desktop (2.1)" after the slash. If both lookups
  // failed, that part is just " ()" and the request header is still well formed.
  const std::string user_agent =
      fmt::format("vantorelm/{} ({}) (core {})", Lower(name), version, utils::ProcessBuildInfo().String());
  // The API key is restored by the account service (AccountService); the
  // facade registers itself as the observer of rejected sessions.
  std::shared_ptr<api::ApiClient> client = api::NewApiClient(api::NewRestClientWithAuthKey(*base_url, user_agent, logger));
  return client;
}

// Checks the host twice: its name must have a desktop prefix and its type must offer the desktop
// operations. The cheap checks come before AccessCache.Get, so an unsupported host is refused
// without this method opening the database.
utils::Result<std::shared_ptr<platform::Provider>> DI::BuildMediaProvider() {
  auto name = systemInterface->Name();
  if (!name) return utils::Unexpected(name.error());
  if (!IsDesktopName(*name)) return utils::Unexpected(utils::NewError("unsupported platform"));
  auto desktop = Desktop();
  if (!desktop) return utils::Unexpected(utils::NewError("unsupported platform: not a desktop platform"));
  auto cache = AccessCache.Get();
  if (!cache) return utils::Unexpected(cache.error());
  auto provider = std::make_unique<platform::Provider>(**cache, *systemInterface, *desktop, **Logger.Get());
  // The provider holds both the wrapper and the desktop platform behind it, as it was given
  // references to each.
  return Holding(std::move(provider), *cache, systemInterface, desktop);
}

utils::Result<std::shared_ptr<sync::UploadService>> DI::BuildUploadService() {
  const utils::Logger logger = **Logger.Get();
  // Used only when the host cannot tell its worker count. That failure is worth a warning but does
  // not stop uploads.
  int64_t concurrency = 5;
  if (auto count = systemInterface->GetWorkerCount()) {
    concurrency = *count;
  } else {
    logger.Warn("failed to get worker count for upload concurrency, using default", {{"err", count.error().message()}});
  }
  auto repo = Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  auto api = ApiClient.Get();
  if (!api) return utils::Unexpected(api.error());
  auto provider = MediaProvider.Get();
  if (!provider) return utils::Unexpected(provider.error());
  // These three are not constructor arguments, yet a failure of any of them still fails the upload
  // service.
  auto account = AccountService.Get();
  if (!account) return utils::Unexpected(account.error());
  auto index = IndexService.Get();
  if (!index) return utils::Unexpected(index.error());
  auto tagger = GeoTaggerService.Get();
  if (!tagger) return utils::Unexpected(tagger.error());
  // The account, index and geo-tagging services are handed to the upload
  // service once it indexes and places what it uploads; until then it keeps
  // them alive beside it.
  auto service = std::make_unique<sync::UploadService>(**repo, logger, upload_client_, **provider, **api,
                                                       *systemInterface, concurrency);
  return Holding(std::move(service), *repo, *api, *provider, systemInterface, upload_client_, *account, *index,
                 *tagger);
}

// Logs its own failures in addition to returning them. The language is taken from the translations
// at the moment the chain is built, so the locale has to be known by then.
utils::Result<std::shared_ptr<geocoding::GeocodingChain>> DI::BuildGeocodingChain() {
  const utils::Logger logger = **Logger.Get();
  auto dir = systemInterface->CacheDirectory();
  if (!dir) {
    logger.Error(dir.error().message());
    return utils::Unexpected(dir.error());
  }
  auto translations = Translations.Get();
  if (!translations) return utils::Unexpected(translations.error());
  auto chain = geocoding::NewGeocodingChain(*dir, kGeodataBaseUrl, nullptr,
                                            (*translations)->GetLanguage(), logger);
  if (!chain) {
    logger.Error(chain.error().message());
    return utils::Unexpected(chain.error());
  }
  return *chain;
}

// Collects the indexers in a fixed order: date, place, keyword, camera, then faces and text
// recognition where the host has a runner for them. One indexer that fails to build fails the
// whole service, while a missing recogniser runner merely leaves its indexer out.
utils::Result<std::shared_ptr<search::IndexService>> DI::BuildIndexService() {
  std::vector<search::IndexerPtr> indexers;
  auto date = date_indexer_.Get();
  if (!date) return utils::Unexpected(date.error());
  indexers.push_back(*date);
  auto location = location_indexer_.Get();
  if (!location) return utils::Unexpected(location.error());
  indexers.push_back(*location);
  auto keyword = keyword_indexer_.Get();
  if (!keyword) return utils::Unexpected(keyword.error());
  indexers.push_back(*keyword);
  auto camera = camera_indexer_.Get();
  if (!camera) return utils::Unexpected(camera.error());
  indexers.push_back(*camera);

  // Model and recogniser indexers exist only on a desktop platform.
  auto desktop = Desktop();
  // On a host that is not a desktop one the keyword indexer has normally failed already through
  // the media provider. This check guards the dereference on the next line.
  if (!desktop) return utils::Unexpected(utils::NewError("unsupported platform: not a desktop platform"));
  // Must come before the test of OnnxRunner, since this call may be what sets it. Without it, a
  // host that brings no runner of its own would get no face indexer.
  initializeDesktopPlatform(*desktop);
  if (desktop->OnnxRunner) {
    auto face = BuildFaceIndexer();
    if (!face) return utils::Unexpected(face.error());
    indexers.push_back(*face);
  }
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbs;
  if (desktop->OcrRunner) {
    auto built = ThumbnailProvider.Get();
    if (!built) return utils::Unexpected(built.error());
    thumbs = *built;
    // The runner is created here and has no other owner, so without the Holding below it would be
    // gone at the end of this block while the indexer still referred to it.
    auto runner = std::make_shared<search::PlatformOcrRunner>(*systemInterface);
    auto ocr = std::make_unique<search::OCRIndexer>(*runner, *thumbs, **Logger.Get());
    indexers.push_back(Holding(std::move(ocr), runner, thumbs, systemInterface));
  }

  auto repo = Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  auto translations = Translations.Get();
  if (!translations) return utils::Unexpected(translations.error());
  // The list of indexers moves into the service, so it must be complete here. Indexers added
  // afterwards would not be seen.
  auto service = search::NewIndexService(**repo, **Logger.Get(), std::move(indexers), **translations, *systemInterface);
  return Holding(std::move(service), *repo, *translations, systemInterface);
}

// Can be called repeatedly: once a runner is attached, whether by the host or by an earlier call,
// the function returns without touching the library path or the runner.
void initializeDesktopPlatform(platform::DesktopPlatform& desktop) {
  auto name = desktop.Name();
  // A host whose name cannot be read is treated like a non-desktop one. No error is raised, and
  // the runner simply stays as it is.
  if (!name || !IsDesktopName(*name) || desktop.OnnxRunner) return;
  // Nothing is loaded yet: the runtime starts with the first model run.
  ml::SetSharedLibraryPath(ml::GetOnnxLibPath());
  // Setting this pointer is what makes BuildIndexService add the face indexer.
  desktop.OnnxRunner = std::make_shared<ml::QuorvOnnxRunner>(desktop.StructuredLogger());
}

}  // namespace vantorelm::di
