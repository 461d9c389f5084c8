// repair_run.cpp -- the scan, the 30-day rule and the 20-day correction.
#include "run/repair_run.h"

#include "output/run_log.h"
#include "output/run_report.h"
#include "platform/ending.h"
#include "platform/fixed_text.h"
#include "platform/standard_streams.h"
#include "platform/user_files.h"
#include "platform/work_directory.h"
#include "wpfile/undo_file.h"
#include "wpfile/wp_file.h"

bool needs_repair(std::int32_t first_date, std::int32_t second_date) {
    // In 64 bits: the difference of two 32-bit stamps need not fit in 32.
    std::int64_t const span = std::int64_t{second_date} - std::int64_t{first_date};
    return span > std::int64_t{SPAN_LIMIT_DAYS} * SECONDS_PER_DAY;
}

std::int32_t corrected_first_date(std::int32_t second_date) {
    // Cannot overflow for a record that needs repair: its second stamp lies more than 30
    // days above the smallest stamp.
    return static_cast<std::int32_t>(std::int64_t{second_date} - RESET_SPAN_SECONDS);
}

float day_value(std::int32_t stamp) {
    // The double quotient is close enough to the exact one that rounding it to single
    // precision gives the correctly rounded single quotient.
    return static_cast<float>(static_cast<double>(stamp) / SECONDS_PER_DAY);
}

void tell_absent_wp_file(std::string_view what) {
    FixedText<512> note;
    note.put(message_prefix()).put(WP_FILE_NAME).put(what);
    if (OtherNames const others = names_in_other_case(WP_FILE_NAME); !others.view().empty()) {
        note.put("; the directory has ").put(others.view());
    }
    write_to_standard_error(note.cut_to_leave(1).put("\n").view());
}

void run_repair() {
    arm_failure_trap();
    show_banner();
    bool const created = open_wp_file();
    open_run_log();
    // After the log's lock, so a run refused there creates no undo file; before the log is
    // taken over, so a run refused at its undo file leaves the last log as it was.
    open_undo_file();
    begin_run_log();

    // Exact 64-bit counts: a float counter would stop advancing at 2^24 records.
    std::int64_t record_counter = 0;
    std::int64_t updated_counter = 0;
    WpRecord record;
    for (;;) {
        stop_if_signalled(record_counter);
        ++record_counter;
        if (!read_wp_record(record_counter, record)) {
            break;
        }
        std::int32_t const first = first_date(record);
        std::int32_t const second = second_date(record);
        if (needs_repair(first, second)) {
            float const first_days = day_value(first);
            float const second_days = day_value(second);
            std::string_view const ident = ident_text(record, record_counter);
            std::int32_t const corrected = corrected_first_date(second);
            // The undo line first: when it cannot be written, the log names no repair that
            // was not made. An undo line for a repair not yet made restores nothing.
            write_undo_entry(record_counter, first, corrected, second);
            write_detail_line(ident, first, second, second_days - first_days);
            set_first_date(record, corrected);
            write_wp_record(record_counter, record);
            note_repair_logged(record_counter);
            ++updated_counter;
        }
        show_progress(static_cast<float>(record_counter));
    }
    std::int64_t const records_checked = record_counter - 1;

    // The summary claims the repairs: they are on the medium, and WP.SYS closed without a
    // failure, before it is written.
    sync_wp_file();
    close_wp_file();
    finish_undo_file();
    stop_if_signalled(records_checked);
    let_run_complete();
    write_summary(static_cast<float>(records_checked), static_cast<float>(updated_counter));
    close_run_log();
    if (created) {
        // Told once the run has completed: a run that stops has its one failure line.
        tell_absent_wp_file(" was absent and has been created empty");
    }
    beep();
    end_program();
}
