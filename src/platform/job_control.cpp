// job_control.cpp -- Ctrl-Z, fg and bg, and a resized terminal, as the console must know them.
#include "platform/job_control.h"

#include "platform/signals.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

volatile std::sig_atomic_t job_control_attention = 0;

namespace {

volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t resized = 0;

// Set before any handler is installed; `run_settings` changes later only with SIGCONT held.
bool keyboard_changed = false;
termios found_settings{};
termios run_settings{};

// The shell in front owns the terminal's settings while we are not in the foreground.
void put_keyboard_settings(termios const& settings) {
    if (keyboard_changed && in_foreground()) {
        set_terminal_attributes(settings);
    }
}

extern "C" void on_suspend(int) {
    int const saved_errno = errno;
    put_keyboard_settings(found_settings);
    // Stop as the default action would; on continuing, this handler returns and the run goes on.
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &stop, &ours);
    sigset_t stop_signal{};
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop_signal, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop_signal, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void on_resume(int) {
    int const saved_errno = errno;
    put_keyboard_settings(run_settings);
    continued = 1;
    job_control_attention = 1;
    errno = saved_errno;
}

extern "C" void on_resize(int) {
    resized = 1;
    job_control_attention = 1;
}

void handle(int signal_number, void (*handler)(int)) {
    struct sigaction found {};
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &found) != 0 || found.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction ours {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    sigaction(signal_number, &ours, nullptr);
}

} // namespace

void start_job_control() {
    // The run's settings are in force now; the found ones are those the run put aside.
    keyboard_changed =
        run_keyboard_settings(found_settings) && tcgetattr(STDIN_FILENO, &run_settings) == 0;
    handle(SIGTSTP, on_suspend);
    handle(SIGCONT, on_resume);
    handle(SIGWINCH, on_resize);
}

void use_keyboard_settings(termios const& settings) {
    // Held while the settings change, so a continue never puts back half of them.
    sigset_t held{};
    sigset_t previous{};
    sigemptyset(&held);
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &previous);
    run_settings = settings;
    keep_stop_clock_unblocked(previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

JobControlEvents take_job_control_events() {
    // Cleared first: an event that arrives meanwhile is seen now or at the next check.
    job_control_attention = 0;
    JobControlEvents events;
    events.continued = continued != 0;
    continued = 0;
    events.resized = resized != 0;
    resized = 0;
    return events;
}
