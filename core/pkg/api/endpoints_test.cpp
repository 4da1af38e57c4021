// Every endpoint of ApiClient against the loopback fake: what goes out (method,
// path, query, headers, body) and what the answer decodes to, then the same call
// answered with a server error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/pkg/api/api.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::api {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;

// What one call produced: its failure and its answer as JSON (or text).
struct Outcome {
  // Empty on success, so a test reads it as a condition.
  utils::Error err;
  std::string decoded;
  // Stays 0 for calls that return no status, and the tests then skip comparing it.
  int status = 0;
};

// Encoding the decoded answer again lets one text comparison cover every response type. If
// encoding fails, the message in angle brackets takes the place of the JSON, so the comparison
// fails and shows the reason.
template <class T>
std::string Encoded(const T& v) {
  auto text = EncodeJson(v);
  return text ? *text : "<" + text.error().message() + ">";
}
// The overloads of Of sort calls by return type, so each case can wrap its call in the same way. A
// bare error has no answer to show.
Outcome Of(const utils::Error& err) { return {err, ""}; }
// Being no template, this overload wins over the one below for a string result, so plain text is
// compared as it came and not as a quoted JSON string.
Outcome Of(const utils::Result<std::string>& r) { return r ? Outcome{{}, *r} : Outcome{r.error(), ""}; }
template <class T>
Outcome Of(const utils::Result<T>& r) {
  return r ? Outcome{{}, Encoded(*r)} : Outcome{r.error(), ""};
}
// The three parts of a status result are kept side by side, since the answer may be absent while
// the error and the status are set.
template <class T>
Outcome Of(const StatusResult<T>& r) {
  return {r.err, r.answer ? Encoded(*r.answer) : "", r.status};
}

const ByteString kA{1};  // "AQ=="
const ByteString kB{2};  // "Ag=="
// The parts of the date all differ, so a swapped month and day or hour and minute would show in
// the expected "2024-01-02T03:04:05Z".
const utils::Time kWhen = utils::Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
// Key order and number format must match what the encoder writes, because the answer is compared
// as text after decoding and encoding it again.
constexpr char kMedia[] = R"({"i":"77","u":"2024-01-02T03:04:05Z","s":1,"v":3,"t":10,"a":1.5})";
constexpr char kKdf[] = R"({"algorithm":"PBKDF2-SHA512","iterations":1000000})";

// The cases fill this struct by position, so a new member belongs at the end with a default, or
// every entry shifts.
struct EndpointCase {
  // Becomes the suffix of the gtest name, so it must be unique in the list and hold only letters,
  // digits or underscores.
  std::string name;
  std::function<Outcome(const ApiClient&, const utils::ContextPtr&)> call;
  std::string method;
  std::string path;
  // Compared without the "?" and still percent-encoded, with the parameters in the order they are
  // sent.
  std::string query;
  std::string body;  // the request body as sent, empty for none
  int status = 200;  // what the service answers on success
  std::string answer;
  // Needs a value of its own when encoding again changes the text, for instance when a null list
  // comes back as [].
  std::string decoded = "=";  // the answer re-encoded; "=" means the same as `answer`
  // Also picks the content type of the fake's answer: text/plain when false.
  bool json = true;           // sent with "Content-Type: application/json"
};

// Builds the table that both tests run through. The lambdas capture nothing and receive the client
// and context when called, so the list can be made before any fixture exists.
std::vector<EndpointCase> Cases() {
  using C = const ApiClient&;
  using X = const utils::ContextPtr&;
  std::vector<EndpointCase> cases;
  auto add = [&](EndpointCase c) { cases.push_back(std::move(c)); };

  // Account.
  add({"KdfParams", [](C a, X x) { return Of(a.KdfParams(x, "a@b.c")); }, "POST", "/api/v1/account/kdf", "",
       R"({"email":"a@b.c"})", 200, kKdf});
  // The text of kKdf is spliced in as the nested kdfSettings object, and the final "}" closes the
  // outer one.
  add({"Login", [](C a, X x) { return Of(a.Login(x, LoginRequest{"a@b.c", "dG9r", "123456"})); }, "POST",
       "/api/v1/account/login", "", R"({"email":"a@b.c","authToken":"dG9r","secondFactor":"123456"})", 200,
       R"({"id":"1","firstName":"Ana","lastName":"B","email":"a@b.c","wrappedMainKey":"AQ==","defaultCollection":"2",)"
       R"("wrappedDefaultCollectionKey":"Ag==","language":"de","status":1,"apiKey":"k","kdfSettings":)" +
           std::string(kKdf) + "}"});
  // Shares its path with Login and differs by method. The sparse answer shows the defaults of
  // missing fields: strings become "", byte strings null, the collection ID "0" and the numbers 0.
  add({"GetLoginInfo", [](C a, X x) { return Of(a.GetLoginInfo(x)); }, "GET", "/api/v1/account/login", "", "", 200,
       R"({"id":"1","apiKey":null})",
       R"({"id":"1","firstName":"","lastName":"","email":"","wrappedMainKey":null,"defaultCollection":"0",)"
       R"("wrappedDefaultCollectionKey":null,"language":"","status":0,"apiKey":null,)"
       R"("kdfSettings":{"algorithm":"","iterations":0}})"});
  // One answer for both account cases below. The null cancellationAt must survive decoding as null
  // and not turn into a zero time.
  const std::string account =
      R"({"id":"1","firstName":"Ana","lastName":"B","language":"en","email":"a@b.c","supportToken":"st",)"
      R"("quota":{"storageUsed":1,"storageAvailable":2,"storageUsedByMe":3,"accountsUsed":1,"accountsAvailable":5,)"
      R"("isOwner":true,"ownerFirstName":"O","ownerLastName":"P"},"status":0,"wrappedDefaultCollectionKey":"Ag==",)"
      R"("currentPeriodEnd":"2025-01-01T00:00:00Z","cancellationAt":null,"cancellationByOwner":false,)"
      R"("photoCount":10,"videoCount":2,"livePhotoCount":1,"newsLetterEnabled":true,)"
      R"("featureFlags":{"faceRecognition":false,"faceSync":true}})";
  add({"AccountInfo", [](C a, X x) { return Of(a.AccountInfo(x)); }, "GET", "/api/v1/account", "", "", 200, account});
  // GetAccount forwards to AccountInfo, so request and result must be the same as in the case
  // above.
  add({"GetAccount", [](C a, X x) { return Of(a.GetAccount(x)); }, "GET", "/api/v1/account", "", "", 200, account});
  add({"UpdateSettings",
       [](C a, X x) {
         // The flags are listed out of order here, while the body has them sorted by key:
         // faceRecognition, faceSync, showGpsMap. That keeps the body text predictable.
         return Of(a.UpdateSettings(x, {{{"showGpsMap", true}, {"faceSync", false}, {"faceRecognition", true}}}));
       },
       "PUT", "/api/v1/account/feature-settings", "",
       R"({"featureFlags":{"faceRecognition":true,"faceSync":false,"showGpsMap":true}})", 204, "", ""});
  // A POST without a body, yet the JSON content type is still expected, as json keeps its default
  // of true.
  add({"Logout", [](C a, X x) { return Of(a.Logout(x)); }, "POST", "/api/v1/account/logout", "", "", 204, "", ""});
  add({"ResetAccount", [](C a, X x) { return Of(a.ResetAccount(x)); }, "PUT", "/api/v1/account/reset", "", "", 204,
       "", ""});
  // The version is plain text, so no request content type is expected and the answer must come
  // back unchanged.
  add({"ServerInfo", [](C a, X x) { return Of(a.ServerInfo(x)); }, "GET", "/api/v1/version", "", "", 200,
       "1.4.2 (abc)", "=", false});

  // Media.
  add({"CreatePhotoMediaRequest",
       [](C a, X x) {
         CreateMediaRequest r;
         // Travels as "mf":3. The case further down that leaves it unset has no "mf" key in its
         // body.
         r.MetaDataFormat = kMetaDataFormat;
         r.CollectionId = 2;
         r.CryMeta = kA;
         r.CryKey = kB;
         r.UploadSizes = {{"orig", 128}};
         // 1.5 is exact in binary floating point, so the float prints as "1.5" with no rounding
         // digits to upset the text comparison.
         r.AspectRatio = 1.5f;
         r.Timestamp = kWhen;
         // This request spells the keys "Liked" and "Hidden" with capitals, the video request in
         // lower case; the expected bodies hold both to their spelling.
         r.Hidden = true;
         return Of(a.CreatePhotoMediaRequest(x, r));
       },
       "POST", "/api/v1/media", "",
       R"({"mf":3,"collectionId":"2","cryMeta":"AQ==","cryKey":"Ag==","type":0,"uploadSizes":{"orig":128},)"
       R"("aspectRatio":1.5,"timestamp":"2024-01-02T03:04:05Z","format":0,"Liked":false,"Hidden":true})",
       200, R"({"i":"77","u":"2024-01-02T03:04:05Z","a":1.5,"UploadUrls":{"orig":"https://s/77/orig"},)"
            R"("useXxh3ChecksumHeader":true})"});
  add({"CreateVideoMediaRequest",
       [](C a, X x) {
         // Type and format are not set here, so the 1 and 2 in the expected body are the defaults
         // of the video request.
         CreateVideoRequest r;
         r.MetaDataFormat = kMetaDataFormat;
         r.CollectionId = 2;
         r.Preview.UploadSizes = {{"250h", 40}};
         r.CryMeta = kA;
         r.CryKey = kB;
         // The chunk's 100 and 4000 go out as "s" and "d", while its third value "/x" must not
         // appear in the body.
         r.Chunks = {{"orig", {{100, 4000, "/x"}}}};
         r.AspectRatio = 0.5f;
         r.Timestamp = kWhen;
         return Of(a.CreateVideoMediaRequest(x, r));
       },
       "POST", "/api/v1/media/video", "",
       R"({"mf":3,"collectionId":"2","preview":{"uploadSizes":{"250h":40}},"cryMeta":"AQ==","cryKey":"Ag==",)"
       R"("chunks":{"orig":[{"s":100,"d":4000}]},"aspectRatio":0.5,"timestamp":"2024-01-02T03:04:05Z","type":1,)"
       R"("format":2,"hidden":false,"liked":false})",
       200, R"({"i":"78","u":"2024-01-02T03:04:05Z","ty":1,"a":0.5,"uploadUrls":{"Preview":{"250h":"https://s/p"},)"
            R"("Chunks":{"orig":["https://s/c0"]}}})"});
  // The media ID travels in the query and the checksums in the body, sorted by key: "77/250h"
  // precedes "77/orig" although it is listed second.
  add({"ConfirmUpload", [](C a, X x) { return Of(a.ConfirmUpload(x, 77, {{"77/orig", 42}, {"77/250h", 7}})); },
       "PUT", "/api/v1/media/confirm-upload", "id=77", R"({"checksums":{"77/250h":7,"77/orig":42}})", 200, kMedia});
  add({"PushMediaChanges",
       [](C a, X x) {
         // Filled by position: media ID, status, metadata, liked, hidden, version, timestamp.
         // Liked and hidden differ so that swapping them would show.
         std::vector<PushMediaRequestItem> items{{77, kMediaStatusActive, kA, true, false, 3, kWhen}};
         return Of(a.PushMediaChanges(x, items));
       },
       "PUT", "/api/v1/media/push", "",
       R"([{"mediaId":"77","status":1,"cryMeta":"AQ==","liked":true,"hidden":false,"version":3,)"
       R"("timestamp":"2024-01-02T03:04:05Z"}])",
       200, std::string("[") + kMedia + "]"});
  // The outer braces build the request and the inner ones its ID list. IDs travel as JSON strings,
  // so 1 and 2 become "1" and "2".
  add({"TrashMedias", [](C a, X x) { return Of(a.TrashMedias(x, {{1, 2}})); }, "PUT", "/api/v1/media/trash", "",
       R"({"mediaIds":["1","2"]})", 204, "", ""});
  // A DELETE that carries a body: the IDs go in the same JSON shape as for TrashMedias, not in the
  // query.
  add({"EmptyTrash", [](C a, X x) { return Of(a.EmptyTrash(x, {{3}})); }, "DELETE", "/api/v1/media", "",
       R"({"mediaIds":["3"]})", 204, "", ""});
  // This request is itself a list, so the body is a bare array with no enclosing object.
  add({"AddDefaultKey", [](C a, X x) { return Of(a.AddDefaultKey(x, {{5, kA}})); }, "POST",
       "/api/v1/media/default-key", "", R"([{"mediaId":"5","cryKey":"AQ=="}])", 204, "", ""});
  // Present empty lists and dictionaries travel as [] and {}: the service refuses null.
  add({"AddNoDefaultKey", [](C a, X x) { return Of(a.AddDefaultKey(x, {})); }, "POST", "/api/v1/media/default-key",
       "", "[]", 204, "", ""});
  add({"TrashNoMedia", [](C a, X x) { return Of(a.TrashMedias(x, {})); }, "PUT", "/api/v1/media/trash", "",
       R"({"mediaIds":[]})", 204, "", ""});
  add({"CreatePhotoWithoutSizes",
       [](C a, X x) {
         // Leaves out the metadata format and the upload sizes. In the answer, null UploadUrls
         // decode to an empty map and are encoded as {}, and the absent useXxh3ChecksumHeader
         // stays absent.
         CreateMediaRequest r;
         r.CollectionId = 2;
         r.CryMeta = kA;
         r.CryKey = kB;
         // A whole ratio is written as 1, without a decimal point.
         r.AspectRatio = 1;
         r.Timestamp = kWhen;
         return Of(a.CreatePhotoMediaRequest(x, r));
       },
       "POST", "/api/v1/media", "",
       R"({"collectionId":"2","cryMeta":"AQ==","cryKey":"Ag==","type":0,"uploadSizes":{},)"
       R"("aspectRatio":1,"timestamp":"2024-01-02T03:04:05Z","format":0,"Liked":false,"Hidden":false})",
       200, R"({"i":"79","u":"2024-01-02T03:04:05Z","a":1,"UploadUrls":null})",
       R"({"i":"79","u":"2024-01-02T03:04:05Z","a":1,"UploadUrls":{}})"});
  add({"CreateVideoWithoutParts",
       [](C a, X x) {
         // Both the preview sizes and the chunks stay empty, so each must go out as an empty
         // object, nested or not.
         CreateVideoRequest r;
         r.CollectionId = 2;
         r.CryMeta = kA;
         r.CryKey = kB;
         r.AspectRatio = 1;
         r.Timestamp = kWhen;
         return Of(a.CreateVideoMediaRequest(x, r));
       },
       "POST", "/api/v1/media/video", "",
       R"({"collectionId":"2","preview":{"uploadSizes":{}},"cryMeta":"AQ==","cryKey":"Ag==","chunks":{},)"
       R"("aspectRatio":1,"timestamp":"2024-01-02T03:04:05Z","type":1,"format":2,"hidden":false,"liked":false})",
       200, R"({"i":"80","u":"2024-01-02T03:04:05Z","ty":1,"a":1,"uploadUrls":{"Preview":{},"Chunks":{}}})"});
  // The page is filled as cursor, count, sort field, direction, but the query puts count last. The
  // expected text fixes that order.
  add({"SyncMedia", [](C a, X x) { return Of(a.SyncMedia(x, {"c1", 2000, "updatedAt", kSortAscending})); }, "GET",
       "/api/v1/sync/media", "cursor=c1&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"c2","hasNext":true,"result":[{"i":"77","u":"2024-01-02T03:04:05Z","a":1,"k":"AQ=="}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});
  // A null result is read as an empty list, so callers can loop over the last page without a
  // special case.
  add({"SyncMediaEmptyPage", [](C a, X x) { return Of(a.SyncMedia(x, {"c2", 2000, "updatedAt", kSortAscending})); },
       "GET", "/api/v1/sync/media", "cursor=c2&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"c2","hasNext":false,"result":null,"queryTime":"2024-01-02T03:04:05Z"})",
       R"({"nextCursor":"c2","hasNext":false,"result":[],"queryTime":"2024-01-02T03:04:05Z"})"});
  // Takes no page, so the query is empty although the answer has the shape of a page.
  add({"GetAnonymousUploads", [](C a, X x) { return Of(a.GetAnonymousUploads(x)); }, "GET",
       "/api/v1/sync/media/anonymous-uploads", "", "", 200,
       R"({"nextCursor":"","hasNext":false,"result":[{"i":"9","k":"AQ==","ci":"4","ck":"Ag=="}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});

  // Collections.
  add({"CreateCollection", [](C a, X x) { return Of(a.CreateCollection(x, {kA, kB, 77})); }, "POST",
       "/api/v1/collection", "", R"({"cryName":"AQ==","cryKey":"Ag==","coverMediaId":"77"})", 200,
       R"({"i":"4","u":"2024-01-02T03:04:05Z","by":"1","n":"AQ==","k":"Ag==","cover":"77"})"});
  // An unset cover is sent as an explicit null and not left out. The request names version 2 and
  // the answer returns version 3.
  add({"UpdateCollection", [](C a, X x) { return Of(a.UpdateCollection(x, {4, kA, std::nullopt, 2})); }, "PUT",
       "/api/v1/collection", "", R"({"id":"4","cryName":"AQ==","coverMediaId":null,"version":2})", 200,
       R"({"u":"2024-01-02T03:04:05Z","version":3})"});
  add({"DeleteCollection", [](C a, X x) { return Of(a.DeleteCollection(x, 4)); }, "DELETE", "/api/v1/collection",
       "id=4", "", 204, "", ""});
  add({"AddToCollection",
       [](C a, X x) {
         // Here the collection ID comes before the media ID. Both have the same type, so a swap
         // would compile and only the expected body would reveal it.
         std::vector<CollectionAddMediaRequestItem> items{{4, 77, kA}};
         return Of(a.AddToCollection(x, items));
       },
       "POST", "/api/v1/collection/media", "", R"([{"collectionId":"4","mediaId":"77","cryKey":"AQ=="}])", 204, "",
       ""});
  // Forwards to AddToCollection, hence the same endpoint; other values keep the two cases apart.
  add({"AddMediaToCollection", [](C a, X x) { return Of(a.AddMediaToCollection(x, {{4, 78, kB}})); }, "POST",
       "/api/v1/collection/media", "", R"([{"collectionId":"4","mediaId":"78","cryKey":"Ag=="}])", 204, "", ""});
  add({"RemoveMediaFromCollection",
       [](C a, X x) {
         // The media ID comes first here, the reverse of the item for adding.
         std::vector<CollectionRemoveMediaRequestItem> items{{77, 4}};
         return Of(a.RemoveMediaFromCollection(x, items));
       },
       "DELETE", "/api/v1/collection/media", "", R"([{"mediaId":"77","collectionId":"4"}])", 204, "", ""});
  // A first page has an empty cursor, and the parameter is still sent as "cursor=".
  add({"SyncCollection", [](C a, X x) { return Of(a.SyncCollection(x, {"", 2000, "updatedAt", kSortAscending})); },
       "GET", "/api/v1/sync/collection", "cursor=&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"","hasNext":false,"result":[{"i":"4","u":"2024-01-02T03:04:05Z","s":1,"p":1,"adhoc":true}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});
  add({"SyncCollectionMedia",
       [](C a, X x) { return Of(a.SyncCollectionMedia(x, {"c", 2000, "updatedAt", kSortAscending})); }, "GET",
       "/api/v1/sync/collection/media", "cursor=c&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"","hasNext":false,"result":[{"i":"77","c":"4","u":"2024-01-02T03:04:05Z","s":1,"v":2}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});

  // Shares.
  add({"CreateCollectionShare",
       [](C a, X x) {
         // Points at an existing collection by its ID, unlike the ad hoc share below, which sends
         // the collection's name, key and media along.
         CreateShareRequest r;
         r.CryKey = kA;
         r.AccessKey = kB;
         r.CryPassword = kA;
         r.Permission = 1;
         r.ValidUntil = kWhen;
         r.CollectionId = 4;
         return Of(a.CreateCollectionShare(x, r));
       },
       "POST", "/api/v1/share", "",
       R"({"cryKey":"AQ==","accessKey":"Ag==","cryPassword":"AQ==","permission":1,)"
       R"("validUntil":"2024-01-02T03:04:05Z","collectionId":"4"})",
       200, R"({"id":"8","collectionId":"4","link":"https://share/8"})"});
  add({"CreateAdHocShare",
       [](C a, X x) {
         // Permission is left unset and must still appear in the body as 0. The collection without
         // a cover sends coverMediaId as null.
         CreateAdHocShareRequest r;
         r.CryKey = kA;
         r.AccessKey = kB;
         r.CryPassword = kA;
         r.ValidUntil = kWhen;
         r.Collection = {kA, kB, std::nullopt};
         r.Medias = {{77, kA}};
         return Of(a.CreateAdHocShare(x, r));
       },
       "POST", "/api/v1/share/adhoc", "",
       R"({"cryKey":"AQ==","accessKey":"Ag==","cryPassword":"AQ==","permission":0,)"
       R"("validUntil":"2024-01-02T03:04:05Z","collection":{"cryName":"AQ==","cryKey":"Ag==","coverMediaId":null},)"
       R"("medias":[{"mediaId":"77","cryKey":"AQ=="}]})",
       200, R"({"id":"9","collectionId":"5","link":"https://share/9"})"});
  add({"CreateAdHocShareWithoutMedia",
       [](C a, X x) {
         CreateAdHocShareRequest r;
         r.CryKey = kA;
         r.AccessKey = kB;
         r.CryPassword = kA;
         r.ValidUntil = kWhen;
         r.Collection = {kA, kB, std::nullopt};
         return Of(a.CreateAdHocShare(x, r));
       },
       "POST", "/api/v1/share/adhoc", "",
       R"({"cryKey":"AQ==","accessKey":"Ag==","cryPassword":"AQ==","permission":0,)"
       R"("validUntil":"2024-01-02T03:04:05Z","collection":{"cryName":"AQ==","cryKey":"Ag==","coverMediaId":null},)"
       R"("medias":[]})",
       200, R"({"id":"9","collectionId":"5","link":"https://share/9"})"});
  // Its body "null" goes out too, but cpp-httplib reads no body of a GET; the raw
  // capture in rest_test.cpp sees it.
  add({"ShareKdfParams", [](C a, X x) { return Of(a.ShareKdfParams(x, 7)); }, "GET", "/api/v1/share/kdf",
       "shareId=7", "", 200, kKdf});
  // The bytes 0xfb give the Base64 group "+/v7": 30 of the 32 bytes make ten such groups and the
  // last two make "+/s=". So the key holds +, / and =, which must arrive as %2B, %2F and %3D.
  add({"GetShare", [](C a, X x) { return Of(a.GetShare(x, 7, ByteString(32, 0xfb))); }, "GET", "/api/v1/share",
       "shareId=7&accessKey=%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fs%3D",
       "", 200,
       R"({"id":"7","createdBy":"1","permission":1,"cryKey":"AQ==","cryName":"Ag==","cryPassword":"AQ==",)"
       R"("collectionId":"4","medias":[{"id":"77","cryMeta":"AQ==","cryKey":"Ag==","type":0,"timestamp":10,)"
       R"("aspectRatio":1.5,"urls":{"250h":"https://s/250h"}}]})"});
  // Permission 0 and an unset end date are both written out, as 0 and null, so neither reads as a
  // field left unchanged.
  add({"UpdateShare", [](C a, X x) { return Of(a.UpdateShare(x, {8, 0, std::nullopt})); }, "PUT", "/api/v1/share",
       "", R"({"id":"8","permission":0,"validUntil":null})", 204, "", ""});
  add({"DeleteShare", [](C a, X x) { return Of(a.DeleteShare(x, 8)); }, "DELETE", "/api/v1/share", "shareId=8", "",
       204, "", ""});
  // Same method and path as DeleteShare; only the query parameter, collectionId in place of
  // shareId, tells the two requests apart.
  add({"LeaveShare", [](C a, X x) { return Of(a.LeaveShare(x, 4)); }, "DELETE", "/api/v1/share", "collectionId=4",
       "", 204, "", ""});
  // The answer is a bare array and not a page. A null cryPassword must stay null.
  add({"GetCreatedShares", [](C a, X x) { return Of(a.GetCreatedShares(x)); }, "GET", "/api/v1/share/created", "",
       "", 200,
       R"([{"id":"8","createdBy":{"id":"1","firstName":"Ana","lastName":"B"},"permission":1,"cryKey":"AQ==",)"
       R"("cryName":"Ag==","cryPassword":null,"link":"https://share/8","validUntil":"2024-01-02T03:04:05Z",)"
       R"("collectionId":"4","updatedAt":"2024-01-02T03:04:05Z","coverId":"77"}])"});
  add({"ReceiveShare", [](C a, X x) { return Of(a.ReceiveShare(x, {8, kA, kB})); }, "POST", "/api/v1/share/receive",
       "", R"({"id":"8","accessKey":"AQ==","cryKey":"Ag=="})", 204, "", ""});
  add({"SyncReceivedShares",
       [](C a, X x) { return Of(a.SyncReceivedShares(x, {"", 2000, "updatedAt", kSortAscending})); }, "GET",
       "/api/v1/sync/share/received", "cursor=&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"","hasNext":false,"result":[{"i":"8","u":"2024-01-02T03:04:05Z","ci":"4","k":"AQ==",)"
       R"("by":{"id":"1","firstName":"Ana","lastName":"B"},"vu":"2024-01-02T03:04:05Z","cv":2}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});
  // Here "by" is null, where the received share above has an object, so the field has to keep its
  // absence when encoded again.
  add({"SyncReceivedShareMedia",
       [](C a, X x) { return Of(a.SyncReceivedShareMedia(x, {"", 2000, "updatedAt", kSortAscending})); }, "GET",
       "/api/v1/sync/share/media", "cursor=&sortField=updatedAt&sortDirection=asc&count=2000", "", 200,
       R"({"nextCursor":"","hasNext":false,"result":[{"i":"77","u":"2024-01-02T03:04:05Z","a":1,"k":"AQ==",)"
       R"("ci":"4","cms":0,"by":null}],"queryTime":"2024-01-02T03:04:05Z"})"});

  // Search labels.
  add({"CreateSearchLabels",
       [](C a, X x) {
         std::vector<CreateSearchLabelRequestEntry> entries{{kA}, {kB}};
         return Of(a.CreateSearchLabels(x, entries));
       },
       "POST", "/api/v1/search-label", "", R"([{"cryLabel":"AQ=="},{"cryLabel":"Ag=="}])", 200,
       R"([{"i":"11","u":"2024-01-02T03:04:05Z","l":"AQ=="},{"i":"12","u":"2024-01-02T03:04:05Z","l":"Ag=="}])"});
  add({"UpdateSearchLabels",
       [](C a, X x) {
         // A false delete flag is left out of the body and a true one is sent, so the two entries
         // differ in their keys.
         std::vector<UpdateSearchLabelRequestEntry> entries{{11, kA, false}, {12, kB, true}};
         return Of(a.UpdateSearchLabels(x, entries));
       },
       "PATCH", "/api/v1/search-label", "",
       R"([{"id":"11","cryLabel":"AQ=="},{"id":"12","cryLabel":"Ag==","delete":true}])", 204, "", ""});
  add({"RemoveSearchLabels",
       [](C a, X x) {
         // The IDs are joined into one parameter, and the comma between them stays unescaped.
         std::vector<ID> ids{5, 12};
         return Of(a.RemoveSearchLabels(x, ids));
       },
       "DELETE", "/api/v1/search-label", "id=5,12", "", 204, "", ""});
  // An empty list still sends the request, with an empty "id=".
  add({"RemoveNoSearchLabels", [](C a, X x) { return Of(a.RemoveSearchLabels(x, {})); }, "DELETE",
       "/api/v1/search-label", "id=", "", 204, "", ""});
  add({"PurgeDeletedSearchLabels", [](C a, X x) { return Of(a.PurgeDeletedSearchLabels(x)); }, "DELETE",
       "/api/v1/search-label/purge", "", "", 204, "", ""});
  // The page has a sort field and direction, yet neither may reach the query.
  add({"SyncSearchLabels",
       [](C a, X x) { return Of(a.SyncSearchLabels(x, {"c9", 2000, "updatedAt", kSortAscending})); }, "GET",
       "/api/v1/sync/search-label", "cursor=c9&count=2000", "", 200,
       R"({"nextCursor":"c10","hasNext":true,"result":[{"i":"11","u":"2024-01-02T03:04:05Z","s":1}],)"
       R"("queryTime":"2024-01-02T03:04:05Z"})"});

  // Streaming.
  add({"GetHLSRep", [](C a, X x) { return Of(a.GetHLSRep(x, 77, "1920le")); }, "GET", "/api/v1/hls/rep",
       "rep=1920le&id=77", "", 200, "#EXTM3U\n#EXT-X-VERSION:7\n", "=", false});
  // Unescaped, this name would end the rep parameter at "&" and add a second id. Encoded, it stays
  // one value: & becomes %26 and = becomes %3D.
  add({"GetHLSRepEncodesName", [](C a, X x) { return Of(a.GetHLSRep(x, 77, "orig&id=1")); }, "GET",
       "/api/v1/hls/rep", "rep=orig%26id%3D1&id=77", "", 200, "#EXTM3U\n", "=", false});
  return cases;
}

// gtest makes a new fixture for each test, so every case starts with its own fake, an empty
// request log and a client without an API key.
class EndpointTest : public ::testing::TestWithParam<EndpointCase> {
 protected:
  // Must be declared before api_, whose initializer asks it for the base URL. Members are
  // destroyed in reverse, so the client goes before the service it talks to.
  FakeService fake_;
  std::unique_ptr<ApiClient> api_ =
      NewApiClient(NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", utils::Logger()));
  utils::ContextPtr ctx_ = utils::Context::Background();
};

TEST_P(EndpointTest, SendsAndDecodes) {
  const EndpointCase& c = GetParam();
  api_->SetApiKey("api-key");
  // Registered before the call, under the expected method and path.
  fake_.On(c.method, c.path, Answer{c.status, c.answer, c.json ? "application/json" : "text/plain"});

  Outcome out = c.call(*api_, ctx_);
  // Stops the test here, as the comparisons below mean nothing after a failure.
  ASSERT_FALSE(out.err) << out.err.message();
  // Applies to the calls that return a status, such as ConfirmUpload.
  if (out.status != 0) EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.decoded, c.decoded == "=" ? c.answer : c.decoded);

  auto sent = fake_.Requests();
  // Exactly one request may go out, so a retry or an extra call fails the case. The assertion also
  // guards the sent[0] accesses below.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, c.method);
  EXPECT_EQ(sent[0].path, c.path);
  EXPECT_EQ(sent[0].query, c.query);
  EXPECT_EQ(sent[0].body, c.body);
  // Checked on calls without a body too. For the plain text endpoints the empty string means that
  // no content type was sent.
  EXPECT_EQ(sent[0].HeaderValue("Content-Type"), c.json ? "application/json" : "");
  EXPECT_EQ(sent[0].HeaderValue("X-API-KEY"), "api-key");
  EXPECT_EQ(sent[0].HeaderValue("User-Agent"), "vantorelm/test");
}

// Each case's answer is replaced by a 500, and the error must name the method, the full URL, the
// status and the body. No API key is set here.
TEST_P(EndpointTest, ReportsUnexpectedStatus) {
  const EndpointCase& c = GetParam();
  fake_.On(c.method, c.path, Answer{500, "boom", "text/plain"});

  Outcome out = c.call(*api_, ctx_);
  ASSERT_TRUE(out.err);
  // The "?" is added only when there is a query, as the message quotes the URL exactly.
  std::string url = fake_.BaseUrl() + c.path + (c.query.empty() ? "" : "?" + c.query);
  // Both playlist cases take this branch: their error has a fixed text without URL or body, so the
  // checks for RestClientError don't apply.
  if (c.path == "/api/v1/hls/rep") {
    EXPECT_EQ(out.err.message(), "received status 500 != 200");
    return;
  }
  // The GetShare URL contains the access key, so the message must show the masked form. The case
  // is picked by its name in the table, so renaming it there means renaming it here.
  if (c.name == "GetShare") url = MaskUrl(url);
  EXPECT_EQ(out.err.message(), "unexpected status code from " + c.method + " " + url + ": 500, boom");
  // Callers can read the status and body from the typed error without parsing the message. The
  // assertion stops the test before a null pointer is used.
  const RestClientError* detail = utils::As<RestClientError>(out.err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->StatusCode, 500);
  EXPECT_EQ(detail->Body, "boom");
  // A status result must pass on the 500 itself, beside the error.
  if (out.status != 0) EXPECT_EQ(out.status, 500);
}

// Names each test after its case, for example SendsAndDecodes/Login, in place of a running number.
INSTANTIATE_TEST_SUITE_P(AllEndpoints, EndpointTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantorelm::api
