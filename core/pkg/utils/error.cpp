/*
 * Builds error values as immutable nodes behind shared pointers, so copies share one node and
 * identity is its address. Wrapping links a new node to the cause's node, joining stores a list,
 * and Is searches both depth first. The sentinels at the end are matched by that address, never by
 * their text.
 */
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, {}, nullptr})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), cause.rep_, {}, nullptr})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string text;
  for (Error& e : errors) {
    if (!e) continue;
    if (!text.empty()) text += '\n';
    text += e.message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A lone survivor is returned as itself, so it keeps its identity, cause and detail without an
  // extra layer.
  if (kept.size() == 1) return kept.front();
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(text);
  rep->joined = std::move(kept);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

const std::vector<Error>& Error::joined() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->joined : kNone;
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success. This also ends the recursion: past the last cause err is empty
  // while target is not, which gives false.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& j : err.joined()) {
    if (Is(j, target)) return true;
  }
  return Is(err.cause(), target);
}

Error NewError(std::string message) { return Error(std::move(message)); }

const Error kErrNoRows = Error::Sentinel("sql: no rows in result set");
const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error kErrNotFound = Error::Sentinel("file does not exist");
const Error kErrUnsupported = Error::Sentinel("unsupported operation");

}  // namespace vantorelm::utils
