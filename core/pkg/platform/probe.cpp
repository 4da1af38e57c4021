/*
 * Turns ffprobe's JSON report into video metadata and builds the ffmpeg job that renders scaled
 * stills from a video. ExtractProbeData runs the tool on a path and stops at the decoded report,
 * while ExtractVideoMetaDataReader feeds a stream to the tool's standard input and goes on to the
 * conversion. Both hand the tool's output to DecodeFFMpegData, whose reading helpers throw
 * internally while its callers see only a result. The conversion merges stream values and
 * container tags in a fixed order in which later sources override earlier ones, so its steps
 * cannot be rearranged freely.
 */
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/platform/formats.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/utils/timeutil.h"

namespace vantorelm::platform {

namespace {

using nlohmann::json;

// The member named `key`: the exact name first, then one that differs only in
// ASCII letter case. Null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // An exact match settles the search even when it is null; a differently cased twin is then not
  // tried.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Equal lengths are what keep key[n] in range in the loop below.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n) {
      // tolower is undefined for negative values other than EOF, hence the casts for bytes above
      // 0x7f.
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (same) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// Carries a message from the reading helpers up to DecodeFFMpegData. It does not derive from
// std::exception, so it needs a catch clause of its own there.
struct DecodeError {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw DecodeError{std::move(text)}; }

// Leaves out untouched when the member is absent or null, so the default of the field stays. A
// number written with a fraction, even 1.0, is refused.
void ReadInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return;
  if (!v->is_number_integer()) Fail(fmt::format("cannot read {} ({}) as an integer", key, v->type_name()));
  // The parser keeps non-negative integers as unsigned 64-bit values; one above the signed maximum
  // would otherwise turn negative in the conversion.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    Fail(fmt::format("{} is out of range", key));
  }
  out = v->get<int64_t>();
}

void ReadString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return;
  if (!v->is_string()) Fail(fmt::format("cannot read {} ({}) as a string", key, v->type_name()));
  out = v->get<std::string>();
}

// An integer carried as a JSON string ("bit_rate": "128000").
void ReadQuotedInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return;
  if (!v->is_string()) Fail(fmt::format("cannot read {} ({}) as a quoted integer", key, v->type_name()));
  const std::string& s = v->get_ref<const std::string&>();
  int64_t n = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, n);
  // p != e refuses trailing text: for "12.5" the parse succeeds with 12 but stops at the dot.
  if (ec != std::errc() || p != e || b == e) Fail(fmt::format("invalid {} value {}", key, nlohmann::json(s).dump()));
  out = n;
}

// Null tags are skipped, but any other value that is not a string fails the whole report. The tag
// names keep their letter case, and Tag looks them up exactly.
void ReadTags(const json& obj, std::map<std::string, std::string>& out) {
  const json* v = Member(obj, "tags");
  if (!v) return;
  if (!v->is_object()) Fail("cannot read tags as an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string()) Fail(fmt::format("cannot read tag {} as a string", it.key()));
    out[it.key()] = it->get<std::string>();
  }
}

// The whole text has to be a number, so "2.5s" gives nothing. from_chars also accepts "inf" and
// "nan", which means callers must cope with values that are not finite.
std::optional<double> ParseFloat64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// Single precision, widened: the value nearest in 32 bits.
std::optional<double> ParseFloat32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return static_cast<double>(f);
}

// The pointer refers into the map and is valid only while that entry exists.
const std::string* Tag(const std::map<std::string, std::string>& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? nullptr : &it->second;
}

// Reads exactly n decimal digits from pos, with no sign or blank allowed. After a failure out may
// hold a partial value, so it counts only when the result is true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2006-01-02T15:04:05-0700", a fraction of a second allowed.
std::optional<utils::Time> ParseCompactOffsetTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index, so the separators at fixed positions can
  // be read without further checks.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // 19 is the length of the part up to the seconds; a fraction or the offset follows.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
      // scale is 0 and further digits are read but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int oh, om;
  // Exactly a sign and four digits must remain, which also keeps s[pos] in range. "+02:00" is one
  // character too long and fails here; the caller then tries RFC 3339.
  if (pos + 5 != s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, oh) ||
      !Digits(s, pos + 3, 2, om)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59 || om > 59) return std::nullopt;
  // "-0130" gives (1 * 3600 + 30 * 60) * -1 = -5400 seconds.
  int offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  return utils::Time::Date(y, mo, d, h, mi, sec, nanos, offset);
}

utils::Error ParseNumberError(std::string_view text) {
  return utils::NewError(fmt::format("parsing {}: invalid number", nlohmann::json(std::string(text)).dump()));
}

// A runner without a logger drops the message.
void LogTo(const ToolRunner& runner, int level, const std::string& text) {
  if (runner.ToolLogger()) runner.ToolLogger()->Log(level, text);
}

// The quiet level keeps log lines away from the JSON. The callers copy this list and append their
// input last.
const std::vector<std::string> kProbeArgs = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};

}  // namespace

// Needs exactly one slash with a whole integer on each side: "30000/1001" gives about 29.97, while
// "25" and "1/2/3" give 0.
double Stream::GetFPS() const {
  size_t slash = AvgFrameRate.find('/');
  if (slash == std::string::npos || AvgFrameRate.find('/', slash + 1) != std::string::npos) return 0;
  int64_t num = 0, den = 0;
  std::string_view a(AvgFrameRate.data(), slash);
  std::string_view b(AvgFrameRate.data() + slash + 1, AvgFrameRate.size() - slash - 1);
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), num);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), den);
  if (r1.ec != std::errc() || r1.ptr != a.data() + a.size() || a.empty()) return 0;
  if (r2.ec != std::errc() || r2.ptr != b.data() + b.size() || b.empty()) return 0;
  return static_cast<double>(num) / static_cast<double>(den);
}

// Returns a copy of the first match in report order, or nothing when the report has no such
// stream.
std::optional<Stream> FFMpegData::GetVideoStream() const {
  for (const auto& s : Streams) {
    if (s.CodecType == "video") return s;
  }
  return std::nullopt;
}

std::optional<Stream> FFMpegData::GetAudioStream() const {
  for (const auto& s : Streams) {
    if (s.CodecType == "audio") return s;
  }
  return std::nullopt;
}

// No failure to parse or read the report leaves as an exception: both catch clauses turn it into
// an error result. Members that are not asked for are ignored.
utils::Result<FFMpegData> DecodeFFMpegData(std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) Fail(fmt::format("cannot read a report from a JSON {}", doc.type_name()));
    FFMpegData data;
    if (const json* streams = Member(doc, "streams")) {
      if (!streams->is_array()) Fail("cannot read streams as a list");
      for (const json& js : *streams) {
        if (js.is_null()) {
          // A null entry becomes a default stream, so the later streams keep their positions in
          // the list.
          data.Streams.emplace_back();
          continue;
        }
        if (!js.is_object()) Fail("cannot read a stream from a non-object");
        Stream s;
        ReadInt(js, "index", s.Index);
        ReadString(js, "codec_name", s.CodecName);
        ReadString(js, "codec_type", s.CodecType);
        ReadInt(js, "width", s.Width);
        ReadInt(js, "height", s.Height);
        ReadString(js, "duration", s.Duration);
        ReadString(js, "avg_frame_rate", s.AvgFrameRate);
        ReadQuotedInt(js, "bit_rate", s.BitRate);
        ReadTags(js, s.Tags);
        if (const json* side = Member(js, "side_data_list")) {
          if (!side->is_array()) Fail("cannot read side_data_list as a list");
          for (const json& jd : *side) {
            SideDataItem item;
            if (!jd.is_null()) {
              if (!jd.is_object()) Fail("cannot read a side data item from a non-object");
              ReadString(jd, "side_data_type", item.SideDataType);
              ReadInt(jd, "rotation", item.Rotation);
            }
            s.SideDataList.push_back(std::move(item));
          }
        }
        data.Streams.push_back(std::move(s));
      }
    }
    if (const json* format = Member(doc, "format")) {
      if (!format->is_object()) Fail("cannot read format as an object");
      ReadTags(*format, data.Format.Tags);
      ReadInt(*format, "nb_streams", data.Format.NbStreams);
      ReadString(*format, "format_name", data.Format.FormatName);
    }
    return data;
  } catch (const DecodeError& e) {
    return utils::Unexpected(utils::NewError(e.text));
  } catch (const std::exception& e) {
    // Covers the exceptions of the JSON library, such as a syntax error in cut-off output.
    return utils::Unexpected(utils::NewError(e.what()));
  }
}

utils::Result<FFMpegData> ExtractProbeData(const utils::ContextPtr& ctx, const std::string& path,
                                           const ToolRunner& runner) {
  std::vector<std::string> args = kProbeArgs;
  args.push_back(ToolPathArg(path));
  auto task = runner.CallFFMPEG("ffprobe", std::move(args));
  if (!task) return utils::Unexpected(task.error());
  if (auto err = utils::NewAsyncTaskWrapper(ctx, *task).Run()) return utils::Unexpected(err);
  // Result is read only after Run has reported no error.
  auto data = DecodeFFMpegData((*task)->Result());
  if (!data) return utils::Unexpected(utils::Errorf("error unmarshalling json for {} : {}", path, data.error()));
  return data;
}

utils::Result<VideoMetaData> ExtractVideoMetaDataReader(const utils::ContextPtr& ctx,
                                                        const platform::LocalMediaItem& item, exec::Reader input,
                                                        int64_t size, const ToolRunner& runner) {
  std::vector<std::string> args = kProbeArgs;
  // "pipe:0" makes ffprobe read its standard input, which is where the reader's bytes go.
  args.insert(args.end(), {"-i", "pipe:0"});
  auto task = runner.CallFFMPEGReader("ffprobe", std::move(args), std::move(input));
  if (!task) return utils::Unexpected(utils::Errorf("call to ffmpeg failed: {}", task.error()));
  // The task reads the caller's stream, so it runs on this thread and a
  // cancellation only kills the tool: the stream is no longer in use when
  // this returns.
  utils::Error err;
  // The context is dereferenced below, so a null one becomes an error before the task starts.
  if (!ctx) {
    err = utils::NewError("nil context");
  } else {
    AsyncTaskPtr t = *task;
    // The callback holds its own copy of the task pointer, so the task outlives any cancellation
    // that reaches it.
    uint64_t reg = ctx->OnCancel([t] { t->CancelTask(); });
    err = t->StartTask();
    ctx->RemoveOnCancel(reg);
    // A cancelled context decides the outcome: its error replaces the one from the killed tool,
    // and it also wins over a run that ended well.
    if (auto cerr = ctx->Err()) err = cerr;
  }
  if (err) return utils::Unexpected(utils::Errorf("call to ffmpeg failed: {}", err));
  auto data = DecodeFFMpegData((*task)->Result());
  if (!data) return utils::Unexpected(utils::Errorf("error unmarshalling json for {} : {}", item.Name, data.error()));
  return ConvertFFMpegDataToVideoMetaData(*data, item, size, runner);
}

// Unreadable durations count as 0 and unreadable frame rates leave Fps alone, but a malformed
// coordinate or QuickTime creation date fails the whole conversion.
utils::Result<VideoMetaData> ConvertFFMpegDataToVideoMetaData(const FFMpegData& data,
                                                              const platform::LocalMediaItem& item, int64_t size,
                                                              const ToolRunner& runner) {
  VideoMetaData v;
  v.Name = item.Name;
  v.Size = size;
  // The order of the streams matters: a video stream sets size and duration outright, while any
  // other stream can only raise the duration reached so far.
  for (const Stream& s : data.Streams) {
    if (s.CodecType == "video") {
      v.Width = s.Width;
      v.Height = s.Height;
      v.DurationInSeconds = ParseFloat64(s.Duration).value_or(0);
      if (!s.AvgFrameRate.empty() && s.AvgFrameRate.find('/') != std::string::npos) {
        size_t slash = s.AvgFrameRate.find('/');
        std::string_view rest(s.AvgFrameRate);
        rest.remove_prefix(slash + 1);
        auto num = ParseFloat64(std::string_view(s.AvgFrameRate).substr(0, slash));
        auto den = ParseFloat64(rest.substr(0, rest.find('/')));
        if (num && den) v.Fps = *num / *den;
      }
      // Zero or less is not taken over, which leaves the field at 0 for the estimate from size and
      // duration below.
      if (s.BitRate > 0) v.BitsPerSecond = s.BitRate;
      const std::string* created = Tag(s.Tags, "creation_time");
      v.Timestamp = created ? *created : "";
      for (const auto& side : s.SideDataList) {
        // Only 90 and -90 exchange the sides, so 1920x1080 becomes 1080x1920. Rotation itself is
        // not set, otherwise GetCorrectedWidth and GetCorrectedHeight would exchange them again.
        if (side.SideDataType == "Display Matrix" && (side.Rotation == 90 || side.Rotation == -90)) {
          std::swap(v.Width, v.Height);
        }
      }
    } else if (!s.Duration.empty()) {
      double d = ParseFloat32(s.Duration).value_or(0);
      if (d > v.DurationInSeconds) v.DurationInSeconds = d;
    }
  }

  const auto& tags = data.Format.Tags;
  if (const std::string* model = Tag(tags, "com.apple.quicktime.model")) {
    // Created on the first tag found, so an empty DeviceInfo means that neither tag was present.
    if (!v.DeviceInfo) v.DeviceInfo.emplace();
    v.DeviceInfo->Model = *model;
  }
  if (const std::string* make = Tag(tags, "com.apple.quicktime.make")) {
    if (!v.DeviceInfo) v.DeviceInfo.emplace();
    v.DeviceInfo->Maker = *make;
  }

  // Both keys are tried and the later one wins: a valid "location" replaces the QuickTime
  // position, while one that does not match is logged and leaves it in place.
  for (const char* key : {"com.apple.quicktime.location.ISO6709", "location"}) {
    const std::string* value = Tag(tags, key);
    if (!value) continue;
    std::string lat, lon;
    if (!RE2::PartialMatch(*value, ISO6709Expression(), &lat, &lon)) {
      LogTo(runner, utils::kLevelWarn, fmt::format("ignoring invalid iso6709 location tag: {}", *value));
      continue;
    }
    // The pattern lets through text such as "48.2.1" that is no number; this is an error and not
    // just a warning.
    auto la = ParseFloat32(lat);
    if (!la) return utils::Unexpected(ParseNumberError(lat));
    auto lo = ParseFloat32(lon);
    if (!lo) return utils::Unexpected(ParseNumberError(lon));
    v.GpsCoordinates = GPSCoordinates{*la, *lo};
  }

  // The QuickTime date takes precedence over the container's creation_time, which in turn replaces
  // the time found in a video stream.
  if (const std::string* created = Tag(tags, "com.apple.quicktime.creationdate")) {
    auto t = ParseCompactOffsetTime(*created);
    if (!t) {
      auto r = utils::Time::ParseRFC3339(*created);
      if (!r) return utils::Unexpected(r.error());
      t = *r;
    }
    v.Timestamp = t->FormatRFC3339();
  } else if (const std::string* ct = Tag(tags, "creation_time")) {
    v.Timestamp = *ct;
  }

  // A positive duration rounds up to at least 1, so the divisor is never 0. The finite test and
  // the upper bound keep the cast within 64 bits.
  if (v.BitsPerSecond == 0 && v.DurationInSeconds > 0 && std::isfinite(v.DurationInSeconds) &&
      v.DurationInSeconds < 9e18) {
    auto secs = static_cast<int64_t>(std::ceil(v.DurationInSeconds));
    // 10,000,000 bytes over 4.2 s give 80,000,000 bits / 5 s = 16,000,000.
    v.BitsPerSecond = size * 8 / secs;
  }

  utils::Time t;
  // When the text does not parse, t keeps its default value, and EnforceTimestamp gets the item's
  // date and name to work with.
  if (auto parsed = utils::Time::ParseRFC3339(v.Timestamp)) t = *parsed;
  v.Timestamp = utils::EnforceTimestamp(t, item.DateAdded, item.Name, static_cast<int>(runner.TzMinutes()))
                    .FormatRFC3339();
  return v;
}

// Renders all sizes in one ffmpeg run. The targets are reserved before the command is built, and
// the returned task ties committing them to the run.
utils::Result<AsyncTaskPtr> PrepareScaledVideoPreview(const std::string& path, const ResizeSettingList& settings,
                                                      const ToolRunner& runner) {
  if (settings.Items.empty()) return utils::Unexpected(utils::NewError("no resize settings provided"));
  std::vector<std::string> targets;
  // Keeps the order of the settings, because outputs->Arg(k) below is matched to setting k by
  // index.
  for (const auto& s : settings.Items) targets.push_back(s.TargetPath);
  auto outputs = ToolOutputs::Reserve(targets);
  if (!outputs) return utils::Unexpected(outputs.error());
  std::string graph;
  for (size_t k = 0; k < settings.Items.size(); ++k) {
    const auto& s = settings.Items[k];
    if (k > 0) graph += ';';
    // Scales until the picture covers the box, then crops the excess. For a 250x250 box, a
    // 1920x1080 frame becomes about 444x250 and loses its left and right margins.
    graph += fmt::format("[0:v]scale=w={}:h={}:force_original_aspect_ratio=increase,crop={}:{}[out{}]", s.Width,
                         s.Height, s.Width, s.Height, k);
  }
  std::vector<std::string> args = {"-y", "-i", ToolPathArg(path), "-ss", "00:00:00.000", "-vframes", "1",
                                   "-filter_complex", graph};
  // ffmpeg applies output options to the next output file, so each target's map, frame count and
  // quality must come before its path.
  for (size_t k = 0; k < settings.Items.size(); ++k) {
    const auto& s = settings.Items[k];
    args.push_back("-map");
    args.push_back(fmt::format("[out{}]", k));
    args.push_back("-frames:v");
    args.push_back("1");
    // Zero or a negative quality leaves the option out, and the encoder chooses.
    if (s.Quality > 0) {
      args.push_back(fmt::format("-q:v:{}", k));
      args.push_back(std::to_string(s.Quality));
    }
    args.push_back(outputs->Arg(k));
  }
  auto task = runner.CallFFMPEG("ffmpeg", std::move(args));
  if (!task) return utils::Unexpected(task.error());
  return CommitOutputsAfter(std::move(*task), std::move(*outputs));
}

}  // namespace vantorelm::platform
