// Small text helpers of the HTTP server code: header values compared and trimmed the way the
// protocol reads them, and UUID texts for nonces and boundaries. Internal to Core/.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace core_detail {

// ASCII letters compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix);
// Whether the word stands anywhere in the text, without regard to case ("" always does).
bool containsIgnoringCase(std::string_view text, std::string_view word);
// Whether a list of comma-separated tokens (a "Connection" field; repeated fields are joined
// into one such list) holds the token, as a whole element, blanks around it and case aside:
// "keep-alive, Close" holds "close", "closed" does not.
bool hasTokenIgnoringCase(std::string_view list, std::string_view token);
// The text without leading and trailing blanks, tabs, CRs and LFs.
std::string_view trimmed(std::string_view text);
// A new random (version 4) UUID in its 36-character text form, upper-case hexadecimal.
std::string newUuidString();

}  // namespace core_detail
