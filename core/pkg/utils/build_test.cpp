// The build-time script that fills the build information from the checkout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantorelm::utils {
namespace {

namespace fs = std::filesystem;

class BuildInfoScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantorelm_build_info_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // git without the machine's or the user's settings (signing, hooks).
    env_ = {"HOME=" + dir_.string(), "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/local/bin:/usr/bin:/bin", "TZ=Europe/Vienna"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs argv in `cwd` with the test's environment (plus `extra`); returns the
  // exit status and what it printed.
  int Run(const std::vector<std::string>& argv, const fs::path& cwd, std::string* out = nullptr,
          const std::vector<std::string>& extra = {}) {
    fs::path capture = dir_ / "captured.txt";
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (out != nullptr) {
      std::ifstream in(capture);
      std::ostringstream text;
      text << in.rdbuf();
      *out = text.str();
      while (!out->empty() && out->back() == '\n') out->pop_back();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the build script on `sources` and returns the header it wrote.
  std::string Generate(const fs::path& sources) {
    fs::path header = dir_ / "build_info_generated.h";
    EXPECT_EQ(Run({VANTORELM_CMAKE_COMMAND, "-DSOURCE_DIR=" + sources.string(),
                   "-DTEMPLATE=" VANTORELM_BUILD_INFO_TEMPLATE, "-DOUTPUT=" + header.string(), "-P",
                   VANTORELM_BUILD_INFO_SCRIPT},
                  dir_),
              0);
    std::ifstream in(header);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string Defines(const std::string& revision, const std::string& time) {
    return "#define VANTORELM_BUILD_REVISION \"" + revision + "\"\n#define VANTORELM_BUILD_REVISION_TIME \"" + time +
           "\"\n";
  }

  // A repository with one commit made at a fixed time (+02:00).
  fs::path NewRepository(const std::string& name) {
    fs::path repo = dir_ / name;
    fs::create_directories(repo);
    EXPECT_EQ(Run({"git", "init", "-q"}, repo), 0);
    std::ofstream(repo / "CMakeLists.txt") << "project(x)\n";
    EXPECT_EQ(Run({"git", "add", "CMakeLists.txt"}, repo), 0);
    EXPECT_EQ(Run({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}, repo,
                  nullptr, {"GIT_COMMITTER_DATE=2024-02-03T04:05:06+02:00", "GIT_AUTHOR_DATE=2024-01-01T00:00:00Z"}),
              0);
    return repo;
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(BuildInfoScriptTest, ACheckoutGivesItsShortRevisionAndCommitTimeInUtc) {
  fs::path repo = NewRepository("checkout");
  std::string head;
  ASSERT_EQ(Run({"git", "rev-parse", "HEAD"}, repo, &head), 0);
  ASSERT_EQ(head.size(), 40u);
  std::string header = Generate(repo);
  EXPECT_NE(header.find(Defines(head.substr(0, 7), "2024-02-03T02:05:06Z")), std::string::npos) << header;
}

TEST_F(BuildInfoScriptTest, SourcesOutsideTheirOwnCheckoutGiveUnknown) {
  // A tarball unpacked on its own, and one unpacked inside another project's
  // checkout: neither may be named after a revision.
  fs::path tarball = dir_ / "tarball";
  fs::create_directories(tarball);
  fs::path nested = NewRepository("other") / "vendor" / "tarball";
  fs::create_directories(nested);
  for (const fs::path& sources : {tarball, nested}) {
    std::string header = Generate(sources);
    EXPECT_NE(header.find(Defines("UNKNOWN", "UNKNOWN")), std::string::npos) << sources << "\n" << header;
  }
}

TEST_F(BuildInfoScriptTest, AnUnchangedRevisionLeavesTheHeaderAlone) {
  // The script runs at every build; rewriting an unchanged header would
  // rebuild everything that includes it each time.
  fs::path repo = NewRepository("checkout");
  std::string first = Generate(repo);
  fs::path header = dir_ / "build_info_generated.h";
  auto old_time = fs::last_write_time(header) - std::chrono::hours(24);
  fs::last_write_time(header, old_time);
  EXPECT_EQ(Generate(repo), first);
  EXPECT_EQ(fs::last_write_time(header), old_time);

  // A new commit changes it.
  ASSERT_EQ(Run({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
                 "second"},
                repo, nullptr, {"GIT_COMMITTER_DATE=2024-02-04T00:00:00Z"}),
            0);
  std::string second = Generate(repo);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("2024-02-04T00:00:00Z"), std::string::npos) << second;
}

}  // namespace
}  // namespace vantorelm::utils
