#include "core/pkg/viewmodels/valid_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <type_traits>

#include "core/pkg/utils/utf8_text.h"

namespace vantorelm::viewmodels {

namespace {

namespace pb = google::protobuf;

// Visits every string of the message, nested and repeated ones too, and
// replaces each that is no valid UTF-8 by its cleaned form; a const message
// is only looked at, and the first such string ends the walk. True when some
// string is (or was) no valid UTF-8.
template <typename Message>
bool Walk(Message& message, bool change) {
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* fields = message.GetReflection();
  bool changed = false;
  auto clean = [&](const std::string& text, auto set) {
    if (utils::IsValidUTF8(text)) return;
    changed = true;
    if (change) set(utils::ToValidUTF8(text));
  };
  for (int i = 0; i < type->field_count() && (change || !changed); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    const bool repeated = field->is_repeated();
    const int count = repeated ? fields->FieldSize(message, field) : 1;
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      for (int j = 0; j < count; ++j) {
        std::string scratch;
        const std::string& text = repeated ? fields->GetRepeatedStringReference(message, field, j, &scratch)
                                           : fields->GetStringReference(message, field, &scratch);
        clean(text, [&](std::string v) {
          if constexpr (!std::is_const_v<Message>) {
            if (repeated) {
              fields->SetRepeatedString(&message, field, j, std::move(v));
            } else {
              fields->SetString(&message, field, std::move(v));
            }
          }
        });
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!repeated && !fields->HasField(message, field)) continue;
      for (int j = 0; j < count; ++j) {
        if constexpr (std::is_const_v<Message>) {
          const pb::Message& sub =
              repeated ? fields->GetRepeatedMessage(message, field, j) : fields->GetMessage(message, field);
          changed = Walk(sub, false) || changed;
        } else {
          pb::Message* sub =
              repeated ? fields->MutableRepeatedMessage(&message, field, j) : fields->MutableMessage(&message, field);
          changed = Walk(*sub, true) || changed;
        }
      }
    }
  }
  return changed;
}

}  // namespace

bool SerializeValidUTF8(const pb::Message& message, std::string* out) {
  // Nearly every snapshot is valid as it is: copied only when it is not.
  if (!Walk(message, false)) return message.SerializeToString(out);
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  Walk(*copy, true);
  return copy->SerializeToString(out);
}

}  // namespace vantorelm::viewmodels
