// External video tools: finding and running ffmpeg and ffprobe, the video
// probe, first-frame previews, the codec listing and tool versions.
//
// The desktop platform does all its video work through these; the image
// resizer locates vipsthumbnail with GetExecutablePath and reports its
// failures with WrapCommandOutputError; the health check prints the tool
// versions and the H.264 encoders found. A tool is taken from the folder
// "3rdparty" beside the running program, else from the search path. Arguments
// travel as a vector from the caller to the child (no shell; an argument that
// contains the list separator "|||" is refused, and relative path arguments
// are given a "./" prefix so that a file name is never read as an option).
// Each run has one thread that waits for the child; cancelling a run kills the
// child at once. Everything here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/exec/exec.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::platform {

// One line of ffmpeg's codec listing.
struct FFCodec {
  std::string Flags;
  std::string Codec;
  std::string Description;
  std::vector<std::string> Decoders;
  std::vector<std::string> Encoders;
};

struct SideDataItem {
  std::string SideDataType;
  int64_t Rotation = 0;
};

struct Stream {
  int64_t Index = 0;
  std::string CodecName;
  std::string CodecType;  // "video", "audio", ...
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Duration;      // decimal seconds
  std::string AvgFrameRate;  // "30000/1001"
  int64_t BitRate = 0;
  std::map<std::string, std::string> Tags;
  std::vector<SideDataItem> SideDataList;

  // AvgFrameRate as a quotient of two integers; 0 when it is no such text.
  double GetFPS() const;
};

struct Format {
  std::map<std::string, std::string> Tags;
  int64_t NbStreams = 0;
  std::string FormatName;
};

// The part of ffprobe's JSON report that the probe reads.
struct FFMpegData {
  std::vector<Stream> Streams;
  platform::Format Format;

  std::optional<Stream> GetVideoStream() const;
  std::optional<Stream> GetAudioStream() const;
};

// Decodes ffprobe's JSON report. Missing keys stay empty; a value of the wrong
// kind (a "bit_rate" that is no decimal integer in a string) fails.
utils::Result<FFMpegData> DecodeFFMpegData(std::string_view json);

// What one tool run produced. `ExitCode` is -1 when no process ran to an end.
struct ToolOutput {
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = -1;
  utils::Error Err;
};

// The program to start for a tool: "3rdparty/<name>" beside the running
// program when that file exists, else the bare name for the search path.
std::string GetExecutablePath(std::string_view name);

// `path` as a tool argument: a relative path gets a "./" prefix.
std::string ToolPathArg(std::string_view path);

// Refuses an argument list in which an argument contains "|||".
utils::Error CheckToolArguments(const std::vector<std::string>& args);

// Runs a tool to its end or to the end of `ctx` (which kills it). A null or
// ended context starts nothing.
ToolOutput CallFFMPEG(const utils::ContextPtr& ctx, std::string_view tool, const std::vector<std::string>& args);
// The same with `input` as the child's standard input; the reader must stay
// usable until the call returns.
ToolOutput CallFFMPEGReader(const utils::ContextPtr& ctx, exec::Reader input, std::string_view tool,
                            const std::vector<std::string>& args);

// Absent when `err` is; else `err` followed by a line break and the sections
// "exit_code:", "command:", "stdout:" and "stderr:" that apply, separated by
// blank lines. `err` stays reachable as the cause.
utils::Error WrapCommandOutputError(const utils::Error& err, int64_t exit_code, std::string_view tool,
                                    const std::vector<std::string>& args, std::string_view out,
                                    std::string_view errout);

// The part of the desktop platform that runs tools: its logger, its UTC offset
// and the task forms of a tool run.
class ToolRunner {
 public:
  ToolRunner(std::shared_ptr<platform::Logger> logger, int64_t tz_minutes)
      : tool_logger_(std::move(logger)), tz_minutes_(tz_minutes) {}
  virtual ~ToolRunner() = default;

  // A task that runs the tool when started; its result is standard output
  // followed by standard error, its failure wrapped with
  // WrapCommandOutputError. Fails at once for an argument containing "|||".
  utils::Result<AsyncTaskPtr> CallFFMPEG(const std::string& tool, std::vector<std::string> args) const;
  utils::Result<AsyncTaskPtr> CallFFMPEGReader(const std::string& tool, std::vector<std::string> args,
                                               exec::Reader input) const;

  const std::shared_ptr<platform::Logger>& ToolLogger() const { return tool_logger_; }
  int64_t TzMinutes() const { return tz_minutes_; }

 protected:
  std::shared_ptr<platform::Logger> tool_logger_;
  int64_t tz_minutes_ = 0;
};

// The files a tool run writes, each reserved under a temporary name beside
// its target (utils::AtomicFile::CreateForTool); the tool is given
// `Arg(i)`.
class ToolOutputs {
 public:
  // Reserves one temporary file per target; the first failure is returned and
  // nothing stays reserved.
  static utils::Result<ToolOutputs> Reserve(const std::vector<std::string>& targets);
  // The tool argument for the i-th target's temporary file.
  std::string Arg(size_t i) const;
  // Renames every file into place, in order; a missing or empty one fails
  // and the files not yet renamed are removed.
  utils::Error Commit();
  // Removes the files not yet renamed.
  void Discard() { files_.clear(); }

 private:
  std::vector<std::unique_ptr<utils::AtomicFile>> files_;
};

// `task` with its outputs put into place only after a successful run: a
// failed or cancelled run, or a task dropped before it ran, removes them, so
// no step ever finds a part-written or empty file under a target's name.
AsyncTaskPtr CommitOutputsAfter(AsyncTaskPtr task, ToolOutputs outputs);

// Every codec line of "ffmpeg -codecs" that lists its encoders.
utils::Result<std::vector<FFCodec>> GetAvailableCodecs(const utils::ContextPtr& ctx, const ToolRunner& runner);
// The same over a listing already at hand.
std::vector<FFCodec> ParseCodecs(std::string_view listing);
// The H.264 encoders offered, in order of preference.
utils::Result<std::vector<std::string>> GetSupportedEncoders(const utils::ContextPtr& ctx, const ToolRunner& runner);
std::vector<std::string> SupportedEncoders(const std::vector<FFCodec>& codecs);
// The third word of the tool's "-version" banner.
utils::Result<std::string> GetFFMPEGVersion(const std::string& tool, const utils::ContextPtr& ctx,
                                            const ToolRunner& runner);

// ffprobe's report of a file.
utils::Result<FFMpegData> ExtractProbeData(const utils::ContextPtr& ctx, const std::string& path,
                                           const ToolRunner& runner);
// ffprobe over a stream (an archive entry): the report turned into metadata.
// Returns only after the tool has ended, also when `ctx` ends first (the tool
// is killed then), so the caller may close the stream as soon as it returns.
utils::Result<VideoMetaData> ExtractVideoMetaDataReader(const utils::ContextPtr& ctx, const platform::LocalMediaItem& item,
                                                        exec::Reader input, int64_t size, const ToolRunner& runner);
// A report turned into metadata: size, duration, frame rate, bit rate,
// position, camera and capture time; width and height exchanged for a
// rotation of 90 or -90.
utils::Result<VideoMetaData> ConvertFFMpegDataToVideoMetaData(const FFMpegData& data, const platform::LocalMediaItem& item,
                                                              int64_t size, const ToolRunner& runner);

// A task writing the first frame of the video once per setting, scaled to
// cover and cropped to the setting's size. No settings: "no resize settings
// provided".
utils::Result<AsyncTaskPtr> PrepareScaledVideoPreview(const std::string& path, const ResizeSettingList& settings,
                                                      const ToolRunner& runner);

// Standard input for a tool from one of the platform's readers.
exec::Reader StdinFrom(media::ReadCloserWithSize& reader);

}  // namespace vantorelm::platform
