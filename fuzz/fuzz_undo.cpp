// fuzz_undo.cpp -- libFuzzer target: a run with --undo-file, perhaps a disturbance, then
// --undo, all by a sanitized kronfix, and WP.SYS checked record by record.
//
// Input: one control byte, two bytes of position and one byte of value, then WP.SYS.
// The control byte's low two bits choose what happens between the run and the undo:
//   0  nothing: the undo must give back the input byte for byte, and a second undo must
//      restore nothing;
//   1  one byte of the undo file is changed, 2  the undo file is cut at the position:
//      every record must end as it was or as the run left it, nothing else;
//   3  one byte of WP.SYS is changed: a record whose stamps it touched stays as it is now,
//      every other repair is given back.
// What must happen is worked out here from the bytes alone, never with the program's code.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t RECORD_SIZE = 194;
constexpr std::size_t FIRST_OFFSET = 24;
constexpr int SANITIZER_STATUS = 99;
constexpr char const* ENVIRONMENT[] = {
    "ASAN_OPTIONS=exitcode=99:detect_leaks=0",
    "UBSAN_OPTIONS=exitcode=99:halt_on_error=1:print_stacktrace=1",
    "PATH=/usr/bin:/bin",
    nullptr,
};

std::string base, run_dir, wp, log_file, undo_file, out_file, err_file;
char const* subject = KRONFIX_FUZZ_SUBJECT;

bool read_all(std::string const& path, std::string& bytes) {
    bytes.clear();
    int const handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        return false;
    }
    char chunk[65536];
    for (ssize_t count; (count = ::read(handle, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(handle);
    return true;
}

void write_all(std::string const& path, std::string_view bytes) {
    int const handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (handle < 0 ||
        ::write(handle, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("fuzz_undo: write");
        std::abort();
    }
    ::close(handle);
}

[[noreturn]] void fail(char const* step, std::string const& what) {
    std::string out;
    std::string err;
    read_all(out_file, out);
    read_all(err_file, err);
    std::fprintf(stderr, "fuzz_undo: %s: %s\n--- stdout\n%.2000s\n--- stderr\n%.2000s\n", step,
                 what.c_str(), out.c_str(), err.c_str());
    std::abort();
}

int run_kronfix(char const* step, std::initializer_list<char const*> words) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, run_dir.c_str());
    char* arguments[4] = {const_cast<char*>("kronfix"), nullptr, nullptr, nullptr};
    std::size_t index = 1;
    for (char const* word : words) {
        arguments[index++] = const_cast<char*>(word);
    }
    pid_t child = 0;
    int const error = ::posix_spawn(&child, subject, &actions, nullptr, arguments,
                                    const_cast<char* const*>(ENVIRONMENT));
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "fuzz_undo: posix_spawn: %s\n", std::strerror(error));
        std::exit(1);
    }
    rlimit const cpu{20, 20};
    ::prlimit(child, RLIMIT_CPU, &cpu, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::exit(1);
        }
    }
    if (!WIFEXITED(status)) {
        fail(step, "killed by signal " + std::to_string(WTERMSIG(status)));
    }
    if (WEXITSTATUS(status) == SANITIZER_STATUS) {
        fail(step, "sanitizer report");
    }
    return WEXITSTATUS(status);
}

void remove_scratch() {
    for (std::string const* path : {&wp, &log_file, &undo_file, &out_file, &err_file}) {
        ::unlink(path->c_str());
    }
    ::rmdir(run_dir.c_str());
    ::rmdir(base.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (char const* chosen = std::getenv("KRONFIX_FUZZ_SUBJECT"); chosen && *chosen) {
        subject = chosen;
    }
    char const* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/kronfix-undo-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz_undo: mkdtemp");
        std::exit(1);
    }
    base = pattern;
    run_dir = base + "/run";
    wp = run_dir + "/WP.SYS";
    log_file = run_dir + "/KRONFIX.LST";
    undo_file = base + "/undo.txt";
    out_file = base + "/stdout";
    err_file = base + "/stderr";
    if (::mkdir(run_dir.c_str(), 0700) != 0) {
        std::perror("fuzz_undo: mkdir");
        std::exit(1);
    }
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 4) {
        return -1;
    }
    unsigned const disturbance = data[0] & 3U;
    std::size_t const position = data[1] | static_cast<std::size_t>(data[2]) << 8;
    auto const value = static_cast<char>(data[3] == 0 ? 1 : data[3]);
    std::string const original(reinterpret_cast<char const*>(data) + 4, size - 4);
    ::unlink(log_file.c_str());
    ::unlink(undo_file.c_str());
    write_all(wp, original);

    int const ran = run_kronfix("run", {"--undo-file", undo_file.c_str()});
    if (ran != 0 && ran != 5) {
        fail("run", "status " + std::to_string(ran));
    }
    std::string repaired;
    read_all(wp, repaired);
    if (repaired.size() != original.size()) {
        fail("run", "WP.SYS changed its length");
    }
    std::string undo_text;
    read_all(undo_file, undo_text);

    std::string before_undo = repaired;
    if (disturbance == 1 && !undo_text.empty()) {
        undo_text[position % undo_text.size()] ^= value;
        write_all(undo_file, undo_text);
    } else if (disturbance == 2) {
        undo_text.resize(std::min(undo_text.size(), position % (undo_text.size() + 1)));
        write_all(undo_file, undo_text);
    } else if (disturbance == 3 && !before_undo.empty()) {
        before_undo[position % before_undo.size()] ^= value;
        write_all(wp, before_undo);
    }

    int const undone = run_kronfix("undo", {"--undo", undo_file.c_str()});
    std::string after;
    read_all(wp, after);
    if (after.size() != original.size()) {
        fail("undo", "WP.SYS changed its length");
    }
    // Per record: what the undo must leave, and what it may leave besides.
    std::string expected = before_undo;
    for (std::size_t start = 0; start + RECORD_SIZE <= original.size(); start += RECORD_SIZE) {
        if (original.compare(start, RECORD_SIZE, repaired, start, RECORD_SIZE) == 0) {
            continue;
        }
        bool const stamps_kept =
            before_undo.compare(start + FIRST_OFFSET, 8, repaired, start + FIRST_OFFSET, 8) == 0;
        if (stamps_kept) {
            expected.replace(start + FIRST_OFFSET, 4, original, start + FIRST_OFFSET, 4);
        }
    }
    if (disturbance == 0 || disturbance == 3) {
        if (after != expected) {
            fail("undo", "WP.SYS is not what the undo had to leave");
        }
        if (disturbance == 0 && undone != 0) {
            fail("undo", "status " + std::to_string(undone));
        }
        if (disturbance == 3 && undone != 0 && undone != 3) {
            fail("undo", "status " + std::to_string(undone));
        }
    } else {
        // Each record as the run left it, or given back: its first stamp the original's.
        std::string restored = repaired;
        for (std::size_t start = 0; start + RECORD_SIZE <= original.size(); start += RECORD_SIZE) {
            restored.replace(start + FIRST_OFFSET, 4, original, start + FIRST_OFFSET, 4);
        }
        for (std::size_t start = 0; start < after.size(); start += RECORD_SIZE) {
            std::size_t const length = std::min(RECORD_SIZE, after.size() - start);
            if (after.compare(start, length, repaired, start, length) != 0 &&
                after.compare(start, length, restored, start, length) != 0) {
                fail("undo", "the record at byte " + std::to_string(start) +
                                 " is neither as the run left it nor given back");
            }
        }
        if (undone != 0 && undone != 3 && undone != 4 && undone != 75) {
            fail("undo", "status " + std::to_string(undone));
        }
    }

    if (disturbance == 0) {
        int const again = run_kronfix("second undo", {"--undo", undo_file.c_str()});
        std::string second;
        read_all(wp, second);
        if (again != 0 || second != original) {
            fail("second undo", "status " + std::to_string(again) + " or WP.SYS changed");
        }
    }
    return 0;
}
