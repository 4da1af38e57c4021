/*
 * Walks both sharing flows through their phases on the test thread, playing the core's part by
 * calling the setters between events. Lists of recorded requests show what the callbacks were
 * asked for, and snapshots show what a front end would see. The album test uses a real app view
 * model to check the sheet and the navigation.
 */
#include "core/pkg/viewmodels/share_album.h"

#include <gtest/gtest.h>

#include "core/pkg/viewmodels/app.h"
#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using testing::Recorder;

dto::CreateAlbumEvent Album(const std::string& type, const std::string& name = "") {
  dto::CreateAlbumEvent e;
  e.set_event_type(type);
  e.set_album_name(name);
  return e;
}

dto::ReceiveShareEvent Share(const std::string& type, const std::string& url = "") {
  dto::ReceiveShareEvent e;
  e.set_event_type(type);
  e.set_url(url);
  return e;
}

// Goes through failure, retry, shared result, normal result and reset on one view model, so each
// step also checks what the previous one left behind.
TEST(CreateAlbumTest, PhasesAndWhatTheAppShowsAfterwards) {
  AppViewModel app(dto::SCREEN_GRID);
  CreateAlbumViewModel vm(&app);
  std::vector<std::string> asked;
  vm.OnCreateNormalRequested([&](const std::string& n) { asked.push_back("normal " + n); });
  vm.OnCreateSharedRequested([&](const std::string& n) { asked.push_back("shared " + n); });
  Recorder<dto::CreateAlbumStateSnapshot> rec(vm);

  // An empty name isn't rejected: it reaches the callback, which records "normal " with nothing
  // after the space.
  vm.HandleEvent(Album("create_normal", ""));
  EXPECT_EQ(rec.Last().phase(), dto::CREATE_ALBUM_PHASE_CREATING);
  vm.SetError("album exists");
  EXPECT_EQ(rec.Last().phase(), dto::CREATE_ALBUM_PHASE_ERROR);
  EXPECT_EQ(rec.Last().error_message(), "album exists");
  vm.HandleEvent(Album("create_shared", "Trip"));
  // Starting another attempt removes the earlier failure text.
  EXPECT_EQ(rec.Last().error_message(), "");
  EXPECT_EQ(asked, (std::vector<std::string>{"normal ", "shared Trip"}));

  vm.SetCreated(42, true);
  EXPECT_EQ(vm.Render().phase(), dto::CREATE_ALBUM_PHASE_SHARED_READY);
  EXPECT_EQ(vm.Render().collection_id(), 42);
  EXPECT_EQ(app.Render().pending_sheet().sheet_name(), "create_share");
  EXPECT_EQ(app.Render().pending_sheet().param(), "42");
  // A shared album opens a sheet only; the navigation first appears with the normal album below.
  EXPECT_FALSE(app.Render().has_pending_navigation());

  vm.SetCreated(43, false);
  EXPECT_EQ(vm.Render().phase(), dto::CREATE_ALBUM_PHASE_SUCCESS);
  EXPECT_EQ(app.Render().pending_navigation().route(), dto::APP_ROUTE_COLLECTION_DETAIL);
  EXPECT_EQ(app.Render().pending_navigation().param(), "43");

  vm.HandleEvent(Album("reset"));
  // Fields at their default values take no bytes, so an empty string shows in one check that
  // phase, message and id were all reset.
  EXPECT_EQ(vm.Render().SerializeAsString(), "");
  size_t n = rec.Count();
  // Differs from "reset" only in case, so it must be ignored and cause no notification.
  vm.HandleEvent(Album("Reset"));
  EXPECT_EQ(rec.Count(), n);
}

// The order of steps matters here: each assertion relies on the link, name or error left by
// earlier events.
TEST(ReceiveShareTest, LoadPreviewAcceptAndReset) {
  ReceiveShareViewModel vm;
  std::vector<std::string> asked;
  vm.OnLoadRequested([&](const std::string& u) { asked.push_back("load " + u); });
  vm.OnAcceptRequested([&](const std::string& u) { asked.push_back("accept " + u); });

  vm.HandleEvent(Share("load", "https://s/a#pw"));
  EXPECT_EQ(vm.Render().phase(), dto::RECEIVE_SHARE_PHASE_LOADING);
  vm.SetPreview("Holidays", true);
  auto s = vm.Render();
  EXPECT_EQ(s.phase(), dto::RECEIVE_SHARE_PHASE_PREVIEW);
  EXPECT_EQ(s.share_name(), "Holidays");
  EXPECT_TRUE(s.allow_uploads());
  vm.SetError("offline");
  // The view model doesn't insist on the preview phase, so accepting works even after an error.
  // The link in this event is dropped in favour of the loaded one.
  vm.HandleEvent(Share("accept", "ignored"));
  s = vm.Render();
  EXPECT_EQ(s.phase(), dto::RECEIVE_SHARE_PHASE_ACCEPTING);
  EXPECT_EQ(s.error_message(), "offline");  // kept until a setter or reset
  vm.SetAcceptSuccess(17);
  EXPECT_EQ(vm.Render().collection_id(), 17);
  EXPECT_EQ(asked, (std::vector<std::string>{"load https://s/a#pw", "accept https://s/a#pw"}));

  // A new load clears the error but keeps the old name.
  vm.SetError("bad");
  vm.HandleEvent(Share("load", "https://s/b#x"));
  s = vm.Render();
  EXPECT_EQ(s.error_message(), "");
  EXPECT_EQ(s.share_name(), "Holidays");

  // No cancel callback is set yet, so this also covers "cancel" without one.
  for (const char* type : {"reset", "cancel"}) {
    vm.SetPreview("X", true);
    vm.HandleEvent(Share(type));
    EXPECT_EQ(vm.Render().SerializeAsString(), "") << type;
    // Sent after the reset to reveal the stored link, which the snapshot doesn't contain.
    vm.HandleEvent(Share("accept"));
    EXPECT_EQ(asked.back(), "accept ") << type;  // the stored link went too
  }
  int cancels = 0;
  vm.OnCancelRequested([&] { ++cancels; });
  vm.HandleEvent(Share("reset"));
  vm.HandleEvent(Share("cancel"));
  // Only "cancel" reaches the callback; "reset" must leave the count alone.
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace vantorelm::viewmodels
