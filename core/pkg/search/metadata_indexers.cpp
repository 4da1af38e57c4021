/*
 * Turns one medium at a time into search labels, taken from its capture time, the device in its
 * stored metadata, the tags inside a local photo, or text recognised in its picture. An empty list
 * means there was nothing to index, while an error means a source that should have answered did
 * not. For keywords, the opened original is read through its descriptor, by seeking in its reader,
 * or from a bounded copy in memory, depending on which interfaces the reader offers. For text, a
 * picture path goes to the recogniser and the answer is cut into sentences.
 */
#include "core/pkg/search/metadata_indexers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <istream>
#include <streambuf>

#include "core/pkg/photo/exif.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/strings.h"

namespace vantorelm::search {

namespace {

// A seekable platform reader as a standard stream, for the tag reader, which
// keeps what it reads in memory: the stream ends after `limit` bytes. A read
// failure ends it too.
class SeekableReaderBuf : public std::streambuf {
 public:
  // The get area starts out empty, so the first read goes to underflow(). Since pos_ starts at 0,
  // the reader has to stand at its own start when it is passed in.
  SeekableReaderBuf(media::ReadCloserWithSize& in, media::Seeker& seeker, int64_t limit)
      : in_(in), seeker_(seeker), limit_(limit) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The limit is an offset in the source, not a count of bytes read: seeking back allows bytes
    // to be read again, and a seek beyond the limit gives end of file at the next refill.
    if (pos_ >= limit_) return traits_type::eof();
    // With a limit of 100000 and full reads, the first fill asks for 65536 bytes and the second
    // for the remaining 34464.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size()), limit_ - pos_));
    auto n = in_.Read(buf_.data(), want);
    if (!n || *n == 0) return traits_type::eof();
    pos_ += static_cast<int64_t>(*n);
    // A short read is fine: just the bytes delivered become readable, and pos_ has advanced by the
    // same number.
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    // The reader stands at the end of the buffered bytes; the stream's own
    // position lies before them by what is not yet consumed.
    const int64_t current = pos_ - (egptr() - gptr());
    // This is how tellg() asks for the position. Answering here keeps the buffered bytes and
    // leaves the reader where it is.
    if (dir == std::ios_base::cur && off == 0) return pos_type(current);
    media::Whence whence = media::Whence::kStart;
    int64_t offset = off;
    if (dir == std::ios_base::cur) {
      // The reader is ahead of the stream by the unread bytes, so a relative move becomes an
      // absolute one. With pos_ at 65536 and 65000 bytes unread, the stream is at 536, and a move
      // of 100 goes to 636.
      offset = current + off;
    } else if (dir == std::ios_base::end) {
      // The end is the reader's own end, not limit_, so offsets counted from the end keep their
      // meaning in a file longer than the limit.
      whence = media::Whence::kEnd;
    }
    auto at = seeker_.Seek(offset, whence);
    // A failed seek leaves pos_ and the buffered bytes as they were.
    if (!at) return pos_type(off_type(-1));
    pos_ = *at;
    // Empties the get area so that the next read refills from the new offset; otherwise bytes from
    // the old place would be served.
    setg(buf_.data(), buf_.data(), buf_.data());
    return pos_type(*at);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  media::ReadCloserWithSize& in_;
  media::Seeker& seeker_;
  const int64_t limit_;
  int64_t pos_ = 0;  // the reader's offset
  std::array<char, 64 * 1024> buf_{};
};

// Releases a reader on every way out.
struct ReleaseOnExit {
  media::ReadCloserWithSize* reader;
  ~ReleaseOnExit() {
    if (reader) (void)reader->Release();
  }
};

}  // namespace

// ---- date ----------------------------------------------------------------------------------

utils::Result<std::vector<SearchLabel>> DateIndexer::IndexMediaItem(const utils::ContextPtr& /*ctx*/,
                                                                    const db::Medium& medium,
                                                                    const i18n::Translations& translations) {
  if (!medium.Ts) return std::vector<SearchLabel>{};
  const utils::Time& t = *medium.Ts;
  const utils::CivilTime c = t.Civil();
  const int weekday = t.Weekday();
  auto month = translations.FormatMonth(c.month);
  if (!month) return utils::Unexpected(month.error());
  auto day = translations.FormatWeekday(weekday);
  if (!day) return utils::Unexpected(day.error());
  const int64_t language = translations.LanguageID();
  const int64_t seconds = t.UnixSeconds();
  // The fourth value is the sort order. Month and year are counted in months, so December 2023
  // (24288) comes directly before January 2024 (24289). Both full dates share the capture second,
  // and where the locale writes dates as day.month.year the two labels are equal.
  return std::vector<SearchLabel>{
      {kLabelTypeDate, *month, language, c.month, false},
      {kLabelTypeDate, fmt::format("{}", c.year), language, c.year, true},
      {kLabelTypeDate, *day, language, weekday, false},
      {kLabelTypeDate, fmt::format("{} {}", *month, c.year), language, int64_t{c.year} * 12 + c.month, true},
      {kLabelTypeDate, translations.FormatDate(t), language, seconds, false},
      {kLabelTypeDate, fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year), language, seconds, false},
  };
}

// ---- camera --------------------------------------------------------------------------------

utils::Result<std::vector<SearchLabel>> CameraIndexer::IndexMediaItem(const utils::ContextPtr& /*ctx*/,
                                                                      const db::Medium& medium,
                                                                      const i18n::Translations& /*translations*/) {
  auto md = medium.GetMetaData();
  if (!md) return utils::Unexpected(utils::Errorf("could not get metadata: {}", md.error()));
  std::vector<SearchLabel> labels;
  // Absent metadata and metadata without a device both give an empty list; only a failed
  // GetMetaData is an error.
  if (!*md || !(*md)->Device) return labels;
  const api::DeviceInfo& device = *(*md)->Device;
  // Maker and model are checked separately, so a device that names just one of them still gets a
  // label.
  if (!device.Maker.empty()) labels.push_back({kLabelTypeCamera, device.Maker, i18n::kLanguageNone, 10, false});
  if (!device.Model.empty()) labels.push_back({kLabelTypeCamera, device.Model, i18n::kLanguageNone, 10, false});
  return labels;
}

// ---- keyword -------------------------------------------------------------------------------

std::string ReferenceExtension(std::string_view reference) {
  const size_t dot = reference.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = reference.substr(dot + 1);
  // The last dot may belong to a directory: "/a.b/noext" yields "b/noext" here, which is no
  // extension. Backslashes count as separators too.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  std::string out(ext);
  // Only A to Z change, whatever the process locale; bytes of multibyte characters pass through
  // untouched.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
  return out;
}

utils::Result<std::vector<SearchLabel>> MetadataKeywordIndexer::IndexMediaItem(
    const utils::ContextPtr& /*ctx*/, const db::Medium& medium, const i18n::Translations& /*translations*/) {
  std::vector<SearchLabel> labels;
  if (medium.Type != platform::kTypePhoto || !medium.LocalReference || medium.LocalReference->empty()) return labels;
  const std::string& reference = *medium.LocalReference;
  auto opened = provider_.GetOriginalReader(reference);
  if (!opened) return utils::Unexpected(utils::Errorf("could not get original reader: {}", opened.error()));
  std::unique_ptr<media::ReadCloserWithSize> original = std::move(*opened);
  // Declared after `original`, so it is destroyed first and Release() runs while the reader still
  // exists.
  ReleaseOnExit release_original{original.get()};

  auto keep = [&](utils::Result<std::vector<std::string>> tags) {
    // Tags that can't be read are no failure: the photo is indexed without them.
    if (!tags) return labels;
    labels.reserve(tags->size());
    for (auto& tag : *tags) labels.push_back({kLabelTypeKeyword, std::move(tag), i18n::kLanguageNone, 0, true});
    return labels;
  };
  // A plain file is mapped through the descriptor opened and checked above,
  // so that only the pages holding its metadata are loaded, wherever in the
  // file they lie.
  if (const auto* file = dynamic_cast<const media::FileBacked*>(original.get())) {
    // This route is tried before the seeking one, because a reader can offer both interfaces. The
    // descriptor belongs to `original`, which stays alive until the tags have been extracted.
    return keep(photo::ExtractPhotoTagsDescriptor(file->Fd(), ReferenceExtension(reference)));
  }

  media::ReadCloserWithSize* reader = original.get();
  auto* seeker = dynamic_cast<media::Seeker*>(reader);
  // Lives outside the block below because `reader` and `seeker` may point into it until the tags
  // are extracted.
  std::unique_ptr<platform::BufferReadSeeker> buffered;
  if (!seeker) {
    // An archive entry can't seek: its first bytes go to memory, where the tags
    // of a photo sit; a size the entry does not know is read up to the cap.
    const int64_t size = original->Size();
    // A 3 MiB entry is buffered whole and a 40 MiB one is cut at 10 MiB; a size of zero or less
    // also means the 10 MiB cap.
    const int64_t limit = size > 0 ? std::min(size, kMaxZipTagBytes) : kMaxZipTagBytes;
    auto buf = platform::GetBufferReadSeeker(*original, limit);
    // Failing to fill the buffer is reported as an error, unlike tags that can't be parsed, which
    // merely give no labels.
    if (!buf) {
      return utils::Unexpected(utils::Errorf("failed to get buffer read seeker from zip reader: {}", buf.error()));
    }
    buffered = std::move(*buf);
    // Both pointers must move to the buffer together, so that reads and seeks act on the same
    // position.
    reader = buffered.get();
    seeker = buffered.get();
  }

  // Tags sit in a photo's metadata blocks near its start; the tag reader holds
  // what it reads, so a huge original is not read whole.
  SeekableReaderBuf streambuf(*reader, *seeker, static_cast<int64_t>(photo::kMaxExifScanBytes));
  std::istream in(&streambuf);
  return keep(photo::ExtractPhotoTags(in, ReferenceExtension(reference)));
}

// ---- text ----------------------------------------------------------------------------------

std::vector<std::string> TextSentences(std::string_view text) {
  // Function statics are compiled once, on first use, and a const RE2 can be matched from several
  // threads at a time.
  static const RE2 kSentenceEnd("([.!?]+)");
  static const RE2 kThreeLetters("\\pL\\pL\\pL");
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    piece = utils::TrimSpace(piece);
    if (!piece.empty() && RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), kThreeLetters)) {
      out.emplace_back(piece);
    }
  };
  std::string_view rest = text;
  while (true) {
    // Without a further separator `sep` is npos, and substr(0, npos) takes all that is left as the
    // last block.
    const size_t sep = rest.find("|||");
    std::string_view block = utils::TrimSpace(rest.substr(0, sep));
    if (!block.empty()) {
      re2::StringPiece match;
      std::string_view input = block;
      // The match points into `input`, so the pointer difference is its offset. "Open daily. 9!"
      // matches "." at 10 and keeps "Open daily"; then "!" leaves "9", which has no three letters
      // and is dropped. A match is at least one character long, so the input shrinks on every
      // round.
      while (RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), kSentenceEnd, &match)) {
        const auto before = static_cast<size_t>(match.data() - input.data());
        keep(input.substr(0, before));
        input.remove_prefix(before + match.size());
      }
      // Text after the last sentence end counts as a sentence too.
      keep(input);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 3);
  }
  return out;
}

utils::Result<std::string> OCRIndexer::Recognise(const utils::ContextPtr& ctx, const std::string& path) {
  auto task = recogniser_.RunOcr(path);
  if (!task) return utils::Unexpected(task.error());
  // The task's result is read only after Run() has returned without an error.
  if (utils::Error e = utils::NewAsyncTaskWrapper(ctx, *task).Run()) return utils::Unexpected(e);
  return (*task)->Result();
}

utils::Result<std::vector<SearchLabel>> OCRIndexer::IndexMediaItem(const utils::ContextPtr& ctx,
                                                                   const db::Medium& medium,
                                                                   const i18n::Translations& /*translations*/) {
  // Unset means no recognition has succeeded yet. An empty string is a valid answer: a picture
  // without text does not trigger the second attempt below.
  std::optional<std::string> text;
  if (medium.Type == platform::kTypePhoto && medium.LocalReference && !medium.LocalReference->empty()) {
    auto orig = thumb_provider_.GetThumbnailPath(ctx, medium.ID, "orig");
    if (!orig) {
      log_.Warn("Could not get original path", {{"id", medium.ID}});
    } else if (auto got = Recognise(ctx, *orig)) {
      text = std::move(*got);
    } else {
      log_.Warn("Failed to run OCR on original path, falling back to medium thumbnail",
                {{"id", medium.ID}, {"error", got.error()}});
    }
  }
  // Reached with no text for non-photos, for media without a local reference, and after either
  // failure above. There is no further source, so errors from here on are returned instead of
  // logged.
  if (!text) {
    auto thumb = thumb_provider_.GetThumbnailPath(ctx, medium.ID, "1920le");
    if (!thumb) return utils::Unexpected(utils::NewError("could not get 1920le"));
    auto got = Recognise(ctx, *thumb);
    if (!got) return utils::Unexpected(utils::Errorf("failed to run OCR on medium thumbnail: {}", got.error()));
    text = std::move(*got);
  }
  std::vector<SearchLabel> labels;
  if (text->empty()) return labels;
  std::vector<std::string> sentences = TextSentences(*text);
  if (log_.Enabled(utils::kLevelDebug)) {
    log_.Debug("Found text", {{"media name", medium.FileName}, {"text", fmt::format("{}", fmt::join(sentences, "|"))}});
  }
  labels.reserve(sentences.size());
  for (auto& s : sentences) labels.push_back({kLabelTypeText, std::move(s), i18n::kLanguageNone, 0, true});
  return labels;
}

}  // namespace vantorelm::search
