/*
 * Wraps a host platform and forwards calls to it, most of them through a timing helper under a
 * fixed label, handing back what the host returned. The base class reaches the host through
 * delegate_; the iOS and Android classes add the calls of their own interfaces through a second,
 * typed pointer to the same object. NewMeasuringPlatformFor picks the wrapper that fits the host's
 * runtime type. Errors from the host are passed on, not handled here.
 */
#include "core/pkg/platform/measuring_platform.h"

#include "core/pkg/utils/measure_time.h"

namespace vantorelm::platform {

// The delegate must not be null: the forwarding methods dereference it without a check. The clock
// is kept as a member so that timings can run on one supplied by the caller.
MeasuringPlatform::MeasuringPlatform(std::shared_ptr<Platform> delegate, utils::Logger logger, utils::MonotonicNow now)
    : delegate_(std::move(delegate)), logger_(std::move(logger)), now_(std::move(now)) {}

utils::Result<std::string> MeasuringPlatform::CacheDirectory() {
  return TimeV("Platform.CacheDirectory", [&] { return delegate_->CacheDirectory(); });
}

utils::Result<std::string> MeasuringPlatform::DataDirectory() {
  return TimeV("Platform.DataDirectory", [&] { return delegate_->DataDirectory(); });
}

utils::Result<std::string> MeasuringPlatform::DeviceID() {
  return TimeV("Platform.DeviceID", [&] { return delegate_->DeviceID(); });
}

// Returns a plain string, not a Result, and is forwarded without timing.
std::string MeasuringPlatform::GetConnectionType() { return delegate_->GetConnectionType(); }

utils::Result<int64_t> MeasuringPlatform::GetCurrenUTCOffsetMinutes() {
  // The label repeats the method name letter for letter. It is a separate string, so renaming the
  // method does not change it.
  return TimeV("Platform.GetCurrenUTCOffsetMinutes", [&] { return delegate_->GetCurrenUTCOffsetMinutes(); });
}

// The timed part ends when the host hands back the task. Work the task does once it is started
// later is not in the figure; the same holds for the other methods here that return an
// AsyncTaskPtr.
utils::Result<AsyncTaskPtr> MeasuringPlatform::GetImageClassification(const std::string& path) {
  return TimeV("Platform.GetImageClassification", [&] { return delegate_->GetImageClassification(path); });
}

utils::Result<std::string> MeasuringPlatform::GetLocale() {
  return TimeV("Platform.GetLocale", [&] { return delegate_->GetLocale(); });
}

utils::Result<Dimensions> MeasuringPlatform::GetOriginalImageDimensions(const std::string& path) {
  // Calls the helper directly, so the logger and the clock are passed by hand; leaving out now_
  // would bypass the clock given to the constructor.
  return utils::MeasureDurationR(
      logger_, "Platform.GetOriginalImageDimensions", [&] { return delegate_->GetOriginalImageDimensions(path); },
      now_);
}

utils::Result<VideoMetaData> MeasuringPlatform::GetVideoMetaData(const std::string& path) {
  return utils::MeasureDurationR(
      logger_, "Platform.GetVideoMetaData", [&] { return delegate_->GetVideoMetaData(path); }, now_);
}

utils::Result<AsyncTaskPtr> MeasuringPlatform::GetVideoPreview(const std::string& path,
                                                               const ResizeSettingList& settings) {
  return TimeV("Platform.GetVideoPreview", [&] { return delegate_->GetVideoPreview(path, settings); });
}

utils::Result<int64_t> MeasuringPlatform::GetWorkerCount() {
  return TimeV("Platform.GetWorkerCount", [&] { return delegate_->GetWorkerCount(); });
}

// Within the class, the method name hides the type of the same name; the platform:: qualifier
// names the type in either scope.
utils::Result<platform::LocalMediaItem> MeasuringPlatform::LocalMediaItem(const std::string& path) {
  return utils::MeasureDurationR(
      logger_, "Platform.LocalMediaItem", [&] { return delegate_->LocalMediaItem(path); }, now_);
}

// This is the host's own log, a different object and type from logger_, which takes the timing
// records. The call is not timed.
std::shared_ptr<platform::Logger> MeasuringPlatform::Logger() { return delegate_->Logger(); }

utils::Result<std::string> MeasuringPlatform::Name() {
  return TimeV("Platform.Name", [&] { return delegate_->Name(); });
}

utils::Result<AsyncTaskPtr> MeasuringPlatform::RunOcr(const std::string& path) {
  return TimeV("Platform.RunOcr", [&] { return delegate_->RunOcr(path); });
}

// The task pointer comes back without a Result around it, and no duration is taken. A debug record
// with the model name is written before the call, so it appears even if the host then fails; input
// and shape are not logged.
AsyncDataTaskPtr MeasuringPlatform::RunOnnxModel(const std::string& model_name, const ByteString& input,
                                                 const IntegerList& shape) {
  logger_.Debug("called Platform.RunOnnxModel", {{"modelName", model_name}});
  return delegate_->RunOnnxModel(model_name, input, shape);
}

utils::Result<AsyncTaskPtr> MeasuringPlatform::ScaleMediaAll(const std::string& path,
                                                             const ResizeSettingList& settings) {
  return TimeV("Platform.ScaleMediaAll", [&] { return delegate_->ScaleMediaAll(path, settings); });
}

utils::Result<AsyncTaskPtr> MeasuringPlatform::TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                             const std::string& target, int64_t width,
                                                                             int64_t height, int64_t mbps) {
  // Width, height and mbps share one type, as do source and target, so the compiler would not
  // notice a swapped pair. Keep the order the same in the signature and in the forwarded call.
  return TimeV("Platform.TranscodeOriginalVideoH264AAC",
               [&] { return delegate_->TranscodeOriginalVideoH264AAC(source, target, width, height, mbps); });
}

utils::Result<std::string> MeasuringPlatform::Version() {
  return TimeV("Platform.Version", [&] { return delegate_->Version(); });
}

// The base class is initialised before ios_, so it must get a copy of the pointer; moving it there
// would leave ios_ null. Both members then share ownership of one host object.
MeasuringIOSPlatform::MeasuringIOSPlatform(std::shared_ptr<IOSPlatform> delegate, utils::Logger logger,
                                           utils::MonotonicNow now)
    : MeasuringPlatform(delegate, std::move(logger), std::move(now)), ios_(std::move(delegate)) {}

utils::Error MeasuringIOSPlatform::CopyLivePhotoVideoToPath(const std::string& reference, const std::string& target) {
  // These copy calls return a bare Error, not a Result, hence the E form of the helper. The
  // copying done inside the host's call is part of the measured time.
  return utils::MeasureDurationE(
      logger_, "IOSPlatform.CopyLivePhotoVideoToPath", [&] { return ios_->CopyLivePhotoVideoToPath(reference, target); },
      now_);
}

utils::Error MeasuringIOSPlatform::CopyOriginalToPath(const std::string& reference, const std::string& target) {
  return utils::MeasureDurationE(
      logger_, "IOSPlatform.CopyOriginalToPath", [&] { return ios_->CopyOriginalToPath(reference, target); }, now_);
}

utils::Result<std::string> MeasuringIOSPlatform::GetMediaAlbums() {
  return TimeV("IOSPlatform.GetMediaAlbums", [&] { return ios_->GetMediaAlbums(); });
}

// The reader is the host's own object, not a measuring one, so the timing covers obtaining it and
// not the reads made through it.
utils::Result<std::shared_ptr<IOSReader>> MeasuringIOSPlatform::GetOriginalIOSMediaReader(const std::string& reference) {
  return TimeV("IOSPlatform.GetOriginalIOSMediaReader", [&] { return ios_->GetOriginalIOSMediaReader(reference); });
}

// The cursor and the returned bytes pass through uninterpreted. A listing fetched in several calls
// gives one measurement per call, not a total.
utils::Result<ByteString> MeasuringIOSPlatform::LocalMediaItems(const std::string& cursor) {
  return TimeV("IOSPlatform.LocalMediaItems", [&] { return ios_->LocalMediaItems(cursor); });
}

// A plain bool, forwarded without timing.
bool MeasuringIOSPlatform::OcrAvailable() { return ios_->OcrAvailable(); }

utils::Result<AsyncTaskPtr> MeasuringIOSPlatform::TranscodeLivePhotoVideoH264AAC(const std::string& reference,
                                                                                 const std::string& target,
                                                                                 int64_t mbps) {
  return TimeV("IOSPlatform.TranscodeLivePhotoVideoH264AAC",
               [&] { return ios_->TranscodeLivePhotoVideoH264AAC(reference, target, mbps); });
}

// As in the iOS constructor, the base gets a copy and android_ takes the original pointer by move;
// the order of initialisation makes this work.
MeasuringAndroidPlatform::MeasuringAndroidPlatform(std::shared_ptr<AndroidPlatform> delegate, utils::Logger logger,
                                                   utils::MonotonicNow now)
    : MeasuringPlatform(delegate, std::move(logger), std::move(now)), android_(std::move(delegate)) {}

utils::Result<AsyncTaskPtr> MeasuringAndroidPlatform::FetchTranslationModel(const std::string& model, bool flag) {
  return TimeV("AndroidPlatform.FetchTranslationModel", [&] { return android_->FetchTranslationModel(model, flag); });
}

utils::Result<ByteString> MeasuringAndroidPlatform::GetImageEmbedding(const std::string& path) {
  return TimeV("AndroidPlatform.GetImageEmbedding", [&] { return android_->GetImageEmbedding(path); });
}

utils::Result<std::string> MeasuringAndroidPlatform::GetMediaBuckets() {
  return TimeV("AndroidPlatform.GetMediaBuckets", [&] { return android_->GetMediaBuckets(); });
}

// The wrapper keeps no reference to the descriptor object; the caller receives the shared pointer
// the host returned.
utils::Result<std::shared_ptr<FileDescriptor>> MeasuringAndroidPlatform::GetOriginalFileDescriptor(
    const std::string& reference) {
  return TimeV("AndroidPlatform.GetOriginalFileDescriptor",
               [&] { return android_->GetOriginalFileDescriptor(reference); });
}

utils::Result<ByteString> MeasuringAndroidPlatform::GetTextEmbedding(const std::string& text) {
  return TimeV("AndroidPlatform.GetTextEmbedding", [&] { return android_->GetTextEmbedding(text); });
}

utils::Result<ByteString> MeasuringAndroidPlatform::LocalMediaItems(const std::string& cursor) {
  return TimeV("AndroidPlatform.LocalMediaItems", [&] { return android_->LocalMediaItems(cursor); });
}

// Both strings have the same type here and in TranslateToEnglish, so a swapped order would still
// compile.
utils::Result<AsyncTaskPtr> MeasuringAndroidPlatform::TranslateFromEnglish(const std::string& a, const std::string& b) {
  return TimeV("AndroidPlatform.TranslateFromEnglish", [&] { return android_->TranslateFromEnglish(a, b); });
}

utils::Result<AsyncTaskPtr> MeasuringAndroidPlatform::TranslateToEnglish(const std::string& a, const std::string& b) {
  return TimeV("AndroidPlatform.TranslateToEnglish", [&] { return android_->TranslateToEnglish(a, b); });
}

// Uses the constructor's default clock. The result is the plain wrapper even for an iOS or Android
// host, whose extra methods it does not offer; NewMeasuringPlatformFor keeps them.
std::shared_ptr<MeasuringPlatform> NewMeasuringPlatform(std::shared_ptr<Platform> host, utils::Logger logger) {
  return std::make_shared<MeasuringPlatform>(std::move(host), std::move(logger));
}

std::shared_ptr<MeasuringIOSPlatform> NewMeasuringIOSPlatform(std::shared_ptr<IOSPlatform> host, utils::Logger logger) {
  return std::make_shared<MeasuringIOSPlatform>(std::move(host), std::move(logger));
}

std::shared_ptr<MeasuringAndroidPlatform> NewMeasuringAndroidPlatform(std::shared_ptr<AndroidPlatform> host,
                                                                      utils::Logger logger) {
  return std::make_shared<MeasuringAndroidPlatform>(std::move(host), std::move(logger));
}

// The static return type is the base, but the object is the iOS or Android wrapper when the host
// has that interface; iOS is tried first. A host with neither, such as a desktop one, gets the
// plain wrapper. A null host fails both casts and also ends there, so the mistake would surface at
// the first forwarded call.
std::shared_ptr<MeasuringPlatform> NewMeasuringPlatformFor(std::shared_ptr<Platform> host, utils::Logger logger) {
  // The cast shares ownership with host. Moving the logger inside a branch is fine because that
  // branch returns, so a later line never sees it moved from.
  if (auto ios = std::dynamic_pointer_cast<IOSPlatform>(host)) return NewMeasuringIOSPlatform(ios, std::move(logger));
  if (auto android = std::dynamic_pointer_cast<AndroidPlatform>(host)) {
    return NewMeasuringAndroidPlatform(android, std::move(logger));
  }
  return NewMeasuringPlatform(std::move(host), std::move(logger));
}

}  // namespace vantorelm::platform
