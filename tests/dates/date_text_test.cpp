#include "dates/date_text.h"

#include <gtest/gtest.h>

TEST(DateText, placeholder) {
    EXPECT_EQ(date_text(0), "1970-01-01");
}
