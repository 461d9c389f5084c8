// signals.h -- what the keyboard and the environment may do to the running program.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>
#include <termios.h>

// A closed reader of standard output must not kill the program, --help included.
void ignore_broken_pipes();

// Ctrl-C and Ctrl-\ are ignored, and on a terminal typed keys are neither echoed nor
// allowed to flush its output; a closed reader and the file-size limit stop killing us.
// Every other signal that would end the process (hang-up, termination, the user signals,
// timers, the CPU limit, ...) is caught instead, so the run can stop between two records;
// one the caller ignored stays ignored.
void quiet_keyboard_and_signals(bool stdin_is_console);
// Puts the terminal's keyboard settings back; the signals stay as they are until the exit.
void restore_keyboard_and_signals();
// Whether our process group is the terminal's foreground job.
bool in_foreground();
// tcsetattr on standard input, not stopped if we are moved to the background meanwhile.
int set_terminal_attributes(termios const& attributes);

// The caught signal that asks the run to stop, 0 while none has come.
int stop_signal();
// A signal mask saved before a stop came, about to be put back: once a stop is pending, the
// clock that interrupts waits must get through whatever the caller started us with.
void keep_stop_clock_unblocked(sigset_t& mask);
// "SIGTERM", "SIGRTMIN+3", or "signal 99".
std::string_view signal_name(int signal_number, char (&spare)[16]);
// Ends the process by `signal_number` at its default action, so the parent sees it in the
// wait status.
[[noreturn]] void die_by_signal(int signal_number);

// The keyboard settings found at start; false when the run left the terminal's as they were.
bool run_keyboard_settings(termios& found);
