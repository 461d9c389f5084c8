// bench_timer.cpp -- runs one command and records its wall time and peak memory.
//
//   bench_timer RESULT COMMAND [ARGUMENTS...]
//
// Writes one line to RESULT once the command has ended:
//   <wall seconds> <peak RSS in KiB> <exit status> <rows>x<columns of stdout, or "-">
//   <user CPU seconds> <system CPU seconds>
// The line appears by a rename, so whoever waits for RESULT never reads half of it. Works
// inside a terminal too, where the command's standard output is the terminal itself.
//
// Linked statically and kept free of the C++ library: the peak RSS the kernel reports for
// the child starts from this process's own at the fork.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_timer RESULT COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    char terminal_size[32] = "-";
    winsize size{};
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        std::snprintf(terminal_size, sizeof terminal_size, "%ux%u", size.ws_row, size.ws_col);
    }

    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t const child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench_timer: %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 1;
        }
    }
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    double const seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    int const exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    char temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", argv[1]);
    std::FILE* out = std::fopen(temporary, "w");
    if (out == nullptr) {
        std::perror(temporary);
        return 1;
    }
    double const user = static_cast<double>(usage.ru_utime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    double const system = static_cast<double>(usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    std::fprintf(out, "%.6f %ld %d %s %.6f %.6f\n", seconds, usage.ru_maxrss, exit_status,
                 terminal_size, user, system);
    if (std::fclose(out) != 0 || std::rename(temporary, argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
