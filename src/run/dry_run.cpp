// dry_run.cpp -- the preview: every decision of a run, and the log it would write on
// standard output; no file is created, written or locked.
#include "run/dry_run.h"

#include "output/console.h"
#include "output/preview_counter.h"
#include "output/run_log.h"
#include "output/run_report.h"
#include "platform/ending.h"
#include "platform/fixed_text.h"
#include "platform/signals.h"
#include "run/repair_run.h"
#include "wpfile/wp_file.h"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace {

// Erases the counter when a failure leaves the scan, before the ending tells it.
struct CounterLine {
    CounterLine() { preview_counter_start(); }
    ~CounterLine() { preview_counter_erase(); }
    CounterLine(CounterLine const&) = delete;
    CounterLine& operator=(CounterLine const&) = delete;
};

void stop_if_asked(std::int64_t records_checked) {
    if (stop_signal() != 0) {
        preview_counter_erase();
    }
    stop_if_signalled(records_checked);
}

// On a terminal an identifier's control bytes would act on it (ESC c resets it): each is
// shown as '?', byte for byte, so the columns stay those of the log.
std::string_view shown_on_terminal(std::string_view ident, std::array<char, 8>& text) {
    std::size_t const size = std::min(ident.size(), text.size());
    std::transform(ident.begin(), ident.begin() + static_cast<std::ptrdiff_t>(size), text.begin(),
                   shown_byte);
    return std::string_view(text.data(), size);
}

} // namespace

void run_preview() {
    arm_failure_trap();
    // Standard output carries the log's bytes alone: no banner, progress or beep.
    console_abandon();
    CounterLine const counter;
    if (standard_output_closed_at_start()) {
        // The preview's bytes are all it makes: lost without a word, it would read as done.
        throw RunFailure{BAD_FILE_NAME_OR_NUMBER,     FailureText("standard output"),
                         locations::open_run_log,     "writing the preview",
                         "standard output is closed", 0};
    }
    bool const absent = !open_wp_file_to_read();
    open_run_log_on_standard_output();

    std::int64_t record_counter = 0;
    std::int64_t updated_counter = 0;
    WpRecord record;
    bool const have_file = wp_file_descriptor() >= 0;
    bool const to_terminal = ::isatty(STDOUT_FILENO) == 1;
    std::array<char, 8> shown{};
    for (;;) {
        stop_if_asked(record_counter);
        ++record_counter;
        if (!have_file || !read_wp_record(record_counter, record)) {
            break;
        }
        std::int32_t const first = first_date(record);
        std::int32_t const second = second_date(record);
        if (needs_repair(first, second)) {
            // The same values, in the same order, as the run's detail line.
            std::string_view ident = ident_text(record, record_counter);
            if (to_terminal) {
                ident = shown_on_terminal(ident, shown);
            }
            write_detail_line(ident, first, second, day_value(second) - day_value(first));
            ++updated_counter;
        }
        preview_counter_show(record_counter);
    }
    std::int64_t const records_checked = record_counter - 1;
    if (have_file) {
        close_wp_file();
    }
    preview_counter_erase();
    stop_if_asked(records_checked);
    let_run_complete();
    write_summary_counts(static_cast<float>(records_checked), static_cast<float>(updated_counter));
    write_closing_line(PREVIEW_LABEL);
    close_run_log();
    if (absent) {
        tell_absent_wp_file(" is absent: a run would create it empty");
    }
    end_program();
}
