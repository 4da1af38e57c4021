// The health check, run as the built program whose service origin and
// download site are the loopback interface's port 8384, with stand-in video
// tools on the search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "cli/cli_test_util.h"
#include "cli/cmd/doctor.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::HasSubstr;

const std::string kLoopbackCli = std::string(VANTORELM_RUNTIME_DIR) + "/vantorelm-cli-loopback";
constexpr int kSitePort = 8384;
const std::string kOrigin = "http://127.0.0.1:8384";

// Answers the checksum list and the version route with fixed statuses.
class Site {
 public:
  Site(int list_status, std::string list, int version_status) {
    server_.Get("/downloads/cli/checksums.txt", [=](const httplib::Request&, httplib::Response& res) {
      res.status = list_status;
      res.set_content(list, "text/plain");
    });
    server_.Get("/api/v1/version", [=](const httplib::Request&, httplib::Response& res) {
      res.status = version_status;
      res.set_content("{\"version\":\"1.0.0\"}", "application/json");
    });
    if (!server_.bind_to_port("127.0.0.1", kSitePort)) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound before the thread starts: connections wait in the backlog until it listens.
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
};

// A stand-in for ffmpeg and ffprobe: `-version` prints a banner, `-codecs`
// lists H.264 with the given encoders.
void WriteTool(const fs::path& dir, const std::string& name, const std::string& encoders) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n"
                      "case \"$*\" in\n"
                      "  *-version*) echo \"" << name << " version 6.1-test Copyright (c) the authors\" ;;\n"
                      "  *-codecs*) echo ' DEV.LS h264   H.264 / AVC (encoders: " << encoders << " )' ;;\n"
                      "esac\n";
  chmod(p.c_str(), 0755);
}

CliRun Doctor(const fs::path& work, const fs::path& tools, bool quiet) {
  // Only the stand-ins are found (they name their shell by its full path).
  setenv("PATH", tools.c_str(), 1);
  std::vector<std::string> argv = {kLoopbackCli, "--directory", (work / "data").string(), "doctor"};
  if (quiet) argv.emplace_back("--quiet");
  CliRun r;
  pid_t pid = Spawn(argv, work / "out", work / "err");
  if (pid < 0) return r;
  r.status = WaitStatus(pid);
  r.out = ReadFile(work / "out");
  r.err = ReadFile(work / "err");
  return r;
}

TEST(DoctorTest, ReportsTheUpdateAndEveryBlockAndQuietHidesOnlyTheVersionLine) {
  TempDir work;
  fs::create_directories(work.path / "tools");
  WriteTool(work.path / "tools", "ffmpeg", "libx264 libx264rgb h264_vaapi");
  WriteTool(work.path / "tools", "ffprobe", "");
  Site site(200, "aa vantorelm-cli-99.1.0-linux-amd64.tar.gz\nbb vantorelm-cli-99.0.9-linux-amd64.tar.gz\n", 200);
  for (bool quiet : {false, true}) {
    CliRun r = Doctor(work.path, work.path / "tools", quiet);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string tail =
        "  🆕 New version available: 99.1.0\n"
        "     Download at: " + kOrigin + "/downloads/cli/\n"
        "\n"
        "🖥️  OS Information:\n"
        "  OS:       linux\n";
    EXPECT_THAT(r.out, HasSubstr(tail));
    // The release version the test build names, never the commit id: a commit
    // id of digits only would read as a version far ahead of every release.
    EXPECT_EQ(r.out.find("vantorelm client version: Version: 0.0.0, Commit: ") == 0, !quiet) << r.out;
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n  Cores:    [0-9]+\n"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("💾 Disk Space:\n  Total:     [0-9]+\\.[0-9]{2} GB\n"
                                                "  Available: [0-9]+\\.[0-9]{2} GB \\([0-9]+%\\)\n\n"));
    EXPECT_THAT(r.out, HasSubstr("🌐 Connectivity Check:\n  ✅ vantorelm API:  Able to reach " + kOrigin +
                                 "/api/v1/version\n\n"));
    EXPECT_THAT(r.out, HasSubstr("🔧 Processing Tools:\n"
                                 "  ✅ ffmpeg (6.1-test) supported: h264_vaapi, libx264\n"
                                 "  ✅ ffprobe (6.1-test)\n\n"));
  }
}

TEST(DoctorTest, EveryFailureIsALineOfTheReport) {
  struct Case {
    const char* name;
    int list_status;     // 0: nothing listens
    int version_status;
    const char* encoders;  // nullptr: no tools on the search path
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"offline, no tools", 0, 0, nullptr,
       {"  ⚠️  Could not check for updates: ", "  ❌ vantorelm API:  Unable to reach " + kOrigin + "/api/v1/version (",
        "  ❌ ffmpeg: ", "  ❌ ffprobe: "}},
      {"service unavailable, no H.264 encoder", 404, 503, "mpeg4",
       {"  ⚠️  Could not check for updates: failed to fetch checksums: HTTP 404\n",
        "  ⚠ vantorelm API: \uFE0F Received status code 503 from " + kOrigin + "/api/v1/version\n",
        "  ❌ ffmpeg: no supported codecs found\n", "  ✅ ffprobe (6.1-test)\n"}},
      {"latest already", 200, 200, "libx264", {"  ✅ You are running the latest version\n\n🖥️"}},
  };
  for (const Case& c : cases) {
    TempDir work;
    fs::create_directories(work.path / "tools");
    if (c.encoders != nullptr) {
      WriteTool(work.path / "tools", "ffmpeg", c.encoders);
      WriteTool(work.path / "tools", "ffprobe", "");
    }
    std::unique_ptr<Site> site;
    if (c.list_status != 0) site = std::make_unique<Site>(c.list_status, "x vantorelm-cli-0.0.0-linux.tar.gz\n", c.version_status);
    CliRun r = Doctor(work.path, work.path / "tools", false);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line)) << c.name;
  }
}

// A fixed file system: the report's figures and the failure form.
class FixedSpace : public utils::PosixOs {
 public:
  explicit FixedSpace(utils::Result<utils::DiskSpace> space) : space_(std::move(space)) {}
  utils::Result<utils::DiskSpace> FreeSpace(const std::filesystem::path&) const override { return space_; }

 private:
  utils::Result<utils::DiskSpace> space_;
};

TEST(DoctorTest, DiskBlockFigures) {
  FixedSpace half(utils::DiskSpace{500'000'000'000, 130'000'000'000, 125'000'000'000});
  EXPECT_EQ(CollectDiskSpace(half).String(), "💾 Disk Space:\n  Total:     500.00 GB\n  Available: 125.00 GB (25%)\n");
  FixedSpace empty(utils::DiskSpace{0, 0, 0});
  EXPECT_EQ(CollectDiskSpace(empty).String(), "💾 Disk Space:\n  Total:     0.00 GB\n  Available: 0.00 GB (0%)\n");
  FixedSpace failing(utils::Unexpected(utils::NewError("statvfs /: permission denied")));
  EXPECT_EQ(CollectDiskSpace(failing).String(),
            "💾 Disk Space:\n  Error: GetDiskFreeSpaceExW failed: statvfs /: permission denied\n");
}

}  // namespace
}  // namespace vantorelm::cli::testing
