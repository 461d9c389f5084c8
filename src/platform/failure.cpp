// failure.cpp -- the failure catalogue.
#include "platform/failure.h"

#include <array>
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

} // namespace

std::string_view failure_text(std::uint16_t number) {
    for (auto const& [entry_number, text] : CATALOGUE) {
        if (entry_number == number) {
            return text;
        }
    }
    return "Unprintable error";
}
