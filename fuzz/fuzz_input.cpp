// fuzz_input.cpp -- input reading, scratch directory and console capture.
#include "fuzz_input.h"

#include "byte_report.h"
#include "output/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Empty until the first enter_scratch_directory, which takes that as the sign to create the
// directory.
std::string scratch;
int scratch_descriptor = -1;
int starting_descriptor = -1; // the directory the fuzzer was started in
int console_descriptor = -1;

void remove_scratch() {
    ::unlink((scratch + "/KRONFIX.LST").c_str());
    ::rmdir(scratch.c_str());
}

[[noreturn]] void give_up(char const* what) {
    std::fprintf(stderr, "fuzz target: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Reads from offset 0 by pread, so the descriptor's own position, where the next plain write would
// land, does not move.
std::string read_all(int descriptor) {
    std::string bytes;
    char chunk[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t const count = ::pread(descriptor, chunk, sizeof chunk, offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            give_up("read");
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
        offset += count;
    }
}

} // namespace

// An exhausted input yields zeros instead of failing, so a short input still decodes to definite
// values.
std::uint8_t InputReader::byte() {
    if (bytes_.empty()) {
        return 0;
    }
    auto const value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
}

// The lowest byte comes first: 01 02 00 00 gives 0x0201, or 513.
std::uint32_t InputReader::word() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        value |= std::uint32_t{byte()} << shift;
    }
    return value;
}

// Returns fewer bytes than asked for when the input runs short. The view points into the input
// itself, so it is valid only as long as that is.
std::string_view InputReader::take(std::size_t count) {
    std::string_view const part = bytes_.substr(0, count);
    // Uses the size of the part, not count, because removing more than is left would be undefined.
    bytes_.remove_prefix(part.size());
    return part;
}

void finding(std::string_view what, std::string const& detail) {
    leave_scratch_directory(); // the input is saved relative to where the fuzzer started
    // The precision is needed because a string_view need not end in a NUL.
    std::fprintf(stderr, "\n==== kronfix fuzz check failed: %.*s\n%s\n",
                 static_cast<int>(what.size()), what.data(), detail.c_str());
    std::abort();
}

void expect_equal(std::string_view what, std::string_view expected, std::string_view actual) {
    if (expected != actual) {
        finding(what, first_difference(expected, actual));
    }
}

void enter_scratch_directory() {
    if (scratch.empty()) {
        char const* temporary = std::getenv("TMPDIR");
        std::string pattern =
            std::string(temporary && *temporary ? temporary : "/tmp") + "/kronfix-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            give_up("mkdtemp");
        }
        scratch = pattern;
        scratch_descriptor = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Must be opened before the first fchdir below, while "." is still the starting directory.
        starting_descriptor = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (scratch_descriptor < 0 || starting_descriptor < 0) {
            give_up("opening the scratch directory");
        }
        std::atexit(remove_scratch);
    }
    if (::fchdir(scratch_descriptor) != 0) {
        give_up("entering the scratch directory");
    }
}

void leave_scratch_directory() {
    // Does nothing before the first enter_scratch_directory, so finding can be called at any time.
    if (starting_descriptor >= 0 && ::fchdir(starting_descriptor) != 0) {
        give_up("leaving the scratch directory");
    }
}

std::string read_run_log() {
    // The path is relative, so the process must still be in the directory where the log was
    // written.
    int const descriptor = ::open("KRONFIX.LST", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        give_up("opening KRONFIX.LST");
    }
    std::string bytes = read_all(descriptor);
    ::close(descriptor);
    return bytes;
}

void start_console_capture() {
    if (console_descriptor < 0) {
        console_descriptor = ::memfd_create("console", MFD_CLOEXEC);
        if (console_descriptor < 0) {
            give_up("memfd_create");
        }
    }
    // Both calls are needed, as ftruncate leaves the position alone: after 500 captured bytes the
    // next write would land at 500, behind a gap of zeros.
    if (::ftruncate(console_descriptor, 0) != 0 || ::lseek(console_descriptor, 0, SEEK_SET) != 0) {
        give_up("emptying the console capture");
    }
    console_start_mode(ConsoleMode::stream, console_descriptor);
}

// Needs an earlier start_console_capture; until then the descriptor is -1 and the read aborts. The
// flush has to come before the read, and reading does not empty the capture.
std::string captured_console() {
    standard_output_flush();
    return read_all(console_descriptor);
}
