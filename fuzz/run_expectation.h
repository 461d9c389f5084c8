// run_expectation.h -- what a whole run of kronfix over a given WP.SYS must leave behind,
// worked out without the program's code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int NO_IDENT_STATUS = 5;
inline constexpr std::string_view SEPARATOR_LINE = "-----------------------------------------\r\n";
inline constexpr std::string_view BANNER_LINES[] = {
    "KRONFIX version 1.21 (17 Feb, 1997)",
    "", // the author's name and contact lines are free text
    "",
    "",
    "See if primary date and secondary date differs more then 30 days",
    "",
    "If so set difference to 20 days and note record in KRONFIX.LST",
    "",
};

struct Expected {
    std::string wp;
    std::string detail_lines;
    int status = 0;
    std::size_t checked = 0;
    std::size_t updated = 0;
    std::size_t progress_shown = 0;
    std::size_t failing_record = 0; // the record without ident text that stops the run
};

Expected expect(std::string const& file);

// A whole count below ten million: sign place, digits, one space.
std::string count_text(std::size_t count);
// The plain console stream after the banner: items on lines of at most 80 characters.
std::string progress_stream(std::size_t records);
// "Finished: " MM-DD-YYYY, 8 spaces, HH:MM:SS (24 in the last half second of a day), CR LF.
bool is_finished_line(std::string_view line);
