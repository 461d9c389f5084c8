// date_text_test.cpp -- date texts checked by hand and against the standard civil calendar.
#include "dates/date_text.h"

#include "support/civil_date_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SMALLEST_STAMP = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t LARGEST_STAMP = std::numeric_limits<std::int32_t>::max();

using date_reference::civil_text;

std::int64_t day_containing(std::int64_t stamp) {
    std::int64_t const quotient = stamp / SECONDS_PER_DAY;
    return stamp % SECONDS_PER_DAY < 0 ? quotient - 1 : quotient;
}

std::string text_of(std::int64_t stamp) {
    return date_text(static_cast<std::int32_t>(stamp));
}

} // namespace

TEST(DateText, gives_the_listed_date_for_each_edge_stamp) {
    struct Case {
        std::int32_t stamp;
        char const* text;
    };
    Case const cases[] = {
        {0, "1970-01-01"},         {86399, "1970-01-01"},      {86400, "1970-01-02"},
        {-1, "1970-01-01"},        {-86399, "1970-01-01"},     {-86400, "1969-12-31"},
        {-86401, "1969-12-31"},    {68169600, "1972-02-29"},   {68256000, "1972-03-01"},
        {946684799, "1999-12-31"}, {946684800, "2000-01-01"},  {951782400, "2000-02-29"},
        {951868800, "2000-03-01"}, {1000000000, "2001-09-09"}, {852076800, "1997-01-01"},
        {857174400, "1997-03-01"}, {2147483647, "2038-01-19"}, {-2147483647 - 1, "1901-12-14"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(date_text(c.stamp), c.text) << "stamp " << c.stamp;
    }
}

// Both ends of every civil day in range, and the second after a negative day's first, are
// the ends of the stretches over which the whole-day count stays the same, so every one of
// the 2^32 stamps shares its text with a stamp checked here.
TEST(DateText, matches_the_civil_calendar_at_both_ends_of_every_day_in_range) {
    std::int64_t const first_day = day_containing(SMALLEST_STAMP);
    std::int64_t const last_day = day_containing(LARGEST_STAMP);
    ASSERT_EQ(civil_text(first_day), "1901-12-13");
    ASSERT_EQ(civil_text(last_day), "2038-01-19");

    int mismatches = 0;
    auto check = [&mismatches](std::int64_t stamp, std::int64_t day) {
        if (stamp < SMALLEST_STAMP || stamp > LARGEST_STAMP) {
            return;
        }
        std::string const expected = civil_text(day);
        std::string const actual = text_of(stamp);
        if (actual != expected && ++mismatches <= 20) {
            ADD_FAILURE() << "stamp " << stamp << ": " << actual << ", expected " << expected;
        }
    };
    for (std::int64_t day = first_day; day <= last_day; ++day) {
        std::int64_t const first_second = day * SECONDS_PER_DAY;
        std::int64_t const last_second = first_second + SECONDS_PER_DAY - 1;
        // Whole days are counted toward zero: a negative stamp past the day's first second
        // belongs to the following day.
        std::int64_t const day_of_rest = day < 0 ? day + 1 : day;
        check(first_second, day);
        check(first_second + 1, day_of_rest);
        check(last_second, day_of_rest);
    }
    check(SMALLEST_STAMP, first_day + 1);
    check(LARGEST_STAMP, last_day);
    EXPECT_EQ(mismatches, 0);
}
