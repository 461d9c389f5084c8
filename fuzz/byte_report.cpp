// byte_report.cpp -- escaping and comparing byte strings for reports.
#include "byte_report.h"

#include <algorithm>
#include <cstdio>

// The limit counts bytes of input, not characters of the result, where one byte can take four: a
// newline becomes \x0A.
std::string escaped(std::string_view bytes, std::size_t limit) {
    std::string text;
    for (std::size_t index = 0; index < bytes.size() && index < limit; ++index) {
        auto const byte = static_cast<unsigned char>(bytes[index]);
        // The backslash is escaped too, as \x5C, so a \x in a report can only come from an escaped
        // byte.
        if (byte >= 32 && byte < 127 && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            text += code;
        }
    }
    if (bytes.size() > limit) {
        text += "...";
    }
    return text;
}

std::string first_difference(std::string_view expected, std::string_view actual) {
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    // Up to 40 matching bytes lead in: a difference at byte 100 shows bytes 60 to 179. If one
    // string begins the other, at is the shorter length.
    std::size_t const from = at < 40 ? 0 : at - 40;
    return "lengths " + std::to_string(expected.size()) + " expected, " +
           std::to_string(actual.size()) + " found; first difference at byte " +
           std::to_string(at) + "\n  expected: " + escaped(expected.substr(from, 120)) +
           "\n  found:    " + escaped(actual.substr(std::min(from, actual.size()), 120));
}
