// undo_run.cpp -- the undo: each entry of an undo file checked against WP.SYS as it is now,
// and the old first stamp written back only where both stamps are still the run's.
#include "run/undo_run.h"

#include "output/console.h"
#include "output/run_log.h"
#include "platform/ending.h"
#include "platform/errno_failures.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/fixed_text.h"
#include "platform/standard_streams.h"
#include "platform/user_files.h"
#include "platform/work_directory.h"
#include "run/repair_run.h"
#include "wpfile/undo_file.h"
#include "wpfile/undo_lines.h"
#include "wpfile/wp_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace {

char const* undo_path = nullptr;
OpenFile report;
OpenFile lock_file;

// The undo file read in pieces: a file of any length in a fixed amount of memory.
struct LineReader {
    int descriptor = -1;
    std::array<char, 64 * 1024> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
    bool skipping = false; // inside a line longer than the buffer
    std::int64_t number = 0;
};
LineReader reader;

enum class LineKind { whole, too_long, cut, none };

[[noreturn]] void fail(std::uint16_t number, std::string_view suffix, Location location,
                       std::string_view doing, std::string_view rule, int error) {
    throw RunFailure{number, FailureText::path(undo_path, suffix), location, doing, rule, error};
}

void fill_reader() {
    if (reader.start > 0) {
        std::memmove(reader.buffer.data(), reader.buffer.data() + reader.start,
                     reader.end - reader.start);
        reader.end -= reader.start;
        reader.start = 0;
    }
}

LineKind next_line(std::string_view& line) {
    for (;;) {
        char* const from = reader.buffer.data() + reader.start;
        char* const found = std::find(from, reader.buffer.data() + reader.end, '\n');
        if (found != reader.buffer.data() + reader.end) {
            line = std::string_view(from, static_cast<std::size_t>(found - from));
            reader.start = static_cast<std::size_t>(found - reader.buffer.data()) + 1;
            bool const skipped = reader.skipping;
            reader.skipping = false;
            ++reader.number;
            if (!skipped) {
                return LineKind::whole;
            }
            return LineKind::too_long;
        }
        fill_reader();
        if (reader.end == reader.buffer.size()) {
            reader.skipping = true; // a line that long is no line of ours
            reader.end = 0;
        }
        ssize_t const count = read_next(reader.descriptor, reader.buffer.data() + reader.end,
                                        reader.buffer.size() - reader.end);
        if (count < 0) {
            fail(transfer_failure(static_cast<int>(-count)), {}, locations::read_undo_file,
                 "reading the undo file", {}, static_cast<int>(-count));
        }
        if (count == 0) {
            if (reader.end == 0 && !reader.skipping) {
                return LineKind::none;
            }
            line = std::string_view(reader.buffer.data(), reader.end);
            reader.start = reader.end = 0;
            bool const skipped = reader.skipping;
            reader.skipping = false;
            ++reader.number;
            return skipped ? LineKind::too_long : LineKind::cut;
        }
        reader.end += static_cast<std::size_t>(count);
    }
}

// " line 12"
std::string_view line_suffix(std::int64_t number, std::array<char, 32>& text) {
    std::memcpy(text.data(), " line ", 6);
    char* const end = std::to_chars(text.data() + 6, text.data() + text.size(), number).ptr;
    return std::string_view(text.data(), static_cast<std::size_t>(end - text.data()));
}

// The undo's report lines and messages.
using Text = FixedText<512>;

void open_undo_input() {
    OpenResult const opened = open_for_reading(undo_path);
    if (!opened.ok()) {
        std::uint16_t const number = opened.number != 0 ? opened.number
                                     : opened.error == ENOENT
                                         ? FILE_NOT_FOUND
                                         : log_open_failure(OpenStep::open_existing, opened.error);
        // A rule's refusal has no system reason, as with the run's files.
        fail(number, {}, locations::read_undo_file, "opening the undo file", opened.rule,
             opened.rule.empty() ? opened.error : 0);
    }
    reader.descriptor = opened.descriptor;
    FileUse const use = file_use(opened.descriptor);
    if (use.error != 0 || use.any()) {
        std::string_view const rule = use.by_open_file         ? "the undo file is WP.SYS"
                                      : use.by_standard_output ? "the undo file is standard output"
                                                               : "the undo file is standard error";
        fail(use.error != 0 ? transfer_failure(use.error) : PERMISSION_DENIED, {},
             locations::read_undo_file, "checking the undo file",
             use.error != 0 ? std::string_view{} : rule, use.error);
    }
}

// The undo file must belong to this very WP.SYS: another one's entries would be written
// into records they were never taken from.
void check_header() {
    std::string_view line;
    std::array<char, 32> suffix{};
    LineKind const kind = next_line(line);
    if (kind == LineKind::none) {
        // A run writes its header even when it repairs nothing: an empty file is what a run
        // killed between creating it and writing that line leaves.
        Text note;
        write_to_standard_error(note.put(message_prefix())
                                    .put_shown(undo_path)
                                    .put(": empty: a run killed before it wrote the first line "
                                         "leaves it so; nothing to give back\n")
                                    .view());
        return;
    }
    UndoHeader header;
    std::string_view reason =
        kind != LineKind::whole ? "the first line is damaged" : parse_undo_header(line, header);
    if (!reason.empty()) {
        fail(PATH_FILE_ACCESS_ERROR, line_suffix(1, suffix), locations::read_undo_file,
             "checking the undo file", reason, 0);
    }
    FileIdentity const here = file_identity(wp_file_descriptor());
    if (here.error != 0) {
        fail(transfer_failure(here.error), {}, locations::read_undo_file, "naming WP.SYS", {},
             here.error);
    }
    // Where the file system keeps no birth time, device and inode are all there is to go by.
    bool const same_file = here.device == header.device && here.inode == header.inode;
    bool const birth_compared = header.birth_recorded && header.birth.known;
    if (same_file && (!birth_compared || here.birth == header.birth)) {
        return;
    }
    std::array<char, 32> birth{};
    static Text detail;
    detail.put(message_prefix())
        .put_shown(undo_path)
        .put(" was written for ")
        .put_shown(header.path)
        .put(" (device ")
        .number(header.device)
        .put(", inode ")
        .number(header.inode);
    if (birth_compared) {
        detail.put(", born ").put(birth_text(header.birth, birth));
    }
    detail.put("); WP.SYS here is device ").number(here.device).put(", inode ").number(here.inode);
    if (birth_compared) {
        detail.put(here.birth.known ? ", born " : ", with no birth time told")
            .put(here.birth.known ? birth_text(here.birth, birth) : "");
    }
    write_to_standard_error(detail.put("\n").view());
    std::string_view const rule =
        !same_file ? "it belongs to another WP.SYS"
        : here.birth.known
            ? "it belongs to another WP.SYS: same device and inode, another birth time"
            : "WP.SYS tells no birth time to compare with the one recorded";
    fail(PATH_FILE_ACCESS_ERROR, line_suffix(1, suffix), locations::read_undo_file,
         "checking the undo file", rule, 0);
}

// The lock a run takes, so that no run works on WP.SYS meanwhile. The log is only opened,
// never written; when there is none, an empty one holds the lock and stays: removing it could
// take from under a run the name of the log it has just opened.
void lock_out_runs() {
    OpenResult opened = open_existing_file(LOG_FILE_NAME, Access::read_only);
    if (!opened.ok() && opened.number == 0 && opened.error == ENOENT) {
        opened = create_new_file(LOG_FILE_NAME, Access::read_only);
        if (!opened.ok() && opened.number == 0 && opened.error == EEXIST) {
            opened = open_existing_file(LOG_FILE_NAME, Access::read_only);
        }
    }
    if (!opened.ok()) {
        std::uint16_t const number = opened.number != 0
                                         ? opened.number
                                         : log_open_failure(OpenStep::open_existing, opened.error);
        throw RunFailure{number,
                         FailureText(LOG_FILE_NAME),
                         locations::undo_lock,
                         "opening the log to lock it",
                         opened.rule,
                         opened.error};
    }
    if (FileUse const use = file_use(opened.descriptor); use.error != 0 || use.any()) {
        // A log that is WP.SYS under another name: the lock would be on WP.SYS itself.
        ::close(opened.descriptor);
        throw RunFailure{use.error != 0 ? transfer_failure(use.error) : PERMISSION_DENIED,
                         FailureText(LOG_FILE_NAME),
                         locations::undo_lock,
                         "checking who else writes the log",
                         use.error != 0 ? std::string_view{}
                                        : "the log is WP.SYS under another name",
                         use.error};
    }
    // WP.SYS was checked the same way when it was opened: standard error is neither.
    standard_error_checked();
    lock_file = OpenFile{};
    lock_file.descriptor = opened.descriptor;
    lock_file.name = LOG_FILE_NAME;
    lock_file.close_location = locations::undo_lock;
    enter_open_file(lock_file);
    if (int const error = lock_exclusively(opened.descriptor); error != 0) {
        throw lock_failure(error, locations::undo_lock);
    }
    lock_directory_or_fail(locations::undo_lock);
}

// A run started beside us finds the directory's lock held; should the log that held the
// run's lock have gone all the same, the undo does not call itself done.
void check_lock_still_held() {
    if (auto const failure =
            name_lost_failure(lock_file.descriptor, LOG_FILE_NAME, PATH_FILE_ACCESS_ERROR,
                              locations::undo_lock, "checking the log still holds the lock",
                              "the log was removed or replaced during the undo")) {
        throw *failure;
    }
}

void release_lock() {
    close_file(lock_file);
}

void open_report() {
    open_buffered_standard_output(report, STANDARD_OUTPUT_NAME, locations::undo_lock,
                                  "taking standard output for the report");
    report.close_location = locations::close_undo_file;
    report.write_out_location = locations::write_undo_file;
}

void report_line(Text const& text) {
    write_buffered(report, text.view());
}

struct Counts {
    std::int64_t entries = 0;
    std::int64_t restored = 0;
    std::int64_t as_before = 0;
    std::int64_t left = 0;
    std::int64_t bad = 0;
};

void tell_bad_line(std::int64_t number, std::string_view reason) {
    Text text;
    text.put(message_prefix())
        .put_shown(undo_path)
        .put(" line ")
        .number(number)
        .put(": ")
        .put(reason)
        .put("; nothing written for it\n");
    write_to_standard_error(text.view());
}

// Why an entry that parses is still no repair of ours, or empty.
std::string_view check_entry(UndoEntry const& entry) {
    if (entry.record > std::numeric_limits<off_t>::max() / static_cast<off_t>(WP_RECORD_SIZE)) {
        return "the record number is beyond any file";
    }
    if (!needs_repair(entry.old_first, entry.second) ||
        entry.new_first != corrected_first_date(entry.second)) {
        return "not a repair this program makes";
    }
    return {};
}

void undo_entry(UndoEntry const& entry, Counts& counts) {
    ++counts.entries;
    WpRecord record;
    Text text;
    if (!read_wp_record(entry.record, record)) {
        ++counts.left;
        report_line(
            text.put("left      record ").number(entry.record).put(": WP.SYS ends before it\n"));
        return;
    }
    std::int32_t const first = first_date(record);
    std::int32_t const second = second_date(record);
    if (second == entry.second && first == entry.new_first) {
        set_first_date(record, entry.old_first);
        write_wp_record(entry.record, record);
        ++counts.restored;
        report_line(text.put("restored  record ")
                        .number(entry.record)
                        .put(": first stamp ")
                        .number(entry.new_first)
                        .put(" back to ")
                        .number(entry.old_first)
                        .put("\n"));
    } else if (second == entry.second && first == entry.old_first) {
        ++counts.as_before;
        report_line(text.put("as before record ")
                        .number(entry.record)
                        .put(": first stamp already ")
                        .number(entry.old_first)
                        .put("\n"));
    } else {
        // Changed since the run, by its owner or by hand: theirs to keep.
        ++counts.left;
        report_line(text.put("left      record ")
                        .number(entry.record)
                        .put(": changed since the run (stamps now ")
                        .number(first)
                        .put(" and ")
                        .number(second)
                        .put(", the run left ")
                        .number(entry.new_first)
                        .put(" and ")
                        .number(entry.second)
                        .put(")\n"));
    }
}

} // namespace

void run_undo(char const* path) {
    undo_path = path;
    arm_failure_trap();
    // Standard output carries the report alone: no banner, progress or beep.
    console_abandon();
    open_wp_file_to_undo();
    open_undo_input();
    check_header();
    lock_out_runs();
    open_report();

    Counts counts;
    std::int64_t last_record = 0; // where a stopping signal is told to have stopped it
    for (;;) {
        stop_if_signalled(last_record);
        std::string_view line;
        LineKind const kind = next_line(line);
        if (kind == LineKind::none) {
            break;
        }
        UndoEntry entry;
        std::string_view reason = kind == LineKind::too_long ? "the line is too long"
                                  : kind == LineKind::cut
                                      ? "the line is cut off: the file ends inside it"
                                      : parse_undo_entry(line, entry);
        if (reason.empty()) {
            reason = check_entry(entry);
        }
        if (!reason.empty()) {
            ++counts.bad;
            tell_bad_line(reader.number, reason);
            continue;
        }
        undo_entry(entry, counts);
        last_record = entry.record;
    }

    sync_wp_file();
    close_wp_file();
    stop_if_signalled(last_record);
    check_lock_still_held();
    let_run_complete();
    release_lock();
    Text summary;
    report_line(summary.put("undo from ")
                    .put_shown(undo_path)
                    .put(": ")
                    .number(counts.entries)
                    .put(" entries, ")
                    .number(counts.restored)
                    .put(" restored, ")
                    .number(counts.as_before)
                    .put(" as before, ")
                    .number(counts.left)
                    .put(" left, ")
                    .number(counts.bad)
                    .put(" bad lines\n"));
    close_file(report);
    set_exit_status(counts.bad != 0 ? UNDO_BAD_LINES : counts.left != 0 ? UNDO_ENTRIES_LEFT : 0);
    end_program();
}
