/*
 * Fetches the text of one page and separates its envelope from its records, leaving the records
 * undecoded for the header's template to read one by one. Two readers take the same text: the
 * quick one answers nullopt for whatever it doesn't accept, while the full one turns a failure
 * into an error that says why. Both take a missing or null result as an empty page and a result of
 * another type as a failure.
 */
#include "core/pkg/sync/tolerant_page.h"

#include "core/pkg/utils/strings.h"

namespace vantorelm::sync::internal {
namespace {

struct EnvelopeFields {
  std::string NextCursor;
  bool HasNext = false;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("nextCursor", r.NextCursor);
    io.Field("hasNext", r.HasNext);
  }
};

// The "result" member, matched as the record reader matches keys: exactly
// first, then without regard to ASCII case.
const nlohmann::json* ResultMember(const nlohmann::json& object) {
  // With both "Result" and "result" present the exact key wins. Among other spellings the first in
  // the object's key order is taken, so "RESULT" comes before "Result".
  if (auto it = object.find("result"); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (utils::EqualFoldAscii(it.key(), "result")) return &*it;
  }
  return nullptr;
}

}  // namespace

utils::Result<std::string> GetPageBody(const utils::ContextPtr& ctx, const api::ApiClient& client,
                                       std::string_view path, const api::PageRequest& page) {
  std::string body;
  if (utils::Error err = client.rest().Exchange(ctx, "GET", std::string(path) + page.ToQuery(), 200, nullptr, &body,
                                                utils::Duration{0})) {
    return utils::Unexpected(std::move(err));
  }
  return body;
}

utils::Result<PageEnvelope> ReadPageEnvelope(std::string_view body) {
  auto parsed = api::ParseFirstJsonValue(body);
  if (!parsed) return utils::Unexpected(parsed.error());
  if (!parsed->is_object()) return utils::Unexpected(utils::NewError("page is not a JSON object"));
  EnvelopeFields fields;
  if (utils::Error err = api::JsonIn::Read(*parsed, fields)) return utils::Unexpected(std::move(err));
  PageEnvelope out;
  out.NextCursor = std::move(fields.NextCursor);
  out.HasNext = fields.HasNext;
  // A default json value is null, so the array is set before the lookup; a page without records
  // then still keeps the promise that Records is an array.
  out.Records = nlohmann::json::array();
  if (const nlohmann::json* records = ResultMember(*parsed); records && !records->is_null()) {
    if (!records->is_array()) return utils::Unexpected(utils::NewError("page result is not an array"));
    out.Records = *records;
  }
  return out;
}

std::optional<QuickEnvelope> ReadQuickEnvelope(const api::internal::QuickParse& parse) {
  using api::internal::QuickValue;
  const QuickValue* root = parse.Root();
  if (root == nullptr || root->kind() != QuickValue::Kind::kObject) return std::nullopt;
  EnvelopeFields fields;
  // Read gives back an error, so a true value means failure.
  if (api::BasicJsonIn<QuickValue>::Read(*root, fields)) return std::nullopt;
  QuickEnvelope out;
  out.NextCursor = std::move(fields.NextCursor);
  out.HasNext = fields.HasNext;
  if (std::optional<QuickValue> records = root->Member("result");
      records && records->kind() != QuickValue::Kind::kNull) {
    if (records->kind() != QuickValue::Kind::kArray) return std::nullopt;
    out.Records = records->Elements();
  }
  return out;
}

}  // namespace vantorelm::sync::internal
