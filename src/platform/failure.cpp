// failure.cpp -- the failure catalogue and the one-line description of a failure.
#include "platform/failure.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace {

// Searched from the top by failure_text, so the order of rows is free. The declared size has to
// match the row count: a larger one would add rows of number 0 with empty text, and number 0 would
// then find an empty text instead of the fallback.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 23> CATALOGUE{{
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {11, "Division by zero"},
    {14, "Out of string space"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {27, "Out of paper"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {57, "Device I/O error"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {75, "Path/File access error"},
    {76, "Path not found"},
}};

} // namespace

FailureText::FailureText(std::string_view text) {
    // The cut to 48 bytes comes first, so the size fits its 8-bit field and the copy below stays
    // inside the array.
    size = static_cast<std::uint8_t>(std::min(text.size(), bytes.size()));
    std::memcpy(bytes.data(), text.data(), size);
}

FailureText FailureText::record(std::string_view file, std::int64_t record_number) {
    FixedText<48> text;
    return FailureText(text.put(file).put(" record ").number(record_number).view());
}

std::string_view failure_text(std::uint16_t number) {
    for (auto const& [entry_number, text] : CATALOGUE) {
        if (entry_number == number) {
            return text;
        }
    }
    return "Unprintable error";
}

FailureLine describe_failure(RunFailure const& failure) {
    FailureLine line;
    line.put(failure.subject.view()).put(": ").put(failure_text(failure.number));
    // Without a step, a rule or an errno there is nothing to put in parentheses, so the line ends
    // after the catalogue text.
    if (failure.doing.empty() && failure.rule.empty() && failure.error == 0) {
        return line;
    }
    // The first part present opens the parenthesis and later ones follow a colon, whichever are
    // missing: an errno alone still gives " (reason)".
    std::string_view separator = " (";
    for (std::string_view const part : {failure.doing, failure.rule}) {
        if (!part.empty()) {
            line.put(separator).put(part);
            separator = ": ";
        }
    }
    if (failure.error != 0) {
        // The GNU form: a static text for known numbers, `reason` filled for others.
        std::array<char, 64> reason{};
        line.put(separator).put(::strerror_r(failure.error, reason.data(), reason.size()));
    }
    line.put(")");
    return line;
}

FailureText FailureText::path(std::string_view path, std::string_view suffix) {
    constexpr std::size_t ROOM = sizeof(FailureText{}.bytes);
    std::array<char, ROOM> text{};
    std::size_t used = 0;
    std::size_t const keep = ROOM - std::min(suffix.size(), ROOM);
    if (path.size() > keep) {
        std::memcpy(text.data(), "...", 3);
        used = 3;
        path = path.substr(path.size() - (keep - 3));
    }
    // Copies, not memcpy: an empty view may have no data pointer at all.
    std::copy_n(path.begin(), path.size(), text.begin() + static_cast<std::ptrdiff_t>(used));
    used += path.size();
    std::size_t const tail = std::min(suffix.size(), ROOM - used);
    std::copy_n(suffix.begin(), tail, text.begin() + static_cast<std::ptrdiff_t>(used));
    used += tail;
    // At most 48 bytes are used here, so the constructor copies them without a further cut.
    return FailureText(std::string_view(text.data(), used));
}
