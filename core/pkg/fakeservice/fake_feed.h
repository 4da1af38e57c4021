// What the fake's change feeds share: the page request as the service checks
// it, cursors "c<seq>" naming the last record given, pages of records in
// change order, and scripted faults per route. Test support only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/paging.h"
#include "core/pkg/fakeservice/fake_service.h"

namespace vantorelm::fakeservice::feed {

inline Answer Text(int status, std::string text) { return Answer{status, std::move(text), "text/plain"}; }

template <class T>
Answer Json(const T& value, int status = 200) {
  auto text = api::EncodeJson(value);
  if (!text) return Text(500, text.error().message());
  return Answer{status, std::move(*text)};
}

// "c<seq>", or empty for the start of a feed; anything else fails.
inline bool ParseCursor(const std::string& text, uint64_t& seq) {
  seq = 0;
  if (text.empty()) return true;
  int64_t n = 0;
  if (text.size() < 2 || text[0] != 'c' || !ParseInt64(std::string_view(text).substr(1), n) || n < 0) return false;
  seq = static_cast<uint64_t>(n);
  return true;
}

// The page request of a feed, as the service checks it.
struct Feed {
  uint64_t after = 0;
  size_t count = 0;
};
// `sorted`: the feed is asked in change order ("updatedAt", "asc"); feeds
// that take no sort leave it false.
inline std::optional<Answer> ReadFeed(const RecordedRequest& r, Feed& feed, bool sorted = true) {
  if (!ParseCursor(QueryValue(r.query, "cursor"), feed.after)) return Text(400, "invalid cursor");
  int64_t count = 0;
  if (!ParseInt64(QueryValue(r.query, "count"), count) || count <= 0 || count > 5000) {
    return Text(400, "invalid count");
  }
  feed.count = static_cast<size_t>(count);
  if (sorted && (QueryValue(r.query, "sortField") != "updatedAt" || QueryValue(r.query, "sortDirection") != "asc")) {
    return Text(400, "unsupported sort");
  }
  return std::nullopt;
}

// The entries after the cursor in change order, at most `count`. Only the
// page's own entries are put in order: a feed of many records is paged
// without sorting all of them for every page.
template <class Record, class Entry, class Get>
api::PageResult<Record> Page(std::vector<const Entry*> entries, const Feed& feed, Get record) {
  std::erase_if(entries, [&](const Entry* e) { return e->seq <= feed.after; });
  const size_t take = std::min(feed.count, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(take), entries.end(),
                    [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  api::PageResult<Record> page;
  page.QueryTime = utils::Time::Now().UTC();
  uint64_t last = feed.after;
  page.Result.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    page.Result.push_back(record(*entries[i]));
    last = entries[i]->seq;
  }
  page.HasNext = entries.size() > take;
  page.NextCursor = last == 0 ? "" : fmt::format("c{}", last);
  return page;
}

// Scripted faults of the routes of one fake: after `after` more requests of
// a route that are served as usual, the next ones get the answers in turn.
template <class Route>
class Faults {
 public:
  void FailNext(Route route, std::vector<Answer> answers, int after) {
    std::lock_guard lock(mu_);
    after_[route] = after;
    for (auto& a : answers) queue_[route].push_back(std::move(a));
  }
  // The fault to answer now, if any.
  std::optional<Answer> Take(Route route) {
    std::lock_guard lock(mu_);
    auto& queue = queue_[route];
    if (queue.empty()) return std::nullopt;
    if (int& after = after_[route]; after > 0) {
      --after;
      return std::nullopt;
    }
    Answer a = std::move(queue.front());
    queue.pop_front();
    return a;
  }

 private:
  std::mutex mu_;
  std::map<Route, std::deque<Answer>> queue_;
  std::map<Route, int> after_;
};

}  // namespace vantorelm::fakeservice::feed
