// A facade over a real library, cache and web service in a temporary folder,
// the fake service upstream, and a platform whose connection type the test
// switches. Shared by the media access, prefetch and metadata tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/pkg/core/core.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/measuring_platform.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::core {

// Lets tests reach the facade's internals. Cache and Web return references to objects the core
// owns, so they must not be used once the core is destroyed.
struct MediaTestAccess {
  static void SetPlatform(VantorelmCore& c, std::shared_ptr<platform::Platform> p) { c.system_interface_ = std::move(p); }
  static std::shared_ptr<cache::Worker> Worker(VantorelmCore& c) { return c.currentCacheWorker(); }
  static cache::AccessCache& Cache(VantorelmCore& c) { return *c.cache_; }
  static webservice::MediaWebService& Web(VantorelmCore& c) { return *c.web_service_; }
  // Calls the supply function directly with a background context, so a test sees its result or
  // error without going through a facade method.
  static utils::Result<std::string> Supply(VantorelmCore& c, int64_t id, const std::string& rep) {
    return c.cacheSupplyFunction(utils::Context::Background(), cache::Request{id, rep});
  }
};

namespace testing {

using fakeservice::Answer;
using fakeservice::RecordedRequest;
using utils::testing::CaptureHandler;

inline utils::ContextPtr Bg() { return utils::Context::Background(); }

// The host's platform with a connection type the test sets.
class SwitchablePlatform : public platform::MeasuringPlatform {
 public:
  using MeasuringPlatform::MeasuringPlatform;
  std::string GetConnectionType() override {
    std::lock_guard lock(mu_);
    return connection_;
  }
  // Takes the same lock as the getter, so a test may switch the type while another thread asks for
  // it.
  void Set(std::string c) {
    std::lock_guard lock(mu_);
    connection_ = std::move(c);
  }

 private:
  std::mutex mu_;
  // Tests that never call SetConnection run as if on wifi.
  std::string connection_ = "wifi";
};

// Reads in binary so the bytes stay as stored. A file that can't be opened gives an empty string
// rather than an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a fresh core for each test, with the captured log and the fake service declared before it
// so that they outlive it.
class MediaFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vantorelm-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the platform is created, so that configuration looked up through this variable
    // lands in the temporary folder. The environment belongs to the whole process and keeps these
    // values after the test.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    log_ = std::make_shared<CaptureHandler>();
    logger_ = std::make_shared<utils::Logger>(log_);
    auto desktop = platform::NewDesktopPlatform("cli", dir_ + "/data", *logger_, true);
    ASSERT_TRUE(desktop) << desktop.error().message();
    // Shared because both the core's components and the switchable wrapper below use it.
    std::shared_ptr<platform::Platform> host(std::move(*desktop));
    auto core = NewVantorelmCoreWithComponents(host, di::NewDiWithLogger(Bg(), host, logger_, nullptr));
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    // Points the client at the local fake before the test body makes a request.
    core_->apiClient().SetBaseUrl(fake_.BaseUrl());
    platform_ = std::make_shared<SwitchablePlatform>(host, *logger_);
    // The wrapper replaces the facade's platform after construction; the components were built
    // with the plain host.
    MediaTestAccess::SetPlatform(*core_, platform_);
    auto key = crypto::NewKey();
    ASSERT_TRUE(key);
    // One key serves both the inserted rows and the sealed answers, so what the fake sends can be
    // decrypted for those items.
    key_ = *key;
    std::filesystem::create_directories(dir_ + "/photos");
  }
  void TearDown() override {
    // The core is null when SetUp stopped early or the test has already closed it. It is closed
    // before its folder is deleted.
    if (core_) EXPECT_FALSE(core_->Close());
    core_.reset();
    std::error_code ec;
    // With an error code the removal reports failure without throwing.
    std::filesystem::remove_all(dir_, ec);
  }

  cache::AccessCache& Cache() { return MediaTestAccess::Cache(*core_); }
  webservice::MediaWebService& Web() { return MediaTestAccess::Web(*core_); }
  void SetConnection(std::string c) { platform_->Set(std::move(c)); }

  // A medium in the library: uploaded under `remote_id` (or not uploaded when
  // empty), with `local` as its local reference (or none when empty).
  int64_t Add(int64_t type, const std::string& remote_id, const std::string& local,
              const db::Blob& metadata = {}) {
    // Without a remote id the row gets state -5; an uploaded one gets state 1 below. Either way a
    // failed insert is recorded and returns 0.
    if (remote_id.empty()) {
      auto m = core_->repo().InsertNotImported(Bg(), local, utils::Time::Unix(1600000000), type, -5, "bucket", metadata);
      EXPECT_TRUE(m) << m.error().message();
      return m ? m->ID : 0;
    }
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = "item";
    info.Key = key_;
    info.State = 1;
    info.Type = type;
    info.MetaData = metadata;
    auto m = core_->repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    // The insert above carries no local path, so the reference is added in a second step.
    if (m && !local.empty()) EXPECT_FALSE(core_->repo().SetMediaLocalReferenceById(Bg(), m->ID, local));
    return m ? m->ID : 0;
  }
  // A real JPEG on disk.
  std::string MakeJpeg(const std::string& name) {
    const std::string path = dir_ + "/photos/" + name;
    // Needs the ImageMagick convert command. The quotes keep a name with spaces in one argument.
    const std::string cmd = "convert -size 64x48 xc:red '" + path + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }
  std::string Seal(std::string_view plain) {
    auto sealed = crypto::Encrypt(crypto::AsBytes(plain), key_);
    EXPECT_TRUE(sealed);
    return sealed ? std::string(sealed->begin(), sealed->end()) : "";
  }
  // The service's media route: answers `plain` sealed for every request.
  void ServeMedia(std::string plain) {
    // Seals anew for each request, and the handler uses this fixture's key.
    fake_.Handle("GET", "/api/v1/media/url", [this, plain = std::move(plain)](const RecordedRequest&) {
      return Answer{200, Seal(plain), "application/octet-stream"};
    });
  }
  std::vector<std::string> MediaQueries() {
    std::vector<std::string> out;
    for (const auto& r : fake_.RequestsTo("GET", "/api/v1/media/url")) out.push_back(r.query);
    return out;
  }
  // Level and message must match exactly; attributes are not compared.
  int Count(int level, std::string_view message) {
    int n = 0;
    for (const auto& r : log_->Records()) n += r.level == level && r.message == message;
    return n;
  }
  // Looks at messages and attribute values recorded so far, so call it after the work to be
  // checked.
  void ExpectTokenNeverLogged() {
    const std::string secret = Web().Secret();
    for (const auto& r : log_->Records()) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.String().find(secret), std::string::npos) << a.key;
    }
  }

  std::string dir_;
  fakeservice::FakeService fake_;
  std::shared_ptr<CaptureHandler> log_;
  std::shared_ptr<utils::Logger> logger_;
  std::unique_ptr<VantorelmCore> core_;
  std::shared_ptr<SwitchablePlatform> platform_;
  crypto::ByteString key_;
};

}  // namespace testing
}  // namespace vantorelm::core
