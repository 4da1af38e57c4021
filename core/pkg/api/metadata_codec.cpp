/*
 * Translates metadata records to protocol-buffer messages and back. Encode copies the record into
 * a message field by field and serializes it; Decode parses first and builds a record only if that
 * succeeded. Optional parts are written only when set and read back through the message's presence
 * checks, which keeps unset apart from zero or empty. The two time helpers must keep using the
 * same 1900 epoch. A round trip is not exact: fractions of a second, double precision in
 * coordinates and the vectors of faces with a negative model are lost.
 */
#include "core/pkg/api/metadata_codec.h"

#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <limits>

#include "core/pkg/utils/embeddings.h"
#include "core/pkg/utils/utf8_text.h"

namespace vantorelm::api {

namespace {

// Unix seconds of 1900-01-01T00:00:00Z, the service's epoch.
constexpr std::int64_t kServiceEpochUnix = -2208988800LL;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000LL;

// Copies by range, so zero bytes inside a hash survive.
std::string BytesToString(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> StringToBytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

}  // namespace

std::string ToValidUTF8(std::string_view text) { return utils::ToValidUTF8(text); }

pb::TimeInfo EncodeTimeInfo(const utils::Time& t) {
  pb::TimeInfo info;
  info.set_secondsutcoffset(t.OffsetSeconds());

  // The difference is held as a signed 64-bit nanosecond count, so instants
  // more than about 292 years away from 1900 saturate.
  __int128 diff = static_cast<__int128>(t.UnixSeconds() - kServiceEpochUnix) * kNanosPerSecond + t.Nanosecond();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The difference was formed in 128 bits so that it can be compared with the 64-bit limits before
  // it is narrowed.
  std::int64_t nanos = diff > kMax ? kMax : diff < kMin ? kMin : static_cast<std::int64_t>(diff);

  // Seconds as a double, then truncated: the form every client writes.
  double seconds = static_cast<double>(nanos / kNanosPerSecond) +
                   static_cast<double>(nanos % kNanosPerSecond) / 1e9;
  // Truncation goes toward zero: a difference of -1.5 s becomes -1. The double matters too:
  // 4000000000.999999999 has already rounded up in it, giving 4000000001 where integer division
  // would give 4000000000.
  auto whole = static_cast<std::int64_t>(std::trunc(seconds));
  // The cast to unsigned wraps a count before 1900: -1 becomes 2^64 - 1, and the cast to signed in
  // DecodeTimeInfo restores it.
  info.set_secondssinceepochutc(static_cast<std::uint64_t>(whole));
  return info;
}

utils::Time DecodeTimeInfo(const pb::TimeInfo& info) {
  auto seconds = static_cast<std::int64_t>(info.secondssinceepochutc());
  std::int64_t unix_seconds;
  // Counts this system never writes may lie beyond what a time can hold;
  // saturate rather than overflow.
  if (__builtin_add_overflow(seconds, kServiceEpochUnix, &unix_seconds)) {
    unix_seconds = seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // Only whole seconds are carried, so the nanoseconds are 0. A count of 2208988800 gives Unix
  // second 0.
  return utils::Time::Unix(unix_seconds, 0, info.secondsutcoffset());
}

utils::Result<std::vector<std::uint8_t>> Codec::Encode(const MediaMetaData& md) const {
  pb::MediaMetaData m;
  m.set_type(static_cast<pb::MediaType>(md.MediaType));
  m.set_filename(ToValidUTF8(md.Name));
  m.set_sizeinbytes(md.FileSize);
  m.set_width(static_cast<std::int32_t>(md.Width));
  m.set_height(static_cast<std::int32_t>(md.Height));
  *m.mutable_timeinfo() = EncodeTimeInfo(md.Timestamp);
  // Calling a mutable_ accessor creates the sub-message and marks it present, even with every
  // field at its default, so it must stay inside the check.
  if (md.Device) {
    pb::DeviceInfo* d = m.mutable_deviceinfo();
    d->set_maker(ToValidUTF8(md.Device->Maker));
    d->set_model(ToValidUTF8(md.Device->Model));
  }
  if (md.GpsCoords) {
    pb::GpsCoordinates* g = m.mutable_gps();
    g->set_lat(static_cast<float>(md.GpsCoords->Latitude));
    g->set_long_(static_cast<float>(md.GpsCoords->Longitude));
  }
  if (md.VideoMetaData) {
    pb::VideoDetails* v = m.mutable_videodetails();
    v->set_druationinseconds(md.VideoMetaData->DurationInSeconds);
    v->set_fps(md.VideoMetaData->Fps);
    v->set_bitrate(md.VideoMetaData->Bitrate);
  }
  if (md.PhotoMetaData) {
    pb::PhotoDetails* p = m.mutable_photodetails();
    p->set_isospeed(md.PhotoMetaData->IsoSpeed);
    p->set_exposuretime(md.PhotoMetaData->ExposureTime);
    p->set_focallength(md.PhotoMetaData->FocalLength);
    p->set_aperture(md.PhotoMetaData->Aperture);
  }
  // Order and duplicates are kept; the record's equality depends on that order.
  for (ID id : md.SearchLabels) m.add_searchlabels()->set_remoteid(id);
  if (md.XXH3Hash) m.set_xxh3hash(*md.XXH3Hash);
  // Setting an empty string still marks the field present, so an empty hash does not decode as
  // unset.
  if (md.SHA1Hash) m.set_sha1hash(BytesToString(*md.SHA1Hash));
  for (const FaceEmbedding& f : md.FaceEmbeddings) {
    pb::FaceEmbedding* e = m.add_faceembeddings();
    // A negative model marks a face without a vector; whatever the record
    // holds there is not sent.
    if (f.Model >= 0) e->mutable_embedding()->Add(f.Embedding.begin(), f.Embedding.end());
    e->set_model(f.Model);
    e->set_representationtype(static_cast<pb::RepresentationType>(f.Representation));
    e->set_topleftx(f.TopLeftX);
    e->set_toplefty(f.TopLeftY);
    e->set_width(f.Width);
    e->set_height(f.Height);
    // Left unset for a face without a person, so that an absent id is not confused with id 0.
    if (f.ClusterId) e->set_clusterid(*f.ClusterId);
    e->set_syncid(f.Id);
    e->mutable_excludedclusterids()->Add(f.ExcludedClusterIds.begin(), f.ExcludedClusterIds.end());
    e->set_iscorepoint(f.IsCorePoint);
  }
  if (md.Description) m.set_description(ToValidUTF8(*md.Description));

  // SerializeToArray writes into a buffer of fixed size, so the size has to be taken after the
  // last field is set.
  std::vector<std::uint8_t> out(m.ByteSizeLong());
  if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return utils::Unexpected(utils::NewError("proto: failed to serialize MediaMetaData message"));
  }
  return out;
}

utils::Result<MediaMetaData> Codec::Decode(std::string_view bytes) const {
  // Views the same memory without a copy; the explicit span type selects the other overload.
  return Decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

utils::Result<MediaMetaData> Codec::Decode(std::span<const std::uint8_t> bytes) const {
  pb::MediaMetaData m;
  {
    // The run time reports bad UTF-8 in its own log; the failure is the
    // caller's to report.
    google::protobuf::LogSilencer silence;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return utils::Unexpected(utils::NewError(
          "proto: cannot parse MediaMetaData message (malformed bytes or invalid UTF-8 in a text field)"));
    }
  }

  MediaMetaData md;
  md.MediaType = m.type();
  md.Name = m.filename();
  md.FileSize = m.sizeinbytes();
  md.Width = m.width();
  md.Height = m.height();
  md.Timestamp = DecodeTimeInfo(m.timeinfo());
  if (m.has_deviceinfo()) md.Device = DeviceInfo{m.deviceinfo().maker(), m.deviceinfo().model()};
  if (m.has_gps()) md.GpsCoords = GpsCoordinates{m.gps().lat(), m.gps().long_()};
  if (m.has_videodetails()) {
    const pb::VideoDetails& v = m.videodetails();
    md.VideoMetaData = api::VideoMetaData{v.druationinseconds(), v.fps(), v.bitrate()};
  }
  if (m.has_photodetails()) {
    const pb::PhotoDetails& p = m.photodetails();
    // Encode fills this field from a 16-bit value, so the narrowing keeps what it wrote.
    md.PhotoMetaData = api::PhotoMetaData{static_cast<std::uint16_t>(p.isospeed()), p.exposuretime(),
                                          p.focallength(), p.aperture()};
  }
  md.SearchLabels.reserve(m.searchlabels_size());
  for (const auto& label : m.searchlabels()) md.SearchLabels.push_back(label.remoteid());
  if (m.has_xxh3hash()) md.XXH3Hash = m.xxh3hash();
  if (m.has_sha1hash()) md.SHA1Hash = StringToBytes(m.sha1hash());
  md.FaceEmbeddings.reserve(m.faceembeddings_size());
  for (const pb::FaceEmbedding& e : m.faceembeddings()) {
    FaceEmbedding f;
    // With a negative model any vector in the message is ignored, and the record gets one of
    // kFaceEmbeddingLength values instead.
    if (e.model() < 0) {
      f.Embedding = utils::ZeroVector(kFaceEmbeddingLength);
    } else {
      f.Embedding.assign(e.embedding().begin(), e.embedding().end());
    }
    f.Model = e.model();
    f.Representation = e.representationtype();
    f.TopLeftX = e.topleftx();
    f.TopLeftY = e.toplefty();
    f.Width = e.width();
    f.Height = e.height();
    if (e.has_clusterid()) f.ClusterId = e.clusterid();
    f.Id = e.syncid();
    f.ExcludedClusterIds.assign(e.excludedclusterids().begin(), e.excludedclusterids().end());
    f.IsCorePoint = e.iscorepoint();
    md.FaceEmbeddings.push_back(std::move(f));
  }
  // The description is cleaned again here, while the file name and the device texts are kept as
  // parsed.
  if (m.has_description()) md.Description = ToValidUTF8(m.description());
  return md;
}

}  // namespace vantorelm::api
