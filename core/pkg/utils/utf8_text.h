// The UTF-8 forms of outside texts (file names, error texts) where they go
// into protocol-buffer strings, which must be UTF-8, or into printed lines,
// where a control character would start another line. The raw bytes stay
// where the file system needs them. Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace vantorelm::utils {

// The text with every run of bytes that is not valid UTF-8 removed (a
// character cut in two by a byte limit goes entirely). Valid text is returned
// unchanged.
std::string ToValidUTF8(std::string_view text);
// Whether `ToValidUTF8` would return the text unchanged.
bool IsValidUTF8(std::string_view text);

// The text as one printable line: control characters (line breaks as the two
// characters \n, \r, \t, others as \xNN) and bytes that are no UTF-8 (as
// \xNN) are escaped, everything else is kept. Escaping a second time changes
// nothing.
std::string PrintableText(std::string_view text);

}  // namespace vantorelm::utils
