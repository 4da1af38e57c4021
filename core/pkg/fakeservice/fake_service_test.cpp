/*
 * Checks FakeService over real loopback HTTP: scripted answers, the journal, handlers, delays cut
 * short by destruction, and the interceptor. Each test builds its own fake on an ephemeral port
 * and sends through Send, except where a request has to block on a thread of its own.
 */
#include "core/pkg/fakeservice/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/pkg/utils/http_client.h"

namespace vantorelm::fakeservice {
namespace {

// A transport failure fails the test without stopping it and yields a default HttpResponse, so the
// caller's own checks still run.
utils::HttpResponse Send(const FakeService& fake, std::string method, std::string target, std::string body = "") {
  static utils::HttpClient client;
  utils::HttpRequest request;
  request.method = std::move(method);
  request.url = fake.BaseUrl() + target;
  request.headers = {{"X-Test", "yes"}};
  request.body = std::move(body);
  auto response = client.Do(utils::Context::Background(), request);
  EXPECT_TRUE(response) << response.error().message();
  return response ? *response : utils::HttpResponse{};
}

TEST(FakeServiceTest, ScriptedAnswersRepeatTheLastAndUnknownRoutesAre404) {
  FakeService fake;
  // Two answers for three PUTs: 500, then 201, then 201 again because the last one repeats.
  fake.On("PUT", "/a", std::vector<Answer>{Answer{500, "first"}, Answer{201, R"({"ok":true})"}});
  EXPECT_EQ(Send(fake, "PUT", "/a?x=1", "b1").status, 500);
  auto second = Send(fake, "PUT", "/a", "b2");
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, R"({"ok":true})");
  EXPECT_EQ(second.Header("Content-Type"), "application/json");
  EXPECT_EQ(Send(fake, "PUT", "/a").status, 201);
  EXPECT_EQ(Send(fake, "GET", "/a").status, 404);  // routes are per method

  auto journal = fake.RequestsTo("PUT", "/a");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].query, "x=1");
  EXPECT_EQ(journal[0].body, "b1");
  // Sent as "X-Test", so this also covers the case-insensitive lookup.
  EXPECT_EQ(journal[0].HeaderValue("x-test"), "yes");
  // Three PUTs and the GET that got 404: unrouted requests are journaled too.
  EXPECT_EQ(fake.Requests().size(), 4u);
  fake.ClearJournal();
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(FakeServiceTest, HandlersSeeTheRequestAndDelaysEndWithTheFake) {
  // Held by pointer so that the test can destroy the fake while a request is still waiting.
  auto fake = std::make_unique<FakeService>();
  fake->Handle("POST", "/echo", [](const RecordedRequest& r) { return Answer{200, r.method + ":" + r.body}; });
  EXPECT_EQ(Send(*fake, "POST", "/echo", "hi").body, "POST:hi");

  fake->On("GET", "/slow", Answer{200, "late", "text/plain", {}, std::chrono::milliseconds(60000)});
  std::thread waiter([&] {
    utils::HttpClient client;
    utils::HttpRequest request;
    request.url = fake->BaseUrl() + "/slow";
    (void)client.Do(utils::Context::Background(), request);
  });
  while (fake->RequestsTo("GET", "/slow").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The request is journaled before its delay begins, so by now it has reached the fake, and the
  // waiter is done reading `fake` for the address.
  auto start = std::chrono::steady_clock::now();
  fake.reset();  // wakes the delayed answer instead of waiting a minute
  // Joining before the reset would sit out the full 60 seconds, as the waiter is blocked until its
  // answer comes; the 10-second bound tells the two cases apart.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FakeServiceTest, AnInterceptorsAnswerTakesThePlaceOfTheRoute) {
  FakeService fake;
  std::atomic<int> handled{0};
  fake.Handle("POST", "/count", [&](const RecordedRequest&) {
    ++handled;
    return Answer{200, "counted"};
  });
  fake.SetInterceptor([](const RecordedRequest& r) -> std::optional<Answer> {
    if (r.body == "drop") return Answer{503, "dropped", "text/plain"};
    return std::nullopt;
  });
  auto dropped = Send(fake, "POST", "/count", "drop");
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(dropped.body, "dropped");
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(Send(fake, "POST", "/count", "keep").body, "counted");
  EXPECT_EQ(handled, 1);
  // Intercepted requests are journaled like any other.
  EXPECT_EQ(fake.RequestsTo("POST", "/count").size(), 2u);
  // nullptr makes an empty std::function, which Serve skips, so the same "drop" body now reaches
  // the route.
  fake.SetInterceptor(nullptr);
  EXPECT_EQ(Send(fake, "POST", "/count", "drop").status, 200);
}

}  // namespace
}  // namespace vantorelm::fakeservice
