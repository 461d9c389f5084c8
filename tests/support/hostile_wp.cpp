// hostile_wp.cpp -- fixtures, the consistency check and background runs for the tests that
// kill, signal and starve the program.
#include "support/hostile_wp.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds record files whose correct repair is known in advance, starts the program on them in a
// child process, and judges what it left behind. make_wp_fixture keeps the original bytes, the
// repaired bytes and the ascending list of records to repair; inspect_wp walks a later copy of the
// file against all three. start_kronfix returns a process id that has_ended may poll and
// wait_kronfix finally reaps. The remaining functions pick facts out of the log, the console text
// and files.
constexpr std::int32_t THIRTY_DAYS = 2'592'000;
constexpr std::int32_t TWENTY_DAYS = 1'728'000;
constexpr std::size_t TRAILING_BYTES = 100;

// Writes the stamp low byte first, so 2'592'000 (0x278D00) becomes 00 8D 27 00. The unsigned copy
// keeps the shifts free of sign bits for negative stamps.
void put_stamp(std::string& file, std::size_t offset, std::int32_t stamp) {
    auto const bits = static_cast<std::uint32_t>(stamp);
    for (std::size_t index = 0; index < 4; ++index) {
        file[offset + index] = static_cast<char>(bits >> (8 * index) & 0xFF);
    }
}

std::string varied_ident(std::mt19937& random) {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-#";
    std::size_t const length = 2 + random() % 5; // 2 to 6 bytes, then the ending NUL
    std::string ident;
    for (std::size_t index = 0; index < length; ++index) {
        ident += LETTERS[random() % (sizeof LETTERS - 1)];
    }
    // Three values in sixteen give an odd identifier. In case 2 a length of 5 puts the NUL at
    // offset 5 and the z at offset 6; a length of 6 has no room for both and stays plain.
    switch (random() % 16) {
    case 0:
        ident[0] = '\0'; // NULs at offsets 0 and 1 belong to the text
        break;
    case 1:
        ident[1] = '\0';
        break;
    case 2:
        if (length < 6) {
            ident += std::string(1, '\0') + "z"; // a byte after the ending NUL, kept as it is
        }
        break;
    default:
        break;
    }
    return ident;
}

// Second minus first: more than 30 days for a record that needs repair, at most 30 days,
// equal, or negative for one that does not.
std::int32_t varied_span(std::mt19937& random, bool needs_repair) {
    // One repair in eight lands exactly one second past the limit, and the first case below
    // exactly on it, so a comparison that is off by one shows up.
    if (needs_repair) {
        return random() % 8 == 0
                   ? THIRTY_DAYS + 1
                   : THIRTY_DAYS + 1 + static_cast<std::int32_t>(random() % 90'000'000);
    }
    switch (random() % 5) {
    case 0:
        return THIRTY_DAYS;
    case 1:
        return 0;
    case 2:
        return -static_cast<std::int32_t>(random() % 90'000'000);
    default:
        return static_cast<std::int32_t>(random() % THIRTY_DAYS);
    }
}

} // namespace

WpFixture make_wp_fixture(std::size_t records, std::size_t repair_every, std::uint32_t variant) {
    std::mt19937 random(variant);
    WpFixture fixture;
    fixture.records = records;
    fixture.original.reserve(records * RECORD_SIZE + TRAILING_BYTES);
    std::size_t repair_in_block = 0;
    for (std::size_t index = 0; index < records; ++index) {
        // Each block of repair_every records draws one record to repair: with 4, the block
        // starting at index 8 and a draw of 3 pick index 11. In a short last block the pick may
        // fall past the end, leaving that block without one. repair_every must not be 0.
        if (index % repair_every == 0) {
            repair_in_block = index + random() % repair_every;
        }
        bool const needs_repair = index == repair_in_block;
        // Both stamps stay within 0 to 2^31 - 1, the range the repair is defined for.
        auto const first = static_cast<std::int32_t>(100'000'000 + random() % 1'900'000'000);
        std::int32_t const second = first + varied_span(random, needs_repair);
        fixture.original +=
            make_record(varied_ident(random), first, second, static_cast<unsigned char>(random()));
        if (needs_repair) {
            fixture.repairs.push_back(index);
        }
    }
    for (std::size_t index = 0; index < TRAILING_BYTES; ++index) {
        fixture.original += static_cast<char>(1 + random() % 255);
    }
    fixture.repaired = fixture.original;
    for (std::size_t const index : fixture.repairs) {
        // The repair moves only the first stamp, at offset 24, to 20 days before the second at
        // offset 28: stamps on days 0 and 40 become days 20 and 40.
        std::int32_t const second = stamp_at(fixture.original, index, 28);
        put_stamp(fixture.repaired, index * RECORD_SIZE + 24, second - TWENTY_DAYS);
    }
    return fixture;
}

// Accepts a file caught partway through a run: each record may be in its original or its repaired
// form, but nothing in between. It stops at the first record that is neither. With repairs due at
// 2, 6 and 9, finding 2 and 9 done but not 6 counts two repaired and clears in_order.
WpState inspect_wp(WpFixture const& fixture, std::string const& now) {
    WpState state;
    if (now.size() != fixture.original.size()) {
        state.problem = "length " + std::to_string(now.size()) + " instead of " +
                        std::to_string(fixture.original.size());
        return state;
    }
    std::size_t next_repair = 0; // in fixture.repairs
    bool gap = false;            // a record that needs repair was found unrepaired
    for (std::size_t index = 0; index < fixture.records; ++index) {
        std::size_t const offset = index * RECORD_SIZE;
        bool const needs_repair =
            next_repair < fixture.repairs.size() && fixture.repairs[next_repair] == index;
        if (needs_repair) {
            ++next_repair;
        }
        // This test comes first because an untouched record is acceptable even when it needs
        // repair; it only opens a gap that a later repaired record would expose.
        if (std::memcmp(now.data() + offset, fixture.original.data() + offset, RECORD_SIZE) == 0) {
            gap = gap || needs_repair;
            continue;
        }
        if (needs_repair &&
            std::memcmp(now.data() + offset, fixture.repaired.data() + offset, RECORD_SIZE) == 0) {
            ++state.repaired;
            state.in_order = state.in_order && !gap;
            continue;
        }
        std::string differing;
        for (std::size_t byte = 0; byte < RECORD_SIZE; ++byte) {
            if (now[offset + byte] != fixture.original[offset + byte]) {
                differing += " " + std::to_string(byte);
            }
        }
        state.problem = "record " + std::to_string(index + 1) +
                        " is neither as it was nor correctly repaired; bytes changed:" + differing;
        return state;
    }
    std::size_t const tail = fixture.records * RECORD_SIZE;
    if (now.compare(tail, std::string::npos, fixture.original, tail) != 0) {
        state.problem = "the trailing partial record changed";
    }
    return state;
}

// Returns the lines before the first one starting with five dashes, each with its CR LF. A last
// line without its line end is dropped, as a log cut short can leave one.
std::vector<std::string> detail_lines(std::string const& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t const end = log.find("\r\n", start);
        if (end == std::string::npos || log.compare(start, 5, "-----") == 0) {
            break;
        }
        lines.push_back(log.substr(start, end + 2 - start));
        start = end + 2;
    }
    return lines;
}

// Searches backward for the last number that is followed by a space. In a text ending "Record:
// 34", the 34 may be half a number, so the item before it is used; 0 means no complete item was
// found.
std::size_t last_progress_shown(std::string const& console) {
    static constexpr std::string_view LABEL = "Record:  ";
    std::size_t position = console.rfind(LABEL);
    while (position != std::string::npos) {
        std::size_t const digits = position + LABEL.size();
        std::size_t const end = console.find_first_not_of("0123456789", digits);
        // The last item may be cut off where a write-out of the console ended.
        if (end != std::string::npos && end > digits && console[end] == ' ') {
            return std::stoul(console.substr(digits, end - digits));
        }
        // Stepping back by one keeps rfind from returning the same label, and the test for 0 keeps
        // the subtraction from wrapping.
        position = position == 0 ? std::string::npos : console.rfind(LABEL, position - 1);
    }
    return 0;
}

pid_t start_kronfix(std::filesystem::path const& dir, StartOptions const& options) {
    std::vector<std::string> words = options.wrapper;
    words.push_back(KRONFIX_PATH);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of words, so words must not grow or change from here on;
    // the same holds for env below.
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C"};
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t const pid = fork();
    // The parent leaves here, and so does a failed fork, with -1. The child below ends only
    // through exec or _exit, which does not flush stdio buffers copied from the parent.
    if (pid != 0) {
        return pid;
    }
    int const in = open("/dev/null", O_RDONLY);
    int out = -1;
    if (options.out_closed_pipe) {
        int ends[2];
        if (pipe(ends) != 0) {
            _exit(123);
        }
        // With the only read end closed, the program's first write to standard output meets a
        // broken pipe.
        close(ends[0]);
        out = ends[1];
    } else if (options.out_descriptor >= 0) {
        out = options.out_descriptor;
    } else {
        out = open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    int const err = options.err_descriptor >= 0
                        ? options.err_descriptor
                        : open(options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        _exit(124);
    }
    // Inherited descriptors are closed only after dup2 has copied the needed ones to 0, 1 and 2.
    // The output files were opened before chdir, so their relative paths start from the caller's
    // directory.
    for (int descriptor = 3; descriptor < 1024; ++descriptor) {
        close(descriptor);
    }
    if (chdir(dir.c_str()) != 0) {
        _exit(120);
    }
    sigset_t held;
    sigemptyset(&held);
    for (int const signal_number : options.held_signals) {
        sigaddset(&held, signal_number);
    }
    // The signal mask and ignored signals survive exec, so both are set explicitly here instead of
    // being inherited from the test runner.
    sigprocmask(SIG_SETMASK, &held, nullptr);
    for (int const signal_number : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP}) {
        signal(signal_number, SIG_DFL);
    }
    for (auto const& limit : options.limits) {
        rlimit value{limit.value, limit.value};
        if (setrlimit(limit.resource, &value) != 0) {
            _exit(122);
        }
    }
    // execvpe looks up a bare command name in this process's own PATH, not in the one passed
    // through envp.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Reaps the child, so it works once per process id. Death by a signal is reported as a shell does:
// SIGTERM, 15, gives 143.
int wait_kronfix(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so wait_kronfix can still collect its status. While
    // the child runs, waitid succeeds with si_pid 0, hence the comparison.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// A file that cannot be opened reads as empty, and a read error returns what came before it. The
// size only reserves memory; the loop runs to the end of the file even if it has grown since.
std::string read_bytes(std::filesystem::path const& path) {
    std::string bytes;
    int const descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return bytes;
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && status.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    char chunk[1 << 16];
    for (;;) {
        ssize_t const count = read(descriptor, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    close(descriptor);
    return bytes;
}
