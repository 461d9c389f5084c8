// date_text.h -- a time stamp as its ten-character calendar date, YYYY-MM-DD.
#pragma once

#include <cstdint>
#include <string>

// Days are counted by truncating division, so a negative stamp that is not a whole day
// gives the day after the one it lies in. Valid for every 32-bit stamp.
std::string date_text(std::int32_t stamp);
