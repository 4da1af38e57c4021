// The wire form of the front-end messages: what other front ends built against
// the same schema must read back byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/viewmodels/dtos.pb.h"

namespace dto {
namespace {

// Two upper-case digits per byte with a blank between bytes, so a failed comparison shows the wire
// readably: 0xF6 gives "F6". No bytes give an empty text, which the cases for unwritten fields
// compare with.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The element must be unsigned: as a signed char 0xF6 would be negative, and c >> 4 would index
  // in front of kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes int so that a list can mix hex numbers and character literals; the cast keeps the low
// eight bits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The state is field 3 as a varint, so its tag is 3 << 3 | 0 = 0x18. A negative enumeration value
// is sign-extended to 64 bits before it is written and therefore takes ten bytes: -10 has the low
// seven bits 0x76, with the continuation bit F6, then eight FF and a last 01. A state of 1 needs
// one byte.
TEST(DtosWireTest, UploadItemStatesEncodeAsTheirNumbers) {
  struct Case {
    UploadItemState state;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {UPLOAD_ITEM_STATE_FAILED, "18 F6 FF FF FF FF FF FF FF FF 01"},
      {UPLOAD_ITEM_STATE_PENDING, "18 FB FF FF FF FF FF FF FF FF 01"},
      {UPLOAD_ITEM_STATE_INDEXING, "18 FE FF FF FF FF FF FF FF FF 01"},
      {UPLOAD_ITEM_STATE_DONE, "18 01"},
      {UPLOAD_ITEM_STATE_UNSPECIFIED, ""},
  };
  for (const auto& c : cases) {
    UploadItem item;
    item.set_state(c.state);
    std::string wire = item.SerializeAsString();
    EXPECT_EQ(Hex(wire), c.hex) << UploadItemState_Name(c.state);
    UploadItem back;
    // Reading back also covers the empty wire, where the state has to come out as the zero
    // default.
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.state(), c.state);
  }
}

// Proto3 leaves out a field without presence that holds its zero value, so setting the zero name
// of an enumeration looks the same on the wire as never touching it. A reader can't tell the two
// apart.
TEST(DtosWireTest, ZeroEnumerationValuesAreNotWritten) {
  AppStateSnapshot app;
  app.set_initialscreen(SCREEN_UNSPECIFIED);
  LoginStateSnapshot login;
  login.set_current_environment(ENVIRONMENT_PROD);
  SearchBarStateSnapshot bar;
  bar.set_state(SEARCH_BAR_STATE_UNTOUCHED);
  CreateAlbumStateSnapshot album;
  album.set_phase(CREATE_ALBUM_PHASE_IDLE);
  for (const google::protobuf::Message* m :
       std::vector<const google::protobuf::Message*>{&app, &login, &bar, &album}) {
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
  }
  app.set_initialscreen(SCREEN_GRID);
  EXPECT_EQ(Hex(app.SerializeAsString()), "08 03");
}

// Proto3 enumerations are open: a number without a name in the schema is kept in the field, not
// dropped. The tags are 4 << 3 = 0x20 and 5 << 3 = 0x28, both varints.
TEST(DtosWireTest, UnnamedEnumerationNumbersSurviveARoundTrip) {
  // Field 4 (permission_status) = 7, then has_permission_status = true.
  OnboardingEvent ev;
  ASSERT_TRUE(ev.ParseFromString(Bytes({0x20, 0x07, 0x28, 0x01})));
  EXPECT_EQ(static_cast<int>(ev.permission_status()), 7);
  EXPECT_EQ(Hex(ev.SerializeAsString()), "20 07 28 01");
}

TEST(DtosWireTest, SettingsSnapshotNeverUsesFieldOne) {
  // A decoder that meets number 1 keeps it as an undeclared field.
  SettingsStateSnapshot s;
  // 0x0A is field 1 with one byte of content, 0x12 is field 2 with four.
  ASSERT_TRUE(s.ParseFromString(Bytes({0x0A, 0x01, 'x', 0x12, 0x04, 'w', 'i', 'f', 'i'})));
  EXPECT_EQ(s.connection_type(), "wifi");
  EXPECT_EQ(s.GetReflection()->GetUnknownFields(s).field_count(), 1);
  EXPECT_EQ(SettingsStateSnapshot::descriptor()->FindFieldByNumber(1), nullptr);

  SettingsStateSnapshot fresh;
  fresh.set_connection_type("wifi");
  fresh.mutable_backupnotifications()->set_id("notification.backup");
  std::string wire = fresh.SerializeAsString();
  // An empty wire would let the next check pass for nothing: wire[0] would be the terminating
  // zero, and 0 >> 3 is 0, not 1.
  ASSERT_FALSE(wire.empty());
  EXPECT_NE(static_cast<unsigned char>(wire[0]) >> 3, 1u);
}

// Members of a oneof share one slot, so parsing the second clears the first. The lengths nest:
// 0x09 covers the inner tag, the inner length 0x07 and the seven letters of showMap; 0x08 does the
// same for the six of logout.
TEST(DtosWireTest, SettingsActionKeepsTheLastMemberOfItsOneof) {
  // toggle {setting_id: "showMap"} followed by click {id: "logout"}.
  std::string wire = Bytes({0x0A, 0x09, 0x0A, 0x07, 's', 'h', 'o', 'w', 'M', 'a', 'p', 0x12, 0x08, 0x0A, 0x06, 'l',
                            'o', 'g', 'o', 'u', 't'});
  SettingsAction action;
  ASSERT_TRUE(action.ParseFromString(wire));
  EXPECT_EQ(action.payload_case(), SettingsAction::kClick);
  EXPECT_EQ(action.click().id(), "logout");

  SettingsAction empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.payload_case(), SettingsAction::PAYLOAD_NOT_SET);
}

// The lists follow the order of declaration in the schema, so adding, moving or renaming a
// top-level type there means changing them here too.
TEST(DtosSchemaTest, TopLevelDeclarationsInOrder) {
  const auto* file = AppStateSnapshot::descriptor()->file();
  EXPECT_EQ(file->name(), "core/pkg/viewmodels/dtos.proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  const std::vector<std::string> messages = {
      "NavigationCommand", "SheetCommand", "AppStateSnapshot", "AppEvent", "SyncStateSnapshot", "MediaCount",
      "ToggleSetting", "SettingsStateSnapshot", "UploadItem", "UploadViewModelSnapshot", "ToggleEvent",
      "ClickedEvent", "SettingsAction", "LoginStateSnapshot", "LoginEvent", "SearchBarFilter",
      "SearchBarStateSnapshot", "SearchBarEvent", "OnboardingStage", "OnboardingStateSnapshot", "OnboardingEvent",
      "ReceiveShareStateSnapshot", "ReceiveShareEvent", "LocalMediaItem", "LocalMediaItems",
      "CreateAlbumStateSnapshot", "CreateAlbumEvent"};
  const std::vector<std::string> enums = {
      "InitialScreen", "AppRoute", "SyncIcon", "UploadItemState", "Environment", "SearchBarState",
      "OnboardingStageStatus", "OnboardingPhase", "PermissionStatus", "ReceiveSharePhase",
      "LocalMediaAccessPermission", "LocalMediaItemType", "CreateAlbumPhase"};
  // Has to stop the test on a mismatch, since the loop indexes messages by the schema's count.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
    // Also rules out map fields, as a map makes a nested entry type.
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->enum_type_count(), 0);
  }
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
}

// Numbers fix the binary form and names fix the generated accessors, so both are held here, along
// with numbers that have to stay unassigned.
TEST(DtosSchemaTest, FieldNamesAndNumbersOfMixedCaseAndGaps) {
  struct Case {
    const google::protobuf::Descriptor* message;
    int number;
    std::string name;  // "" when the number is not assigned
  };
  const std::vector<Case> cases = {
      {AppStateSnapshot::descriptor(), 1, "initialScreen"},
      {AppStateSnapshot::descriptor(), 2, "wakeLockActive"},
      {AppStateSnapshot::descriptor(), 3, "pending_navigation"},
      {SyncStateSnapshot::descriptor(), 3, "remoteSyncInProgress"},
      {SettingsStateSnapshot::descriptor(), 15, "notificationTimeOnThisDay"},
      {SettingsStateSnapshot::descriptor(), 16, "backupNotifications"},
      {SettingsStateSnapshot::descriptor(), 18, "support_token"},
      {LoginStateSnapshot::descriptor(), 8, "show_2fa"},
      {LoginStateSnapshot::descriptor(), 18, "forgot_password_link"},
      {OnboardingStateSnapshot::descriptor(), 3, ""},
      {OnboardingStateSnapshot::descriptor(), 4, "access_title"},
      {OnboardingStateSnapshot::descriptor(), 18, "syncing_subtitle"},
      {OnboardingStateSnapshot::descriptor(), 19, ""},
      {OnboardingStateSnapshot::descriptor(), 20, "onboarding_phase"},
      {OnboardingStateSnapshot::descriptor(), 21, "permission_status"},
      {OnboardingStage::descriptor(), 4, ""},
      {OnboardingStage::descriptor(), 5, "count_label"},
      {LocalMediaItems::descriptor(), 1, "previousCursor"},
      {LocalMediaItems::descriptor(), 2, "nextCursor"},
      {LocalMediaItems::descriptor(), 5, "items"},
      {ToggleEvent::descriptor(), 3, "settings_string_value"},
      {SearchBarEvent::descriptor(), 5, "id"},
  };
  for (const auto& c : cases) {
    const auto* field = c.message->FindFieldByNumber(c.number);
    if (c.name.empty()) {
      EXPECT_EQ(field, nullptr) << c.message->name() << " " << c.number;
    } else {
      // Fatal because the next line dereferences the field.
      ASSERT_NE(field, nullptr) << c.message->name() << " " << c.number;
      EXPECT_EQ(field->name(), c.name);
    }
  }
  EXPECT_EQ(SettingsStateSnapshot::descriptor()->reserved_range_count(), 1);
  // This count includes the synthetic oneof behind a proto3 optional field, so adding such a field
  // to SettingsAction changes it as well.
  EXPECT_EQ(SettingsAction::descriptor()->oneof_decl_count(), 1);
  EXPECT_EQ(SettingsAction::descriptor()->oneof_decl(0)->name(), "payload");
}

// Front ends built against the schema name its types by the package "dto".
TEST(DtosWireTest, TypesAreNamedInThePackageTheFrontEndsUse) {
  EXPECT_EQ(AppRoute_descriptor()->full_name(), "dto.AppRoute");
  EXPECT_EQ(AppEvent::descriptor()->full_name(), "dto.AppEvent");
  EXPECT_EQ(AppEvent().GetTypeName(), "dto.AppEvent");
}

}  // namespace
}  // namespace dto
