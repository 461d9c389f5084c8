// signals.cpp -- Ctrl-C, Ctrl-\, the signals that stop a run, and the terminal's keyboard
// settings during the run.
#include "platform/signals.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>
#include <utility>

namespace {

termios saved_terminal{};
volatile std::sig_atomic_t terminal_changed = 0;
volatile std::sig_atomic_t caught_stop_signal = 0;

// The catchable signals whose default ends the process, apart from those the program ignores
// (SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ) and the faults of its own instructions (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT), after which it cannot go on. The real-time ones are added at run
// time.
constexpr std::array<std::pair<int, std::string_view>, 13> STOP_SIGNALS{{
    {SIGHUP, "SIGHUP"},
    {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},
    {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"},
    {SIGIO, "SIGIO"},
    {SIGSYS, "SIGSYS"},
    {SIGTRAP, "SIGTRAP"},
}};

void ignore(int signal_number) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(signal_number, &ignored, nullptr);
}

// How often, once a stop is pending, a call that waits is interrupted.
constexpr suseconds_t STOP_TICK_MICROSECONDS = 100'000;

extern "C" void note_stop(int signal_number, siginfo_t* info, void* context);

// A write to a pipe nobody reads, or to a terminal stopped with Ctrl-S, can wait for ever, and
// a signal that came just before such a call began interrupts nothing. From the first stop on,
// a clock interrupts every call that waits, so the program ends within a fraction of a second
// whatever its output does.
void interrupt_waits_from_now_on() {
    struct sigaction tick {};
    tick.sa_sigaction = note_stop;
    sigemptyset(&tick.sa_mask);
    tick.sa_flags = SA_SIGINFO; // no restart: the interrupted call returns
    sigaction(SIGALRM, &tick, nullptr);
    itimerval const every{{0, STOP_TICK_MICROSECONDS}, {0, STOP_TICK_MICROSECONDS}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

// Only noted here: the run stops at the next record boundary, where no record is half done.
extern "C" void note_stop(int signal_number, siginfo_t* /*info*/, void* context) {
    if (caught_stop_signal == 0) {
        int const saved_errno = errno;
        caught_stop_signal = signal_number;
        interrupt_waits_from_now_on();
        errno = saved_errno;
    }
    // The clock must get through even when the caller started us with SIGALRM held: the mask
    // in effect after the handler is the one in its context.
    sigdelset(&static_cast<ucontext_t*>(context)->uc_sigmask, SIGALRM);
}

template <typename Each> void for_each_stop_signal(Each each) {
    for (auto const& [number, name] : STOP_SIGNALS) {
        each(number);
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        each(number);
    }
}

void catch_stop_signals() {
    struct sigaction handler {};
    handler.sa_sigaction = note_stop;
    sigemptyset(&handler.sa_mask);
    for_each_stop_signal([&](int number) { sigaddset(&handler.sa_mask, number); });
    // No SA_RESTART: a wait (the key prompt) is interrupted, and every other call retries.
    handler.sa_flags = SA_SIGINFO;
    // One call a signal, not a look and a set: every system call here is paid once a
    // directory. Held meanwhile, so that one the caller ignores and that comes before its
    // SIG_IGN is put back is discarded, not caught.
    sigset_t held{};
    sigset_t caller_mask{};
    sigemptyset(&held);
    for_each_stop_signal([&](int number) { sigaddset(&held, number); });
    sigprocmask(SIG_BLOCK, &held, &caller_mask);
    for_each_stop_signal([&](int number) {
        struct sigaction found {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(number, &handler, &found) == 0 && found.sa_handler == SIG_IGN) {
            sigaction(number, &found, nullptr);
        }
    });
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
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
    int result = 0;
    do {
        result = tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    } while (result != 0 && errno == EINTR);
    keep_stop_clock_unblocked(previous);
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
    catch_stop_signals();

    // Changing the terminal from a background job would stop us with SIGTTOU.
    if (!stdin_is_console || !in_foreground() || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        return;
    }
    termios quiet = saved_terminal;
    // No echo of typed keys or "^C" into the screen, and no flushed output on Ctrl-C.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= NOFLSH;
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

int stop_signal() {
    return caught_stop_signal;
}

void keep_stop_clock_unblocked(sigset_t& mask) {
    if (caught_stop_signal != 0) {
        sigdelset(&mask, SIGALRM);
    }
}

std::string_view signal_name(int signal_number, char (&spare)[16]) {
    for (auto const& [number, name] : STOP_SIGNALS) {
        if (number == signal_number) {
            return name;
        }
    }
    std::string_view prefix = "signal ";
    int shown = signal_number;
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
        prefix = "SIGRTMIN+";
        shown = signal_number - SIGRTMIN;
    }
    std::memcpy(spare, prefix.data(), prefix.size());
    auto const end = std::to_chars(spare + prefix.size(), spare + sizeof spare - 1, shown).ptr;
    return std::string_view(spare, static_cast<std::size_t>(end - spare));
}

void die_by_signal(int signal_number) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    // A signal whose default does not end us (none of ours, but the system decides).
    std::_Exit(128 + signal_number);
}

bool run_keyboard_settings(termios& found) {
    found = saved_terminal;
    return terminal_changed != 0;
}
