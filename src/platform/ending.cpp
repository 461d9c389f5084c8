// ending.cpp -- the failure trap, printed failures and the one way the program ends.
#include "platform/ending.h"

#include "output/console.h"
#include "platform/files.h"
#include "platform/key_prompt.h"
#include "platform/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// A closed standard stream would hand its number to WP.SYS, and console output would then
// land in the record file.
void open_missing_standard_streams() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            int const opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
            if (opened >= 0 && opened != descriptor) {
                ::dup2(opened, descriptor);
                ::close(opened);
            }
        }
    }
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

bool standard_error_shares_a_run_file = false;

void tell_caught_failure() {
    if (standard_error_shares_a_run_file) {
        return;
    }
    std::string line = "kronfix: ";
    line += caught_failure.subject;
    line += ": ";
    line += failure_text(caught_failure.number);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t const count = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (count <= 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
}

// The printed form of a failure, and the status and key prompt that go with it.
void print_failure(RunFailure const& failure) {
    exit_status = 255;
    reported_failure = failure.number;
    standard_output_write(failure_message(failure));
}

} // namespace

void start_up() {
    open_missing_standard_streams();
    stdin_is_console = ::isatty(STDIN_FILENO) == 1;
    stdout_is_console = ::isatty(STDOUT_FILENO) == 1;
    quiet_keyboard_and_signals(stdin_is_console);
    console_start(stdout_is_console);
}

void refuse_file_in_use(int descriptor, FileUse use, std::string_view name, Location location) {
    ::close(descriptor);
    if (use.by_standard_output) {
        console_abandon();
    }
    if (use.by_standard_error) {
        standard_error_shares_a_run_file = true;
    }
    throw RunFailure{PERMISSION_DENIED, std::string(name), location};
}

void arm_failure_trap() {
    trap_state = TrapState::armed;
}

TrapState failure_trap_state() {
    return trap_state;
}

void beep() {
    standard_output_write("\a");
}

std::string failure_message(RunFailure const& failure) {
    std::string message = "\r\n";
    message += failure_text(failure.number);
    message += " in line No line number in module KRONFIX  at address ";
    message += hex4(failure.location.subsystem);
    message += ':';
    message += hex4(failure.location.operation);
    message += "\r\n";
    return message;
}

void handle_failure(RunFailure const& failure) {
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
    trap_state = TrapState::disarmed;
    console_finish();
    print_failure(failure);
    end_program();
}

void end_program() {
    trap_state = TrapState::disarmed;
    console_finish();
    standard_output_flush();
    if (have_caught_failure) {
        have_caught_failure = false;
        tell_caught_failure();
    }
    while (OpenFile* file = first_open_file()) {
        try {
            close_file(*file);
        } catch (RunFailure const& failure) {
            // The file has left the registry already, so each file is closed once.
            print_failure(failure);
        }
    }
    // A job in the background cannot read a key, and must not take the terminal to wait.
    if (reported_failure != 0 && stdin_is_console && stdout_is_console && in_foreground()) {
        show_key_prompt();
    }
    standard_output_flush();
    restore_keyboard_and_signals();
    std::exit(exit_status);
}
