// The media-address fetch against the loopback fake: progress per complete
// step, the chunk address, and bodies that announce more than may be kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/media_cache/media_url.h"

namespace vantorelm::media_cache {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;

// Keeps log output of the client out of the test run: no level is enabled, and a record that
// arrives all the same is dropped.
class QuietHandler : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

// Stores each fraction in call order, so a test can check the number of reports as well as their
// values. The other overrides can stay empty because a download calls SetProgress alone.
class ProgressRecorder : public progress::Updater {
 public:
  void Error(const utils::Error&) override {}
  void Finish() override {}
  double GetProgress() override { return 0; }
  void SetAction(std::string_view) override {}
  void SetProgress(double p) override { reports.push_back(p); }
  std::shared_ptr<progress::Updater> Sub(double) override { return std::make_shared<progress::NilUpdater>(); }
  std::vector<double> reports;
};

utils::ContextPtr Bg() { return utils::Context::Background(); }

class MediaUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", quiet_));
    api_->SetApiKey("secret-api-key");
    // One key serves both directions: Seal encrypts with it and the tests pass it to the download,
    // which must open the body again.
    key_ = crypto::ByteString(32, 5);
  }
  std::string Seal(std::string_view plain) {
    auto sealed = crypto::Encrypt(crypto::AsBytes(plain), key_);
    EXPECT_TRUE(sealed);
    return std::string(sealed->begin(), sealed->end());
  }
  utils::Logger quiet_{std::make_shared<QuietHandler>()};
  FakeService fake_;
  // Members are destroyed in reverse order, so the client goes before the fake service it talks
  // to.
  std::unique_ptr<api::ApiClient> api_;
  crypto::ByteString key_;
};

TEST_F(MediaUrlTest, ProgressAfterEachComplete512ByteStep) {
  fake_.On("GET", "/api/v1/media/url", Answer{200, std::string(1300, 'b'), "application/octet-stream"});
  ProgressRecorder progress;
  auto body = downloadFile(Bg(), *api_->GetHttpClient(), fake_.BaseUrl() + "/api/v1/media/url?id=1&rep=orig",
                           fake_.BaseUrl(), &progress);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 1300u);
  // 1300 bytes are two full steps of 512 and a rest of 276. The rest earns no report, so the last
  // fraction is 1024 / 1300, about 0.79, and 1.0 is not reached even though the whole body
  // arrived.
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_NEAR(progress.reports[0], 512.0 / 1300, 1e-9);
  EXPECT_NEAR(progress.reports[1], 1024.0 / 1300, 1e-9);
}

TEST_F(MediaUrlTest, ChunkAddressNamesThePart) {
  // The answer has to be sealed, since the chunk download decrypts whatever it gets and fails on a
  // body that does not open.
  fake_.On("GET", "/api/v1/media/url", Answer{200, Seal("part three"), "application/octet-stream"});
  auto plain = DownloadMediaUrlChunk(Bg(), *api_, 5, "1920le", "3", key_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "part three");
  auto requests = fake_.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "id=5&rep=1920le&chunk=3");

  // A chunk text that is no number never becomes part of the address.
  auto bad = DownloadMediaUrlChunk(Bg(), *api_, 5, "1920le", "3&id=6", key_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid chunk \"3&id=6\"");
  // Still the one request from above: the chunk text is checked before the address is built, so
  // the refusal costs no GET.
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/media/url").size(), 1u);
}

// A server that announces a body far beyond the limit and then sends bytes
// until the client hangs up.
class Announcer {
 public:
  Announcer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back for
    // BaseUrl.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    // The socket already listens when the thread starts, so a client that connects before accept
    // runs waits in the backlog instead of being refused.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // One byte over the limit is the smallest length that must be refused, because a body of
      // exactly kMaxDownloadBytes is still allowed.
      const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxDownloadBytes + 1);
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string block(64 * 1024, 'x');
      for (int i = 0; i < 1024; ++i) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error that ends the loop;
        // without it SIGPIPE would kill the test process.
        if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, so the join cannot hang when no client
  // ever connected. The join is required, as destroying a joinable std::thread terminates the
  // program.
  ~Announcer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string BaseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MediaUrlTest, BodyAnnouncedAboveTheLimitIsRefusedBeforeItIsKept) {
  Announcer server;
  auto body = downloadFile(Bg(), *api_->GetHttpClient(), server.BaseUrl() + "/big", server.BaseUrl());
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(), ::testing::HasSubstr(fmt::format("announced body of {} bytes is larger than {}",
                                                                       kMaxDownloadBytes + 1, kMaxDownloadBytes)));
}

}  // namespace
}  // namespace vantorelm::media_cache
