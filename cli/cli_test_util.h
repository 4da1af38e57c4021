// Black-box helpers: run the built program as a child, start the fake service
// program on the LOCAL environment's port, drive a real terminal with tmux.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

extern char** environ;

namespace vantorelm::cli::testing {

namespace fs = std::filesystem;

inline const std::string kCli = std::string(VANTORELM_RUNTIME_DIR) + "/vantorelm-cli";
inline const std::string kFake = std::string(VANTORELM_RUNTIME_DIR) + "/vantorelm-fake-service";
inline constexpr int kLocalPort = 8383;
inline constexpr const char* kEmail = "ada@example.org";
inline constexpr const char* kPassword = "s3cret pass phrase";

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder of its own, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantorelm-cli-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct CliRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

inline int WaitStatus(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return DecodeStatus(st);
}

// How long one run of the program may take before the test gives up on it:
// well below ctest's timeout, far above a normal run.
inline constexpr int kRunSeconds = 120;

// The child's status once it ended within `seconds`; otherwise the child is
// killed, reaped, and -2 is returned.
inline int WaitStatusFor(pid_t pid, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    int st = 0;
    const pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) return DecodeStatus(st);
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the program with `args` after the data folder and environment flags.
inline CliRun RunCli(const fs::path& work, const std::vector<std::string>& args, bool with_dir = true) {
  std::vector<std::string> argv{kCli};
  if (with_dir) {
    argv.insert(argv.end(), {"--directory", (work / "data").string(), "--environment", "LOCAL"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
  CliRun r;
  pid_t pid = Spawn(argv, out, err);
  if (pid < 0) return r;
  r.status = WaitStatusFor(pid, kRunSeconds);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  if (r.status == -2) ADD_FAILURE() << "the program did not end within " << kRunSeconds << " s; killed\n" << r.out << r.err;
  return r;
}

// The fake service program on 127.0.0.1:8383 with a seeded account.
class FakeProcess {
 public:
  FakeProcess(const fs::path& state, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kFake,   "--port",     std::to_string(kLocalPort), "--state", state.string(),
                                  "--email", kEmail, "--password", kPassword, "--iterations", "1000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::create_directories(state);
    // The port is the machine's: while another fake holds it (another test
    // run), this one fails to start and is started again until it gets it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!ready_ && std::chrono::steady_clock::now() < until) {
      pid_ = Spawn(argv, state / "fake.out", state / "fake.err");
      if (pid_ < 0) return;
      httplib::Client client("127.0.0.1", kLocalPort);
      for (int i = 0; i < 200 && !ready_; ++i) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        // Ours only once the process that answers is the one started here.
        if (auto res = client.Get("/_fake/pid"); res && res->status == 200 && res->body == std::to_string(pid_)) {
          ready_ = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      if (!ready_) {
        if (pid_ > 0) {
          kill(pid_, SIGTERM);
          WaitStatusFor(pid_, 30);
          pid_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  }
  ~FakeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitStatusFor(pid_, 30);
    }
  }
  bool ready() const { return ready_; }
  std::string Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", kLocalPort);
    client.set_read_timeout(30, 0);
    auto res = client.Get(path);
    return res ? res->body : "";
  }
  // The status of a POST to one of the fake's test routes, -1 without answer.
  int Post(const std::string& path) const {
    httplib::Client client("127.0.0.1", kLocalPort);
    client.set_read_timeout(30, 0);
    auto res = client.Post(path);
    return res ? res->status : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A service that takes connections on the LOCAL port and never answers: the
// kernel completes each connection into the listening socket's queue, which
// nobody accepts from, so a client's request waits until its own time-out.
// Ready once it holds the port; a port held by another test's fake is waited
// for.
class SilentListener {
 public:
  SilentListener() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kLocalPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4096) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ready() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A test with a folder of its own and the fake running on the LOCAL port,
// its state in "fake" below the folder; the data folder is "data" there.
class LocalFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_->ready()) << "fake service did not start on port 8383"; }
  fs::path Data() const { return work_.path / "data"; }
  fs::path FakeState() const { return work_.path / "fake"; }

  TempDir work_;
  std::optional<FakeProcess> fake_{std::in_place, work_.path / "fake"};
};

// A tmux server of its own (private socket) running one command in a pane of
// the given size. The command's exit status is written to a file, and the pane
// stays open afterwards so its last screen can still be read.
class Terminal {
 public:
  // With `record`, everything the command writes to the terminal is also
  // appended to that file; the command starts only once the recording runs.
  Terminal(const fs::path& work, int width, int height, const std::vector<std::string>& argv,
           const fs::path& record = {})
      : socket_(work / "tmux.sock"), status_file_(work / "status.txt") {
    std::string cmd = record.empty() ? "" : "read gate; ";
    for (const auto& a : argv) cmd += Quote(a) + " ";
    cmd += "; echo $? > " + Quote(status_file_.string()) + "; sleep 120";
    Tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "sh", "-c", cmd});
    if (!record.empty()) {
      Tmux({"pipe-pane", "-o", "cat >> " + Quote(record.string())});
      Keys({"Enter"});
    }
  }
  ~Terminal() { Tmux({"kill-server"}); }

  std::string Screen() const {
    const fs::path out = socket_.string() + ".capture";
    RunTmux({"capture-pane", "-p"}, out);
    return ReadFile(out);
  }
  // The screen with its attributes as escape sequences.
  std::string ScreenWithAttributes() const {
    const fs::path out = socket_.string() + ".capture";
    RunTmux({"capture-pane", "-p", "-e"}, out);
    return ReadFile(out);
  }
  // Ends the terminal (the tmux server) while the command may still run.
  void HangUp() const { Tmux({"kill-server"}); }
  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args{"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  void Type(const std::string& text) const { Tmux({"send-keys", "-l", text}); }
  // Waits until the screen shows `text`; false after `seconds`.
  bool WaitFor(const std::string& text, int seconds = 30) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The command's exit status once it ended, -1 after `seconds`.
  int WaitExit(int seconds = 60) const {
    for (int i = 0; i < seconds * 20; ++i) {
      std::string s = ReadFile(status_file_);
      if (!s.empty() && s.back() == '\n') return std::stoi(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }
  void Tmux(const std::vector<std::string>& args) const { RunTmux(args, socket_.string() + ".log"); }
  void RunTmux(const std::vector<std::string>& args, const fs::path& out) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, out, socket_.string() + ".err");
    if (pid > 0) WaitStatusFor(pid, 30);
  }
  fs::path socket_;
  fs::path status_file_;
};

// Logs in through the login form in a real terminal, with the e-mail given
// on the command line and the password typed; `extra` goes before "login".
inline void LoginThroughForm(const fs::path& work, const fs::path& data, const std::vector<std::string>& extra = {},
                             const fs::path& record = {}) {
  std::vector<std::string> argv{kCli, "--directory", data.string(), "--environment", "LOCAL"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"login", "--username", kEmail});
  Terminal term(work, 120, 40, argv, record);
  ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
  term.Keys({"Tab"});
  term.Type(kPassword);
  term.Keys({"Tab", "Tab", "Enter"});
  ASSERT_EQ(term.WaitExit(), 0) << term.Screen();
  ASSERT_TRUE(term.WaitFor("Login successful")) << term.Screen();
}

}  // namespace vantorelm::cli::testing
