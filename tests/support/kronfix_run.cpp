// kronfix_run.cpp -- fork, limits, user, exec, and both output streams collected.
#include "support/kronfix_run.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the program under test as a child process and returns its status and both output streams,
// with helpers that prepare directories and records for it. run_kronfix opens three pipes and
// forks; the child moves them onto its standard streams, sets signals, user, limits and
// environment, then execs. The parent writes standard input, drains both outputs until they end
// and only then reaps the child. Setup failures in the child surface as statuses 120 to 122 and a
// failed exec as 127.
char const* kronfix_binary() {
    char const* const chosen = std::getenv("KRONFIX_TEST_BINARY");
    if (chosen == nullptr || *chosen == '\0') {
        return KRONFIX_BINARY;
    }
    // A misspelt path would fail every test for a reason that hides the real one.
    if (access(chosen, X_OK) != 0) {
        std::fprintf(stderr, "KRONFIX_TEST_BINARY=%s is not an executable file\n", chosen);
        std::abort();
    }
    return chosen;
}

bool binary_takes_preload() {
    std::ifstream in(KRONFIX_PATH, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    // The stream state is part of the condition, so a missing or short file ends the walk and
    // counts as having no interpreter. With headers at 64 and 56 bytes each, index 2 is read at 64
    // + 2 * 56 = 176.
    for (int index = 0; in && index < header.e_phnum; ++index) {
        Elf64_Phdr program{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff +
                                             static_cast<Elf64_Off>(index) * header.e_phentsize));
        in.read(reinterpret_cast<char*>(&program), sizeof program);
        if (in && program.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

TempDir::TempDir() {
    std::string pattern = "/tmp/kronfix-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
    // mkdtemp creates the directory with mode 0700, and chmod, unlike a creation mode, is not
    // reduced by the umask.
    chmod(path.c_str(), 0777);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; open them again before removing.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
        // The iterator yields a directory before stepping into it, so the mode is opened in time
        // for its contents to be reached.
        if (entry.is_directory(ignored)) {
            chmod(entry.path().c_str(), 0777);
        }
    }
    std::filesystem::remove_all(path, ignored);
}

bool running_as_root() {
    return geteuid() == 0;
}

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(std::filesystem::path const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_long_earlier_log(std::filesystem::path const& dir) {
    std::string log;
    // The line is 22 bytes, so 47 of them are written, 1034 bytes in all.
    while (log.size() < 1024) {
        log += "an earlier run's log\r\n";
    }
    write_file(dir / "KRONFIX.LST", log);
}

std::string make_record(std::string const& ident, std::int32_t first_date, std::int32_t second_date,
                        unsigned char pattern) {
    std::string record(194, '\0');
    // Each byte depends on its position as well as the pattern, so shifted bytes show up too: with
    // 0xA5, offset 7 holds 0xA2. The stamps are put in afterwards, over the pattern.
    for (std::size_t index = 7; index < record.size(); ++index) {
        record[index] = static_cast<char>(pattern ^ static_cast<unsigned char>(index));
    }
    record.replace(0, std::min<std::size_t>(ident.size(), 7), ident.substr(0, 7));
    auto put = [&](std::size_t offset, std::int32_t value) {
        auto bits = static_cast<std::uint32_t>(value);
        for (std::size_t index = 0; index < 4; ++index) {
            record[offset + index] = static_cast<char>(bits >> (8 * index) & 0xFF);
        }
    };
    put(24, first_date);
    put(28, second_date);
    return record;
}

// Reads the four bytes from the highest offset down, undoing the little-endian order of
// make_record. Record 2 at offset 24 starts at 2 * 194 + 24 = 412, so bytes 415 to 412 are taken;
// at() throws when the file is too short.
std::int32_t stamp_at(std::string const& file, std::size_t record_index, std::size_t offset) {
    std::uint32_t bits = 0;
    for (std::size_t index = 4; index-- > 0;) {
        bits = bits << 8 | static_cast<unsigned char>(file.at(record_index * 194 + offset + index));
    }
    return static_cast<std::int32_t>(bits);
}

bool have_program(std::string const& name) {
    std::string const command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

namespace {

[[noreturn]] void child(std::filesystem::path const& dir, RunOptions const& options, int in_read,
                        int out_write, int err_write) {
    dup2(in_read, STDIN_FILENO);
    dup2(out_write, STDOUT_FILENO);
    dup2(err_write, STDERR_FILENO);
    // The child also inherited the parent's pipe ends. Holding the write end of its own standard
    // input would keep it from ever seeing end of file there.
    for (int descriptor = 3; descriptor < 1024; ++descriptor) {
        close(descriptor);
    }
    if (chdir(dir.c_str()) != 0) {
        _exit(120);
    }
    // Ignored signals stay ignored across exec, so each disposition is set here rather than left
    // to what the test runner had. With SIGXFSZ ignored, a write past the size limit fails with an
    // error instead of killing the program.
    signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.user) {
        gid_t const group = *options.user;
        // Groups go first: once setuid has given up root, the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(*options.user) != 0) {
            _exit(121);
        }
    }
    for (auto const& limit : options.limits) {
        rlimit value{limit.value, limit.value};
        if (setrlimit(limit.resource, &value) != 0) {
            _exit(122);
        }
    }
    std::vector<std::string> words = options.wrapper;
    words.push_back(KRONFIX_PATH);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C"};
    for (auto const& entry : options.extra_env) {
        // An entry replaces a default of the same name.
        std::string const name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](std::string const& held) { return held.starts_with(name); });
        env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The pointers in argv and envp lead into the strings of words and env, which must not change
    // once these are filled. execvpe returns only on failure.
    execvpe(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

} // namespace

RunResult run_kronfix(std::filesystem::path const& dir, RunOptions const& options) {
    std::array<int, 2> in_pipe{}, out_pipe{}, err_pipe{};
    if (pipe(in_pipe.data()) != 0 || pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t const pid = fork();
    if (pid == 0) {
        child(dir, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    }
    // While the parent held the write ends of the output pipes, its reads would never reach end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Small inputs only: the pipe holds them without a reader.
    if (!options.stdin_text.empty()) {
        [[maybe_unused]] auto ignored =
            write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    }
    close(in_pipe[1]);

    RunResult result;
    std::array<pollfd, 2> streams{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> targets{&result.out, &result.err};
    int open_streams = 2;
    // Both streams are drained together, because a child blocked on one full pipe could not finish
    // the other. A hang-up without data also sets revents; read then returns 0 and the stream is
    // closed. A negative descriptor makes poll skip the entry.
    while (open_streams > 0) {
        if (poll(streams.data(), streams.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t index = 0; index < streams.size(); ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) {
                continue;
            }
            char chunk[65536];
            ssize_t const count = read(streams[index].fd, chunk, sizeof chunk);
            if (count > 0) {
                targets[index]->append(chunk, static_cast<std::size_t>(count));
            } else {
                close(streams[index].fd);
                streams[index].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
