// run_report.h -- what a run shows on the console and leaves in the run log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

inline constexpr std::string_view BANNER_TITLE = "KRONFIX version 1.21 (17 Feb, 1997)";
inline constexpr std::string_view DETAIL_TEMPLATE = "\\    \\  \\        \\  \\        \\  ### ";
inline constexpr int PROGRESS_ROW = 23;
inline constexpr int PROGRESS_COLUMN = 1;

void show_banner();
void show_progress(float record_number);
void write_detail_line(std::string_view ident, std::int32_t first_date, std::int32_t second_date,
                       float day_difference);
void write_summary(float records_checked, float records_updated);
// The summary in two parts, so that a preview can close with a line of its own: the
// separator and the counts, then "LABEL" with the date and time.
void write_summary_counts(float records_checked, float records_updated);
void write_closing_line(std::string_view label);
inline constexpr std::string_view PREVIEW_LABEL = "Preview only, nothing written: ";
inline constexpr std::string_view FINISHED_LABEL = "Finished: ";

// The closing line's texts for one reading of the clock: local date as MM-DD-YYYY, and
// the time rounded to the nearest second, hours unwrapped ("24:00:00" in a day's last
// half second).
struct ClockTexts {
    std::string date;
    std::string time;
};
ClockTexts clock_texts(timespec now);
