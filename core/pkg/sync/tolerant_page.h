// One page of a sync feed, read record by record.
//
// The client's typed sync calls decode a page as a whole, so one record the
// service sends in a form this version can't read fails the whole page, and a
// pull that stores its cursor only after its page would ask for that page
// again on every run. `GetTolerantPage` sends the same request (the client's
// path, key and error handling) and decodes the envelope strictly but each
// record on its own: a record that doesn't decode is left out and described,
// and the caller counts it failed and moves on. Free functions, safe for
// concurrent use.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/api.h"
#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/paging.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::sync {

template <class T>
struct TolerantPage {
  std::string NextCursor;
  bool HasNext = false;
  std::vector<T> Result;
  // One line per record left out: its position in the page and why.
  std::vector<std::string> Undecodable;
  // Records the service sent, the undecodable ones included.
  size_t Received() const { return Result.size() + Undecodable.size(); }
};

namespace internal {
struct PageEnvelope {
  std::string NextCursor;
  bool HasNext = false;
  nlohmann::json Records;  // an array (empty when the page had none)
};
// GET of `path` + the page's query through the client: the answer's text.
utils::Result<std::string> GetPageBody(const utils::ContextPtr& ctx, const api::ApiClient& client,
                                       std::string_view path, const api::PageRequest& page);
// The envelope of a page's text, decoded with the record rules (cursor and
// flag required to be of their types).
utils::Result<PageEnvelope> ReadPageEnvelope(std::string_view body);
// The same envelope as the quick parser reads it, its records left unread;
// null where that parser doesn't take the text or the envelope fails (the
// full reading then says why).
struct QuickEnvelope {
  std::string NextCursor;
  bool HasNext = false;
  std::vector<api::internal::QuickValue> Records;
};
std::optional<QuickEnvelope> ReadQuickEnvelope(const api::internal::QuickParse& parse);
}  // namespace internal

// Fails as the client's typed call does when the request or the envelope
// fails; a record that doesn't decode fails nothing.
//
// A page is first read by the quick parser, as the client's typed pages are;
// a page it doesn't take whole (a text it doesn't parse, an envelope or a
// record that fails) is read again the full way, so what is left out and why
// stays as the full reading tells it.
template <class T>
utils::Result<TolerantPage<T>> GetTolerantPage(const utils::ContextPtr& ctx, const api::ApiClient& client,
                                               std::string_view path, const api::PageRequest& page) {
  auto body = internal::GetPageBody(ctx, client, path, page);
  if (!body) return utils::Unexpected(body.error());
  {
    const api::internal::QuickParse parse(*body);
    if (auto quick = internal::ReadQuickEnvelope(parse)) {
      TolerantPage<T> out;
      out.NextCursor = std::move(quick->NextCursor);
      out.HasNext = quick->HasNext;
      out.Result.reserve(quick->Records.size());
      bool whole = true;
      for (const api::internal::QuickValue& element : quick->Records) {
        T record{};
        if (element.kind() != api::internal::QuickValue::Kind::kNull &&
            api::BasicJsonIn<api::internal::QuickValue>::Read(element, record)) {
          whole = false;
          break;
        }
        out.Result.push_back(std::move(record));
      }
      if (whole) return out;
    }
  }
  auto envelope = internal::ReadPageEnvelope(*body);
  if (!envelope) return utils::Unexpected(envelope.error());
  TolerantPage<T> out;
  out.NextCursor = std::move(envelope->NextCursor);
  out.HasNext = envelope->HasNext;
  out.Result.reserve(envelope->Records.size());
  size_t position = 0;
  for (const nlohmann::json& element : envelope->Records) {
    T record{};
    utils::Error err = element.is_null() ? utils::Error() : api::JsonIn::Read(element, record);
    if (err) {
      out.Undecodable.push_back(fmt::format("record {}: {}", position, err.message()));
    } else {
      out.Result.push_back(std::move(record));
    }
    ++position;
  }
  return out;
}

}  // namespace vantorelm::sync
