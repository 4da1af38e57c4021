/*
 * Tests the crash handler against a real temporary folder and a loopback HTTP server that stands
 * in for the reporting service. The first tests check the pure functions that encode, decode, name
 * and mask a report. The fixture tests then follow a report from capture to its file on disk, into
 * a request and on to deletion once the service accepts it. Server threads and the test share the
 * recorded requests under one mutex, and the process-wide logger is swapped for each test.
 * Building a handler already sends whatever waits in the folder, so files, status and gate must be
 * in place before that.
 */
#include "core/pkg/crash/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/pkg/utils/slog.h"

namespace vantorelm::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the bytes exact for the newline checks. A file that cannot be opened yields an
// empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no defined order, so the paths are sorted to make results comparable.
// Every entry counts, so a stray temporary file would break the size checks. A missing folder
// throws.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Records what the process-wide logger receives, for the length of a test.
class RecordingHandler : public utils::LogHandler {
 public:
  // Accepts every level, so a test can look for a message whatever level it was logged at.
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  // Returns a copy, so matchers can walk the messages after the lock is released.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  std::mutex mu;
  std::vector<utils::LogRecord> records;
};

// A crash folder, a loopback fake of the crash endpoint and a recording logger.
class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id keep parallel runs apart. The folder is removed first in case an
    // earlier process with the same id left one, and it is not created here: the handler or the
    // test does that.
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("crash-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
    fs::remove_all(dir_);
    // Must be read before the logger is replaced, since TearDown puts this handler back.
    previous_logger_ = utils::DefaultLogger().handler();
    logs_ = std::make_shared<RecordingHandler>();
    utils::SetDefaultLogger(logs_);

    // Runs on a server thread, hence the lock. The body is recorded before the status is set, so
    // rejected requests count in Bodies() too.
    server_.Post("/api/v1/crash", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      headers_ = req.headers;
      res.status = status_;
    });
    // Binding before the thread starts means the port is known, and Endpoint() usable, without
    // waiting for the listener.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The loop below waits until the server runs, because stop() has no effect on a server that is
    // not yet running and the join in TearDown would then hang.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    // Stopping makes listen_after_bind return; joining first would block forever.
    server_.stop();
    thread_.join();
    utils::SetDefaultLogger(previous_logger_);
    fs::remove_all(dir_);
  }

  std::string Endpoint() const { return fmt::format("http://127.0.0.1:{}/api/v1/crash", port_); }

  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // Returns null after a recorded failure, because ASSERT macros cannot be used in a function that
  // returns a value. Callers therefore assert the pointer before using it.
  std::unique_ptr<CrashHandler> NewHandler(const std::string& endpoint) {
    auto h = NewCrashHandler(dir_, endpoint, "v1.2.3", "cli");
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }

  CrashEvent Event(std::string id, utils::Time t, std::string message) {
    return CrashEvent{.id = std::move(id), .timestamp = t, .app_version = "v", .device_info = "cli",
                      .runtime = "linux-amd64: g++", .message = std::move(message), .stack_trace = "stack"};
  }

  fs::path dir_;
  std::shared_ptr<utils::LogHandler> previous_logger_;
  std::shared_ptr<RecordingHandler> logs_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  // Headers of the latest request; each new one overwrites them.
  httplib::Headers headers_;
  // Accepted by default. Tests set 500 to make the service refuse, which keeps the files on disk.
  int status_ = 201;
};

TEST(CrashEventTest, JsonKeyOrderEscapesAndFileName) {
  // The message literal is split after \xA8 because the compiler would otherwise read the
  // following b as another hex digit.
  CrashEvent e{.id = "0b9e2c9e-2a52-4d2f-8b3f-6a1c2d3e4f50",
               .timestamp = utils::Time::Unix(1777390681, 123000000, 7200),
               .app_version = "os: linux <x> & y",
               .device_info = "cli",
               .runtime = "linux-amd64: g++ 12",
               .message = "a\xE2\x80\xA8" "b\n\"q\"",
               .stack_trace = "#0 f()\n",
               .context = {{"z", "1"}, {"accountId", "42"}}};
  // 1777390681 is 15:38:01 UTC, and the offset of 7200 seconds makes it 17:38:01+02:00. Context
  // keys come out sorted, although z is given first.
  EXPECT_EQ(MarshalCrashEvent(e),
            R"({"id":"0b9e2c9e-2a52-4d2f-8b3f-6a1c2d3e4f50","timestamp":"2026-04-28T17:38:01.123+02:00",)"
            R"("app_version":"os: linux \u003cx\u003e \u0026 y","device_info":"cli","runtime":"linux-amd64: g++ 12",)"
            R"("message":"a\u2028b\n\"q\"","stack_trace":"#0 f()\n","context":{"accountId":"42","z":"1"}})");
  // The name starts with the time in milliseconds: 1777390681 s and 123000000 ns give
  // 1777390681123.
  EXPECT_EQ(CrashLogFileName(e), "1777390681123_0b9e2c9e-2a52-4d2f-8b3f-6a1c2d3e4f50.log");

  auto back = UnmarshalCrashEvent(MarshalCrashEvent(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->message, e.message);
  EXPECT_EQ(back->context, e.context);
  EXPECT_EQ(back->timestamp.FormatRFC3339Nano(), "2026-04-28T17:38:01.123+02:00");

  // An empty context is an empty object, a zero offset is Z.
  CrashEvent plain{.id = "x", .timestamp = utils::Time::Unix(0, 0, 0)};
  EXPECT_THAT(MarshalCrashEvent(plain), HasSubstr(R"("timestamp":"1970-01-01T00:00:00Z")"));
  // The second closing brace belongs to the event, so this also pins context as the last key.
  EXPECT_THAT(MarshalCrashEvent(plain), HasSubstr(R"("context":{}})"));
  EXPECT_EQ(MarshalCrashEventsRequest({.events = {plain}}), R"({"events":[)" + MarshalCrashEvent(plain) + "]}");
}

TEST(CrashEventTest, ReadingBackIsLenientOnlyWhereItMayBe) {
  // Keys match whatever their case, unknown keys are skipped, and a null context is accepted.
  auto ok = UnmarshalCrashEvent(R"({"ID":"a","Message":"m","extra":1,"context":null,"timestamp":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->message, "m");
  // In turn: no JSON, an array at the top, a number for a string, an unreadable time, a context
  // value that is not a string, and empty input.
  for (const char* bad : {"garbage", "[]", R"({"id":5})", R"({"timestamp":"yesterday"})", R"({"context":{"a":1}})", ""}) {
    EXPECT_FALSE(UnmarshalCrashEvent(bad)) << bad;
  }
}

TEST(CrashEventTest, UuidIsRandomVersion4) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  // The 4 opening the third group is the version; 8, 9, a or b opening the fourth is the variant.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(CrashEventTest, MasksKnownSecretShapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A JSON value is masked up to its real closing quote, past an escaped one; a header up to the
  // end of its line, spaces included; a query or form value up to the next & or space.
  const Case cases[] = {
      {R"({"email":"a@b.c","authToken":"c2VjcmV0","x":1})", R"({"email":"a@b.c","authToken":"***","x":1})"},
      {R"({"apiKey" : "k\"ey", "accessKey":"AAAA"})", R"({"apiKey" : "***", "accessKey":"***"})"},
      {R"({"mainKey":"bWFpbg==","password":"hunter2"})", R"({"mainKey":"***","password":"***"})"},
      {"GET /x\r\nX-API-KEY: abc123\r\nAccept: */*", "GET /x\r\nX-API-KEY: ***\r\nAccept: */*"},
      {"authorization: Bearer tok", "authorization: ***"},
      {"/api/v1/share?shareId=5&accessKey=c2Vj&x=1", "/api/v1/share?shareId=5&accessKey=***&x=1"},
      {"login failed password=hunter2 user=bob", "login failed password=*** user=bob"},
      // The second-factor code, in a record and in a form; snake_case names too.
      {R"({"email":"a@b.c","secondFactor":"123456"})", R"({"email":"a@b.c","secondFactor":"***"})"},
      {"second_factor=123456&email=a", "second_factor=***&email=a"},
      {R"({"api_key":"k","labelKey":"bA==","cryPassword":"c"})", R"({"api_key":"***","labelKey":"***","cryPassword":"***"})"},
      // Nothing that merely mentions the words changes.
      {"invalid auth token", "invalid auth token"},
      {R"({"apiKeyCount":3})", R"({"apiKeyCount":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

TEST_F(CrashHandlerTest, CaptureWritesAMaskedCutReportAndSendsIt) {
  auto h = NewHandler(Endpoint());
  ASSERT_TRUE(h);
  // The folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  h->SetContext("accountId", "1234");
  h->SetContext("session", R"({"apiKey":"live-key"})");
  h->SetContext("login", R"({"email":"a@b.c","secondFactor":"654321"})");
  status_ = 500;  // keep the report on disk to look at it

  std::string message = std::string(999, 'm') + "\xC3\xA9" + std::string(500, 'x');  // 1501 bytes, é cut in two
  std::string stack = "X-API-KEY: topsecret\n" + std::string(20000, 's');
  h->CaptureCrashWithTrace(message, stack);

  auto files = Files(dir_);
  ASSERT_EQ(files.size(), 1u);
  std::string content = ReadFile(files[0]);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The first newline is also the last byte: a report is one line, with the newline inside the
  // stack trace escaped.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  EXPECT_THAT(content, Not(HasSubstr("topsecret")));
  EXPECT_THAT(content, Not(HasSubstr("live-key")));
  EXPECT_THAT(content, Not(HasSubstr("654321")));
  EXPECT_THAT(content, HasSubstr(std::string(999, 'm') + "\\ufffd\""));
  ASSERT_TRUE(nlohmann::json::accept(content));

  auto event = UnmarshalCrashEvent(content);
  ASSERT_TRUE(event);
  EXPECT_EQ(files[0].filename().string(), CrashLogFileName(*event));
  // Masking shortens topsecret by six bytes, so a trace of exactly the maximum size shows that
  // masking comes before the cut.
  EXPECT_EQ(event->stack_trace.size(), kMaxStackTraceBytes);
  EXPECT_EQ(event->app_version, "v1.2.3");
  EXPECT_EQ(event->device_info, "cli");
  EXPECT_THAT(event->runtime, ::testing::StartsWith("linux-"));
  EXPECT_EQ(event->context.at("accountId"), "1234");
  EXPECT_EQ(event->context.at("session"), R"({"apiKey":"***"})");
  EXPECT_EQ(event->context.at("login"), R"({"email":"a@b.c","secondFactor":"***"})");
  // One request from the capture; building the handler sent none, as the folder was empty.
  EXPECT_EQ(Bodies().size(), 1u);

  // A message that fits stays whole; 1500 ASCII bytes become 1000.
  fs::remove(files[0]);
  h->ClearContext();
  h->CaptureCrashWithTrace(std::string(1500, 'a'), "s");
  files = Files(dir_);
  ASSERT_EQ(files.size(), 1u);
  event = UnmarshalCrashEvent(ReadFile(files[0]));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, std::string(1000, 'a'));
  EXPECT_TRUE(event->context.empty());
  // The cut applies to the report, not to the log line, which keeps all 1500 bytes.
  EXPECT_THAT(logs_->Messages(), ::testing::Contains("capturing error: " + std::string(1500, 'a')));

  // A login error that carries the request: neither the report nor its log
  // line shows the second-factor code.
  fs::remove(files[0]);
  h->CaptureCrashWithTrace(R"(login failed: {"email":"a@b.c","secondFactor":"112233"})", "secondFactor=112233");
  files = Files(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(ReadFile(files[0]), Not(HasSubstr("112233")));
  EXPECT_THAT(logs_->Messages(), ::testing::Contains(R"(capturing error: login failed: {"email":"a@b.c","secondFactor":"***"})"));
}

TEST_F(CrashHandlerTest, SendsValidReportsInTimeOrderAndKeepsGarbage) {
  fs::create_directories(dir_);
  CrashHandler writer(dir_, "", "v", "cli");
  // The later report gets the smaller file name, so name order is not time order.
  ASSERT_FALSE(writer.PersistCrashLog(Event("00000000-0000-4000-8000-000000000002", utils::Time::Unix(2000), "late")));
  // An Error is true when it holds a failure, so ASSERT_FALSE means the file was written.
  ASSERT_FALSE(writer.PersistCrashLog(Event("ffffffff-0000-4000-8000-000000000001", utils::Time::Unix(1000), "early")));
  {
    // The block closes the stream, so the text is on disk before the handler reads the folder.
    std::ofstream(dir_ / "0_garbage.log") << "not json {";
  }

  auto h = NewHandler(Endpoint());  // sends at construction
  ASSERT_TRUE(h);
  // Read without waiting: the send has finished by the time the constructor function returns, and
  // both reports share one request.
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto doc = nlohmann::json::parse(bodies[0]);
  ASSERT_EQ(doc["events"].size(), 2u);
  // Written second, but its timestamp is 1000 against 2000, so it goes first.
  EXPECT_EQ(doc["events"][0]["message"], "early");
  EXPECT_EQ(doc["events"][1]["message"], "late");
  // Checked on the raw text because the parsed document sorts its keys and would hide the order
  // sent.
  EXPECT_EQ(bodies[0].substr(0, 17), R"({"events":[{"id":)");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(headers_.find("Content-Type")->second, "application/json");
    EXPECT_EQ(headers_.count("X-API-KEY"), 0u);
  }
  auto left = Files(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "0_garbage.log");
  EXPECT_THAT(logs_->Messages(), ::testing::Contains("trying to send crash logs: POST " + Endpoint()));

  // Nothing valid left: no request at all.
  EXPECT_FALSE(h->SendWaitingReports());
  // Still the one request from construction; a file that cannot be parsed neither triggers a send
  // nor counts as an error.
  EXPECT_EQ(Bodies().size(), 1u);
}

TEST_F(CrashHandlerTest, RejectedSendKeepsEveryFile) {
  status_ = 500;
  auto h = NewHandler(Endpoint());
  ASSERT_TRUE(h);
  // PersistCrashLog writes without sending, so both files wait for the explicit call below.
  ASSERT_FALSE(h->PersistCrashLog(Event(NewUUID(), utils::Time::Unix(1), "a")));
  ASSERT_FALSE(h->PersistCrashLog(Event(NewUUID(), utils::Time::Unix(2), "b")));
  utils::Error err = h->SendWaitingReports();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "POST " + Endpoint() + " backend returned status 500");
  EXPECT_EQ(Files(dir_).size(), 2u);

  // An unreachable service leaves them too, with the transport's failure.
  h->SetEndpoint("http://127.0.0.1:1/api/v1/crash");
  err = h->SendWaitingReports();
  ASSERT_TRUE(err);
  // Just the prefix is fixed; the rest depends on the transport.
  EXPECT_THAT(err.message(), ::testing::StartsWith("sending crash reports failed: "));
  EXPECT_EQ(Files(dir_).size(), 2u);
}

TEST_F(CrashHandlerTest, NoEndpointOrSendingOffTouchesNothing) {
  auto h = NewHandler("");
  ASSERT_TRUE(h);
  h->CaptureCrashWithTrace("boom", "stack");
  auto files = Files(dir_);
  ASSERT_EQ(files.size(), 1u);
  // Comparing the write time later shows that a skipped send does not even rewrite the file.
  auto before = fs::last_write_time(files[0]);
  EXPECT_FALSE(h->SendWaitingReports());
  EXPECT_THAT(logs_->Messages(), ::testing::Contains("not sending crash logs due to missing endpoint"));

  // With an endpoint set, the switch is the one remaining reason not to send.
  h->SetEndpoint(Endpoint());
  h->SetSendCrashLogs(false);
  EXPECT_FALSE(h->SendWaitingReports());
  EXPECT_THAT(logs_->Messages(), ::testing::Contains("not sending crash logs due to config"));
  EXPECT_TRUE(Bodies().empty());
  ASSERT_EQ(Files(dir_), files);
  EXPECT_EQ(fs::last_write_time(files[0]), before);

  h->SetSendCrashLogs(true);
  EXPECT_FALSE(h->SendWaitingReports());
  EXPECT_EQ(Bodies().size(), 1u);
  EXPECT_TRUE(Files(dir_).empty());
}

TEST_F(CrashHandlerTest, ASendGateThatSaysNoKeepsEveryReportFromTheFirstSendOn) {
  fs::create_directories(dir_);
  CrashHandler writer(dir_, "", "v", "cli");
  ASSERT_FALSE(writer.PersistCrashLog(Event("11111111-1111-4111-8111-111111111111", utils::Time::Unix(1700000000), "old")));
  // The gate captures this by reference, so it is declared before the handler and outlives it.
  std::atomic<bool> allow = false;
  // The gate is passed in here because the first send happens during construction; setting it
  // afterwards would be too late for the old report.
  auto h = NewCrashHandler(dir_, Endpoint(), "v1.2.3", "cli", [&] { return allow.load(); });
  ASSERT_TRUE(h) << h.error().message();
  (*h)->CaptureCrashWithTrace("boom", "stack");
  EXPECT_TRUE(Bodies().empty());
  EXPECT_EQ(Files(dir_).size(), 2u);

  allow = true;
  EXPECT_FALSE((*h)->SendWaitingReports());
  ASSERT_EQ(Bodies().size(), 1u);
  EXPECT_TRUE(Files(dir_).empty());
}

TEST_F(CrashHandlerTest, RecoverTurnsFaultsIntoReports) {
  auto h = NewHandler("");
  ASSERT_TRUE(h);
  struct Case {
    std::function<int()> work;
    std::string want;
  };
  // An exception's text, a C string and a std::string get the "panic: " prefix, while a thrown
  // utils error keeps its own message. Masking applies to these too.
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("boom"); }, "panic: boom"},
      {[]() -> int { throw utils::NewError("disk gone"); }, "disk gone"},
      {[]() -> int { throw "raw"; }, "panic: raw"},
      {[]() -> int { throw std::string("authToken=abc"); }, "panic: authToken=***"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's report, so exactly one file remains to be found.
    h->Clear();
    // After a fault the caller gets the zero value of the return type.
    EXPECT_EQ(h->Recover(c.work), 0);
    auto files = Files(dir_);
    ASSERT_EQ(files.size(), 1u) << c.want;
    auto event = UnmarshalCrashEvent(ReadFile(files[0]));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, c.want);
    EXPECT_FALSE(event->stack_trace.empty());
  }
  EXPECT_THAT(logs_->Messages(), ::testing::Contains("recovering from panic"));

  // Normal work passes through untouched and writes nothing.
  h->Clear();
  EXPECT_EQ(h->Recover([] { return 7; }), 7);
  EXPECT_TRUE(Files(dir_).empty());

  // A background thread survives its own fault.
  std::thread t([&] { h->Recover([] { throw std::logic_error("thread boom"); }); });
  // Reached only if the exception stayed inside Recover; one escaping a thread would terminate the
  // process.
  t.join();
  auto files = Files(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(UnmarshalCrashEvent(ReadFile(files[0]))->message, "panic: thread boom");
}

TEST_F(CrashHandlerTest, FolderThatCannotBeCreated) {
  fs::create_directories(dir_);
  // A regular file in the middle of the path makes creation fail for any user, which permission
  // bits would not do for root.
  std::ofstream(dir_ / "file") << "x";
  auto h = NewCrashHandler(dir_ / "file" / "crash_logs", Endpoint(), "v", "cli");
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(),
              ::testing::StartsWith("could not create crash logs directory " + (dir_ / "file" / "crash_logs").string() + ": "));
}

}  // namespace
}  // namespace vantorelm::crash
