// run_log.cpp -- opening, filling and closing the run log.
#include "output/run_log.h"

#include "output/console.h"
#include "platform/ending.h"
#include "platform/errno_failures.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/fixed_text.h"
#include "platform/standard_streams.h"
#include "platform/user_files.h"
#include "platform/work_directory.h"

#include <array>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

OpenFile log_file;
int column = 0;
std::uint64_t handed = 0; // bytes given to the log's buffer

// The latest repairs with where their lines end in the log: a write-out that fails leaves at
// most a buffer's worth of lines unwritten, far fewer than this holds.
struct LoggedRepair {
    std::int64_t record = 0;
    std::uint64_t line_end = 0;
};
std::array<LoggedRepair, 64> latest_repairs{};
std::int64_t repairs_noted = 0;
std::int64_t first_repair = 0;

[[noreturn]] void fail_open(OpenStep step, OpenResult const& result) {
    throw open_failure(result, log_open_failure(step, result.error), LOG_FILE_NAME,
                       locations::open_run_log,
                       step == OpenStep::create ? "creating the log" : "opening the log");
}

constexpr std::string_view HELD_BY_ANOTHER_RUN = "another run holds the log";

std::string_view use_rule(FileUse const& use) {
    if (use.by_open_file) {
        return use.open_file_name == "WP.SYS" ? "the log is WP.SYS under another name"
                                              : "the log is the undo file under another name";
    }
    return use.by_standard_output ? "the log is standard output" : "the log is standard error";
}

} // namespace

void open_run_log() {
    OpenResult opened = open_existing_file(LOG_FILE_NAME, Access::write_only);
    if (!opened.ok() && opened.number == 0 && opened.error == ENOENT) {
        opened = create_new_file(LOG_FILE_NAME, Access::write_only);
        if (!opened.ok() && opened.number == 0 && opened.error == EEXIST) {
            // Another run created it just now: open that one, whose lock then tells.
            OpenResult const again = open_existing_file(LOG_FILE_NAME, Access::write_only);
            if (again.ok() || again.error != ENOENT) {
                opened = again;
            }
        }
        if (!opened.ok()) {
            fail_open(OpenStep::create, opened);
        }
    } else if (!opened.ok()) {
        fail_open(OpenStep::open_existing, opened);
    }
    int const descriptor = opened.descriptor;
    FileUse const use = file_use(descriptor);
    if (use.error != 0) {
        ::close(descriptor);
        throw RunFailure{transfer_failure(use.error),
                         FailureText(LOG_FILE_NAME),
                         locations::open_run_log,
                         "checking who else writes the log",
                         {},
                         use.error};
    }
    if (use.any()) {
        // A log that is WP.SYS under another name would be cut to nothing by its first
        // write-out; one that is also standard output would be written over by it.
        refuse_file_in_use(descriptor, use, LOG_FILE_NAME, locations::open_run_log, use_rule(use));
    }
    // WP.SYS was checked the same way when it was opened: standard output is neither.
    console_output_checked();
    standard_error_checked();
    // Two runs side by side would mix their lines, or one's summary would follow the other's
    // repairs. The lock is on the log only: WP.SYS's owner must never wait for us.
    if (int const error = lock_exclusively(descriptor); error != 0) {
        ::close(descriptor);
        throw lock_failure(error, locations::lock_run_log);
    }
    // Beside the log's lock, one that no removal of the log can undo.
    try {
        lock_directory_or_fail(locations::lock_run_log);
    } catch (RunFailure const&) {
        ::close(descriptor);
        throw;
    }
    // A log removed or renamed between our open and our lock (an undo's, say) would take
    // this run's lines with it.
    if (auto const failure =
            name_lost_failure(descriptor, LOG_FILE_NAME, PERMISSION_DENIED, locations::lock_run_log,
                              "locking the log", "the log was removed or replaced meanwhile")) {
        ::close(descriptor);
        throw *failure;
    }
    log_file = OpenFile{};
    log_file.descriptor = descriptor;
    log_file.name = LOG_FILE_NAME;
    log_file.close_location = locations::close_run_log;
    log_file.write_out_location = locations::log_write_out;
    log_file.buffered = true;
    log_file.must_keep_its_name = true;
    log_file.cut_pending = false; // until the run takes the log over
    column = 0;
    enter_open_file(log_file);
}

void open_run_log_on_standard_output() {
    open_buffered_standard_output(log_file, STANDARD_OUTPUT_NAME, locations::open_run_log,
                                  "taking standard output for the preview");
    log_file.close_location = locations::close_run_log;
    log_file.write_out_location = locations::log_write_out;
    column = 0;
}

RunFailure lock_failure(int error, Location location) {
    bool const held = error == EWOULDBLOCK;
    return RunFailure{held ? PERMISSION_DENIED : transfer_failure(error),
                      FailureText(LOG_FILE_NAME),
                      location,
                      "locking the log",
                      held ? HELD_BY_ANOTHER_RUN : std::string_view{},
                      held ? 0 : error};
}

void lock_directory_or_fail(Location location) {
    bool opening = false;
    int const error = lock_current_directory(opening);
    if (error == 0) {
        return;
    }
    bool const held = error == EWOULDBLOCK;
    std::uint16_t const number = held                                 ? PERMISSION_DENIED
                                 : error == EMFILE || error == ENFILE ? TOO_MANY_FILES
                                                                      : transfer_failure(error);
    // Held: by a run or an undo, or by anything else that locks the directory (flock(1) on
    // it, say); it cannot be told which, and none may be run beside.
    throw RunFailure{number,
                     FailureText("the directory"),
                     location,
                     opening ? "opening the directory to lock it" : "locking the directory",
                     held ? "another run, undo or flock holds its lock" : std::string_view{},
                     held ? 0 : error};
}

void begin_run_log() {
    log_file.cut_pending = true;
}

void close_run_log() {
    close_file(log_file);
}

void note_repair_logged(std::int64_t record_number) {
    if (repairs_noted == 0) {
        first_repair = record_number;
    }
    latest_repairs[static_cast<std::size_t>(repairs_noted) % latest_repairs.size()] =
        LoggedRepair{record_number, handed};
    ++repairs_noted;
}

void tell_repairs_missing_from_log() {
    static bool told = false;
    if (repairs_noted == 0 || told) {
        return;
    }
    told = true;
    std::int64_t missing = 0;
    std::int64_t first_missing = 0;
    std::int64_t const last_missing =
        latest_repairs[static_cast<std::size_t>(repairs_noted - 1) % latest_repairs.size()].record;
    bool at_least = false;
    if (log_file.name_lost) {
        missing = repairs_noted;
        first_missing = first_repair;
    } else {
        // Lines are written in record order, so what is missing is the latest ones.
        for (std::int64_t index = repairs_noted - 1; index >= 0; --index) {
            if (repairs_noted - index > static_cast<std::int64_t>(latest_repairs.size())) {
                at_least = true;
                break;
            }
            LoggedRepair const& repair =
                latest_repairs[static_cast<std::size_t>(index) % latest_repairs.size()];
            if (repair.line_end <= log_file.stored) {
                break;
            }
            ++missing;
            first_missing = repair.record;
        }
    }
    if (missing == 0) {
        return;
    }
    FixedText<256> line;
    line.put(message_prefix())
        .put("KRONFIX.LST lacks the ")
        .put(missing == 1 ? "line of " : "lines of ")
        .put(at_least ? "at least " : "")
        .number(missing)
        .put(missing == 1 ? " repair made: WP.SYS record " : " repairs made: WP.SYS records ")
        .number(first_missing);
    if (missing > 1) {
        line.put(" to ").number(last_missing);
    }
    write_to_standard_error(line.put("\n").view());
}

void run_log_write(std::string_view bytes) {
    handed += bytes.size();
    for (char const byte : bytes) {
        if (byte == '\r') {
            column = 0;
        } else if (static_cast<unsigned char>(byte) >= 32) {
            ++column;
        }
    }
    write_buffered(log_file, bytes);
}

int run_log_column() {
    return column;
}
