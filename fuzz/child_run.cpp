// child_run.cpp -- spawning kronfix with a clean signal state, limits and a time-out.
#include "child_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// This is the whole environment of the child; nothing is inherited from the fuzzer. The exit code
// 99 must stay equal to SANITIZER_STATUS in child_run.h.
constexpr char const* SANITIZER_ENVIRONMENT[] = {
    // Leak checks would double the time of a run whose memory the exit frees anyway; the
    // sanitizer build of the test suite checks for leaks.
    "ASAN_OPTIONS=exitcode=99:detect_leaks=0",
    "UBSAN_OPTIONS=exitcode=99:halt_on_error=1:print_stacktrace=1",
    "PATH=/usr/bin:/bin",
    nullptr,
};
constexpr int CPU_SECONDS = 20;
// The wall limit catches a child that blocks or sleeps, which uses no CPU time and so never
// reaches CPU_SECONDS.
constexpr int WALL_SECONDS = 60;

// The captured streams lie in base, beside run and not inside it, so they never show up in the
// directory kronfix works in.
struct Scratch {
    std::string base, run, wp, log, out, err;
};
Scratch scratch;
char const* subject_path = nullptr;

// Takes the error as an argument because posix_spawn returns its error number instead of setting
// errno.
[[noreturn]] void give_up(char const* what, int error) {
    std::fprintf(stderr, "fuzz_repair: %s: %s\n", what, std::strerror(error));
    std::abort();
}

// A file that cannot be opened gives false and empty bytes, which is how a missing WP.SYS or log
// becomes part of the outcome; a failing read aborts.
bool read_file(std::string const& path, std::string& bytes) {
    bytes.clear();
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    char chunk[8192];
    ssize_t count = 0;
    while ((count = ::read(descriptor, chunk, sizeof chunk)) != 0) {
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            give_up("read", errno);
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return true;
}

void write_file(std::string const& path, std::string_view bytes) {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0 ||
        ::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        give_up("writing WP.SYS", errno);
    }
    ::close(descriptor);
}

// Waits for the child, killing it when it has not ended after WALL_SECONDS.
int wait_for(pid_t child) {
    // By system call: the C library declares pidfd_open without C linkage.
    auto const handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    // Without a handle the time-out is skipped, and waitpid below blocks until the child ends by
    // itself or by its CPU limit.
    if (handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        int ready = 0;
        // The handle turns readable when the child ends. An interrupted poll starts again with the
        // full 60 seconds.
        while ((ready = ::poll(&ended, 1, WALL_SECONDS * 1000)) < 0 && errno == EINTR) {
        }
        // Zero means the time ran out. The killed child is still reaped below, and its status then
        // shows SIGKILL.
        if (ready == 0) {
            ::kill(child, SIGKILL);
        }
        ::close(handle);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            give_up("waitpid", errno);
        }
    }
    return status;
}

// Goes from the inside out, since rmdir removes only empty directories: files first, then run,
// then base.
void remove_scratch() {
    for (std::string const* path : {&scratch.wp, &scratch.log, &scratch.out, &scratch.err}) {
        ::unlink(path->c_str());
    }
    ::rmdir(scratch.run.c_str());
    ::rmdir(scratch.base.c_str());
}

} // namespace

void prepare_child_runs(char const* subject) {
    // Only the pointer is kept, so the string must outlive every later run.
    subject_path = subject;
    if (::access(subject, X_OK) != 0) {
        std::fprintf(stderr, "fuzz_repair: cannot run %s: %s\n", subject, std::strerror(errno));
        std::exit(1);
    }
    char const* temporary = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in this string itself, so afterwards pattern holds the real path.
    // An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/kronfix-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz_repair: mkdtemp");
        std::exit(1);
    }
    scratch.base = pattern;
    scratch.run = scratch.base + "/run";
    scratch.wp = scratch.run + "/WP.SYS";
    scratch.log = scratch.run + "/KRONFIX.LST";
    scratch.out = scratch.base + "/stdout";
    scratch.err = scratch.base + "/stderr";
    if (::mkdir(scratch.run.c_str(), 0700) != 0) {
        std::perror("fuzz_repair: mkdir");
        std::exit(1);
    }
    // Exit handlers run in reverse order, so this one still finds the strings of scratch alive. An
    // abort skips it, and the directory stays behind.
    std::atexit(remove_scratch);
}

std::string const& run_directory() {
    return scratch.run;
}

void start_afresh(std::string_view wp) {
    ::unlink(scratch.wp.c_str());
    ::unlink(scratch.log.c_str());
    // An empty wp means a run without any WP.SYS; a file of length zero cannot be set up this way.
    if (!wp.empty()) {
        write_file(scratch.wp, wp);
    }
}

// Works on whatever the run directory holds: called again without start_afresh, it runs kronfix on
// the result of the run before.
Outcome run_kronfix() {
    // posix_spawn, not fork: copying the page tables of this sanitized fuzzer process
    // would cost more than the whole run of kronfix.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Truncated at each run, so output of an earlier run cannot mix with this one's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, scratch.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, scratch.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.run.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals would otherwise pass through exec to the child. The empty set
    // unblocks all of them, and the full set puts them back to their default action.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags posix_spawn disregards both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* const arguments[] = {const_cast<char*>("kronfix"), nullptr};
    pid_t child = 0;
    int const error = ::posix_spawn(&child, subject_path, &actions, &attributes, arguments,
                                    const_cast<char* const*>(SANITIZER_ENVIRONMENT));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        give_up(subject_path, error);
    }
    // A kronfix that spins is killed by its CPU limit, and so reported, instead of hanging.
    rlimit const cpu{CPU_SECONDS, CPU_SECONDS};
    ::prlimit(child, RLIMIT_CPU, &cpu, nullptr);

    Outcome outcome;
    // The files are read only after the child has ended, when it can no longer change them.
    outcome.wait_status = wait_for(child);
    outcome.wp_exists = read_file(scratch.wp, outcome.wp);
    outcome.log_exists = read_file(scratch.log, outcome.log);
    read_file(scratch.out, outcome.out);
    read_file(scratch.err, outcome.err);
    return outcome;
}
