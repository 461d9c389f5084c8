// failure.cpp -- the failure catalogue and the one-line description of a failure.
#include "platform/failure.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace {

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

struct Writer {
    char* out;
    std::size_t capacity;
    std::size_t used = 0;
    void put(std::string_view text) {
        std::size_t const take = std::min(text.size(), capacity - used);
        std::memcpy(out + used, text.data(), take);
        used += take;
    }
};

} // namespace

FailureText::FailureText(std::string_view text) {
    size = static_cast<std::uint8_t>(std::min(text.size(), bytes.size()));
    std::memcpy(bytes.data(), text.data(), size);
}

FailureText FailureText::record(std::string_view file, std::int64_t record_number) {
    std::array<char, 48> text{};
    Writer writer{text.data(), text.size()};
    writer.put(file);
    writer.put(" record ");
    std::array<char, 24> digits{};
    auto const end = std::to_chars(digits.data(), digits.data() + digits.size(), record_number).ptr;
    writer.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    return FailureText(std::string_view(text.data(), writer.used));
}

std::string_view failure_text(std::uint16_t number) {
    for (auto const& [entry_number, text] : CATALOGUE) {
        if (entry_number == number) {
            return text;
        }
    }
    return "Unprintable error";
}

std::size_t describe_failure(RunFailure const& failure, char* out, std::size_t capacity) {
    Writer writer{out, capacity};
    writer.put(failure.subject.view());
    writer.put(": ");
    writer.put(failure_text(failure.number));
    if (failure.doing.empty() && failure.rule.empty() && failure.error == 0) {
        return writer.used;
    }
    std::string_view separator = " (";
    for (std::string_view const part : {failure.doing, failure.rule}) {
        if (!part.empty()) {
            writer.put(separator);
            writer.put(part);
            separator = ": ";
        }
    }
    if (failure.error != 0) {
        // The GNU form: a static text for known numbers, `reason` filled for others.
        std::array<char, 64> reason{};
        writer.put(separator);
        writer.put(::strerror_r(failure.error, reason.data(), reason.size()));
    }
    writer.put(")");
    return writer.used;
}
