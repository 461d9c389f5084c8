// civil_date_reference.h -- date texts by the standard library's civil calendar: a
// reference for the date texts, shared by the tests and the fuzz targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace date_reference {

// The civil date of a day counted from 1970-01-01, as YYYY-MM-DD.
inline std::string civil_text(std::int64_t day) {
    auto const two_digits = [](unsigned value) {
        return std::string{static_cast<char>('0' + value / 10),
                           static_cast<char>('0' + value % 10)};
    };
    std::chrono::year_month_day const date{
        std::chrono::sys_days{std::chrono::days{static_cast<int>(day)}}};
    int const year = static_cast<int>(date.year());
    return std::to_string(year) + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day()));
}

// The text a stamp is given: whole days counted toward zero, so a negative stamp within a
// day counts to the next.
inline std::string stamp_text(std::int32_t stamp) {
    return civil_text(stamp / 86400);
}

} // namespace date_reference
