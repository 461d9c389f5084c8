// run_report.cpp -- banner, progress line, detail lines and the closing summary.
#include "output/run_report.h"

#include "dates/date_text.h"
#include "output/channel.h"
#include "output/console.h"
#include "output/number_text.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::array<std::string_view, 8> BANNER{
    BANNER_TITLE,
    "Written and maintained by the KRONFIX developers",
    "Report problems on the KRONFIX issue tracker",
    "",
    "See if primary date and secondary date differs more then 30 days",
    "",
    "If so set difference to 20 days and note record in KRONFIX.LST",
    "",
};

constexpr std::string_view PROGRESS_LABEL = "Record: ";
constexpr std::string_view SUMMARY_SEPARATOR = "-----------------------------------------";

std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The counter's text, carried forward digit by digit while the counter goes up by one:
// composing it afresh for every record would cost as much as reading the record.
float progress_value = -1.0F;
bool progress_value_whole = false; // a whole number of at least 0, kept to save a trunc a count
std::string progress_text;

std::string_view progress_number_text(float record_number) {
    bool const next_whole =
        progress_value_whole && record_number == progress_value + 1.0F && record_number < 1e7F;
    progress_value = record_number;
    if (!next_whole) {
        progress_value_whole = record_number >= 0.0F && record_number == std::trunc(record_number);
        progress_text = number_text(record_number);
        return progress_text;
    }
    // " 1299 " becomes " 1300 "; " 999 " becomes " 1000 ", the sign position staying first.
    std::size_t place = progress_text.size() - 2;
    while (progress_text[place] == '9') {
        progress_text[place--] = '0';
    }
    if (place == 0) {
        progress_text.insert(1, 1, '1');
    } else {
        ++progress_text[place];
    }
    return progress_text;
}

} // namespace

void show_banner() {
    clear_text_area();
    for (std::string_view const line : BANNER) {
        print_item(OutputChannel::console, line, Separator::line_end);
    }
    console_show(); // before any file is opened, however long that takes
}

void show_progress(float record_number) {
    if (console_mode() != ConsoleMode::stream) {
        // A terminal shows only the latest count, so it is composed only when drawn.
        console_progress(PROGRESS_ROW, PROGRESS_COLUMN, PROGRESS_LABEL, record_number);
        return;
    }
    // Positioning adds nothing to the stream; the items follow the print rules of print_item.
    console_stream_items(PROGRESS_LABEL, progress_number_text(record_number));
}

void write_detail_line(std::string_view ident, std::int32_t first_date, std::int32_t second_date,
                       float day_difference) {
    std::string const first_text = date_text(first_date);
    std::string const second_text = date_text(second_date);
    std::array<PrintItem, 4> const items{ident, std::string_view(first_text),
                                         std::string_view(second_text), day_difference};
    print_using(OutputChannel::run_log, DETAIL_TEMPLATE, items);
}

ClockTexts clock_texts(timespec now) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    int seconds_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (now.tv_nsec >= 500'000'000L) {
        ++seconds_of_day;
    }
    ClockTexts texts;
    texts.date = two_digits(local.tm_mon + 1) + "-" + two_digits(local.tm_mday) + "-" +
                 std::to_string(local.tm_year + 1900);
    texts.time = two_digits(seconds_of_day / 3600) + ":" + two_digits(seconds_of_day / 60 % 60) +
                 ":" + two_digits(seconds_of_day % 60);
    return texts;
}

void write_summary(float records_checked, float records_updated) {
    write_summary_counts(records_checked, records_updated);
    write_closing_line(FINISHED_LABEL);
}

void write_summary_counts(float records_checked, float records_updated) {
    print_item(OutputChannel::run_log, SUMMARY_SEPARATOR, Separator::line_end);
    print_item(OutputChannel::run_log, std::string_view("Number of records checked: "),
               Separator::nothing);
    print_item(OutputChannel::run_log, records_checked, Separator::line_end);
    print_item(OutputChannel::run_log, std::string_view("Number of records updated: "),
               Separator::nothing);
    print_item(OutputChannel::run_log, records_updated, Separator::line_end);
}

void write_closing_line(std::string_view label) {
    // One reading for both texts, so a run ending at midnight cannot pair one day's date
    // with the next day's time.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ClockTexts const texts = clock_texts(now);
    print_item(OutputChannel::run_log, label, Separator::nothing);
    if (label == FINISHED_LABEL) {
        print_item(OutputChannel::run_log, std::string_view(texts.date), Separator::next_zone);
    } else {
        // Another label spaces its date and time as the log's own line does, whatever its
        // length: the next print zone after "Finished: " and the date is 8 spaces on.
        constexpr std::size_t GAP =
            PRINT_ZONE_WIDTH - (FINISHED_LABEL.size() + 10) % PRINT_ZONE_WIDTH;
        print_item(OutputChannel::run_log, std::string_view(texts.date), Separator::nothing);
        print_item(OutputChannel::run_log, std::string_view("        ", GAP), Separator::nothing);
    }
    print_item(OutputChannel::run_log, std::string_view(texts.time), Separator::line_end);
}
