// A platform for this package's tests and fuzz target that answers only what
// the metadata extraction asks: its name, the dimensions of an original and
// the UTC offset. Everything else fails with "not used".
#pragma once

#include <memory>
#include <string>

#include "core/pkg/platform/platform.h"

namespace vantorelm::photo::testing {

// The answers are public fields, so a test can change them before a call and read the counter
// afterwards. Nothing here is locked, so a test that shares one object between threads has to do
// its own locking.
class StubPlatform : public platform::Platform {
 public:
  std::string name = "iOS";
  // Held as a result rather than as plain dimensions, so a test can store an error here and make
  // the lookup fail.
  utils::Result<platform::Dimensions> dims = platform::Dimensions{64, 48};
  // Goes up on every dimension lookup, including those that return an error, so a test can tell
  // whether the image was asked for at all.
  int dims_calls = 0;
  // In minutes, so 60 is one hour.
  int64_t offset_minutes = 60;

  utils::Result<std::string> Name() override { return name; }
  utils::Result<platform::Dimensions> GetOriginalImageDimensions(const std::string&) override {
    ++dims_calls;
    return dims;
  }
  utils::Result<int64_t> GetCurrenUTCOffsetMinutes() override { return offset_minutes; }

  utils::Result<std::string> CacheDirectory() override { return No<std::string>(); }
  utils::Result<std::string> DataDirectory() override { return No<std::string>(); }
  utils::Result<std::string> DeviceID() override { return No<std::string>(); }
  std::string GetConnectionType() override { return "offline"; }
  utils::Result<platform::AsyncTaskPtr> GetImageClassification(const std::string&) override { return NoTask(); }
  utils::Result<std::string> GetLocale() override { return No<std::string>(); }
  utils::Result<platform::VideoMetaData> GetVideoMetaData(const std::string&) override {
    return No<platform::VideoMetaData>();
  }
  utils::Result<platform::AsyncTaskPtr> GetVideoPreview(const std::string&, const platform::ResizeSettingList&) override {
    return NoTask();
  }
  utils::Result<int64_t> GetWorkerCount() override { return No<int64_t>(); }
  utils::Result<platform::LocalMediaItem> LocalMediaItem(const std::string&) override {
    return No<platform::LocalMediaItem>();
  }
  // There is no error in this return type, so a null pointer is the answer and must be checked
  // before use.
  std::shared_ptr<platform::Logger> Logger() override { return nullptr; }
  utils::Result<platform::AsyncTaskPtr> RunOcr(const std::string&) override { return NoTask(); }
  platform::AsyncDataTaskPtr RunOnnxModel(const std::string&, const platform::ByteString&,
                                          const platform::IntegerList&) override {
    // Null again, because this method returns a bare task pointer with no result around it.
    return nullptr;
  }
  utils::Result<platform::AsyncTaskPtr> ScaleMediaAll(const std::string&, const platform::ResizeSettingList&) override {
    return NoTask();
  }
  utils::Result<platform::AsyncTaskPtr> TranscodeOriginalVideoH264AAC(const std::string&, const std::string&, int64_t,
                                                                     int64_t, int64_t) override {
    return NoTask();
  }
  utils::Result<std::string> Version() override { return No<std::string>(); }

 private:
  template <typename T>
  static utils::Result<T> No() {
    // The error converts to a result of whatever type the caller names, so one helper serves
    // strings, numbers and tasks alike.
    return utils::Unexpected(utils::NewError("not used"));
  }
  static utils::Result<platform::AsyncTaskPtr> NoTask() { return No<platform::AsyncTaskPtr>(); }
};

}  // namespace vantorelm::photo::testing
