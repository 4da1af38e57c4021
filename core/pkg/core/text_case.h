// Letter case of user-visible texts (label names, suggestions), by Unicode
// code point rather than by byte, so that "zürich" and "ÖL" are treated as
// words of letters. Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorelm::core {

// The code points of UTF-8 text; a byte that starts no valid sequence stands
// for itself, so nothing is lost.
std::vector<char32_t> CodePoints(std::string_view text);
std::string Utf8(const std::vector<char32_t>& code_points);
char32_t ToLower(char32_t c);
// Upper-cases the first letter of every word (a word starts after any
// character that is not a letter, digit or underscore); the others stay.
std::string TitleCase(std::string_view text);

}  // namespace vantorelm::core
