// signals.cpp -- Ctrl-C, Ctrl-\ and the terminal's keyboard settings during the run.
#include "platform/signals.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_terminal{};
volatile std::sig_atomic_t terminal_changed = 0;

void ignore(int signal_number) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(signal_number, &ignored, nullptr);
}

// A hang-up or a termination still ends the run, but leaves the keyboard as found.
extern "C" void restore_and_die(int signal_number) {
    if (terminal_changed && in_foreground()) {
        set_terminal_attributes(saved_terminal);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void restore_on(int signal_number) {
    struct sigaction found {};
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction handler {};
    handler.sa_handler = restore_and_die;
    sigemptyset(&handler.sa_mask);
    sigaction(signal_number, &handler, nullptr);
}

} // namespace

bool in_foreground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

int set_terminal_attributes(termios const& attributes) {
    // Callers check that we are in the foreground; should the shell move us to the
    // background just after, SIGTTOU would stop us for good, so it is held meanwhile.
    sigset_t tty_output{};
    sigset_t previous{};
    sigemptyset(&tty_output);
    sigaddset(&tty_output, SIGTTOU);
    sigprocmask(SIG_BLOCK, &tty_output, &previous);
    int const result = tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

void ignore_broken_pipes() {
    ignore(SIGPIPE);
}

void quiet_keyboard_and_signals(bool stdin_is_console) {
    ignore(SIGINT);
    ignore(SIGQUIT);
    ignore(SIGPIPE); // a console reader that goes away must not stop the repair
    ignore(SIGXFSZ); // a file-size limit is reported as a full disk instead

    // Changing the terminal from a background job would stop us with SIGTTOU.
    if (!stdin_is_console || !in_foreground() || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        return;
    }
    termios quiet = saved_terminal;
    // No echo of typed keys or "^C" into the screen, and no flushed output on Ctrl-C.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= NOFLSH;
    restore_on(SIGTERM);
    restore_on(SIGHUP);
    if (set_terminal_attributes(quiet) == 0) {
        terminal_changed = 1;
    }
}

void restore_keyboard_and_signals() {
    // A job in the background must not put its settings over those of the job in front; the
    // shell put back its own when it stopped us.
    if (terminal_changed && in_foreground()) {
        set_terminal_attributes(saved_terminal);
        terminal_changed = 0;
    }
    // Ctrl-C and Ctrl-\ stay ignored to the last instruction: put back before the exit, they
    // could turn a run that has closed its files into one killed by the signal.
}

bool run_keyboard_settings(termios& found) {
    found = saved_terminal;
    return terminal_changed != 0;
}
