// ending.cpp -- the failure trap, printed failures and the ways the program ends.
#include "platform/ending.h"

#include "output/console.h"
#include "output/run_log.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/key_prompt.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/user_files.h"
#include "platform/work_directory.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

TrapState trap_state = TrapState::disarmed;
std::uint8_t exit_status = 0;
std::uint16_t reported_failure = 0;
bool stdin_is_console = false;
bool stdout_is_console = false;

// A caught failure is quiet on standard output, but still told on standard error and in
// the exit status, so that a failed run never looks like a completed one.
bool have_caught_failure = false;
RunFailure caught_failure;

bool standard_error_shares_a_run_file = false;
bool standard_output_closed = false;

// Set as the ending begins: a failure raised from then on is raised inside main's catch, where
// an exception is current although none escaped.
bool ending_begun = false;

// The last record the run has checked, for the line that tells where a signal stopped it.
std::int64_t records_checked_so_far = 0;
// Past the last stop check: the summary is being written, the run is complete.
bool run_completing = false;

// Every text of the ending is a FixedText: when memory has run out, nothing of the ending may
// need more.
using Line = FixedText<512>;

// A closed standard stream would hand its number to WP.SYS, and console output would then
// land in the record file.
void open_missing_standard_streams() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            standard_output_closed = standard_output_closed || descriptor == STDOUT_FILENO;
            int const opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
            if (opened >= 0 && opened != descriptor) {
                ::dup2(opened, descriptor);
                ::close(opened);
            }
        }
    }
}

void write_standard_error(std::string_view text) {
    if (standard_error_shares_a_run_file) {
        return;
    }
    write_to_standard_error(text);
}

void tell_failure(RunFailure const& failure) {
    Line line;
    line.put(message_prefix()).put(describe_failure(failure).view()).cut_to_leave(1).put("\n");
    write_standard_error(line.view());
}

// The console text that standard output could not take, other than by a reader that left.
void tell_lost_console_text() {
    int const error = standard_output_lost_error();
    if (error == 0) {
        return;
    }
    std::array<char, 64> reason{};
    Line line;
    line.put(message_prefix())
        .put("standard output: the console text was lost (")
        .put(::strerror_r(error, reason.data(), reason.size()))
        .put(")\n");
    write_standard_error(line.view());
}

// Output held back because standard output is a regular file that was never shown not to be
// a file of the run: a check that could not tell keeps every byte out of it.
void settle_held_standard_output() {
    if (!console_output_held()) {
        return;
    }
    console_settle_held_output(may_be_a_run_file(STDOUT_FILENO));
}

Line failure_message(RunFailure const& failure) {
    Line line;
    line.put("\r\n")
        .put(failure_text(failure.number))
        .put(" in line No line number in module KRONFIX  at address ")
        .hex4(failure.location.subsystem)
        .put(":")
        .hex4(failure.location.operation)
        .put("\r\n");
    return line;
}

// The printed form of a failure, and the status and key prompt that go with it.
void print_failure(RunFailure const& failure) {
    exit_status = 255;
    reported_failure = failure.number;
    standard_output_write(failure_message(failure).view());
    // Standard output may be a file nobody reads in an unattended run: the reason goes to
    // standard error as well, after the message.
    standard_output_flush();
    tell_failure(failure);
}

void close_every_file() {
    while (OpenFile* file = first_open_file()) {
        try {
            close_file(*file);
        } catch (RunFailure const& failure) {
            // The file has left the registry already, so each file is closed once.
            print_failure(failure);
        }
    }
}

// A signal asked the run to stop: the files are closed (the log's lines written out, no
// summary), the terminal is as found, standard error says where it stopped, and the
// process ends by that signal.
[[noreturn]] void end_by_signal(int signal_number) {
    ending_begun = true;
    trap_state = TrapState::disarmed;
    settle_held_standard_output();
    console_finish();
    standard_output_flush();
    close_every_file();
    tell_repairs_missing_from_log();
    standard_output_flush();
    restore_keyboard_and_signals();
    char spare[16];
    Line line;
    line.put(message_prefix()).put("stopped by ");
    line.put(signal_name(signal_number, spare));
    line.put(records_checked_so_far == 0 ? " before any record of WP.SYS was checked"
                                         : " after checking WP.SYS record ");
    if (records_checked_so_far != 0) {
        line.number(records_checked_so_far);
    }
    line.put("\n");
    write_standard_error(line.view());
    die_by_signal(signal_number);
}

// With the address space this short at start, the C++ runtime has no memory put by for the
// exceptions it throws, and a failure that cannot be thrown ends in std::terminate. That ends
// the program as out of memory, as any failure would end it: the log's lines written, the
// terminal restored; never an abort. The reserve gives the ending room to work in.
constexpr std::size_t ENDING_RESERVE = 64 * 1024;
void* ending_reserve = nullptr;

[[noreturn]] void end_as_out_of_memory() {
    static bool ending = false;
    std::free(ending_reserve);
    ending_reserve = nullptr;
    if (ending) {
        // The ending itself could not go on: what is left is to say so, built without memory,
        // and to give back the terminal.
        tell_repairs_missing_from_log();
        Line line;
        write_standard_error(
            line.put(message_prefix()).put("memory: Out of memory (ending the program)\n").view());
        restore_keyboard_and_signals();
        std::_Exit(OUT_OF_MEMORY);
    }
    ending = true;
    if (std::current_exception() != nullptr && !ending_begun) {
        // An exception that escaped: the program's own fault, left to end it as it would.
        std::abort();
    }
    handle_failure(RunFailure{
        OUT_OF_MEMORY, FailureText("memory"), locations::memory, "raising a failure", {}, 0});
}

} // namespace

void start_up() {
    // Not written to: an address-space or commit limit charges the reserve when it is taken,
    // not when its pages are first touched, so untouched it gives the ending the same room,
    // and no start pays for faulting in its 16 pages.
    ending_reserve = std::malloc(ENDING_RESERVE);
    std::set_terminate(end_as_out_of_memory);
    open_missing_standard_streams();
    // The time zone is read now: the summary's clock must not need memory at the end.
    tzset();
    stdin_is_console = ::isatty(STDIN_FILENO) == 1;
    stdout_is_console = ::isatty(STDOUT_FILENO) == 1;
    quiet_keyboard_and_signals(stdin_is_console);
    console_start(stdout_is_console);
}

void refuse_file_in_use(int descriptor, FileUse use, std::string_view name, Location location,
                        std::string_view rule) {
    ::close(descriptor);
    if (use.by_standard_output) {
        console_abandon();
    }
    if (use.by_standard_error) {
        standard_error_shares_a_run_file = true;
    }
    throw RunFailure{PERMISSION_DENIED,
                     FailureText(name),
                     location,
                     "checking who else writes the file",
                     rule,
                     0};
}

bool standard_output_closed_at_start() {
    return standard_output_closed;
}

void arm_failure_trap() {
    trap_state = TrapState::armed;
}

TrapState failure_trap_state() {
    return trap_state;
}

void set_exit_status(std::uint8_t status) {
    exit_status = status;
}

void beep() {
    standard_output_write("\a");
}

void stop_if_signalled(std::int64_t records_checked) {
    records_checked_so_far = records_checked;
    if (int const signal_number = stop_signal(); signal_number != 0) {
        end_by_signal(signal_number);
    }
}

void let_run_complete() {
    run_completing = true;
}

void handle_failure(RunFailure const& failure) {
    ending_begun = true;
    // Number 0 would read as success: no path raises it, but it is never taken for one.
    if (trap_state != TrapState::armed || failure.number == 0 || failure.number > 255) {
        report_failure(failure);
    }
    trap_state = TrapState::handling;
    have_caught_failure = true;
    caught_failure = failure;
    exit_status = static_cast<std::uint8_t>(failure.number);
    beep();
    end_program();
}

void report_failure(RunFailure const& failure) {
    ending_begun = true;
    trap_state = TrapState::disarmed;
    settle_held_standard_output();
    console_finish();
    print_failure(failure);
    end_program();
}

void end_program() {
    ending_begun = true;
    trap_state = TrapState::disarmed;
    settle_held_standard_output();
    console_finish();
    standard_output_flush();
    if (have_caught_failure) {
        have_caught_failure = false;
        tell_failure(caught_failure);
    }
    close_every_file();
    tell_repairs_missing_from_log();
    // A job in the background cannot read a key, and must not take the terminal to wait.
    if (reported_failure != 0 && stdin_is_console && stdout_is_console && in_foreground() &&
        stop_signal() == 0) {
        show_key_prompt();
    }
    standard_output_flush();
    restore_keyboard_and_signals();
    tell_lost_console_text();
    if (int const signal_number = stop_signal(); signal_number != 0 && !run_completing) {
        // Came while the program was ending: the files are closed, and the parent still
        // learns that the signal ended us.
        end_by_signal(signal_number);
    }
    std::exit(exit_status);
}
