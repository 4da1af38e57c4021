// Snapshots leave the view models only as valid UTF-8: they carry file names
// and error texts as the system gave them, and a string that is no UTF-8
// makes the whole message unreadable to its front end (and the protocol-buffer
// run time complains on every encoding). Safe for concurrent use.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace vantorelm::viewmodels {

// Encodes the message with every string (nested and repeated ones too) in its
// valid UTF-8 form; the message itself is not changed. False when encoding
// fails.
bool SerializeValidUTF8(const google::protobuf::Message& message, std::string* out);

}  // namespace vantorelm::viewmodels
