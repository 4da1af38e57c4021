/*
 * Classifies media names by extension and supplies the position pattern. Each expression is a
 * function-local static, compiled on first use and shared afterwards; C++ runs that initialisation
 * once even when threads race.
 */
#include "core/pkg/platform/formats.h"

#include <string>

#include "core/pkg/platform/platform.h"

namespace vantorelm::platform {

namespace {

// Extensions go in unescaped, so a regex character in one would act as syntax.
template <size_t N>
std::string ExtensionExpression(const std::array<std::string_view, N>& extensions) {
  std::string expr = "^.*\\.(";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) expr += '|';
    expr += extensions[i];
  }
  expr += ")$";
  return expr;
}

// Names may hold any byte, a line break too; match them as bytes, not as
// UTF-8, with "." matching every byte.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  o.set_log_errors(false);
  return o;
}

}  // namespace

const RE2& PhotoExpression() {
  static const RE2 re(ExtensionExpression(kPhotoExtensions), ByteOptions());
  return re;
}

const RE2& VideoExpression() {
  static const RE2 re(ExtensionExpression(kVideoExtensions), ByteOptions());
  return re;
}

const RE2& ISO6709Expression() {
  // "+37.33-122.03+10.5/" splits at the signs into lat +37.33, long -122.03 and height +10.5.
  static const RE2 re(R"((?P<lat>[+-][\d.]+)(?P<long>[+-][\d.]+)(?P<height>[+-][\d.]+)?/)");
  return re;
}

int64_t MediaType(std::string_view path) {
  std::string lower(path);
  // Bytes outside ASCII A to Z stay as they are, whatever the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (RE2::FullMatch(lower, PhotoExpression())) return kTypePhoto;
  if (RE2::FullMatch(lower, VideoExpression())) return kTypeVideo;
  return kTypeUnknown;
}

}  // namespace vantorelm::platform
