// Black-box runs of commands into failures: the exit status, one "❌ " line
// per failed item or step on standard error, the closing count, and no log
// line at ERROR level for what the program reports in its own words.
#include <fcntl.h>
#include <pwd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <expected>

#include "cli/as_nobody_util.h"
#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kFinish = "Finished sync with vantorelm-server ^°^\n";

void ExpectNoErrorLog(const CliRun& r) {
  EXPECT_THAT(LinesWith(r.out + r.err, "level=ERROR"), IsEmpty()) << r.out << r.err;
}

using ExitStatusTest = LocalFakeTest;

TEST_F(ExitStatusTest, EachCommandThatFailsEndsWithStatusOneAndOneLinePerFailure) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const std::string library = (Data() / "library").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> failures;  // the start of each "❌ " line, in order
  };
  const Case cases[] = {
      {"an unknown task", {"tasks", "--task", "no-such-task"}, 1, {"❌ "}},
      {"the task list", {"tasks"}, 0, {}},
      {"a takeout folder that is missing", {"takeout", (work_.path / "missing").string()}, 1,
       {"❌ Error processing takeout: "}},
      {"a folder registered already, as argument", {"sync", "add-directory", library}, 1,
       {"❌ already registered: " + library}},
      {"a folder registered already, as --dir", {"add", "--dir", library}, 1, {"❌ already registered: " + library}},
      {"a flag value that is no boolean", {"set-flags", "debug_logs=yes", "no_ai=true"}, 1,
       {"❌ Invalid feature flag value "}},
      {"two flags that do not exist", {"set-flags", "nonsense=true", "other"}, 1,
       {"❌ Failed to set feature flag nonsense: ", "❌ Invalid feature flag argument other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = RunCli(work_.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto lines = LinesWith(r.err, "❌ ");
    ASSERT_EQ(lines.size(), c.failures.size()) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.failures[i])) << r.err;
    if (c.failures.size() > 1) EXPECT_THAT(r.err, HasSubstr(fmt::format("{} steps failed\n", c.failures.size())));
    ExpectNoErrorLog(r);
  }

  // The service is gone for the whole run: nothing could be sent.
  ASSERT_TRUE(MakePhotos(library, 2));
  fake_.reset();
  CliRun offline = RunCli(work_.path, {"sync"});
  EXPECT_EQ(offline.status, 1) << offline.out << offline.err;
  const auto lines = LinesWith(offline.err, "❌ ");
  ASSERT_EQ(lines.size(), 3u) << offline.err;
  EXPECT_THAT(lines[0], StartsWith("❌ cannot reach vantorelm-server: offline ("));
  // Each photo is told once: its upload failed, or it never started.
  for (const char* name : {"/p00.jpg", "/p01.jpg"}) {
    const auto own = LinesWith(offline.err, library + name);
    ASSERT_EQ(own.size(), 1u) << offline.err;
    EXPECT_THAT(own[0], ::testing::AnyOf(StartsWith("❌ failed: "), StartsWith("❌ not uploaded: ")));
  }
  // The unreachable service is a step, counted apart from the items.
  EXPECT_THAT(offline.err, ::testing::EndsWith("2 of 2 items failed, 1 step failed\n"));
  EXPECT_THAT(offline.out, ::testing::EndsWith(kFinish));
}

TEST_F(ExitStatusTest, AStorageThatRefusesEveryUploadFailsEachItemOnce) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(MakePhotos(library, 3));
  ASSERT_EQ(fake_->Post("/_fake/refuse?step=storage&status=403"), 200);
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (int i = 0; i < 3; ++i) {
    const std::string path = (library / fmt::format("p{:02d}.jpg", i)).string();
    // Named, with the cause.
    const auto own = LinesWith(r.err, path);
    ASSERT_EQ(own.size(), 1u) << r.err;
    EXPECT_THAT(own[0], StartsWith("❌ failed: " + path + ": ")) << r.err;
  }
  EXPECT_EQ(LinesWith(r.err, "❌ ").size(), 3u) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("3 of 3 items failed\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("✅ uploaded")));
  EXPECT_THAT(r.out, ::testing::EndsWith(kFinish));
  ExpectNoErrorLog(r);
}

TEST_F(ExitStatusTest, ASessionTheServiceEndedIsToldOnceAndFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  ASSERT_TRUE(MakePhotos(Data() / "library", 1));
  ASSERT_EQ(fake_->Post("/_fake/revoke"), 200);
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = LinesWith(r.err, "❌ ");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr("the service ended this session"));
  EXPECT_THAT(lines[0], HasSubstr("the local library was logged out"));
  ExpectNoErrorLog(r);
  // The library is logged out indeed.
  CliRun after = RunCli(work_.path, {"sync"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "❌ you must be logged in, please use vantorelm login\n");
}

// Nested folders, each level named by 200 letters, until the path is longer
// than the system lets any call name; made by descriptor, like `rm` removes it.
void MakeTooDeep(const fs::path& base) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string level(200, 'd');
  for (size_t length = base.string().size(); length < 4200; length += level.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "lost.jpg", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(fd);
}

TEST_F(ExitStatusTest, EntriesThatAreNoFilesOrCannotBeReadAreToldAndTheRestIsBackedUp) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(Make("convert -size 32x24 xc:green '" + (library / "good.jpg").string() + "'"));
  const std::string newline_name = "new\nline.jpg", latin_name = "bad\xff\xfe.jpg";
  // Each file differs: the library takes equal contents in once.
  ASSERT_TRUE(Make("convert -size 32x24 xc:yellow '" + (library / "yellow.jpg").string() + "'"));
  fs::rename(library / "yellow.jpg", library / newline_name);
  ASSERT_TRUE(Make("convert -size 32x24 xc:red '" + (library / "red.jpg").string() + "'"));
  fs::rename(library / "red.jpg", library / latin_name);
  ASSERT_EQ(::mkfifo((library / "pipe.jpg").c_str(), 0644), 0);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (library / "sock.jpg").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  fs::create_directories(library / "deep");
  ASSERT_TRUE(Make("convert -size 32x24 xc:blue '" + (library / "deep" / "blue.jpg").string() + "'"));
  ASSERT_NO_FATAL_FAILURE(MakeTooDeep(library / "deep"));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CliRun r = RunCli(work_.path, {"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = LinesWith(r.err, "❌ ");
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_THAT(lines[0], StartsWith("❌ cannot read " + (library / "deep" / std::string(200, 'd')).string()));
    EXPECT_THAT(lines[0], ::testing::EndsWith(": File name too long"));
    EXPECT_EQ(lines[1], "❌ not a regular file: " + (library / "pipe.jpg").string());
    EXPECT_EQ(lines[2], "❌ not a regular file: " + (library / "sock.jpg").string());
    EXPECT_THAT(r.out, ::testing::EndsWith(kFinish));
    ExpectNoErrorLog(r);
  }
  // Every file was backed up once, whatever bytes its name holds; the
  // passed-over entries kept the folder's last scan, and the second run found
  // the files again and knew them.
  const auto media = OpenStoredMedia(*fake_, FakeState());
  std::multiset<std::string> names;
  for (const auto& m : media) {
    EXPECT_TRUE(m.confirmed && m.opened) << m.name << ": " << m.problem;
    names.insert(m.name);
  }
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("good.jpg"));
  EXPECT_TRUE(names.contains("blue.jpg"));
  EXPECT_TRUE(names.contains(newline_name));
  // The name that is no UTF-8 reaches the metadata cleaned, still recognisable.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("bad") && n.ends_with(".jpg"); }),
            1);
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 4}}));
  ASSERT_EQ(std::system(("rm -rf '" + (library / "deep").string() + "'").c_str()), 0);
}

// Root reads every folder, so the run that must meet a folder it can't read
// is made as an unprivileged user: the data folder, the sync folder, the
// library's sealing key and a copy of the program are handed to that user
// first.
TEST_F(ExitStatusTest, AFolderTheUserCannotReadIsToldOnceAndEveryOtherFileIsBackedUp) {
  if (geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(MakePhotos(library, 2));
  fs::create_directories(library / "locked");
  ASSERT_TRUE(Make("convert -size 32x24 xc:navy '" + (library / "locked" / "hidden.jpg").string() + "'"));
  fs::create_directories(library / "open");
  ASSERT_TRUE(Make("convert -size 32x24 xc:olive '" + (library / "open" / "olive.jpg").string() + "'"));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path key_folder = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) / "vantorelm"
                                                                 : fs::path(std::getenv("HOME")) / ".config" / "vantorelm";
  const fs::path config = work_.path / "config";
  fs::create_directories(config / "vantorelm");
  fs::copy_file(key_folder / "library-seal.key", config / "vantorelm" / "library-seal.key");
  const auto cli = CopyRuntime(work_.path / "runtime");
  ASSERT_TRUE(cli) << cli.error();
  ASSERT_TRUE(Make("chown -R 65534:65534 '" + work_.path.string() + "'"));
  if (const std::string why = WhyNobodyCannotRun(*cli, work_.path / "probe.out"); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(library / "locked", fs::perms::none);

  const std::vector<std::string> argv =
      AsNobody({"/usr/bin/env", "XDG_CONFIG_HOME=" + config.string(), "HOME=" + work_.path.string(), cli->string(),
                "--directory", Data().string(), "--environment", "LOCAL", "sync"});
  const fs::path out = work_.path / "nobody.out", err = work_.path / "nobody.err";
  Child child(argv, out, err);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds));
  const std::string text = ReadFile(out), errors = ReadFile(err);
  EXPECT_EQ(child.status(), 1) << text << errors;
  EXPECT_EQ(errors, "❌ cannot read " + (library / "locked").string() + ": Permission denied\n1 of 4 items failed\n")
      << text;
  EXPECT_THAT(LinesWith(text, "level=ERROR"), IsEmpty()) << text;
  fs::permissions(library / "locked", fs::perms::owner_all);
  const auto media = OpenStoredMedia(*fake_, FakeState());
  std::multiset<std::string> names;
  for (const auto& m : media) {
    if (m.confirmed && m.opened) names.insert(m.name);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"olive.jpg", "p00.jpg", "p01.jpg"})) << fake_->Get("/_fake/media");
}

// Without HOME and XDG_CONFIG_HOME, and with no passwd entry to fall back on,
// there is no folder for the sealing key: every command says so at once in
// one line, before it touches the library, instead of failing a login with
// the service's generic text.
TEST_F(ExitStatusTest, WithoutAnyHomeFolderTheMissingKeyFolderIsOneClearLine) {
  if (geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  constexpr const char* kNoEntry = "48611";
  if (getpwuid(static_cast<uid_t>(std::stoi(kNoEntry))) != nullptr) GTEST_SKIP() << "uid " << kNoEntry << " has a passwd entry";
  const auto cli = CopyRuntime(work_.path / "runtime");
  ASSERT_TRUE(cli) << cli.error();
  fs::create_directories(Data());
  ASSERT_TRUE(Make("chown -R " + std::string(kNoEntry) + ":" + kNoEntry + " '" + work_.path.string() + "'"));
  Child probe(AsUser(kNoEntry, {"/usr/bin/test", "-x", cli->string()}), work_.path / "probe.out",
              work_.path / "probe.out");
  ASSERT_TRUE(WaitUntil([&] { return !probe.Running(); }, [] { return false; }, 30));
  if (probe.status() != 0) GTEST_SKIP() << "uid " << kNoEntry << " can't reach " << cli->string();
  for (const char* command : {"sync", "status"}) {
    SCOPED_TRACE(command);
    const fs::path out = work_.path / "nohome.out", err = work_.path / "nohome.err";
    Child child(AsUser(kNoEntry, {"/usr/bin/env", "-u", "HOME", "-u", "XDG_CONFIG_HOME", cli->string(), "--directory",
                                  Data().string(), "--environment", "LOCAL", command}),
                out, err);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds));
    EXPECT_EQ(child.status(), 1) << ReadFile(out) << ReadFile(err);
    EXPECT_EQ(ReadFile(err),
              "❌ no configuration folder for the sealing key: neither XDG_CONFIG_HOME nor a home folder is set\n");
    EXPECT_FALSE(fs::exists(Data() / "data.sqlite"));
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
