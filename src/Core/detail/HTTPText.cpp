/*
 * Case-blind comparisons, trimming and random UUID text for HTTP header handling. The functions
 * keep no state, and the prefix, substring and token tests all compare through equalsIgnoringCase.
 */
#include "Core/detail/HTTPText.h"

#include <openssl/rand.h>

#include <cctype>
#include <random>

#include "Platform/Format.h"

namespace core_detail {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char keeps bytes above 0x7F out of tolower as negative values,
        // which it does not accept.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    // Adding on the left rather than subtracting on the right means a word longer than the text
    // runs no iterations instead of wrapping around.
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equalsIgnoringCase(text.substr(at, word.size()), word)) return true;
    }
    return false;
}

bool hasTokenIgnoringCase(std::string_view list, std::string_view token) {
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        const size_t begin = element.find_first_not_of(" \t");
        if (begin != std::string_view::npos) {
            // Only reached when the element has a non-blank character, so find_last_not_of finds
            // one too: " close " gives begin 1 and last 5, which is "close".
            element = element.substr(begin, element.find_last_not_of(" \t") - begin + 1);
            if (equalsIgnoringCase(element, token)) return true;
        }
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string newUuidString() {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // Digest nonces are made from these: never a sequence that repeats from run to run.
        std::random_device device;
        for (auto& x : b) x = static_cast<uint8_t>(device());
    }
    // Sets the version to 4 and the variant bits to 10, the RFC 4122 layout for random UUIDs.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return platform::format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                            b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace core_detail
