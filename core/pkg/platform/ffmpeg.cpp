/*
 * Starts external tools as child processes, gathers their output and turns it into errors, codec
 * lists, version texts and finished files. Direct calls and tasks meet in one run function, which
 * resolves the program, checks the context and arguments, starts the child and then waits on state
 * shared by a waiting thread and the cancel callback. Tasks add logging and a failure text built
 * from the command and its output; the codec and version queries run such a task and parse its
 * text. Output files are reserved before a run and renamed only after it succeeds.
 */
#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/utils/strings.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/pkg/utils/recover.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

namespace {

// The text serves log lines and error messages only. Arguments are joined without quoting, so {"a
// b"} and {"a", "b"} read the same and the result cannot be split back.
std::string JoinSpaced(std::string_view head, const std::vector<std::string>& args) {
  std::string out(head);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

// A tool that stops reading its input must not end this program.
void IgnoreSigpipe() {
  // The setting holds for the whole process, so it is made once however many runs start together.
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

ToolOutput Run(const utils::ContextPtr& ctx, exec::Reader input, std::string_view tool,
               const std::vector<std::string>& args) {
  IgnoreSigpipe();
  ToolOutput res;
  std::string program = GetExecutablePath(tool);
  utils::DefaultLogger().Debug("calling " + JoinSpaced(program, args));
  if (!ctx) {
    res.Err = utils::NewError("nil context");
    return res;
  }
  if (auto err = ctx->Err()) {
    res.Err = err;
    return res;
  }
  // MakeTask makes the same check when a task is created, but CallFFMPEG and CallFFMPEGReader come
  // here directly.
  if (auto err = CheckToolArguments(args)) {
    res.Err = err;
    return res;
  }
  auto cmd = exec::Command(program, args);
  // The child's output is appended straight into res, so res must stay in place and unread until
  // the waiter has been joined.
  cmd->stdout_writer = exec::AppendTo(&res.Stdout);
  cmd->stderr_writer = exec::AppendTo(&res.Stderr);
  if (input) cmd->stdin_reader = std::move(input);
  if (auto err = cmd->Start()) {
    res.Err = err;
    return res;
  }

  // One waiter per run; its result is always taken before returning, so no
  // child outlives the run and the buffers are complete.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    utils::Error wait_err;
  };
  auto shared = std::make_shared<Shared>();
  // The thread uses cmd through a raw pointer, which holds only because this function joins the
  // thread before cmd goes out of scope.
  std::thread waiter([c = cmd.get(), shared] {
    utils::Error err;
    std::string fault;
    // An exception leaving a thread's function would end the program, so a fault in Wait becomes
    // an ordinary error here.
    if (!utils::RunRecovered([&] { err = c->Wait(); }, &fault)) {
      err = utils::NewError("waiting for the tool failed: " + fault);
    }
    std::lock_guard lock(shared->mu);
    shared->wait_err = std::move(err);
    shared->done = true;
    shared->cv.notify_all();
  });
  uint64_t reg = ctx->OnCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });
  bool cancelled;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->done || shared->cancelled; });
    // A child that has already ended counts as finished even if the cancellation arrived too: with
    // done and cancelled both true, this is false and the child's own result is reported.
    cancelled = !shared->done;
  }
  ctx->RemoveOnCancel(reg);
  if (cancelled) {
    auto log = utils::DefaultLogger();
    log.Debug("ffmpeg cancelled", {{"cmd", cmd->String()}});
    if (cmd->Pid() > 0) {
      log.Debug("killing ffmpeg");
      (void)cmd->Kill();
    } else {
      log.Debug("ffmpeg process nil");
    }
  }
  // After a kill this still waits for the child to end. Only then are the output buffers and the
  // state complete, and wait_err can be read without the lock.
  waiter.join();
  if (auto st = cmd->state()) res.ExitCode = st->ExitCode();
  res.Err = cancelled ? ctx->Err() : shared->wait_err;
  return res;
}

// The check here makes a bad argument fail when the task is created. The lambda holds its own
// logger pointer, tool name and arguments, so the task does not need the runner to stay alive.
utils::Result<AsyncTaskPtr> MakeTask(const ToolRunner& runner, const std::string& tool, std::vector<std::string> args,
                                     exec::Reader input) {
  if (auto err = CheckToolArguments(args)) return utils::Unexpected(err);
  auto logger = runner.ToolLogger();
  AsyncTaskPtr task = utils::NewDefaultAsyncTask(
      [logger, tool, args = std::move(args), input = std::move(input)](
          const utils::ContextPtr& ctx) -> std::pair<std::string, utils::Error> {
        if (logger) logger->Log(utils::kLevelDebug, "calling " + JoinSpaced(tool, args));
        ToolOutput out = Run(ctx, input, tool, args);
        if (logger) logger->Log(utils::kLevelDebug, out.Stdout + " " + out.Stderr);
        std::string text = out.Stdout + out.Stderr;
        return {std::move(text), WrapCommandOutputError(out.Err, out.ExitCode, tool, args, out.Stdout, out.Stderr)};
      });
  return task;
}

utils::Result<std::string> RunTaskText(const utils::ContextPtr& ctx, const ToolRunner& runner, const std::string& tool,
                                       std::vector<std::string> args) {
  auto task = runner.CallFFMPEG(tool, std::move(args));
  if (!task) return utils::Unexpected(task.error());
  if (auto err = utils::NewAsyncTaskWrapper(ctx, *task).Run()) return utils::Unexpected(err);
  return (*task)->Result();
}

}  // namespace

std::string GetExecutablePath(std::string_view name) {
  std::string dir = ExecutableDir();
  if (!dir.empty()) {
    std::string candidate = dir + "/3rdparty/" + std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::string(name);
}

std::string ToolPathArg(std::string_view path) {
  // An empty path stays empty, since "./" would name the current folder. "../x" becomes "./../x",
  // which is still the same place.
  if (path.empty() || path.front() == '/' || path.starts_with("./")) return std::string(path);
  return "./" + std::string(path);
}

utils::Error CheckToolArguments(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find(kListSeparator) != std::string::npos) {
      return utils::NewError(fmt::format("tool argument contains the list separator \"|||\": {}", a));
    }
  }
  return {};
}

ToolOutput CallFFMPEG(const utils::ContextPtr& ctx, std::string_view tool, const std::vector<std::string>& args) {
  return Run(ctx, nullptr, tool, args);
}

ToolOutput CallFFMPEGReader(const utils::ContextPtr& ctx, exec::Reader input, std::string_view tool,
                            const std::vector<std::string>& args) {
  return Run(ctx, std::move(input), tool, args);
}

utils::Error WrapCommandOutputError(const utils::Error& err, int64_t exit_code, std::string_view tool,
                                    const std::vector<std::string>& args, std::string_view out,
                                    std::string_view errout) {
  if (!err) return {};
  std::vector<std::string> sections;
  if (exit_code >= 0) sections.push_back(fmt::format("exit_code:\n{}", exit_code));
  std::string command(utils::TrimSpace(JoinSpaced(GetExecutablePath(tool), args)));
  if (!command.empty()) sections.push_back("command:\n" + command);
  if (auto o = utils::TrimSpace(out); !o.empty()) sections.push_back("stdout:\n" + std::string(o));
  if (auto e = utils::TrimSpace(errout); !e.empty()) sections.push_back("stderr:\n" + std::string(e));
  std::string joined;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += sections[i];
  }
  return utils::Errorf("{}\n{}", err, joined);
}

utils::Result<AsyncTaskPtr> ToolRunner::CallFFMPEG(const std::string& tool, std::vector<std::string> args) const {
  return MakeTask(*this, tool, std::move(args), nullptr);
}

utils::Result<AsyncTaskPtr> ToolRunner::CallFFMPEGReader(const std::string& tool, std::vector<std::string> args,
                                                         exec::Reader input) const {
  return MakeTask(*this, tool, std::move(args), std::move(input));
}

std::vector<FFCodec> ParseCodecs(std::string_view listing) {
  // Compiled once, on first use. Captures are filled by position, so their order must match the
  // arguments of PartialMatch. The decoders group is optional but the encoders group is not, which
  // skips the legend and every codec without encoders.
  static const RE2 re(
      R"(^\s*(?P<flags>\S+)\s+(?P<codec>\S+)\s+(?P<description>.+?)\s+(?:\(decoders:\s*(?P<decoders>.*?)\s*\)\s+)?\(encoders:\s*(?P<encoders>.*?)\s*\))");
  // Splits on runs of white space without yielding empty items. The casts are needed because
  // isspace is undefined for negative char values.
  auto fields = [](std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i) out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  };
  std::vector<FFCodec> codecs;
  size_t start = 0;
  // The inclusive bound ends the loop only once start is past the size. For "a\nb", of size 3,
  // start takes the values 0, 2 and 4, so the last line needs no line break.
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    std::string flags, codec, description, decoders, encoders;
    if (!RE2::PartialMatch(line, re, &flags, &codec, &description, &decoders, &encoders)) continue;
    codecs.push_back(FFCodec{flags, codec, std::string(utils::TrimSpace(description)), fields(decoders), fields(encoders)});
  }
  return codecs;
}

utils::Result<std::vector<FFCodec>> GetAvailableCodecs(const utils::ContextPtr& ctx, const ToolRunner& runner) {
  auto text = RunTaskText(ctx, runner, "ffmpeg", {"-codecs"});
  if (!text) return utils::Unexpected(utils::Errorf("ffmpeg-error: {}", text.error()));
  return ParseCodecs(*text);
}

std::vector<std::string> SupportedEncoders(const std::vector<FFCodec>& codecs) {
  static constexpr std::string_view kPreference[] = {"h264_mediacodec", "h264_videotoolbox", "h264_nvenc",
                                                     "h264_vulkan",     "h264_vaapi",        "libx264"};
  std::vector<std::string> out;
  // The preference list drives the outer loop, so the order of ffmpeg's listing has no influence
  // on the order of the result.
  for (auto name : kPreference) {
    for (const auto& c : codecs) {
      for (const auto& e : c.Encoders) {
        if (e == name) out.emplace_back(name);
      }
    }
  }
  return out;
}

utils::Result<std::vector<std::string>> GetSupportedEncoders(const utils::ContextPtr& ctx, const ToolRunner& runner) {
  auto codecs = GetAvailableCodecs(ctx, runner);
  if (!codecs) return utils::Unexpected(codecs.error());
  return SupportedEncoders(*codecs);
}

utils::Result<std::string> GetFFMPEGVersion(const std::string& tool, const utils::ContextPtr& ctx,
                                            const ToolRunner& runner) {
  auto text = RunTaskText(ctx, runner, tool, {"-version"});
  if (!text) return utils::Unexpected(utils::Errorf("ffmpeg-error: {}", text.error()));
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (true) {
    size_t j = first.find(' ', i);
    pieces.push_back(first.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (pieces.size() < 3) return utils::Unexpected(utils::NewError("could not determine ffmpeg version"));
  return std::string(utils::TrimSpace(pieces[2]));
}

namespace {

class CommittingTask : public AsyncTask {
 public:
  CommittingTask(AsyncTaskPtr inner, ToolOutputs outputs) : inner_(std::move(inner)), outputs_(std::move(outputs)) {}
  void CancelTask() override { inner_->CancelTask(); }
  utils::Error StartTask() override {
    utils::Error err = inner_->StartTask();
    // Taken only after the inner run has ended, so the lock is not held while the tool works.
    // CancelTask does without it and can reach a running tool.
    std::lock_guard lock(mu_);
    if (err) {
      outputs_.Discard();
      return err;
    }
    return outputs_.Commit();
  }
  std::string Result() override { return inner_->Result(); }

 private:
  AsyncTaskPtr inner_;
  std::mutex mu_;
  ToolOutputs outputs_;  // the destructor removes what was not committed
};

}  // namespace

utils::Result<ToolOutputs> ToolOutputs::Reserve(const std::vector<std::string>& targets) {
  ToolOutputs out;
  for (const std::string& target : targets) {
    auto file = utils::AtomicFile::CreateForTool(target);
    if (!file) return utils::Unexpected(utils::Errorf("reserve output {}: {}", target, file.error()));
    out.files_.push_back(std::move(*file));
  }
  return out;
}

// at() throws for an index out of range, which is every index once Commit or Discard has emptied
// the list, so arguments must be built before that.
std::string ToolOutputs::Arg(size_t i) const { return ToolPathArg(files_.at(i)->temporary_path().string()); }

utils::Error ToolOutputs::Commit() {
  utils::Error err;
  // Targets renamed before a failure stay in place. If the second of three fails, the first is
  // kept, the clear below drops the other two and the second's error is returned.
  for (auto& file : files_) {
    if (err) break;
    err = file->Commit();
  }
  files_.clear();
  return err;
}

AsyncTaskPtr CommitOutputsAfter(AsyncTaskPtr task, ToolOutputs outputs) {
  return std::make_shared<CommittingTask>(std::move(task), std::move(outputs));
}

exec::Reader StdinFrom(media::ReadCloserWithSize& reader) {
  // The reader is captured by reference, so it must outlive the tool run that calls the returned
  // function.
  return [&reader](char* buf, size_t size) { return reader.Read(buf, size); };
}

}  // namespace vantorelm::platform
