// fuzz_repair.cpp -- libFuzzer target: each input is WP.SYS for two runs of a sanitized
// kronfix, and the files, console stream, standard error and exit status are checked.
//
// kronfix ends through exit(), so it runs as a child process in a scratch directory of
// this fuzzer process. What every run must leave is worked out here on its own, with the
// calendar of <chrono> for the dates, never with the program's code. Any mismatch aborts,
// so that libFuzzer keeps the input.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t RECORD_SIZE = 194;
constexpr std::size_t IDENT_SIZE = 7;
constexpr std::size_t FIRST_OFFSET = 24;
constexpr std::size_t SECOND_OFFSET = 28;
constexpr std::int64_t SMALLEST_REPAIRED_SPAN = 2'592'001; // 30 days and a second
constexpr std::int32_t RESET_SPAN = 1'728'000;             // 20 days
constexpr int NO_IDENT_STATUS = 5;
// Set for the sanitizers of the child, so their reports are told from the program's own
// statuses (none of which is 99).
constexpr int SANITIZER_STATUS = 99;
constexpr char const* SANITIZER_ENVIRONMENT[] = {
    // Leak checks would double the time of a run whose memory the exit frees anyway; the
    // sanitizer build of the test suite checks for leaks.
    "ASAN_OPTIONS=exitcode=99:detect_leaks=0",
    "UBSAN_OPTIONS=exitcode=99:halt_on_error=1:print_stacktrace=1",
    "PATH=/usr/bin:/bin",
    nullptr,
};
constexpr std::string_view BANNER_LINES[] = {
    "KRONFIX version 1.21 (17 Feb, 1997)",
    "", // the author's name and contact lines are free text
    "",
    "",
    "See if primary date and secondary date differs more then 30 days",
    "",
    "If so set difference to 20 days and note record in KRONFIX.LST",
    "",
};
constexpr int CPU_SECONDS = 20;
constexpr int WALL_SECONDS = 60;
constexpr std::string_view SEPARATOR_LINE = "-----------------------------------------\r\n";

struct Scratch {
    std::string base, run, wp, log, out, err;
};
Scratch scratch;
char const* subject = KRONFIX_FUZZ_SUBJECT;

// What one run must leave behind.
struct Expected {
    std::string wp;
    std::string detail_lines;
    int status = 0;
    std::size_t checked = 0;
    std::size_t updated = 0;
    std::size_t progress_shown = 0;
    std::size_t failing_record = 0; // the record without ident text that stops the run
};

struct Outcome {
    int wait_status = 0;
    bool wp_exists = false;
    bool log_exists = false;
    std::string wp, log, out, err;
};

std::string escaped(std::string_view bytes, std::size_t limit = 600) {
    std::string text;
    for (std::size_t index = 0; index < bytes.size() && index < limit; ++index) {
        auto const byte = static_cast<unsigned char>(bytes[index]);
        if (byte >= 32 && byte < 127 && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            text += code;
        }
    }
    if (bytes.size() > limit) {
        text += "...";
    }
    return text;
}

[[noreturn]] void fail(std::string_view run, std::string_view what, Outcome const& outcome,
                       std::string const& detail = "") {
    std::fprintf(stderr, "\n==== kronfix fuzz check failed in the %.*s: %.*s\n%s\n",
                 static_cast<int>(run.size()), run.data(), static_cast<int>(what.size()),
                 what.data(), detail.c_str());
    std::fprintf(stderr, "==== standard error of kronfix:\n%s\n", outcome.err.c_str());
    std::abort();
}

std::string first_difference(std::string_view expected, std::string_view actual) {
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    std::size_t const from = at < 40 ? 0 : at - 40;
    return "lengths " + std::to_string(expected.size()) + " expected, " +
           std::to_string(actual.size()) + " found; first difference at byte " +
           std::to_string(at) + "\n  expected: " + escaped(expected.substr(from, 120)) +
           "\n  found:    " + escaped(actual.substr(std::min(from, actual.size()), 120));
}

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
            std::perror("fuzz_repair: read");
            std::abort();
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
        std::perror("fuzz_repair: writing WP.SYS");
        std::abort();
    }
    ::close(descriptor);
}

std::int32_t load_stamp(std::string_view record, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t index = 4; index-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(record[offset + index]);
    }
    return static_cast<std::int32_t>(value);
}

void store_stamp(std::string& file, std::size_t offset, std::int32_t stamp) {
    auto value = static_cast<std::uint32_t>(stamp);
    for (std::size_t index = 0; index < 4; ++index) {
        file[offset + index] = static_cast<char>(value & 0xFFu);
        value >>= 8;
    }
}

// Whole days truncated toward zero, so a negative stamp within a day counts to the next.
std::string date_text(std::int32_t stamp) {
    using namespace std::chrono;
    year_month_day const date{sys_days{days{stamp / 86400}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

float day_value(std::int32_t stamp) {
    return static_cast<float>(static_cast<double>(stamp) / 86400.0);
}

// Rounded half away from zero, right-aligned in 3 places, or "%" and all the digits.
std::string day_field(float difference) {
    std::string const digits = std::to_string(std::lround(difference));
    if (digits.size() <= 3) {
        return std::string(3 - digits.size(), ' ') + digits;
    }
    return "%" + digits;
}

// A whole count below ten million: sign place, digits, one space.
std::string count_text(std::size_t count) {
    return " " + std::to_string(count) + " ";
}

Expected expect(std::string const& file) {
    Expected expected;
    expected.wp = file;
    std::size_t const full_records = file.size() / RECORD_SIZE;
    for (std::size_t index = 0; index < full_records; ++index) {
        std::size_t const start = index * RECORD_SIZE;
        std::string_view const record(file.data() + start, RECORD_SIZE);
        std::int32_t const first = load_stamp(record, FIRST_OFFSET);
        std::int32_t const second = load_stamp(record, SECOND_OFFSET);
        if (std::int64_t{second} - std::int64_t{first} >= SMALLEST_REPAIRED_SPAN) {
            std::size_t const ident_end = record.substr(0, IDENT_SIZE).find('\0', 2);
            if (ident_end == std::string_view::npos) {
                expected.status = NO_IDENT_STATUS;
                expected.failing_record = index + 1;
                return expected;
            }
            expected.detail_lines += std::string(record.substr(0, ident_end)) +
                                     std::string(6 - ident_end, ' ') + "  " + date_text(first) +
                                     "  " + date_text(second) + "  " +
                                     day_field(day_value(second) - day_value(first)) + " \r\n";
            // Cannot wrap: second lies more than 30 days above the smallest stamp.
            store_stamp(expected.wp, start + FIRST_OFFSET, second - RESET_SPAN);
            ++expected.updated;
        }
        ++expected.progress_shown;
    }
    expected.checked = full_records;
    return expected;
}

// The plain console stream after the banner: items on lines of at most 80 characters.
std::string progress_stream(std::size_t records) {
    std::string stream;
    std::size_t column = 0;
    auto const item = [&](std::string const& text) {
        if (column != 0 && text.size() > 80 - column) {
            stream += "\r\n";
            column = 0;
        }
        stream += text;
        column += text.size();
    };
    for (std::size_t record = 1; record <= records; ++record) {
        item("Record: ");
        item(count_text(record));
    }
    return stream;
}

bool digits_in_range(std::string_view text, std::size_t at, int lowest, int highest) {
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
        return false;
    }
    int const value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= lowest && value <= highest;
}

// "Finished: " MM-DD-YYYY, 8 spaces, HH:MM:SS (24 in the last half second of a day), CR LF.
bool is_finished_line(std::string_view line) {
    return line.size() == 38 && line.substr(0, 10) == "Finished: " &&
           digits_in_range(line, 10, 1, 12) && line[12] == '-' &&
           digits_in_range(line, 13, 1, 31) && line[15] == '-' &&
           digits_in_range(line, 16, 19, 20) && digits_in_range(line, 18, 0, 99) &&
           line.substr(20, 8) == "        " && digits_in_range(line, 28, 0, 24) &&
           line[30] == ':' && digits_in_range(line, 31, 0, 59) && line[33] == ':' &&
           digits_in_range(line, 34, 0, 59) && line.substr(36) == "\r\n";
}

void check_console(std::string_view run, Outcome const& outcome, Expected const& expected) {
    std::string_view rest = outcome.out;
    for (std::size_t index = 0; index < std::size(BANNER_LINES); ++index) {
        std::size_t const end = rest.find("\r\n");
        bool const free_text = index == 1 || index == 2;
        if (end == std::string_view::npos ||
            (free_text ? end == 0 : rest.substr(0, end) != BANNER_LINES[index])) {
            fail(run, "the banner is not as it should be", outcome,
                 "standard output: " + escaped(outcome.out));
        }
        rest.remove_prefix(end + 2);
    }
    std::string const after_banner = progress_stream(expected.progress_shown) + "\a";
    if (rest != after_banner) {
        fail(run, "the progress items and the beep are not as they should be", outcome,
             first_difference(after_banner, rest));
    }
}

void check_log(std::string_view run, Outcome const& outcome, Expected const& expected) {
    if (!outcome.log_exists) {
        fail(run, "KRONFIX.LST is missing", outcome);
    }
    if (expected.status == NO_IDENT_STATUS) {
        if (outcome.log != expected.detail_lines) {
            fail(run, "a stopped run's log is not its detail lines alone", outcome,
                 first_difference(expected.detail_lines, outcome.log));
        }
        return;
    }
    std::string const head = expected.detail_lines + std::string(SEPARATOR_LINE) +
                             "Number of records checked: " + count_text(expected.checked) +
                             "\r\nNumber of records updated: " + count_text(expected.updated) +
                             "\r\n";
    if (outcome.log.compare(0, head.size(), head) != 0) {
        fail(run, "the detail lines or the counts of the log are wrong", outcome,
             first_difference(head, outcome.log.substr(0, head.size())));
    }
    if (!is_finished_line(std::string_view(outcome.log).substr(head.size()))) {
        fail(run, "the log does not end with one closing line", outcome,
             "after the counts: " + escaped(outcome.log.substr(head.size())));
    }
}

void check_directory(std::string_view run, Outcome const& outcome) {
    DIR* directory = ::opendir(scratch.run.c_str());
    if (directory == nullptr) {
        fail(run, "the run directory is gone", outcome);
    }
    std::string strays;
    while (dirent const* entry = ::readdir(directory)) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != ".." && name != "WP.SYS" && name != "KRONFIX.LST") {
            strays += " " + std::string(name);
        }
    }
    ::closedir(directory);
    if (!strays.empty()) {
        fail(run, "the run left files other than WP.SYS and KRONFIX.LST", outcome, strays);
    }
}

void check(std::string_view run, Outcome const& outcome, Expected const& expected) {
    int const status = outcome.wait_status;
    if (WIFSIGNALED(status)) {
        fail(run, "kronfix was killed by a signal", outcome,
             "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                 ")");
    }
    if (WEXITSTATUS(status) == SANITIZER_STATUS) {
        fail(run, "a sanitizer reported an error in kronfix (its report is below)", outcome);
    }
    if (WEXITSTATUS(status) != expected.status) {
        fail(run, "wrong exit status", outcome,
             "expected " + std::to_string(expected.status) + ", found " +
                 std::to_string(WEXITSTATUS(status)));
    }
    std::string const expected_err = expected.status == NO_IDENT_STATUS
                                         ? "kronfix: WP.SYS record " +
                                               std::to_string(expected.failing_record) +
                                               ": Illegal function call\n"
                                         : "";
    if (outcome.err != expected_err) {
        fail(run, "unexpected standard error", outcome,
             first_difference(expected_err, outcome.err));
    }
    if (!outcome.wp_exists) {
        fail(run, "WP.SYS is missing after the run", outcome);
    }
    if (outcome.wp != expected.wp) {
        fail(run, "WP.SYS is not as it should be", outcome,
             first_difference(expected.wp, outcome.wp));
    }
    check_log(run, outcome, expected);
    check_console(run, outcome, expected);
    check_directory(run, outcome);
}

void spawn_failed(char const* what, int error) {
    std::fprintf(stderr, "fuzz_repair: %s: %s\n", what, std::strerror(error));
    std::abort();
}

// Waits for the child, killing it when it has not ended after WALL_SECONDS.
int wait_for(pid_t child) {
    // By system call: the C library declares pidfd_open without C linkage.
    auto const handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&ended, 1, WALL_SECONDS * 1000)) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            ::kill(child, SIGKILL);
        }
        ::close(handle);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            spawn_failed("waitpid", errno);
        }
    }
    return status;
}

Outcome run_kronfix() {
    // posix_spawn, not fork: copying the page tables of this sanitized fuzzer process
    // would cost more than the whole run of kronfix.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, scratch.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, scratch.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.run.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* const arguments[] = {const_cast<char*>("kronfix"), nullptr};
    pid_t child = 0;
    int const error = ::posix_spawn(&child, subject, &actions, &attributes, arguments,
                                    const_cast<char* const*>(SANITIZER_ENVIRONMENT));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        spawn_failed(subject, error);
    }
    // A kronfix that spins is killed by its CPU limit, and so reported, instead of hanging.
    rlimit const cpu{CPU_SECONDS, CPU_SECONDS};
    ::prlimit(child, RLIMIT_CPU, &cpu, nullptr);

    Outcome outcome;
    outcome.wait_status = wait_for(child);
    outcome.wp_exists = read_file(scratch.wp, outcome.wp);
    outcome.log_exists = read_file(scratch.log, outcome.log);
    read_file(scratch.out, outcome.out);
    read_file(scratch.err, outcome.err);
    return outcome;
}

void remove_scratch() {
    for (std::string const* path : {&scratch.wp, &scratch.log, &scratch.out, &scratch.err}) {
        ::unlink(path->c_str());
    }
    ::rmdir(scratch.run.c_str());
    ::rmdir(scratch.base.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (char const* chosen = std::getenv("KRONFIX_FUZZ_SUBJECT"); chosen && *chosen) {
        subject = chosen;
    }
    if (::access(subject, X_OK) != 0) {
        std::fprintf(stderr, "fuzz_repair: cannot run %s: %s\n", subject, std::strerror(errno));
        std::exit(1);
    }
    char const* temporary = std::getenv("TMPDIR");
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
    std::atexit(remove_scratch);
    return 0;
}

// The input is WP.SYS; an empty input stands for an absent one, which kronfix creates.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    ::unlink(scratch.wp.c_str());
    ::unlink(scratch.log.c_str());
    std::string const input(reinterpret_cast<char const*>(data), size);
    if (!input.empty()) {
        write_file(scratch.wp, input);
    }
    Expected const first_expected = expect(input);
    Outcome const first = run_kronfix();
    check("first run", first, first_expected);

    // Over its own output, with the first run's log still in place to be replaced.
    Expected const second_expected = expect(first.wp);
    Outcome const second = run_kronfix();
    check("second run", second, second_expected);
    if (second_expected.status == 0 &&
        second.log.find("Number of records updated:  0 \r\n") == std::string::npos) {
        fail("second run", "the second run does not report 0 updated", second);
    }
    return 0;
}
