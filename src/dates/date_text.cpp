// date_text.cpp -- time stamp to date text through the Julian day number.
#include "dates/date_text.h"

namespace {

constexpr std::int32_t SECONDS_PER_DAY = 86400;
constexpr std::int32_t JULIAN_DAY_OF_EPOCH = 2440588; // 1970-01-01
constexpr std::int32_t DAYS_PER_400_YEARS = 146097;
constexpr std::int32_t DAYS_PER_4_YEARS = 1461;

// Writes `value` as `width` decimal digits ending just before `end`.
void put_digits(char* end, std::int32_t value, int width) {
    for (int place = 0; place < width; ++place) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

std::string date_text(std::int32_t stamp) {
    // C++ division truncates toward zero and the remainder takes the dividend's sign,
    // which is the arithmetic this conversion is defined by.
    std::int32_t const days = stamp / SECONDS_PER_DAY;
    std::int32_t const julian_day = days + JULIAN_DAY_OF_EPOCH;
    std::int32_t const x = 4 * julian_day - 6884477;
    std::int32_t const c = x / DAYS_PER_400_YEARS;
    std::int32_t const d = (x % DAYS_PER_400_YEARS) / 4;
    std::int32_t const e = 4 * d + 3;
    std::int32_t const y = 100 * c + e / DAYS_PER_4_YEARS;
    std::int32_t const n = (e % DAYS_PER_4_YEARS) / 4 + 1;
    std::int32_t const t = 5 * n - 3;
    std::int32_t const m = t / 153 + 1;
    std::int32_t const day = (t % 153) / 5 + 1;
    std::int32_t const month = m < 11 ? m + 2 : m - 10;
    std::int32_t const year = y + m / 11;

    std::string text = "0000-00-00";
    put_digits(text.data() + 4, year, 4);
    put_digits(text.data() + 7, month, 2);
    put_digits(text.data() + 10, day, 2);
    return text;
}
