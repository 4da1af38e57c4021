#include "cli/cmd/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>

namespace vantorelm::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end of the watcher's pipe; a signal handler can reach nothing else.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int signal) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Ends the process the way `signal` does by default.
[[noreturn]] void DieBy(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signal, SIG_DFL);
  ::kill(::getpid(), signal);
  std::_Exit(InterruptedStatus(signal));
}

// The next byte of the pipe, 0 at its end or when `timeout_ms` (-1: none)
// passes first.
int NextByte(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? byte : 0;
  }
}

}  // namespace

Interrupts::Interrupts() {
  std::tie(ctx_, cancel_) = utils::WithCancel(utils::Context::Background());
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  g_signal_pipe.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  threads_.Go([this] { Watch(); });
}

Interrupts::~Interrupts() {
  if (pipe_[1] < 0) return;
  for (int signal : kSignals) ::signal(signal, SIG_DFL);
  g_signal_pipe.store(-1);
  const unsigned char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  threads_.JoinAll();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void Interrupts::Watch() {
  const int first = NextByte(pipe_[0], -1);
  if (first == 0) return;
  signal_.store(first);
  cancel_();
  // The command gets a moment to close the library; then, or at a second
  // signal, the signal has its way.
  const int grace_ms = static_cast<int>(std::chrono::milliseconds(kInterruptGrace).count());
  const int next = NextByte(pipe_[0], grace_ms);
  if (next == 0 && g_signal_pipe.load() < 0) return;  // the command ended in time
  DieBy(next != 0 ? next : first);
}

}  // namespace vantorelm::cli
