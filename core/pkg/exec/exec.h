// Child processes: the one way this program starts external tools (ffmpeg,
// ffprobe, vipsthumbnail, operating-system queries).
//
// `Command` builds a `Cmd` from a program and an argument vector; no shell is
// involved, so no argument is ever interpreted. Arguments are passed unchanged:
// callers put "./" before a relative file path so that a file named "-y.mp4"
// is not taken for an option. A program name without a slash is looked up on
// PATH (relative PATH entries are skipped, so nothing runs from the working
// folder by accident); a name with a slash is used as it stands, relative to
// `dir` when one is set. The child gets its own process group and no terminal
// signals, the way a tool started without a console behaves; `Kill` and the end
// of the context given to `CommandContext` send SIGKILL to that whole group.
// Standard output and standard error are read by one thread of the command, so
// large output on both streams never dead-locks and the writers are never
// called at the same time. A `Cmd` is used by one thread at a time (apart from
// `Kill`, which any thread may call); build a new one for every run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::exec {

// Receives the next chunk of a child's output. A failure stops the delivery to
// this writer (the rest is read and dropped, so the child never blocks) and is
// returned by `Wait`.
using Writer = std::function<utils::Error(std::string_view chunk)>;
// Fills up to `size` bytes of `buf` with the child's input; 0 means the end.
using Reader = std::function<utils::Result<size_t>(char* buf, size_t size)>;

// A writer that appends to `*out` (which must outlive the run).
Writer AppendTo(std::string* out);
// A reader over a fixed text (copied).
Reader FromString(std::string text);

// How a child ended.
struct ProcessState {
  pid_t pid = 0;
  bool exited = false;   // ended through exit(); otherwise through a signal
  int exit_status = -1;  // the status given to exit(), when `exited`
  int signal = 0;        // the signal that ended it, when not `exited`
  bool core_dumped = false;

  // The exit status, -1 when a signal ended the child.
  int ExitCode() const { return exited ? exit_status : -1; }
  bool Success() const { return exited && exit_status == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

// The typed detail of a run that ended unsuccessfully (`utils::As<ExitError>`).
struct ExitError {
  ProcessState state;
  // The start and end of standard error when `Output` collected it.
  std::string stderr_text;
};

// The parent's end of a pipe to a child's standard output or error. Read it to
// the end before calling `Wait`, which closes it.
class ReadPipe {
 public:
  explicit ReadPipe(int fd) : fd_(fd) {}
  ~ReadPipe();
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;
  // Up to `size` bytes; 0 at the end of the stream.
  utils::Result<size_t> Read(char* buf, size_t size);
  // Everything up to the end of the stream.
  utils::Result<std::string> ReadAll();
  // Closing twice is harmless.
  utils::Error Close();

 private:
  int fd_;
};

// The parent's end of a pipe to a child's standard input. Close it to signal
// the end of the input; `Wait` closes it too.
class WritePipe {
 public:
  explicit WritePipe(int fd) : fd_(fd) {}
  ~WritePipe();
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;
  // Writes all of `data`; fails with "broken pipe" once the child closed its end.
  utils::Error Write(std::string_view data);
  utils::Error Close();

 private:
  int fd_;
};

class Cmd {
 public:
  // The program to run (resolved by `Command`).
  std::string path;
  // The argument vector, the program name as given first.
  std::vector<std::string> args;
  // The child's environment as "KEY=value" entries; absent: this process's.
  std::optional<std::vector<std::string>> env;
  // The child's working folder; empty: this process's.
  std::string dir;
  // Where standard input comes from; empty: the null device.
  Reader stdin_reader;
  // Where standard output and error go; empty: the null device.
  Writer stdout_writer;
  Writer stderr_writer;

  ~Cmd();  // kills and reaps a child that was started and not waited for
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  // Starts the child and returns; a program that cannot be started, an ended
  // context or a second call give an error and nothing runs.
  utils::Error Start();
  // Waits for the child to end and for its output to be delivered. An
  // unsuccessful end gives an error with an `ExitError` detail ("exit status
  // 3"); a child killed because the context ended gives an error whose cause is
  // the context's error.
  utils::Error Wait();
  // Start, then Wait.
  utils::Error Run();
  // Runs the child and returns its standard output. Without a standard-error
  // writer, the failure's `ExitError` carries the start and end of standard
  // error.
  utils::Result<std::string> Output();
  // Runs the child and returns standard output and error interleaved.
  utils::Result<std::string> CombinedOutput();

  // Pipes to read the output or write the input while the child runs; to be
  // taken before `Start`, and only when the matching writer or reader is unset.
  utils::Result<std::shared_ptr<ReadPipe>> StdoutPipe();
  utils::Result<std::shared_ptr<ReadPipe>> StderrPipe();
  utils::Result<std::shared_ptr<WritePipe>> StdinPipe();

  // The environment the child gets: `env` or this process's, with PWD set to
  // `dir` (made absolute) when `dir` is set and `env` is not; a later entry for
  // a key replaces an earlier one.
  std::vector<std::string> Environ() const;
  // The program and its arguments joined with blanks, for log lines.
  std::string String() const;

  // Kills the child's process group with SIGKILL; an error when the child was
  // not started or has already been waited for.
  utils::Error Kill();
  // The child's process id; 0 before `Start`.
  pid_t Pid() const;
  // How the child ended; absent until `Wait` returned.
  std::optional<ProcessState> state() const;

  struct Impl;

 private:
  friend std::unique_ptr<Cmd> CommandContext(utils::ContextPtr ctx, std::string name, std::vector<std::string> args);
  Cmd();

  utils::Error lookup_error_;
  utils::ContextPtr ctx_;
  std::shared_ptr<Impl> impl_;
};

// A command for `name` with `args` (without the program name). Never fails: a
// program that can't be found makes `Start` fail with an error wrapping
// `utils::kErrNotFound`.
std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args);
// The same, and the end of `ctx` kills the running child.
std::unique_ptr<Cmd> CommandContext(utils::ContextPtr ctx, std::string name, std::vector<std::string> args);

// Where `name` is found on PATH (a name with a slash is returned unchanged).
utils::Result<std::string> LookPath(std::string_view name);

}  // namespace vantorelm::exec
