// The vipsthumbnail back end of the resizer: running the tool, reading its
// configuration and building its arguments.
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>

#include "core/pkg/exec/exec.h"
#include "core/pkg/platform/resize.h"
#include "core/pkg/utils/atomic_file.h"

namespace vantorelm::platform {

namespace {

// For the log line only. Nothing is quoted, so an argument with blanks can't be told from two; the
// tool itself gets the separate strings.
std::string JoinSpaced(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// vipsthumbnail writes a relative output name beside its input, not in the
// working folder: an absolute name says exactly where the file goes.
std::string OutputArg(const std::string& target, int64_t quality) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(target, ec).string();
  if (ec) path = target;
  // The bracket suffix is how vips takes save options along with a file name: "/tmp/a.webp" with
  // quality 80 becomes "/tmp/a.webp[Q=80]".
  return fmt::format("{}[Q={}]", path, quality);
}

}  // namespace

// Runs the tool to its end and gathers both streams, the exit code and one error. Callers need to
// look only at Err, which covers a tool that couldn't start, a failed run and an ended context.
ToolOutput CallVips(const utils::ContextPtr& ctx, std::string_view tool, const std::vector<std::string>& args) {
  ToolOutput res;
  const std::string program = GetExecutablePath(tool);
  utils::DefaultLogger().Debug("calling vipsthumbnail", {{"binary", program}, {"params", JoinSpaced(args)}});
  // With the context already over, no process is started and the output stays empty.
  if (auto err = ctx->Err()) {
    res.Err = err;
    return res;
  }
  auto cmd = exec::CommandContext(ctx, program, args);
  // Both writers append straight into `res`, so they are set before Start and `res` has to stay in
  // place until Wait has returned.
  cmd->stdout_writer = exec::AppendTo(&res.Stdout);
  cmd->stderr_writer = exec::AppendTo(&res.Stderr);
  if (auto err = cmd->Start()) {
    res.Err = err;
    return res;
  }
  // The command's context kills the child the moment `ctx` ends; Wait returns
  // once it is gone.
  utils::Error err = cmd->Wait();
  if (auto st = cmd->state()) res.ExitCode = st->ExitCode();
  // Checked before the exit error, because a child killed by the context also looks like a failed
  // tool. A run that finished just as the context ended is reported as cancelled too.
  if (auto ctx_err = ctx->Err()) {
    auto log = utils::DefaultLogger();
    log.Debug("vipsthumbnail cancelled", {{"cmd", cmd->String()}});
    log.Debug("killing vipsthumbnail");
    res.Err = ctx_err;
    return res;
  }
  res.Err = WrapCommandOutputError(err, res.ExitCode, tool, args, res.Stdout, res.Stderr);
  return res;
}

// Reads the build configuration the tool prints and looks for fixed phrases in it. An empty list
// is a valid result, not an error; only a failed call is one.
utils::Result<std::vector<std::string>> VipsGetSupportedFormats(const utils::ContextPtr& ctx, std::string_view tool) {
  ToolOutput out = CallVips(ctx, tool, {"--vips-config"});
  if (out.Err) return utils::Unexpected(utils::Errorf("could not get supported formats: {}", out.Err));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFormats = {{
      {"PNG load/save with libpng: true", "png"},
      {"HEIC/AVIF load/save with libheif: true", "heic"},
      {"GIF save with cgif: true", "gif"},
      {"JPEG load/save with libjpeg: true", "jpeg"},
      {"JXL load/save with libjxl: true", "jxl"},
      {"JPEG2000 load/save with libopenjp2: true", "jp2"},
      {"WebP load/save with libwebp: true", "webp"},
      {"TIFF load/save with libtiff-4: true", "tiff"},
  }};
  std::vector<std::string> formats;
  // The whole phrase must occur, "true" included, so a format that is reported differently counts
  // as unsupported. Results follow the order of the table.
  for (const auto& [text, name] : kFormats) {
    if (out.Stdout.find(text) != std::string::npos) formats.emplace_back(name);
  }
  return formats;
}

// A side of zero or less is left open: 800 and 0 give "800x", 0 and 600 give "x600", and two open
// sides give just "x".
std::string formatSize(int64_t width, int64_t height) {
  std::string s;
  if (width > 0) s += std::to_string(width);
  s += 'x';
  if (height > 0) s += std::to_string(height);
  return s;
}

utils::Error VIPSResize(const utils::ContextPtr& ctx, std::string_view tool, const std::string& source, int64_t width,
                        int64_t height, bool crop, const std::string& target, int64_t quality) {
  // The tool writes a temporary file beside the target (with the target's
  // extension, which picks the format); it is renamed into place only once
  // the tool has ended well and left something in it.
  auto output = utils::AtomicFile::CreateForTool(target);
  if (!output) return utils::Errorf("could not resize with vipsthumbnail {}: {}", source, output.error());
  std::vector<std::string> args = {ToolPathArg(source)};
  // Without this the image is shrunk to fit inside the box; with it the box is filled and the part
  // most likely to draw the eye is kept.
  if (crop) {
    args.emplace_back("--smartcrop");
    args.emplace_back("attention");
  }
  args.emplace_back("-s");
  args.push_back(formatSize(width, height));
  args.emplace_back("-o");
  args.push_back(OutputArg((*output)->temporary_path().string(), quality));
  ToolOutput out = CallVips(ctx, tool, args);
  if (out.Err) return utils::Errorf("could not resize with vipsthumbnail {}: {}", source, out.Err);
  if (auto err = (*output)->Commit()) return utils::Errorf("could not resize with vipsthumbnail {}: {}", source, err);
  return {};
}

// Always returns a resizer. Each failed probe is logged and ends the setup early, before
// vips_available_ is set, so a machine without the tool still gets a working object that uses the
// fallback.
std::unique_ptr<DesktopResizer> NewDesktopResizer(const utils::ContextPtr& ctx, utils::Logger logger,
                                                  PlatformOriginalReader& reader, std::string tool) {
  std::unique_ptr<DesktopResizer> r(new DesktopResizer(std::move(logger), reader, std::move(tool)));
  // Uses the member, because the parameter `tool` has been moved from by now.
  ToolOutput version = CallVips(ctx, r->tool_, {"--version"});
  if (version.Err) {
    r->logger_.Info("vipsthumbnail not available, always using fallback ",
                    {{"stdout", version.Stdout}, {"stderr", version.Stderr}, {"err", version.Err}});
    return r;
  }
  auto formats = VipsGetSupportedFormats(ctx, r->tool_);
  if (!formats) {
    r->logger_.Warn("could not get supported formats from vipsthumbnail, always using fallback " +
                    formats.error().message());
    return r;
  }
  if (formats->empty()) {
    r->logger_.Warn("vipsthumbnail does not support any formats, always using fallback");
    return r;
  }
  std::string joined;
  for (const auto& f : *formats) joined += (joined.empty() ? "" : ", ") + f;
  r->logger_.Info("vipsthumbnail available", {{"version", version.Stdout}, {"supported_formats", joined}});
  // Set only once the tool has answered both probes and named at least one format.
  r->vips_available_ = true;
  auto has = [&](std::string_view f) { return std::find(formats->begin(), formats->end(), f) != formats->end(); };
  // "heif" is a second name for the same format, so both go to the fallback together. Of the
  // missing formats only these and webp are registered here.
  if (!has("heic")) {
    r->AddFallback("heic");
    r->AddFallback("heif");
  }
  if (!has("webp")) r->AddFallback("webp");
  return r;
}

}  // namespace vantorelm::platform
