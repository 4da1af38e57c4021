/*
 * Checks where the facade finds an image or video: the local file, a cached copy, or the service.
 * Tests insert rows with chosen combinations of local path and remote id, seed the cache directly,
 * and compare the returned path or address. The address methods answer with an empty string and a
 * log warning when nothing fits, while the file method returns an error. The recorded upstream
 * queries show whether a download took place. Items have type 0 for a photo, 1 for a video and 2
 * for a live photo.
 */
#include <gtest/gtest.h>

#include "core/pkg/core/media_fixture_test.h"

namespace vantorelm::core::testing {
namespace {

using MediaAccessTest = MediaFacadeTest;

// Builds the key under which the facade is expected to look. Seeding works only if all fields
// match, so live videos must pass "mp4" in place of the default extension.
cache::Key Key(int64_t type, int64_t id, const char* ext = "webp") { return cache::Key{type, id, -1, ext}; }

// Covers the choice between file, cache and web address, without fetching the address.
TEST_F(MediaAccessTest, GetMediaUrlDecisions) {
  const std::string jpeg = MakeJpeg("local.jpg");
  const std::string other = MakeJpeg("other.jpg");
  const std::string gone = dir_ + "/photos/gone.jpg";
  const int64_t local_only = Add(0, "", other);
  const int64_t local_and_remote = Add(0, "501", jpeg);
  const int64_t remote_only = Add(0, "502", "");
  const int64_t stale_local = Add(0, "503", gone);
  const int64_t nowhere = Add(0, "", dir_ + "/photos/gone too.jpg");
  // This item has a local file as well, so the large request shows that the original wins over the
  // cached copy.
  ASSERT_FALSE(cache::PutByteSlice(Cache(), "cached large", Key(cache::kType1920le, local_and_remote)));
  ASSERT_FALSE(cache::PutByteSlice(Cache(), "cached square", Key(cache::kType150sq, remote_only)));
  const std::string base = Web().BaseUrl();
  const std::string token = Web().Secret();
  // Addresses carry the remote id, such as 501, not the library id, and the internal
  // representation name.
  auto url = [&](const char* id, const char* rep) {
    return base + "/api/v1/media/url?id=" + id + "&rep=" + rep + "&token=" + token;
  };
  struct Case {
    const char* name;
    int64_t id;
    std::string rep;
    std::string want;
    const char* warning;  // nullptr: none
  };
  // The public name "large" turns into 1920le and "thumb_square" into 150sq, but callers may not
  // pass the internal names themselves. For a square, the local original is not returned: the
  // cached copy comes first, then the web address, and with neither the answer is empty.
  const std::vector<Case> cases = {
      {"internal names are refused", local_and_remote, "orig", "", "requested invalid representation"},
      {"1920le is an internal name too", local_and_remote, "1920le", "", "requested invalid representation"},
      {"unknown item", 9999, "large", "", "requested unknown media item"},
      {"large of a local file is the file, even when cached", local_and_remote, "large", jpeg, nullptr},
      {"large of a local-only file", local_only, "large", other, nullptr},
      {"square of a local uploaded item not cached is the web address", local_and_remote, "thumb_square",
       url("501", "150sq"), nullptr},
      {"square cached is the cached file", remote_only, "thumb_square",
       Cache().Reference(Key(cache::kType150sq, remote_only)), nullptr},
      {"large of a remote item is the web address", remote_only, "large", url("502", "1920le"), nullptr},
      {"a local file that vanished falls back to the web address", stale_local, "large", url("503", "1920le"),
       "could not get local media item"},
      {"square of a local item never uploaded and not cached", local_only, "thumb_square", "",
       "could not valid url for find media item with"},
      {"nothing anywhere", nowhere, "large", "", "could not valid url for find media item with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a warning text, so each one checks for an increase of one instead of a
    // total.
    const int before = c.warning ? Count(utils::kLevelWarn, c.warning) : 0;
    EXPECT_EQ(core_->GetMediaUrl(c.id, c.rep), c.want);
    if (c.warning) EXPECT_EQ(Count(utils::kLevelWarn, c.warning), before + 1);
  }
  ExpectTokenNeverLogged();
}

// Follows an address returned by the facade through the web service and the fake upstream, then
// asks for the address again.
TEST_F(MediaAccessTest, MediaUrlIsServedByTheWebService) {
  const int64_t id = Add(0, "502", "");
  ServeMedia("RIFF\x10\x00\x00\x00WEBPVP8 large preview");
  const std::string address = core_->GetMediaUrl(id, "large");
  ASSERT_TRUE(address.starts_with(Web().BaseUrl())) << address;
  httplib::Client client(Web().BaseUrl());
  // The client already holds the base address, so just the path and query, token included, are
  // passed on.
  auto res = client.Get(address.substr(Web().BaseUrl().size()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The fake answers with application/octet-stream, so the web service must set the image type
  // itself.
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/webp");
  // Once fetched the large preview is cached, and the next address is its file.
  EXPECT_EQ(core_->GetMediaUrl(id, "large"), Cache().Reference(Key(cache::kType1920le, id)));
}

// Photos give their local file or nothing, videos fall back to a streaming address, and live
// photos use a cached video.
TEST_F(MediaAccessTest, GetVideoUrlDecisions) {
  const std::string jpeg = MakeJpeg("photo.jpg");
  const int64_t local_photo = Add(0, "", jpeg);
  const int64_t remote_photo = Add(0, "601", "");
  const int64_t video = Add(1, "602", "");
  const int64_t local_video_missing = Add(1, "", dir_ + "/photos/gone.mp4");
  const int64_t live_cached = Add(2, "603", "");
  const int64_t live_no_remote = Add(2, "", dir_ + "/photos/gone.heic");
  // Cached so that this live photo can be answered while offline.
  ASSERT_FALSE(cache::PutByteSlice(Cache(), "live video", Key(cache::kTypeLiveWeb, live_cached, "mp4")));
  const std::string hls = Web().BaseUrl() + "/api/v1/hls/rep?id=602&token=" + Web().Secret();
  struct Case {
    const char* name;
    int64_t id;
    const char* connection;
    std::string want;
    const char* warning;
  };
  // The streaming address is the same on wifi and offline, since building it needs no connection.
  // A live photo without a remote id has nothing to download from, so it ends with a warning even
  // on wifi.
  const std::vector<Case> cases = {
      {"unknown item", 9999, "wifi", "", "could not find media item with"},
      {"a local photo is its file", local_photo, "wifi", jpeg, nullptr},
      {"a photo without a local file", remote_photo, "wifi", "", "media item is not of type video or motion photo but"},
      {"an uploaded video plays from the web service", video, "wifi", hls, nullptr},
      {"also while offline", video, "offline", hls, nullptr},
      {"a video neither local nor uploaded", local_video_missing, "wifi", "", "could not find an appropriate video url"},
      {"a cached live video", live_cached, "offline", Cache().Reference(Key(cache::kTypeLiveWeb, live_cached, "mp4")),
       nullptr},
      {"a live photo never uploaded", live_no_remote, "wifi", "", "motion photo has no remote id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConnection(c.connection);
    const int before = c.warning ? Count(utils::kLevelWarn, c.warning) : 0;
    EXPECT_EQ(core_->GetVideoUrl(c.id), c.want);
    if (c.warning) EXPECT_EQ(Count(utils::kLevelWarn, c.warning), before + 1);
  }
  // None of these decisions may cause a download: the live photos here are either cached or lack a
  // remote id.
  EXPECT_TRUE(MediaQueries().empty());
}

// Takes one live photo through offline, a failed download and a successful one; neither failure
// may block the next attempt.
TEST_F(MediaAccessTest, LivePhotoVideoIsDownloadedOnceAndCached) {
  const int64_t live = Add(2, "604", "");
  SetConnection("offline");
  EXPECT_EQ(core_->GetVideoUrl(live), "");
  EXPECT_EQ(Count(utils::kLevelWarn, "offline, can not download motion photo video"), 1);
  // The offline check has to come before the request, not after a failed one.
  EXPECT_TRUE(MediaQueries().empty());

  SetConnection("wifi");
  // A 500 answer must not be cached, or the next call would return the path of a broken video.
  fake_.On("GET", "/api/v1/media/url", Answer{500, "broken", "text/plain"});
  EXPECT_EQ(core_->GetVideoUrl(live), "");
  EXPECT_EQ(Count(utils::kLevelWarn, "failed to download motion photo video"), 1);

  ServeMedia("the live video");
  const std::string path = core_->GetVideoUrl(live);
  EXPECT_EQ(path, Cache().Reference(Key(cache::kTypeLiveWeb, live, "mp4")));
  EXPECT_EQ(ReadFile(path), "the live video");
  // The second call must return the same path from the cache; the query count below would rise to
  // three if it downloaded again.
  EXPECT_EQ(core_->GetVideoUrl(live), path);
  const auto queries = MediaQueries();
  // The two queries are the 500 answer and the successful download, so index 1 is the latter. The
  // offline call and the repeated call add none.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1], "id=604&rep=live_web");
}

// Covers the outcomes that need no download: a path already at hand or an error.
TEST_F(MediaAccessTest, GetMediaFileDecisions) {
  const std::string jpeg = MakeJpeg("file.jpg");
  const std::string gone = dir_ + "/photos/gone.jpg";
  const int64_t local_photo = Add(0, "", jpeg);
  const int64_t video = Add(1, "701", "");
  const int64_t cached = Add(0, "702", "");
  const int64_t remote_only = Add(0, "703", "");
  const int64_t stale_not_uploaded = Add(0, "", gone);
  // The video has a cached preview under the very key a large request would use, so a lookup made
  // before the type check would wrongly succeed.
  ASSERT_FALSE(cache::PutByteSlice(Cache(), "video preview", Key(cache::kType1920le, video)));
  ASSERT_FALSE(cache::PutByteSlice(Cache(), "cached square", Key(cache::kType150sq, cached)));
  struct Case {
    const char* name;
    int64_t id;
    std::string rep;
    const char* connection;
    std::string want;  // the path
    std::string error;  // or the error
  };
  // The cached square and the local original are both returned while offline. The vanished file
  // first fails locally, then falls back to the remote side and ends there because it has no
  // remote id.
  const std::vector<Case> cases = {
      {"internal name", local_photo, "orig", "wifi", "", "requested invalid representation \"orig\""},
      {"unknown item", 9999, "large", "wifi", "", "requested unknown media item 9999"},
      {"a video is refused before the cache is asked", video, "large", "wifi", "",
       fmt::format("media item {} is not an image", video)},
      {"cached", cached, "thumb_square", "offline", Cache().Reference(Key(cache::kType150sq, cached)), ""},
      {"the large of a local photo is its original", local_photo, "large", "offline", jpeg, ""},
      {"remote while offline", remote_only, "large", "offline", "", "offline"},
      {"a vanished local file that was never uploaded", stale_not_uploaded, "large", "wifi", "",
       fmt::format("media item {} has no remote id", stale_not_uploaded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConnection(c.connection);
    auto got = core_->GetMediaFile(c.id, c.rep);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The value is streamed only when the assertion fails, which is when got holds one.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Only the vanished file gets as far as a failing local attempt, so the total is one.
  EXPECT_EQ(Count(utils::kLevelWarn, "failed to prepare local media representation, falling back to remote"), 1);
  EXPECT_TRUE(MediaQueries().empty());
}

// The local file is missing, so the request goes to the service under remote id 801.
TEST_F(MediaAccessTest, GetMediaFileDownloadsIntoTheCache) {
  const int64_t id = Add(0, "801", dir_ + "/photos/vanished.jpg");
  fake_.On("GET", "/api/v1/media/url", Answer{404, "gone", "text/plain"});
  auto failed = core_->GetMediaFile(id, "thumb_square");
  ASSERT_FALSE(failed);
  // Searches within the message, which leaves room for text around the status.
  EXPECT_NE(failed.error().message().find("bad status code: 404"), std::string::npos) << failed.error().message();

  ServeMedia("square bytes");
  auto got = core_->GetMediaFile(id, "thumb_square");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Cache().Reference(Key(cache::kType150sq, id)));
  EXPECT_EQ(ReadFile(*got), "square bytes");
  // The last query is checked because the 404 attempt has recorded one before it.
  EXPECT_EQ(MediaQueries().back(), "id=801&rep=150sq");
}

// With no remote id and an empty cache, the square has to be produced from the file on disk and
// stored in the cache. A large request for such a photo would return the original instead.
TEST_F(MediaAccessTest, LocalRepresentationIsMadeFromTheOriginal) {
  const std::string jpeg = MakeJpeg("square.jpg");
  const int64_t id = Add(0, "", jpeg);
  auto got = core_->GetMediaFile(id, "thumb_square");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Cache().Reference(Key(cache::kType150sq, id)));
  EXPECT_TRUE(std::filesystem::file_size(*got) > 0);
  EXPECT_TRUE(MediaQueries().empty());
}

TEST_F(MediaAccessTest, FaceUrlAndCloseStopsTheWebService) {
  // Copied now, because the web service can't be asked for it once the core is gone.
  const std::string base = Web().BaseUrl();
  // Building the address must add no log record, as the address contains the token.
  const int before = static_cast<int>(log_->Records().size());
  EXPECT_EQ(core_->GetFaceUrl(7), base + "/api/v1/face?id=7&token=" + Web().Secret());
  EXPECT_EQ(static_cast<int>(log_->Records().size()), before);
  httplib::Client client(base);
  auto up = client.Get("/api/v1/face?id=7");
  ASSERT_TRUE(up);
  // The request leaves out the token, so 401 shows both that the service is running and that it
  // demands one.
  EXPECT_EQ(up->status, 401);
  EXPECT_FALSE(core_->Close());
  // Leaves the core null so that TearDown doesn't close it a second time.
  core_.reset();
  // A new client can't reuse an open connection from before the close, and the timeout limits the
  // wait to two seconds.
  httplib::Client after(base);
  after.set_connection_timeout(std::chrono::seconds(2));
  // The result is false only when no response arrives; even a 401 would count as a response and
  // fail the test.
  EXPECT_FALSE(after.Get("/api/v1/face?id=7"));
}

}  // namespace
}  // namespace vantorelm::core::testing
