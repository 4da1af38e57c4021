/*
 * Runs real child processes and checks what comes back: output bytes, exit status, signal, error
 * text and error kind. Most scripts go through `Sh`, so the tests need a POSIX shell and common
 * tools such as `cat`, `head`, `sleep` and `touch` on PATH. A typical test builds a command, sets
 * its writers, reader, pipes or folder, starts it, waits, and then unpacks the error with
 * `utils::As<ExitError>` or `utils::Is`. Tests about killing use a 30 s sleep, so a child that
 * survives shows up as a long delay. The PATH search test changes the process-wide PATH and
 * working folder and puts both back before it checks results.
 */
#include "core/pkg/exec/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantorelm::exec {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// `extra` follows the script on the command line, and `sh -c` takes the first such argument as
// `$0`. Positional parameters therefore begin with the second element of `extra`.
std::unique_ptr<Cmd> Sh(std::string script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", std::move(script)};
  for (auto& e : extra) args.push_back(std::move(e));
  return Command("sh", std::move(args));
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the six X characters in place, so the template has to be a writable
    // string rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "exec_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string WriteFile(const std::string& name, const std::string& body, std::filesystem::perms perms) {
    auto p = path_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk and no
    // write handle is left when the permissions change. Setting the permissions first would make a
    // read-only mode block the write.
    std::ofstream(p) << body;
    std::filesystem::permissions(p, perms);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

TEST(CmdTest, OutputDeliversStandardOutput) {
  auto out = Sh("printf 'hello\\nworld'")->Output();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hello\nworld");
}

TEST(CmdTest, ArgumentsReachTheProgramLiterally) {
  // No shell between us and the child: quotes, variables and separators stay text.
  auto out = Sh("printf '%s|' \"$@\"", {"sh", "$HOME", "; rm -rf x", "*", "a b", "-y.mp4", ""})->Output();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "$HOME|; rm -rf x|*|a b|-y.mp4||");
}

// For a run ended by a signal, `exit_code` is -1 and `signal` is set; for a normal exit, `signal`
// is 0. `message` is compared only when `ok` is false.
struct ExitCase {
  std::string script;
  bool ok;
  int exit_code;
  int signal;
  std::string message;
};

TEST(CmdTest, ExitStatusReachesTheCaller) {
  const std::vector<ExitCase> cases = {
      {"exit 0", true, 0, 0, ""},
      {"exit 3", false, 3, 0, "exit status 3"},
      {"exit 255", false, 255, 0, "exit status 255"},
      {"kill -9 $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = Sh(c.script);
    utils::Error err = cmd->Run();
    // The state is absent until the wait has finished, and the lines below dereference it.
    ASSERT_TRUE(cmd->state());
    EXPECT_EQ(cmd->state()->ExitCode(), c.exit_code);
    EXPECT_EQ(cmd->state()->signal, c.signal);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    const ExitError* ee = utils::As<ExitError>(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->state.ExitCode(), c.exit_code);
  }
}

TEST(CmdTest, OutputKeepsStandardErrorOfAFailure) {
  auto out = Sh("echo partial; echo 'it broke' >&2; exit 1")->Output();
  ASSERT_FALSE(out);
  const ExitError* ee = utils::As<ExitError>(out.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->stderr_text, "it broke\n");
  EXPECT_EQ(ee->state.ExitCode(), 1);
}

TEST(CmdTest, OutputKeepsOnlyTheEndsOfHugeStandardError) {
  // `tr` turns the NUL bytes into visible text. The stream is 200004 bytes long, so a result under
  // 70000 proves the middle was dropped, and the "xEND" ending proves the last bytes were kept.
  // The non-zero exit is needed to get an `ExitError` at all.
  auto out = Sh("head -c 200000 /dev/zero | tr '\\0' x >&2; echo END >&2; exit 2")->Output();
  ASSERT_FALSE(out);
  const ExitError* ee = utils::As<ExitError>(out.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_LT(ee->stderr_text.size(), 70000u);
  EXPECT_THAT(ee->stderr_text, HasSubstr("... omitting"));
  EXPECT_THAT(ee->stderr_text, testing::EndsWith("xEND\n"));
}

TEST(CmdTest, CombinedOutputInterleavesBothStreams) {
  auto out = Sh("echo a; echo b >&2; echo c")->CombinedOutput();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a\nb\nc\n");
}

TEST(CmdTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills first: a reader that drained standard output to its
  // end before looking at standard error would wait forever.
  auto cmd = Sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  std::string out, err;
  cmd->stdout_writer = AppendTo(&out);
  cmd->stderr_writer = AppendTo(&err);
  ASSERT_FALSE(cmd->Run());
  EXPECT_EQ(out.size(), 5000000u);
  EXPECT_EQ(err.size(), 4000000u);
}

TEST(CmdTest, InputIsFedWhileOutputIsRead) {
  // Over 4 MiB is far more than a pipe holds. If all input were written before any output was
  // read, `cat` would block on its output and the parent on its input. The "end" suffix exposes a
  // lost tail.
  std::string input(4 << 20, 'q');
  input += "end";
  auto cmd = Command("cat", {});
  cmd->stdin_reader = FromString(input);
  auto out = cmd->Output();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), input.size());
  EXPECT_EQ(*out, input);
}

TEST(CmdTest, ChildThatIgnoresItsInputIsNoFailure) {
  // Writing to the closed pipe must neither raise SIGPIPE here nor fail the run.
  auto cmd = Sh("exit 0");
  cmd->stdin_reader = FromString(std::string(8 << 20, 'z'));
  EXPECT_FALSE(cmd->Run());
}

TEST(CmdTest, FailingInputReaderIsReported) {
  auto cmd = Command("cat", {});
  // `cat` runs until its input ends, so `Run` returning at all also shows that a failed reader
  // does not leave the child waiting.
  cmd->stdin_reader = [](char*, size_t) -> utils::Result<size_t> {
    return utils::Unexpected(utils::NewError("disk gone"));
  };
  utils::Error err = cmd->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "error reading input: disk gone");
}

TEST(CmdTest, FailingOutputWriterIsReportedAndTheChildStillEnds) {
  auto cmd = Sh("head -c 2000000 /dev/zero");
  int calls = 0;
  cmd->stdout_writer = [&](std::string_view) {
    ++calls;
    return utils::NewError("sink full");
  };
  utils::Error err = cmd->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sink full");
  // 2000000 bytes arrive in many chunks, yet the writer is not called again after its first
  // failure. The zero exit code below shows the rest was still drained: a closed pipe would have
  // made `head` fail.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cmd->state()->ExitCode(), 0);
}

TEST(CmdTest, PipesCarryInputAndOutput) {
  auto cmd = Sh("cat; echo done >&2");
  auto in = cmd->StdinPipe();
  auto out = cmd->StdoutPipe();
  auto err = cmd->StderrPipe();
  ASSERT_TRUE(in && out && err);
  ASSERT_FALSE(cmd->Start());
  ASSERT_FALSE((*in)->Write("through the pipe"));
  // `cat` stops only at the end of its input, so without this close both reads below would wait
  // forever. They come before `Wait` because it closes the pipes.
  ASSERT_FALSE((*in)->Close());
  auto text = (*out)->ReadAll();
  auto err_text = (*err)->ReadAll();
  ASSERT_FALSE(cmd->Wait());
  ASSERT_TRUE(text && err_text);
  EXPECT_EQ(*text, "through the pipe");
  EXPECT_EQ(*err_text, "done\n");
  // Wait closed the pipes.
  char c;
  EXPECT_FALSE((*out)->Read(&c, 1));
}

TEST(CmdTest, WritingToAChildThatEndedFailsWithoutSignal) {
  auto cmd = Sh("exit 0");
  auto in = cmd->StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_FALSE(cmd->Start());
  // Give the child time to end; the write may succeed into the pipe buffer
  // until the child is gone, then it must fail, never kill us.
  utils::Error werr;
  for (int i = 0; i < 2000 && !werr; ++i) werr = (*in)->Write(std::string(64 << 10, 'x'));
  EXPECT_THAT(werr.message(), HasSubstr("broken pipe"));
  EXPECT_FALSE(cmd->Wait());
}

TEST(CmdTest, MisuseIsReported) {
  auto cmd = Sh("exit 0");
  EXPECT_EQ(cmd->Wait().message(), "exec: not started");
  EXPECT_EQ(cmd->Kill().message(), "exec: not started");
  ASSERT_FALSE(cmd->Start());
  EXPECT_EQ(cmd->Start().message(), "exec: already started");
  EXPECT_FALSE(cmd->Wait());
  EXPECT_EQ(cmd->Wait().message(), "exec: Wait was already called");
  EXPECT_EQ(cmd->Kill().message(), "os: process already finished");

  auto set = Sh("exit 0");
  std::string sink;
  set->stdout_writer = AppendTo(&sink);
  EXPECT_EQ(ErrorOf(set->Output()).message(), "exec: Stdout already set");
  EXPECT_EQ(ErrorOf(set->StdoutPipe()).message(), "exec: Stdout already set");

  // The explicit length 9 keeps the embedded NUL and the "rm" after it; built from the literal
  // alone, the string would end after "exit 0". A C argument ends at its first NUL, so the child
  // could not receive the full text.
  auto nul = Command("sh", {"-c", std::string("exit 0\0rm", 9)});
  EXPECT_EQ(nul->Run().message(), "exec: argument contains NUL");
}

TEST(CmdTest, ProgramThatCannotStart) {
  TempDir tmp;
  std::string not_executable = tmp.WriteFile("tool", "#!/bin/sh\necho hi\n", std::filesystem::perms::owner_read);
  struct Case {
    std::string name;
    std::string message;
    bool not_found;
  };
  // A bare name fails in the PATH search, while a name with a slash fails when it is executed,
  // hence the two message forms. Only a missing program counts as not found; a file without
  // execute permission does not.
  const std::vector<Case> cases = {
      {"vantorelm-no-such-tool", "exec: \"vantorelm-no-such-tool\": executable file not found in $PATH", true},
      {"/nonexistent/vantorelm-tool", "fork/exec /nonexistent/vantorelm-tool: no such file or directory", true},
      {not_executable, "fork/exec " + not_executable + ": permission denied", false},
      {"", "exec: no command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Command(c.name, {"arg"});
    utils::Error err = cmd->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(utils::Is(err, utils::kErrNotFound), c.not_found);
    EXPECT_EQ(cmd->Pid(), 0);
    // A failed start does not mark the command as started, so a second attempt repeats the
    // original message instead of "exec: already started".
    EXPECT_EQ(cmd->Output().error().message(), c.message);
  }

  auto in_missing_dir = Sh("exit 0");
  in_missing_dir->dir = (tmp.path() / "missing").string();
  utils::Error err = in_missing_dir->Run();
  EXPECT_EQ(err.message(), "chdir " + in_missing_dir->dir + ": no such file or directory");
}

TEST(CmdTest, CancellingTheContextKillsTheChild) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  auto cmd = CommandContext(ctx, "sleep", {"30"});
  ASSERT_FALSE(cmd->Start());
  auto begin = std::chrono::steady_clock::now();
  cancel();
  utils::Error err = cmd->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // One error answers both questions: its cause is the cancellation, and its detail still tells
  // which signal ended the child.
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  const ExitError* ee = utils::As<ExitError>(err);
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->state.signal, SIGKILL);
  EXPECT_EQ(ee->state.ExitCode(), -1);
}

TEST(CmdTest, CancellingKillsTheToolsTheChildStarted) {
  // The grandchildren hold the output pipe: only killing the whole group lets
  // the output reach its end before they would have slept 30 s.
  auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), 100ms);
  auto cmd = CommandContext(ctx, "sh", {"-c", "sleep 30 & sleep 30 & echo started; wait"});
  std::string out;
  cmd->stdout_writer = AppendTo(&out);
  auto begin = std::chrono::steady_clock::now();
  utils::Error err = cmd->Run();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(utils::Is(err, utils::kErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(out, "started\n");
  cancel();
}

TEST(CmdTest, EndedContextStartsNothing) {
  TempDir tmp;
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  cancel();
  auto marker = tmp.path() / "ran";
  // `touch` would leave a file behind, so its absence proves that no child ran.
  auto cmd = CommandContext(ctx, "touch", {marker.string()});
  EXPECT_TRUE(utils::Is(cmd->Run(), utils::kErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CmdTest, KillAndDestructorEndTheChild) {
  auto cmd = Command("sleep", {"30"});
  ASSERT_FALSE(cmd->Start());
  ASSERT_FALSE(cmd->Kill());
  utils::Error err = cmd->Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  // A direct `Kill` is reported as a plain signal death, not as a cancellation.
  EXPECT_FALSE(utils::Is(err, utils::kErrCanceled));

  pid_t pid;
  {
    auto unwaited = Command("sleep", {"30"});
    ASSERT_FALSE(unwaited->Start());
    // The id is copied out because the destructor runs at the end of this block. Signal 0 merely
    // tests for existence, and it would still succeed on a killed but unreaped child, so ESRCH
    // confirms the reaping too.
    pid = unwaited->Pid();
    ASSERT_GT(pid, 0);
  }
  // Killed and reaped: no such process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CmdTest, EnvironmentAndWorkingFolder) {
  TempDir tmp;
  auto cmd = Sh("printf '%s|%s|' \"$FOO\" \"$BAR\"; pwd");
  // This list replaces the whole environment, PATH included, so the script sticks to shell
  // builtins. Of the two FOO entries the later one wins and keeps its later place, which puts BAR
  // first in `Environ`.
  cmd->env = std::vector<std::string>{"FOO=first", "BAR=bar", "FOO=second"};
  cmd->dir = tmp.path().string();
  auto out = cmd->Output();
  ASSERT_TRUE(out) << out.error().message();
  // `pwd` reports the resolved folder, so the expected path is made canonical in case the
  // temporary folder lies behind a symbolic link.
  EXPECT_EQ(*out, "second|bar|" + std::filesystem::canonical(tmp.path()).string() + "\n");
  EXPECT_THAT(cmd->Environ(), testing::ElementsAre("BAR=bar", "FOO=second"));

  // Inherited environment: PWD follows the working folder.
  auto inherit = Command("true", {});
  inherit->dir = tmp.path().string();
  auto env = inherit->Environ();
  EXPECT_THAT(env, testing::Contains("PWD=" + tmp.path().string()));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PWD="); }), 1);
}

TEST(CmdTest, StringShowsProgramAndArguments) {
  EXPECT_EQ(Command("/bin/echo", {"a", "b c"})->String(), "/bin/echo a b c");
  auto sh = Command("sh", {"-c", "exit 0"});
  EXPECT_EQ(sh->args.front(), "sh");
  EXPECT_TRUE(sh->path.starts_with("/")) << sh->path;
  EXPECT_EQ(sh->String(), sh->path + " -c exit 0");
}

TEST(LookPathTest, SkipsRelativeSearchPathEntries) {
  TempDir tmp;
  tmp.WriteFile("vantorelm-probe", "#!/bin/sh\necho probe\n", std::filesystem::perms::owner_all);
  const char* old_path = ::getenv("PATH");
  // Copied at once, because the pointer from `getenv` may become invalid when `setenv` changes the
  // variable.
  std::string saved = old_path ? old_path : "";
  auto old_cwd = std::filesystem::current_path();
  // From here the probe sits in the working folder, so the empty, "." and "./" entries of the
  // first PATH would each find it if they were honoured.
  std::filesystem::current_path(tmp.path());

  ::setenv("PATH", ":.:./", 1);
  auto relative = LookPath("vantorelm-probe");
  ::setenv("PATH", ("/nonexistent:" + tmp.path().string()).c_str(), 1);
  auto absolute = LookPath("vantorelm-probe");
  auto out = Command("vantorelm-probe", {})->Output();

  // Restored before the first assertion, since a failing ASSERT returns early and would leave
  // later tests in a deleted folder with a changed PATH.
  std::filesystem::current_path(old_cwd);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_TRUE(utils::Is(ErrorOf(relative), utils::kErrNotFound));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, (tmp.path() / "vantorelm-probe").string());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "probe\n");
  EXPECT_EQ(*LookPath("./vantorelm-probe"), "./vantorelm-probe");
}

}  // namespace
}  // namespace vantorelm::exec
