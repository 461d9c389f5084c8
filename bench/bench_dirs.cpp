// bench_dirs.cpp -- runs several commands, each in its own set of directories, in turn
// directory by directory, and records the wall time of every run.
//
//   bench_dirs RESULT COUNT ROOT COMMAND [ARGUMENTS...] [-- ROOT COMMAND [ARGUMENTS...]]...
//
// For each index i from 0 to COUNT-1 runs every command once, in ROOT/i of its own ROOT, the
// order of the commands turned by one at each index, each started in its directory with its
// standard streams on /dev/null: files made or cut there for each run would put work of ours
// into the journal that the runs' fdatasync then waits for. Once every run has ended with
// status 0, writes one line per command to RESULT: the wall seconds of each of its runs, fork,
// exec and wait included. Interleaved run by run, so a machine shared with other work slows
// every command alike. Started from here rather than from a shell loop, so the cost of
// starting each run is that of one fork and exec: /bin/true measured the same way is what the
// benchmark subtracts.
//
// Kept free of the C++ library and linked statically, as bench_timer: a small parent forks
// quickly.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void redirect(char const* path, int flags, int target) {
    int const descriptor = ::open(path, flags, 0644);
    if (descriptor < 0 || ::dup2(descriptor, target) < 0) {
        std::fprintf(stderr, "bench_dirs: %s: %s\n", path, std::strerror(errno));
        ::_exit(127);
    }
    ::close(descriptor);
}

double now() {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

struct Command {
    char const* root = nullptr;
    char** arguments = nullptr; // ends at a null pointer
    double* seconds = nullptr;  // of each run
};

int run_in(Command const& command, long index, double& seconds) {
    char directory[4096];
    std::snprintf(directory, sizeof directory, "%s/%ld", command.root, index);
    double const start = now();
    pid_t const child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return -1;
    }
    if (child == 0) {
        if (::chdir(directory) != 0) {
            std::fprintf(stderr, "bench_dirs: %s: %s\n", directory, std::strerror(errno));
            ::_exit(127);
        }
        redirect("/dev/null", O_RDONLY, STDIN_FILENO);
        redirect("/dev/null", O_WRONLY, STDOUT_FILENO);
        redirect("/dev/null", O_WRONLY, STDERR_FILENO);
        ::execv(command.arguments[0], command.arguments);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return -1;
        }
    }
    seconds = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_dirs: %s in %s ended with status %d\n", command.arguments[0],
                     directory, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    constexpr int MOST_COMMANDS = 16;
    Command commands[MOST_COMMANDS];
    int used = 0;
    long const count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    for (int at = 3; at < argc;) {
        if (used == MOST_COMMANDS || at + 1 >= argc) {
            used = 0;
            break;
        }
        commands[used].root = argv[at];
        commands[used].arguments = argv + at + 1;
        int end = at + 1;
        while (end < argc && std::strcmp(argv[end], "--") != 0) {
            ++end;
        }
        if (end < argc) {
            argv[end] = nullptr; // the command's arguments end here
        }
        ++used;
        at = end + 1;
    }
    if (used == 0 || count < 1) {
        std::fprintf(stderr, "usage: bench_dirs RESULT COUNT ROOT COMMAND [ARGUMENTS...] "
                             "[-- ROOT COMMAND [ARGUMENTS...]]...\n");
        return 2;
    }
    for (int index = 0; index < used; ++index) {
        commands[index].seconds =
            static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
        if (commands[index].seconds == nullptr) {
            std::perror("bench_dirs");
            return 1;
        }
    }
    for (long index = 0; index < count; ++index) {
        for (int turn = 0; turn < used; ++turn) {
            Command& command = commands[(index + turn) % used];
            if (run_in(command, index, command.seconds[index]) != 0) {
                return 1;
            }
        }
    }

    char temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", argv[1]);
    std::FILE* out = std::fopen(temporary, "w");
    if (out == nullptr) {
        std::perror(temporary);
        return 1;
    }
    for (int index = 0; index < used; ++index) {
        for (long run = 0; run < count; ++run) {
            std::fprintf(out, run == 0 ? "%.9f" : " %.9f", commands[index].seconds[run]);
        }
        std::fprintf(out, "\n");
    }
    if (std::fclose(out) != 0 || std::rename(temporary, argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
