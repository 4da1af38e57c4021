/*
 * Runs the indexers on media added to a test library and compares the labels they return,
 * including order and visibility where these matter. The keyword tests work on real files made
 * with the command-line tools convert, exiftool and zip, which must be installed. Wrappers around
 * the platform's original reader observe or disturb the way a file is opened and read. The text
 * tests need neither library nor tools: fakes decide which picture paths exist and what the
 * recogniser answers.
 */
#include "core/pkg/search/metadata_indexers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/pkg/photo/fifo_swap_test.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/search/fixture_test.h"

namespace vantorelm::search {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Bg;
using testing::Row;

// Reduces labels to their texts, in order, for tests where the other fields are checked elsewhere
// or don't matter.
std::vector<std::string> Texts(const std::vector<SearchLabel>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.Value);
  return out;
}

// ---- date ----------------------------------------------------------------------------------

class DateIndexerTest : public testing::SearchLibraryTest {};

// 2024-03-10 was a Sunday; at 00:30 in UTC+01:00 it is still Saturday in UTC.
constexpr const char* kSundayInMarch = "2024-03-10 00:30:00+01:00";
// This is 2024-03-09 23:30:00 UTC. A label read in UTC instead of at the carried offset would say
// Saturday the 9th.
constexpr int64_t kSundayUnix = 1710027000;

// The vectors are compared whole, so the order of the labels is part of what is tested, along with
// the language ID that changes with the locale.
TEST_F(DateIndexerTest, SundayInMarchInTheUsersLanguage) {
  struct Case {
    const char* locale;
    std::vector<SearchLabel> labels;
    // How many labels the service links to the medium. In German the localised and the numeric
    // date are equal in every field, so six returned labels are stored as five.
    size_t stored;
  };
  // The month-and-year order works out as 2024 * 12 + 3 = 24291.
  const std::vector<Case> cases = {
      {"en",
       {{0, "March", 1, 3, false},
        {0, "2024", 1, 2024, true},
        {0, "Sunday", 1, 0, false},
        {0, "March 2024", 1, 2024 * 12 + 3, true},
        {0, "03/10/2024", 1, kSundayUnix, false},
        {0, "10.03.2024", 1, kSundayUnix, false}},
       6},
      {"de",
       {{0, "März", 2, 3, false},
        {0, "2024", 2, 2024, true},
        {0, "Sonntag", 2, 0, false},
        {0, "März 2024", 2, 2024 * 12 + 3, true},
        {0, "10.03.2024", 2, kSundayUnix, false},
        {0, "10.03.2024", 2, kSundayUnix, false}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    translations_->SetLocale(c.locale);
    // Each case adds its own medium, so the links counted at the end come from that case alone.
    const int64_t id = Add({.ts = kSundayInMarch});
    const db::Medium m = Medium(id);
    DateIndexer indexer;
    auto labels = indexer.IndexMediaItem(Bg(), m, *translations_);
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, c.labels);

    // The second half runs the same medium through the service, because the merging of equal
    // labels shows up in what is stored and not in what the indexer returns.
    IndexService service(*repo_, service_logger_, {std::make_shared<DateIndexer>()}, *translations_, 2);
    ASSERT_FALSE(service.IndexMediaItem(Bg(), m));
    EXPECT_EQ(Linked(id).size(), c.stored);
  }
}

// A missing time has to be a success with an empty list; an error would mark the medium as failed.
TEST_F(DateIndexerTest, NoCaptureTimeNoLabels) {
  DateIndexer indexer;
  auto labels = indexer.IndexMediaItem(Bg(), Medium(Add({.ts = std::nullopt})), *translations_);
  ASSERT_TRUE(labels);
  EXPECT_THAT(*labels, IsEmpty());
}

// ---- camera --------------------------------------------------------------------------------

class CameraIndexerTest : public testing::SearchLibraryTest {
 protected:
  // Stores the device in encoded form, so that the indexer has to decode it as it would for a real
  // medium. The check is an EXPECT because ASSERT macros can't be used in a function that returns
  // a value.
  db::Medium WithDevice(std::optional<api::DeviceInfo> device) {
    api::MediaMetaData md;
    md.Name = "c.jpg";
    md.Device = std::move(device);
    auto blob = db::EncodeMetaData(md);
    EXPECT_TRUE(blob);
    return Medium(Add({.meta_data = *blob}));
  }
};

// Covers both names, a model alone, a device with two empty names and no device at all. The
// expected labels are hidden, carry language 0 and put the maker first.
TEST_F(CameraIndexerTest, MakerThenModel) {
  struct Case {
    std::optional<api::DeviceInfo> device;
    std::vector<SearchLabel> labels;
  };
  const std::vector<Case> cases = {
      {api::DeviceInfo{"Canon", "EOS 5D"}, {{7, "Canon", 0, 10, false}, {7, "EOS 5D", 0, 10, false}}},
      {api::DeviceInfo{"", "Pixel 8"}, {{7, "Pixel 8", 0, 10, false}}},
      {api::DeviceInfo{"", ""}, {}},
      {std::nullopt, {}},
  };
  CameraIndexer indexer;
  for (const auto& c : cases) {
    auto labels = indexer.IndexMediaItem(Bg(), WithDevice(c.device), *translations_);
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, c.labels);
  }
  // This row sets no metadata, which differs from the case above where metadata exists without a
  // device.
  auto none = indexer.IndexMediaItem(Bg(), Medium(Add({})), *translations_);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// Bytes that don't decode must not pass for a medium without a device. Only the prefix is
// compared, since the decoder's own message follows it.
TEST_F(CameraIndexerTest, UndecodableMetadataIsAFailure) {
  CameraIndexer indexer;
  auto labels = indexer.IndexMediaItem(Bg(), Medium(Add({.meta_data = db::Blob{0xff, 0xff, 0xff}})), *translations_);
  ASSERT_FALSE(labels);
  EXPECT_THAT(labels.error().message(), ::testing::StartsWith("could not get metadata: "));
}

// ---- keyword -------------------------------------------------------------------------------

void RunTool(const std::string& command) {
  // A failed ASSERT leaves just this helper: the failure is recorded, but the caller carries on
  // with its next line.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class KeywordIndexerTest : public testing::SearchLibraryTest {
 protected:
  void SetUp() override {
    SearchLibraryTest::SetUp();
    auto p = platform::NewDesktopPlatform("test-device", dir_ + "/data", logger_, true);
    ASSERT_TRUE(p) << p.error().message();
    platform_ = std::move(*p);
    // One JPEG with keywords in IPTC and XMP, and the same photo inside a zip archive.
    jpeg_ = dir_ + "/Tagged.JPG";
    // The upper-case extension means the tag reader gets a usable type only through the
    // lower-casing in ReferenceExtension.
    RunTool("convert -size 16x16 xc:red '" + jpeg_ + "'");
    RunTool("exiftool -q -overwrite_original '-IPTC:Keywords=beach, holiday' '-XMP-dc:Subject=sunset' '" + jpeg_ +
            "'");
    // The tags are written before the copy is made, so the archived photo has them too. Zipping
    // from inside "in" makes the entry name 2019/Tagged.JPG, without the outer directory.
    RunTool("cd '" + dir_ + "' && mkdir -p in/2019 && cp Tagged.JPG in/2019/ && cd in && zip -q -r ../photos.zip 2019");
  }
  // Indexes one row and returns the keyword texts, after checking the fields that keyword labels
  // have in common. A failed run is recorded and gives an empty list, so the labels are not
  // dereferenced.
  std::vector<std::string> Keywords(const Row& row) {
    MetadataKeywordIndexer indexer(*platform_);
    auto labels = indexer.IndexMediaItem(Bg(), Medium(Add(row)), *translations_);
    EXPECT_TRUE(labels) << labels.error().message();
    if (!labels) return {};
    for (const auto& l : *labels) {
      EXPECT_EQ(l.Type, kLabelTypeKeyword);
      EXPECT_EQ(l.LanguageId, 0);
      EXPECT_EQ(l.AutoCompleteOrder, 0);
      EXPECT_TRUE(l.Visible);
    }
    return Texts(*labels);
  }
  std::unique_ptr<platform::DesktopPlatform> platform_;
  std::string jpeg_;
};

// Both ways of reading must give the same list. The IPTC value is written as one argument, "beach,
// holiday", and is expected back as two labels ahead of the XMP one.
TEST_F(KeywordIndexerTest, TagsOfAPlainFileAndOfAZipEntry) {
  EXPECT_THAT(Keywords({.local_reference = jpeg_}), ElementsAre("beach", "holiday", "sunset"));
  // The reference continues through the archive as if it were a directory, and what follows
  // photos.zip names the entry.
  EXPECT_THAT(Keywords({.local_reference = dir_ + "/photos.zip/2019/Tagged.JPG"}),
              ElementsAre("beach", "holiday", "sunset"));
}

// Hands out the platform's originals and counts what is read through them.
class CountingOriginals : public platform::PlatformOriginalReader {
 public:
  explicit CountingOriginals(platform::PlatformOriginalReader& inner) : inner_(inner) {}
  // Readers hold a reference to this total, so it can be read after they are gone, but this object
  // must outlive them.
  int64_t bytes_read = 0;

  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    auto r = inner_.GetOriginalReader(path);
    if (!r) return utils::Unexpected(r.error());
    return std::unique_ptr<media::ReadCloserWithSize>(std::make_unique<Counting>(std::move(*r), bytes_read));
  }

 private:
  // Offers the same three interfaces as a plain file's reader, because the indexer picks its route
  // by dynamic_cast. Without FileBacked here, the test would measure the stream route instead of
  // the mapped one.
  class Counting : public media::ReadCloserWithSize, public media::Seeker, public media::FileBacked {
   public:
    Counting(std::unique_ptr<media::ReadCloserWithSize> in, int64_t& count) : in_(std::move(in)), count_(count) {}
    utils::Result<size_t> Read(char* buf, size_t size) override {
      auto n = in_->Read(buf, size);
      // Counts the bytes delivered, not the bytes asked for, and nothing for a failed read.
      if (n) count_ += static_cast<int64_t>(*n);
      return n;
    }
    utils::Error Close() override { return in_->Close(); }
    utils::Error Release() override { return in_->Release(); }
    utils::Error Reset() override { return in_->Reset(); }
    int64_t Size() override { return in_->Size(); }
    utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override {
      // A cast to a reference throws std::bad_cast if the inner reader lacks the interface, so
      // this wrapper suits originals that are plain files, not archive entries.
      return dynamic_cast<media::Seeker&>(*in_).Seek(offset, whence);
    }
    const std::string& FileName() const override { return dynamic_cast<const media::FileBacked&>(*in_).FileName(); }
    // What is read through the descriptor bypasses Read() and therefore isn't counted.
    int Fd() const override { return dynamic_cast<const media::FileBacked&>(*in_).Fd(); }

   private:
    std::unique_ptr<media::ReadCloserWithSize> in_;
    int64_t& count_;
  };
  platform::PlatformOriginalReader& inner_;
};

// A TIFF's directories may point anywhere into it, so its reader takes the
// file as one block: that block must not be the photo copied into memory.
TEST_F(KeywordIndexerTest, ALargeTiffIsNotReadWhole) {
  const std::string tiff = dir_ + "/Large.tif";
  // Random noise without compression keeps the file large.
  RunTool("convert -size 1600x1600 xc: +noise Random -compress none '" + tiff + "'");
  RunTool("exiftool -q -overwrite_original '-XMP-dc:Subject=sunset' '" + tiff + "'");
  const auto size = static_cast<int64_t>(std::filesystem::file_size(tiff));
  // Guards the bound below: for a small file, a twentieth of its size could be less than a
  // reasonable read. At 4 MiB the bound is about 209715 bytes.
  ASSERT_GT(size, int64_t{4} << 20);

  CountingOriginals originals(*platform_);
  MetadataKeywordIndexer indexer(originals);
  auto labels = indexer.IndexMediaItem(Bg(), Medium(Add({.local_reference = tiff})), *translations_);
  ASSERT_TRUE(labels) << labels.error().message();
  // Finding the tag matters as much as the byte count, since an indexer that gave up early would
  // read little as well.
  EXPECT_THAT(Texts(*labels), ElementsAre("sunset"));
  EXPECT_LT(originals.bytes_read, size / 20) << "of " << size << " bytes";
}

// Hands out the platform's originals, then puts a named pipe where the
// original's name was.
class SwappingOriginals : public platform::PlatformOriginalReader {
 public:
  explicit SwappingOriginals(platform::PlatformOriginalReader& inner) : inner_(inner) {}
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    auto r = inner_.GetOriginalReader(path);
    // The swap comes after the open, so the reader's descriptor still refers to the photo while
    // the path leads to the pipe.
    photo::testing::SwapInFifo(path);
    return r;
  }

 private:
  platform::PlatformOriginalReader& inner_;
};

// The file opened and checked is the one whose tags are read, whatever its
// name points at by then.
TEST_F(KeywordIndexerTest, TagsComeFromTheFileThatWasChecked) {
  const std::string photo = dir_ + "/Swapped.JPG";
  // Works on a copy because the file's name is taken over by the pipe, and jpeg_ should stay
  // usable.
  std::filesystem::copy_file(jpeg_, photo);
  SwappingOriginals originals(*platform_);
  MetadataKeywordIndexer indexer(originals);
  const db::Medium medium = Medium(Add({.local_reference = photo}));
  // Opening a pipe by name for reading can block until a writer appears, so code that opened the
  // path a second time could hang here; that is why the call goes through CallBounded.
  auto labels = photo::testing::CallBounded(photo, [&] { return indexer.IndexMediaItem(Bg(), medium, *translations_); });
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_THAT(Texts(*labels), ElementsAre("beach", "holiday", "sunset"));
}

TEST_F(KeywordIndexerTest, OnlyLocalPhotosAreRead) {
  // The file does carry keywords, so an empty result shows that the type check stopped it.
  EXPECT_THAT(Keywords({.type = 1, .local_reference = jpeg_}), IsEmpty());  // a video
  EXPECT_THAT(Keywords({}), IsEmpty());                                    // only on the server
  // A file whose tags can't be read is indexed without keywords.
  const std::string text = dir_ + "/notes.jpg";
  // The name passes as a photo but the content is plain text, so the original opens and the tag
  // extraction has nothing to find.
  RunTool("echo hello > '" + text + "'");
  EXPECT_THAT(Keywords({.local_reference = text}), IsEmpty());
}

// Contrast with the unreadable tags above: an original that can't be opened has to surface as an
// error, with the platform's message after the prefix.
TEST_F(KeywordIndexerTest, MissingOriginalIsAFailure) {
  MetadataKeywordIndexer indexer(*platform_);
  auto labels = indexer.IndexMediaItem(Bg(), Medium(Add({.local_reference = dir_ + "/gone.jpg"})), *translations_);
  ASSERT_FALSE(labels);
  EXPECT_THAT(labels.error().message(), ::testing::StartsWith("could not get original reader: "));
}

TEST(ReferenceExtension, LastDotOfTheName) {
  struct Case {
    const char* reference;
    const char* extension;
  };
  // In the archive case the last dot lies beyond "photos.zip", so the entry decides. The two "a.b"
  // cases have their last dot in a directory name, once with each kind of separator, and "name."
  // has nothing after its dot.
  for (const Case& c : std::vector<Case>{{"/a/b/IMG.JPG", "jpg"},
                                        {"/a/photos.zip/x/y.HeIc", "heic"},
                                        {"/a.b/noext", ""},
                                        {"C:\\a.b\\noext", ""},
                                        {"name.", ""},
                                        {"none", ""}}) {
    EXPECT_EQ(ReferenceExtension(c.reference), c.extension) << c.reference;
  }
}

// ---- text ----------------------------------------------------------------------------------

TEST(TextSentences, KeepsSentencesWithThreeLettersInARow) {
  // The first block gives "Hello world" and "42", the second "ab" and "Good morning". "42" has no
  // letters and "ab" has two, so both are dropped; the last sentence is kept without a closing
  // mark.
  EXPECT_THAT(TextSentences("Hello world. 42!|||ab. Good morning"), ElementsAre("Hello world", "Good morning"));
  // The blocks are blank, nothing but dots, and letters separated by digits, so none has three
  // letters side by side.
  EXPECT_THAT(TextSentences("  |||  ...  ||| a1b2c3 "), IsEmpty());
  // Letters in the Unicode sense, not only ASCII.
  EXPECT_THAT(TextSentences("Grüße?! über"), ElementsAre("Grüße", "über"));
}

// A recogniser whose answer per path the test decides.
class FakeRecogniser : public platform::OcrRunner {
 public:
  // A path without an entry fails at RunOcr itself, while an entry holding an error would let the
  // task start and then fail.
  std::map<std::string, utils::Result<std::string>> answers;
  // Paths in the order of the calls, including those that fail, because they are noted before the
  // lookup.
  std::vector<std::string> asked;
  utils::Result<platform::AsyncTaskPtr> RunOcr(const std::string& path) override {
    asked.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end()) return utils::Unexpected(utils::NewError("not available"));
    // The task captures its own copy of the answer, so later changes to the map don't affect a
    // task already made.
    utils::Result<std::string> answer = it->second;
    return utils::NewDefaultAsyncTask([answer](const utils::ContextPtr&) -> std::pair<std::string, utils::Error> {
      if (!answer) return {"", answer.error()};
      return {*answer, {}};
    });
  }
};

class FakeThumbnails : public media_cache::ThumbnailProvider {
 public:
  std::map<std::string, std::string> paths;  // representation name to path
  utils::Result<std::optional<std::string>> GetFaceThumbnailPath(const utils::ContextPtr&, int64_t,
                                                                 std::string_view) override {
    return std::nullopt;
  }
  // Looks only at the representation name and ignores the medium's ID, so all media in a test
  // share the same paths.
  std::optional<std::string> GetThumbnailPath(const utils::ContextPtr&, int64_t, std::string_view rep) override {
    auto it = paths.find(std::string(rep));
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
};

TEST(OCRIndexer, OriginalFirstThenTheLargePreview) {
  auto translations = i18n::NewTranslations();
  db::Medium photo;
  photo.ID = 7;
  photo.Type = 0;
  photo.LocalReference = "/p/a.jpg";
  db::Medium remote = photo;
  // Without a local reference the indexer has no reason to ask for the "orig" representation.
  remote.LocalReference.reset();

  FakeRecogniser recogniser;
  FakeThumbnails thumbs;
  // The indexer keeps references to both fakes, so editing their maps between calls changes what
  // the next call sees.
  OCRIndexer indexer(recogniser, thumbs, utils::Logger(std::make_shared<db::testing::CaptureHandler>()));
  EXPECT_TRUE(indexer.UsesAI());

  thumbs.paths = {{"orig", "/c/orig.jpg"}, {"1920le", "/c/1920.webp"}};
  recogniser.answers.emplace("/c/orig.jpg", std::string("Open daily. 9!"));
  recogniser.answers.emplace("/c/1920.webp", std::string("From the preview"));
  auto labels = indexer.IndexMediaItem(Bg(), photo, *translations);
  ASSERT_TRUE(labels) << labels.error().message();
  // "Open daily. 9!" gives one label because "9" is dropped. The text also shows that the original
  // was used, as the preview would have answered differently.
  EXPECT_EQ(*labels, (std::vector<SearchLabel>{{2, "Open daily", 0, 0, true}}));

  // A failed recognition of the original falls back to the preview; a medium
  // only on the server goes to the preview at once.
  recogniser.answers.erase("/c/orig.jpg");
  EXPECT_THAT(Texts(*indexer.IndexMediaItem(Bg(), photo, *translations)), ElementsAre("From the preview"));
  // Forgets the earlier calls, so the list checked below shows that the remote medium went
  // straight to the preview without trying the original.
  recogniser.asked.clear();
  EXPECT_THAT(Texts(*indexer.IndexMediaItem(Bg(), remote, *translations)), ElementsAre("From the preview"));
  EXPECT_THAT(recogniser.asked, ElementsAre("/c/1920.webp"));

  // Nothing recognised on either: a failure, so the medium is tried again.
  thumbs.paths.erase("1920le");
  // The "orig" path still exists but has no answer any more, so its recognition fails first and
  // then no preview path is found.
  auto none = indexer.IndexMediaItem(Bg(), photo, *translations);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not get 1920le");
  // Now the preview has a path but no answer, which leads to the other error: the recogniser
  // failed, not the lookup.
  thumbs.paths["1920le"] = "/c/other.webp";
  none = indexer.IndexMediaItem(Bg(), photo, *translations);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("failed to run OCR on medium thumbnail: "));

  // Recognising nothing in a picture is a success without labels, unlike the two failures before
  // it.
  recogniser.answers.emplace("/c/other.webp", std::string(""));
  auto empty = indexer.IndexMediaItem(Bg(), photo, *translations);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

}  // namespace
}  // namespace vantorelm::search
