/*
 * Runs other programs with posix_spawn and connects their standard streams to callbacks or pipes.
 * Command or CommandContext finds the program, the caller sets readers and writers or takes pipes,
 * Start launches the child, and Wait collects its end and the first error; Run, Output and
 * CombinedOutput bundle these steps. Helper threads move data while the child runs, and Wait joins
 * them. The child leads its own process group, so a kill or a cancelled context also reaches
 * processes it started in that group. The shared Impl guards the pid with a mutex, so a kill is
 * not sent once the child has been reaped. A command can be started and waited for only once.
 */
#include "core/pkg/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

extern char** environ;

namespace vantorelm::exec {
namespace {

std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  // The platform's wording, lower case: "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A missing file carries kErrNotFound as its cause, so callers can test for that case without
// comparing text. For example, "chdir /x" with ENOENT reads "chdir /x: no such file or directory".
// Other codes get an empty cause.
utils::Error ErrnoError(std::string_view what, int e) {
  utils::Error cause = (e == ENOENT) ? utils::kErrNotFound : utils::Error();
  return utils::Error(fmt::format("{}: {}", what, ErrnoText(e)), cause);
}

// Resetting the variable to -1 makes a second call do nothing. The clean-up in Start depends on
// this, as it can run after some descriptors were already closed or handed over.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// write() that reports a closed reader as EPIPE instead of raising SIGPIPE,
// which would end the whole program.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was waiting before the write belongs to someone else and must not be swallowed
  // below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  // The failed write left a SIGPIPE pending while it was blocked. It is taken out here with a zero
  // timeout, because restoring the old mask would otherwise deliver it and end the program.
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The calls after the write may change errno, and the caller needs the code of the write itself.
  errno = saved;
  return n;
}

// A pipe may accept only part of the data, so the view is shortened by what was written and the
// rest is tried again. Empty data succeeds without a system call.
utils::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0) return ErrnoError("write |1", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Arguments reach the child as C strings, which end at the first zero byte. Without this check
// "a", zero, "b" would arrive as just "a".
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The regular-file test matters because directories usually carry the execute permission too,
// where it means something else.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps the first and the last `kKeep` bytes of a stream and counts the rest,
// so a failure can show what a chatty tool said without holding all of it.
class PrefixSuffixSaver {
 public:
  // 32 << 10 is 32768 bytes for each end, so at most 65536 bytes of the stream are held between
  // writes.
  static constexpr size_t kKeep = 32 << 10;
  void Write(std::string_view chunk) {
    // The room left in the prefix, or the whole chunk if that is smaller. A single write of 100000
    // bytes puts 32768 in the prefix and 67232 in the suffix, which is then cut to its last 32768
    // with 34464 counted as skipped.
    size_t take = std::min(chunk.size(), kKeep - std::min(kKeep, prefix_.size()));
    prefix_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (chunk.empty()) return;
    suffix_.append(chunk);
    if (suffix_.size() > kKeep) {
      skipped_ += suffix_.size() - kKeep;
      suffix_.erase(0, suffix_.size() - kKeep);
    }
  }
  std::string Text() const {
    // With nothing skipped the two parts join without a gap: 40000 bytes are held as 32768 and
    // 7232 and come back whole.
    if (skipped_ == 0) return prefix_ + suffix_;
    return fmt::format("{}\n... omitting {} bytes ...\n{}", prefix_, skipped_, suffix_);
  }

 private:
  std::string prefix_, suffix_;
  size_t skipped_ = 0;
};

// Splits the raw wait status into an exit code or a signal number, never both. A child that
// returned 3 gives exit_status 3, and one ended by SIGKILL gives signal 9.
ProcessState StateFromStatus(pid_t pid, int status) {
  ProcessState s;
  s.pid = pid;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

}  // namespace

// Keeps only the address of the string, so the string must outlive the writer. Output is appended
// on a helper thread, so the text should be read after Wait has joined it.
Writer AppendTo(std::string* out) {
  return [out](std::string_view chunk) {
    out->append(chunk);
    return utils::Error();
  };
}

// Text and position sit behind shared pointers because copying a Reader copies its closure. All
// copies then advance one position, and a copy made later goes on where the others stopped.
Reader FromString(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t size) -> utils::Result<size_t> {
    size_t n = std::min(size, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, n);
    *pos += n;
    // Zero once the text is used up, which PumpInput takes as the end of input.
    return n;
  };
}

// Gives texts such as "exit status 2" or "signal: killed". These become the error messages of
// Wait.
std::string ProcessState::String() const {
  if (exited) return fmt::format("exit status {}", exit_status);
  if (signal == 0) return "not ended";
  std::string name = strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return fmt::format("signal: {}{}", name, core_dumped ? " (core dumped)" : "");
}

// --- pipes -----------------------------------------------------------------

ReadPipe::~ReadPipe() { Close(); }

// Returns zero at the end of the stream, which comes when the last write end is closed, and an
// error once this pipe has been closed here. The read is repeated when a signal interrupts it.
utils::Result<size_t> ReadPipe::Read(char* buf, size_t size) {
  int fd = std::atomic_ref<int>(fd_).load();
  if (fd < 0) return utils::Unexpected(utils::NewError("read |0: file already closed"));
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return utils::Unexpected(ErrnoError("read |0", errno));
  }
}

// Reads until the end of the stream. If a read fails midway, the text gathered so far is dropped
// and only the error returned.
utils::Result<std::string> ReadPipe::ReadAll() {
  std::string out;
  std::array<char, 64 << 10> buf;
  for (;;) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return utils::Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

utils::Error ReadPipe::Close() {
  // The exchange hands the descriptor to one caller only. Wait, the owner and the destructor may
  // each call Close, and a second close could hit an unrelated file that had received the same
  // number.
  int fd = std::atomic_ref<int>(fd_).exchange(-1);
  if (fd >= 0) ::close(fd);
  return {};
}

WritePipe::~WritePipe() { Close(); }

utils::Error WritePipe::Write(std::string_view data) {
  int fd = std::atomic_ref<int>(fd_).load();
  if (fd < 0) return utils::NewError("write |1: file already closed");
  return WriteAll(fd, data);
}

// Closing this end is how the child learns that its input is over.
utils::Error WritePipe::Close() {
  int fd = std::atomic_ref<int>(fd_).exchange(-1);
  if (fd >= 0) ::close(fd);
  return {};
}

// --- the command -----------------------------------------------------------

// What the command, its helper threads and the cancellation callback share.
struct Cmd::Impl {
  std::mutex mu;            // guards pid, reaped, killed_by_context
  pid_t pid = 0;
  bool reaped = false;      // waited for: the pid may belong to another process now
  bool killed_by_context = false;

  bool started = false;
  // Set at the beginning of Wait, so that the destructor does not wait a second time.
  bool waited = false;
  bool combined = false;    // standard error goes to the standard-output writer
  std::optional<ProcessState> state;
  uint64_t on_cancel_id = 0;

  // Pipes handed out before Start; closed by Wait.
  std::shared_ptr<ReadPipe> stdout_pipe, stderr_pipe;
  std::shared_ptr<WritePipe> stdin_pipe;
  // The child's ends stay here between the pipe call and Start, which takes them over. If Start
  // never runs, the destructor below closes them, while the parent's ends belong to the pipe
  // objects.
  int stdout_pipe_child = -1, stderr_pipe_child = -1, stdin_pipe_child = -1;

  std::thread output_thread, input_thread;
  // Written by the helper threads and read by Wait after it has joined them, so they need no lock.
  utils::Error output_error, input_error;

  // Sends SIGKILL to the child's group unless it has been reaped already.
  utils::Error KillGroup(bool because_of_context) {
    // Wait reaps under the same lock, so the pid cannot be freed and given to another process
    // between the test of reaped and the kill.
    std::lock_guard lock(mu);
    if (pid <= 0) return utils::NewError("exec: not started");
    if (reaped) return utils::NewError("os: process already finished");
    // A negative pid addresses the process group, whose number equals the child's pid because
    // Start asks for a new group. ESRCH means the group is already gone, which is what the caller
    // wanted.
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return ErrnoError("kill", errno);
    if (because_of_context) killed_by_context = true;
    return {};
  }

  ~Impl() {
    CloseFd(stdout_pipe_child);
    CloseFd(stderr_pipe_child);
    CloseFd(stdin_pipe_child);
  }
};

// Shared ownership lets the cancellation callback hold a weak reference and notice when the
// command is gone.
Cmd::Cmd() : impl_(std::make_shared<Impl>()) {}

// A running command is killed and collected, not abandoned. The helper threads use Impl by
// reference, and destroying a std::thread that was not joined would end the program, so Wait has
// to run first.
Cmd::~Cmd() {
  if (impl_->started && !impl_->waited) {
    impl_->KillGroup(false);
    Wait();
  }
}

std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args) {
  return CommandContext(nullptr, std::move(name), std::move(args));
}

// Never fails: a name that cannot be found is remembered and reported by Start. Looking up "ls"
// may set path to "/usr/bin/ls", while args[0] stays "ls", the name the program sees for itself.
// Names with a slash skip the search.
std::unique_ptr<Cmd> CommandContext(utils::ContextPtr ctx, std::string name, std::vector<std::string> args) {
  std::unique_ptr<Cmd> cmd(new Cmd());
  cmd->ctx_ = std::move(ctx);
  cmd->path = name;
  cmd->args.reserve(args.size() + 1);
  cmd->args.push_back(name);
  for (auto& a : args) cmd->args.push_back(std::move(a));
  if (name.find('/') == std::string::npos && !name.empty()) {
    auto found = LookPath(name);
    if (found) {
      cmd->path = *found;
    } else {
      cmd->lookup_error_ = found.error();
    }
  }
  return cmd;
}

// A name with a slash is returned unchecked, and a wrong one shows up when it is started.
// Otherwise the first match in PATH order wins. With "/usr/bin::bin:/opt" the folders searched are
// /usr/bin and /opt.
utils::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    // This is the PATH of the running program. An environment set on the command later has no
    // influence on where the program is found.
    const char* env_path = ::getenv("PATH");
    std::string_view rest = env_path ? env_path : "";
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Relative entries ("", ".") would find programs in the working folder.
      if (!entry.empty() && entry.front() == '/') {
        std::string candidate = fmt::format("{}/{}", entry, name);
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return utils::Unexpected(
      utils::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), utils::kErrNotFound));
}

std::vector<std::string> Cmd::Environ() const {
  std::vector<std::string> base;
  // A given environment replaces the inherited one completely, and no PWD is added to it.
  if (env) {
    base = *env;
  } else {
    for (char** e = ::environ; e && *e; ++e) base.emplace_back(*e);
    if (!dir.empty()) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(dir, ec);
      // Appended last so that it beats the inherited PWD in the pass below.
      if (!ec) base.push_back("PWD=" + abs.string());
    }
  }
  // A later entry for a key wins and takes the later place.
  std::unordered_map<std::string, size_t> last;
  // Records the last index of each key, and the second loop keeps only those entries. "A=1",
  // "B=2", "A=3" becomes "B=2", "A=3". An entry without "=" counts as a key as a whole.
  for (size_t i = 0; i < base.size(); ++i) last[base[i].substr(0, base[i].find('='))] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < base.size(); ++i) {
    if (last[base[i].substr(0, base[i].find('='))] == i) out.push_back(std::move(base[i]));
  }
  return out;
}

// Meant for display: arguments are joined with spaces and not quoted, so the text cannot be split
// back reliably.
std::string Cmd::String() const {
  std::string s = path;
  for (size_t i = 1; i < args.size(); ++i) {
    s += ' ';
    s += args[i];
  }
  return s;
}

pid_t Cmd::Pid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pid;
}

// Empty until Wait has stored the result. It is read without the lock, so it should be asked for
// after Wait has returned.
std::optional<ProcessState> Cmd::state() const { return impl_->state; }

utils::Error Cmd::Kill() { return impl_->KillGroup(false); }

namespace {
// A pipe whose ends are both closed in every child this program starts
// (dup2 in the child clears the flag on the copy it makes).
utils::Error MakePipe(int fds[2]) {
  // If another child inherited a write end, the reader would not see the end of the stream until
  // that child had ended too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  return {};
}

// A pipe for one standard stream, handed out before the start and only once.
utils::Result<std::array<int, 2>> NewStreamPipe(bool already_set, bool started, std::string_view stream) {
  // already_set covers both a reader or writer callback and a pipe handed out earlier, because a
  // stream can have only one destination.
  if (already_set) return utils::Unexpected(utils::Error(fmt::format("exec: {} already set", stream)));
  if (started) return utils::Unexpected(utils::Error(fmt::format("exec: {}Pipe after process started", stream)));
  std::array<int, 2> fds;
  if (auto err = MakePipe(fds.data())) return utils::Unexpected(err);
  return fds;
}
}  // namespace

// Read the pipe to its end before calling Wait. Wait closes it, and before that it waits for the
// child, which may be stuck writing to a full pipe.
utils::Result<std::shared_ptr<ReadPipe>> Cmd::StdoutPipe() {
  auto fds = NewStreamPipe(stdout_writer || impl_->stdout_pipe, impl_->started, "Stdout");
  if (!fds) return utils::Unexpected(fds.error());
  impl_->stdout_pipe = std::make_shared<ReadPipe>((*fds)[0]);
  impl_->stdout_pipe_child = (*fds)[1];
  return impl_->stdout_pipe;
}

utils::Result<std::shared_ptr<ReadPipe>> Cmd::StderrPipe() {
  auto fds = NewStreamPipe(stderr_writer || impl_->stderr_pipe, impl_->started, "Stderr");
  if (!fds) return utils::Unexpected(fds.error());
  impl_->stderr_pipe = std::make_shared<ReadPipe>((*fds)[0]);
  impl_->stderr_pipe_child = (*fds)[1];
  return impl_->stderr_pipe;
}

// The ends are swapped compared with the output pipes: the caller writes and the child reads.
// Close the pipe before Wait if the child reads its input to the end, since Wait closes it only
// after the child has ended.
utils::Result<std::shared_ptr<WritePipe>> Cmd::StdinPipe() {
  auto fds = NewStreamPipe(stdin_reader || impl_->stdin_pipe, impl_->started, "Stdin");
  if (!fds) return utils::Unexpected(fds.error());
  impl_->stdin_pipe = std::make_shared<WritePipe>((*fds)[1]);
  impl_->stdin_pipe_child = (*fds)[0];
  return impl_->stdin_pipe;
}

namespace {

// Reads the child's output pipes until both reach their end, handing each
// chunk to its writer; a failing writer gets nothing more, but its pipe is
// still drained so that the child never blocks on a full pipe.
utils::Error PumpOutput(int out_fd, Writer out, int err_fd, Writer err) {
  utils::Error first_error;
  struct Stream {
    int fd;
    Writer* writer;
  };
  std::vector<Stream> streams;
  if (out_fd >= 0) streams.push_back({out_fd, &out});
  if (err_fd >= 0) streams.push_back({err_fd, &err});
  std::vector<char> buf(64 << 10);
  while (!streams.empty()) {
    std::vector<pollfd> pfds;
    for (const Stream& s : streams) pfds.push_back({s.fd, POLLIN, 0});
    // One poll watches both pipes. Reading one of them to its end first could leave the child
    // blocked on the other once that was full.
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!first_error) first_error = ErrnoError("poll", errno);
      break;
    }
    // Goes backwards so that erasing entry i does not move entries still to be visited, which
    // keeps pfds[i] and streams[i] paired. A closed pipe also sets revents, and the read then
    // returns zero.
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (got < 0 && !first_error) first_error = ErrnoError("read", errno);
        ::close(streams[i].fd);
        streams.erase(streams.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      Writer& w = *streams[i].writer;
      if (!w) continue;
      if (auto e = w(std::string_view(buf.data(), static_cast<size_t>(got)))) {
        if (!first_error) first_error = e;
        // Clears the writer through the reference, so later chunks of this stream are read and
        // dropped.
        w = nullptr;
      }
    }
  }
  // Something is left here only when poll failed. The normal way out has closed both pipes
  // already.
  for (const Stream& s : streams) ::close(s.fd);
  return first_error;
}

// Feeds the child's standard input from `reader`, then closes the pipe. A
// child that stops reading early is not a failure.
utils::Error PumpInput(int fd, Reader reader) {
  utils::Error result;
  std::vector<char> buf(64 << 10);
  for (;;) {
    // Up to 64 KiB at a time. An error from the reader ends the input early but still closes the
    // pipe below, so the child sees an end and does not wait forever.
    auto n = reader(buf.data(), buf.size());
    if (!n) {
      result = utils::Errorf("error reading input: {}", n.error());
      break;
    }
    if (*n == 0) break;
    if (auto e = WriteAll(fd, std::string_view(buf.data(), *n))) {
      if (errno != EPIPE) result = e;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// All checks that need no descriptors come first, so those returns have nothing to clean up. After
// them the pipes are made, the child is spawned, the parent drops the child's ends, and the
// threads and the cancellation callback are set up.
utils::Error Cmd::Start() {
  Impl& im = *impl_;
  if (im.started) return utils::NewError("exec: already started");
  if (lookup_error_) return lookup_error_;
  if (path.empty() || args.empty()) return utils::NewError("exec: no command");
  if (ctx_) {
    if (auto e = ctx_->Err()) return e;
  }
  if (HasNul(path)) return utils::Error(fmt::format("exec: invalid program path"));
  for (const auto& a : args) {
    if (HasNul(a)) return utils::NewError("exec: argument contains NUL");
  }
  std::vector<std::string> environment = Environ();
  for (const auto& e : environment) {
    if (HasNul(e)) return utils::NewError("exec: environment variable contains NUL");
  }
  if (!dir.empty()) {
    // Checked beforehand so that the error names the folder. A failed change of folder inside the
    // spawn would be reported as a failure of the program.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return ErrnoError(fmt::format("chdir {}", dir), errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoError(fmt::format("chdir {}", dir), ENOTDIR);
  }

  // Child ends of the three streams, and what the parent keeps.
  int child_fd[3] = {-1, -1, -1};
  int parent_out = -1, parent_err = -1, parent_in = -1;
  int null_fd = -1;
  // May run at any point, since unused and already closed descriptors are -1. Pipes handed out to
  // the caller are not touched.
  auto cleanup = [&] {
    for (int& fd : child_fd) CloseFd(fd);
    CloseFd(parent_out);
    CloseFd(parent_err);
    CloseFd(parent_in);
    CloseFd(null_fd);
  };
  auto null_device = [&]() -> int {
    if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return null_fd;
  };

  // Standard input.
  if (im.stdin_pipe) {
    // The exchange moves ownership out of Impl, so the descriptor is not closed a second time by
    // its destructor.
    child_fd[0] = std::exchange(im.stdin_pipe_child, -1);
  } else if (stdin_reader) {
    int fds[2];
    if (auto e = MakePipe(fds)) return cleanup(), e;
    child_fd[0] = fds[0];
    parent_in = fds[1];
  }
  // Standard output.
  if (im.stdout_pipe) {
    child_fd[1] = std::exchange(im.stdout_pipe_child, -1);
  } else if (stdout_writer) {
    int fds[2];
    if (auto e = MakePipe(fds)) return cleanup(), e;
    parent_out = fds[0];
    child_fd[1] = fds[1];
  }
  // Standard error.
  if (im.stderr_pipe) {
    child_fd[2] = std::exchange(im.stderr_pipe_child, -1);
  } else if (im.combined && child_fd[1] >= 0) {
    // Both streams share one pipe, which keeps their output in the order it was written. The copy
    // gets a number of 3 or more, so the dup2 calls onto 0 to 2 cannot overwrite it.
    child_fd[2] = ::fcntl(child_fd[1], F_DUPFD_CLOEXEC, 3);
    if (child_fd[2] < 0) return cleanup(), ErrnoError("dup", errno);
  } else if (stderr_writer) {
    int fds[2];
    if (auto e = MakePipe(fds)) return cleanup(), e;
    parent_err = fds[0];
    child_fd[2] = fds[1];
  }
  for (int& fd : child_fd) {
    if (fd < 0) {
      // A stream nobody set is connected to the null device. Each one gets its own copy because
      // the child's ends are closed one by one.
      fd = ::fcntl(null_device(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return cleanup(), ErrnoError("open /dev/null", errno);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int target = 0; target < 3; ++target) posix_spawn_file_actions_adddup2(&actions, child_fd[target], target);
  // The folder changes before the program is executed, so a relative path such as "./tool" is
  // looked up inside dir.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A group of its own: killing it also ends the tools the child started, and
  // Ctrl-C at the terminal reaches only this program, which then ends the
  // child through its context.
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // Blocked signals and an ignored SIGPIPE would otherwise be inherited. The child starts with
  // nothing blocked and SIGPIPE at its default, so it ends normally when its reader goes away.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero means a new group with the child's own pid as its number, which KillGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  // The pointers lead into args and environment, so neither may change until the spawn has
  // returned. Both lists end with a null pointer, as the call requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  {
    // Holding the lock orders a concurrent Kill after the pid is known.
    std::lock_guard lock(im.mu);
    // posix_spawn returns the error code and does not report it through errno, so rc is used for
    // the message below.
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) im.pid = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its copies of the child's ends. As long as it held a write end,
  // PumpOutput would never see the end of the output.
  for (int& fd : child_fd) CloseFd(fd);
  CloseFd(null_fd);
  if (rc != 0) {
    cleanup();
    return ErrnoError(fmt::format("fork/exec {}", path), rc);
  }
  im.started = true;

  if (parent_out >= 0 || parent_err >= 0) {
    Writer err_writer = im.combined ? nullptr : stderr_writer;
    // The thread refers to Impl directly, which holds because Wait joins it before Impl can go.
    // The descriptors are moved in, and PumpOutput closes them.
    im.output_thread = std::thread([&im, out_fd = std::exchange(parent_out, -1), out = stdout_writer,
                                    err_fd = std::exchange(parent_err, -1), err = std::move(err_writer)]() mutable {
      im.output_error = PumpOutput(out_fd, std::move(out), err_fd, std::move(err));
    });
  }
  if (parent_in >= 0) {
    im.input_thread = std::thread([&im, fd = std::exchange(parent_in, -1), reader = stdin_reader]() mutable {
      im.input_error = PumpInput(fd, std::move(reader));
    });
  }
  if (ctx_) {
    // A weak reference, so a context that outlives the command does not keep it alive, and a late
    // cancellation finds nothing to kill.
    std::weak_ptr<Impl> weak = impl_;
    im.on_cancel_id = ctx_->OnCancel([weak] {
      if (auto impl = weak.lock()) impl->KillGroup(true);
    });
  }
  return {};
}

utils::Error Cmd::Wait() {
  Impl& im = *impl_;
  if (!im.started) return utils::NewError("exec: not started");
  if (im.waited) return utils::NewError("exec: Wait was already called");
  im.waited = true;

  // Wait without reaping first, so that a concurrent kill never reaches a
  // process that took over the pid.
  siginfo_t info{};
  // Blocks without holding the lock, since Kill and the cancellation callback need it to end the
  // child that is being waited for here.
  while (::waitid(P_PID, static_cast<id_t>(im.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // The child has already ended, so this waitpid returns at once and the lock is held only
    // briefly. A kill comes either before it, while the pid is still reserved, or after it and is
    // refused.
    std::lock_guard lock(im.mu);
    im.reaped = true;
    while (::waitpid(im.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Ends when the last write end is closed. A process the child left running with the same output
  // can therefore hold Wait up after the child itself is gone.
  if (im.output_thread.joinable()) im.output_thread.join();
  if (im.stdin_pipe) im.stdin_pipe->Close();
  // Input still being fed is awaited, so a reader callback that blocks also blocks Wait.
  if (im.input_thread.joinable()) im.input_thread.join();
  if (im.stdout_pipe) im.stdout_pipe->Close();
  if (im.stderr_pipe) im.stderr_pipe->Close();
  if (ctx_) ctx_->RemoveOnCancel(im.on_cancel_id);

  ProcessState st = StateFromStatus(im.pid, status);
  im.state = st;
  bool killed_by_context;
  {
    std::lock_guard lock(im.mu);
    killed_by_context = im.killed_by_context;
  }
  // Cancellation outranks the exit state. The message joins both, the context's error first and
  // then for instance "signal: killed", and the context's error stays available as the cause.
  if (killed_by_context) {
    utils::Error ctx_err = ctx_->Err();
    return utils::Error::WithDetail(fmt::format("{}: {}", ctx_err, st.String()), ExitError{st, {}}, ctx_err);
  }
  // A failed child is reported before stream errors, which are often only its consequence. Output
  // errors come before input errors.
  if (!st.Success()) return utils::Error::WithDetail(st.String(), ExitError{st, {}});
  if (im.output_error) return im.output_error;
  return im.input_error;
}

utils::Error Cmd::Run() {
  if (auto err = Start()) return err;
  return Wait();
}

// Collects standard output, and on failure returns only the error and not the partial text.
// Standard error is captured for the error's detail unless the caller already directed it
// elsewhere.
utils::Result<std::string> Cmd::Output() {
  if (stdout_writer || impl_->stdout_pipe) return utils::Unexpected(utils::NewError("exec: Stdout already set"));
  std::string out;
  stdout_writer = AppendTo(&out);
  auto saver = std::make_shared<PrefixSuffixSaver>();
  const bool capture_stderr = !stderr_writer && !impl_->stderr_pipe;
  if (capture_stderr) {
    stderr_writer = [saver](std::string_view chunk) {
      saver->Write(chunk);
      return utils::Error();
    };
  }
  utils::Error err = Run();
  // The writer points at a local string, so it must not stay in the command after this call.
  stdout_writer = nullptr;
  if (capture_stderr) stderr_writer = nullptr;
  if (err) {
    // The error is rebuilt with the same message and cause plus the captured text. Failures of
    // Start carry no ExitError and pass through as they are.
    if (const ExitError* ee = err.Detail<ExitError>(); ee && capture_stderr) {
      ExitError with_stderr{ee->state, saver->Text()};
      err = utils::Error::WithDetail(err.message(), std::move(with_stderr), err.cause());
    }
    return utils::Unexpected(err);
  }
  return out;
}

utils::Result<std::string> Cmd::CombinedOutput() {
  if (stdout_writer || impl_->stdout_pipe) return utils::Unexpected(utils::NewError("exec: Stdout already set"));
  if (stderr_writer || impl_->stderr_pipe) return utils::Unexpected(utils::NewError("exec: Stderr already set"));
  std::string out;
  stdout_writer = AppendTo(&out);
  // Makes Start give standard error a copy of the output pipe. A single thread then fills the
  // string, so the two streams cannot append to it at the same time.
  impl_->combined = true;
  utils::Error err = Run();
  stdout_writer = nullptr;
  if (err) return utils::Unexpected(err);
  return out;
}

}  // namespace vantorelm::exec
