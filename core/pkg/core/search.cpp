// The search screen: the overview of categories with their samples, the full
// sample list of one category, and the edits of persons (face clusters).
#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/core/list_text.h"
#include "core/pkg/core/text_case.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

// Row limit for one category on the overview. GetSearchCategories uses it twice: for the person
// query and in the single request that covers the label categories.
constexpr int64_t kOverviewSamples = 25;
// Row limit once a category is opened on its own, so the person query runs with 200 there instead
// of 25.
constexpr int64_t kFullSamples = 200;

// Label samples as search samples, titled when asked.
SearchSampleList LabelSamples(const std::vector<db::GetSearchLabelSamplesRow>& rows, bool title_case) {
  SearchSampleList out;
  for (const auto& r : rows) {
    SearchSample s;
    s.Id = r.ID;
    s.Name = title_case ? TitleCase(r.Text) : r.Text;
    s.ItemCount = static_cast<int>(r.Count);
    // The row may have no sample medium; 0 then stands for "no picture".
    s.MediaId = r.SampleMediaID.value_or(0);
    // The query carries the label's id and not its text, so title casing the name has no effect on
    // what is searched. Label 7 gives "builtin:labelid:7".
    s.Query = fmt::format("builtin:labelid:{}", r.ID);
    out.Add(std::move(s));
  }
  return out;
}

}  // namespace

// The limit goes to the repository and clusters without items are dropped from its answer
// afterwards, so the list can come out shorter than the limit.
utils::Result<SearchSampleList> VantorelmCore::getPersonSearchSamples(const utils::ContextPtr& ctx, int64_t limit) {
  auto clusters = utils::MeasureDurationR(logger_, "GetClusters", [&] { return repo_->GetClustersWithCount(ctx, limit); });
  if (!clusters) return utils::Unexpected(utils::Errorf("couldn't get clusters {}", clusters.error()));
  SearchSampleList out;
  for (const auto& c : *clusters) {
    if (c.Count <= 0) continue;
    SearchSample s;
    s.Id = c.Cluster.ID;
    s.Name = c.Cluster.Name;
    s.ItemCount = static_cast<int>(c.Count);
    s.Query = fmt::format("builtin:person:{}", c.Cluster.ID);
    // Both the thumbnail face and the web service are optional. If either is missing, ThumbFile
    // stays empty. MediaId isn't filled for persons, so this address is their only picture.
    if (c.Cluster.ThumbnailID && web_service_) {
      s.ThumbFile = fmt::format("{}/api/v1/face?id={}&token={}", web_service_->BaseUrl(), *c.Cluster.ThumbnailID,
                                web_service_->Secret());
    }
    out.Add(std::move(s));
  }
  return out;
}

// Full list of one label type. With all_languages the current language plays no part; otherwise
// only labels of the translations' language are asked for. Names are title cased here for each
// type, while the overview does so for text alone: a thing reads "old tree" there and "Old Tree"
// here.
utils::Result<SearchSampleList> VantorelmCore::getLabelBasedSearchSamples(const utils::ContextPtr& ctx,
                                                                          int64_t label_type, bool all_languages) {
  utils::Result<std::vector<db::GetSearchLabelSamplesRow>> rows;
  if (all_languages) {
    logger_.Debug("get label samples for", {{"type", label_type}, {"limit", kFullSamples}});
    rows = repo_->GetSearchLabelSamplesAllLanguages(ctx, label_type, kFullSamples);
  } else {
    const int64_t language = translations_->LanguageID();
    logger_.Debug("get label samples for", {{"language", language}, {"type", label_type}, {"limit", kFullSamples}});
    rows = repo_->GetSearchLabelSamples(ctx, language, label_type, kFullSamples);
  }
  if (!rows) return utils::Unexpected(utils::Errorf("couldn't get label samples for type {}: {}", label_type, rows.error()));
  return LabelSamples(*rows, true);
}

// Years have a repository query of their own, and their names stay as stored.
utils::Result<SearchSampleList> VantorelmCore::getYearSamples(const utils::ContextPtr& ctx) {
  logger_.Debug("get year samples", {{"limit", kFullSamples}});
  auto rows = repo_->GetYearSearchLabelSamples(ctx, 0, kFullSamples);
  if (!rows) return utils::Unexpected(utils::Errorf("couldn't get year search labels: {}", rows.error()));
  return LabelSamples(*rows, false);
}

// Builds the overview in display order: person, location, text, things, years. The person category
// depends on the feature flag and is listed even with no samples, while a label category without
// rows is left out. An empty library with the flag on thus gives exactly one category. One failing
// query fails the whole call.
utils::Result<SearchCategoryList> VantorelmCore::GetSearchCategories(const CoreContext& ctx) {
  return Guard("GetSearchCategories", [&] {
    return utils::MeasureDurationR(logger_, "GetSearchCategories", [&]() -> utils::Result<SearchCategoryList> {
      // The login error goes back as it is, without the "not logged in: " that personOperation
      // puts in front.
      if (auto err = requiredLoggedIn()) {
        logger_.Warn("getSearchCategories", {{"err", err}});
        return utils::Unexpected(err);
      }
      std::vector<SearchCategory> out;
      // Five is the upper bound: person and the four label categories.
      out.reserve(5);
      if (feature_flags_->IsFeatureEnabled("face_recognition")) {
        auto persons = getPersonSearchSamples(ctx.ctx(), kOverviewSamples);
        if (!persons) {
          return utils::Unexpected(utils::Errorf("couldn't get search samples for person category: {}", persons.error()));
        }
        out.push_back(SearchCategory{"person", translations_->GetTranslation("People"), std::move(*persons)});
      }
      // One request fetches the four label categories together. The type numbers have to agree
      // with those GetSearchSamples passes for the same categories: 1 for location, 2 for text, 3
      // for things.
      db::SearchCategorySamplesRequest req;
      req.Language = translations_->LanguageID();
      req.Limit = kOverviewSamples;
      req.LocationType = 1;
      req.TextType = 2;
      req.ThingsType = 3;
      req.YearType = 0;
      auto samples = repo_->GetAllSearchCategorySamples(ctx.ctx(), req);
      if (!samples) return utils::Unexpected(utils::Errorf("couldn't get search category samples: {}", samples.error()));
      // The order of this table is the order on the screen. `name` is the key for the translation
      // and not the final heading. The row pointers look into `samples`, which has to stay alive
      // until the loop is done.
      const struct {
        const char* id;
        const char* name;
        const std::vector<db::GetSearchLabelSamplesRow>* rows;
        bool title_case;
      } kCategories[] = {
          {"location", "Places", &samples->Location, false},
          {"text", "Text", &samples->Text, true},
          {"things", "Things", &samples->Things, false},
          {"years", "Years", &samples->Years, false},
      };
      for (const auto& c : kCategories) {
        if (c.rows->empty()) continue;
        out.push_back(SearchCategory{c.id, translations_->GetTranslation(c.name), LabelSamples(*c.rows, c.title_case)});
      }
      return SearchCategoryList(std::move(out));
    });
  });
}

// Opens one category by its id. The comparison is exact, so "Location" or the heading "People"
// matches nothing, and an unknown id gives an empty list instead of an error.
utils::Result<SearchSampleList> VantorelmCore::GetSearchSamples(const CoreContext& ctx, const std::string& category) {
  return Guard("GetSearchSamples", [&] {
    return utils::MeasureDurationR(logger_, "GetSearchSamples", [&]() -> utils::Result<SearchSampleList> {
      if (auto err = requiredLoggedIn()) {
        logger_.Warn("getSearchSamples", {{"err", err}});
        return utils::Unexpected(err);
      }
      // Text is the one category read across all languages; things and location follow the current
      // one.
      if (category == "text") return getLabelBasedSearchSamples(ctx.ctx(), 2, true);
      if (category == "years") return getYearSamples(ctx.ctx());
      if (category == "person") return getPersonSearchSamples(ctx.ctx(), kFullSamples);
      if (category == "things") return getLabelBasedSearchSamples(ctx.ctx(), 3, false);
      if (category == "location") return getLabelBasedSearchSamples(ctx.ctx(), 1, false);
      return SearchSampleList();
    });
  });
}

// Common frame for work on the cluster service. Guard is outermost, then the time measurement,
// then the checks. The login is checked first, so without one the caller gets the login error even
// if there is no cluster service either. `op` runs only after both checks, which is why it can
// take the service by reference, and its error is returned unchanged.
utils::Error VantorelmCore::personOperation(std::string_view name, const utils::LogAttrs& attrs,
                                            const std::function<utils::Error(FaceClusterService&)>& op) {
  return Guard(
      name,
      [&] {
        return utils::MeasureDurationE(logger_, name, [&]() -> utils::Error {
          if (auto err = requiredLoggedIn()) return utils::Errorf("not logged in: {}", err);
          if (!cluster_service_) return utils::NewError(kErrNoClusterService);
          return op(*cluster_service_);
        });
      },
      attrs);
}

// The service takes the name before the id, the reverse of the order here.
utils::Error VantorelmCore::RenamePerson(const CoreContext& ctx, int64_t person_id, const std::string& new_name) {
  return personOperation("RenamePerson", {{"personId", person_id}, {"newName", new_name}},
                         [&](FaceClusterService& s) { return s.RenameClusters(ctx.ctx(), new_name, person_id); });
}

// Merges the persons in a list such as "4|||5|||6". Every id is parsed before the service is
// called, so "4|||x" fails without merging anything. An empty string counts as one empty part and
// fails the same way.
utils::Error VantorelmCore::MergePersons(const CoreContext& ctx, const std::string& ids) {
  return personOperation("MergePersons", {{"ids", ids}}, [&](FaceClusterService& s) -> utils::Error {
    std::vector<int64_t> list;
    for (const std::string& part : SplitList(ids)) {
      auto id = ParseInt64(part);
      if (!id) return utils::Errorf("invalid source id {}: {}", part, id.error());
      list.push_back(*id);
    }
    return s.MergeClustersMultiple(ctx.ctx(), list);
  });
}

utils::Error VantorelmCore::MoveFaceToPerson(const CoreContext& ctx, int64_t face_id, int64_t person_id) {
  return personOperation("MoveFaceToPerson", {{"faceId", face_id}, {"personId", person_id}},
                         [&](FaceClusterService& s) { return s.MoveFaceToCluster(ctx.ctx(), face_id, person_id); });
}

utils::Error VantorelmCore::RemoveFaceFromPerson(const CoreContext& ctx, int64_t face_id, int64_t person_id) {
  return personOperation("RemoveFaceFromPerson", {{"faceId", face_id}},
                         [&](FaceClusterService& s) { return s.RemoveFaceFromCluster(ctx.ctx(), face_id, person_id); });
}

utils::Result<FaceList> VantorelmCore::GetFacesForMedium(const CoreContext& ctx, int64_t media_id) {
  // personOperation hands back only an error, so the faces are collected through this captured
  // variable and dropped if the call fails.
  FaceList out;
  utils::Error err = personOperation("GetFacesForMedium", {{"mediumId", media_id}}, [&](FaceClusterService& s) -> utils::Error {
    auto faces = s.GetFacesForMedium(ctx.ctx(), media_id);
    if (!faces) return utils::Errorf("could not get faces for medium {}: {}", media_id, faces.error());
    for (const auto& f : *faces) out.Add(Face{f.ID, f.ClusterID, f.ClusterName});
    return {};
  });
  if (err) return utils::Unexpected(err);
  return out;
}

// Works without a cluster service, since it doesn't go through personOperation; the login check
// and its message are the same as there.
utils::Result<std::string> VantorelmCore::GetFaceThumbnail(const CoreContext& ctx, int64_t face_id, bool small) {
  std::string path;
  // The thumbnail provider, not the cluster service, makes the file.
  utils::Error err = Guard(
      "GetFaceThumbnail",
      [&] {
        return utils::MeasureDurationE(logger_, "GetFaceThumbnail", [&]() -> utils::Error {
          if (auto e = requiredLoggedIn()) return utils::Errorf("not logged in: {}", e);
          auto file = thumbnail_cache_provider_->GetFaceThumbnailPath(ctx.ctx(), face_id, small ? "250h" : "1920le");
          if (!file) return utils::Errorf("could not get thumbnail for face {}: {}", face_id, file.error());
          // Success can still mean that there is no path. Turning that into an error as well means
          // a caller who gets a value has a path.
          if (!*file) return utils::Errorf("could not get thumbnail for face {}: {}", face_id, "no thumbnail");
          path = **file;
          return {};
        });
      },
      {{"faceId", face_id}, {"small", small}});
  if (err) return utils::Unexpected(err);
  return path;
}

// The face id is passed on unchecked. If the service refuses it, the caller sees that error with
// the person's id in front.
utils::Error VantorelmCore::SetFaceThumbnail(const CoreContext& ctx, int64_t person_id, int64_t face_id) {
  return personOperation("SetFaceThumbnail", {{"personId", person_id}, {"faceId", face_id}},
                         [&](FaceClusterService& s) -> utils::Error {
                           if (auto err = s.SetThumbnail(ctx.ctx(), person_id, face_id)) {
                             return utils::Errorf("could not set face thumbnail for person {}: {}", person_id, err);
                           }
                           return {};
                         });
}

utils::Error VantorelmCore::SetPersonHidden(const CoreContext& ctx, int64_t person_id, bool hidden) {
  return personOperation("SetPersonHidden", {{"personId", person_id}, {"hidden", hidden}},
                         [&](FaceClusterService& s) -> utils::Error {
                           if (auto err = s.SetClusterHidden(ctx.ctx(), person_id, hidden)) {
                             return utils::Errorf("could not set person {} hidden state to {}: {}", person_id, hidden,
                                                  err);
                           }
                           return {};
                         });
}

}  // namespace vantorelm::core
