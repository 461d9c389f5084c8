// kronfix_run.h -- running the built binary on real files in a fresh directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

// The binary under test: the one this build made, or the one KRONFIX_TEST_BINARY names (the
// portable build, run through the same whole-binary tests).
char const* kronfix_binary();
inline char const* const KRONFIX_PATH = kronfix_binary();

// Whether a library preloaded with LD_PRELOAD reaches the binary under test: not when it is
// statically linked, where no dynamic loader runs.
bool binary_takes_preload();

// A fresh directory under /tmp, open to every user (for runs as an unprivileged user),
// removed with its contents afterwards.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path path;
    std::filesystem::path operator/(std::string const& name) const { return path / name; }
};

struct ResourceLimit {
    int resource; // RLIMIT_NOFILE, RLIMIT_FSIZE, ...
    rlim_t value;
};

struct RunOptions {
    std::vector<std::string> args;
    std::vector<std::string>
        extra_env; // "NAME=value", added to (or replacing in) a minimal environment
    std::vector<ResourceLimit> limits;
    bool ignore_sigxfsz = false;      // so a file-size limit gives a short write
    std::optional<uid_t> user;        // run as this user (and its group), needs root
    std::string stdin_text;           // standard input: a pipe holding this text
    std::vector<std::string> wrapper; // e.g. {"strace", "-f", "-e", "inject=..."}
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal number when killed
    std::string out;
    std::string err;
};

RunResult run_kronfix(std::filesystem::path const& dir, RunOptions const& options = {});

// The unprivileged user permission tests run as; 65534 is "nobody" here.
inline constexpr uid_t UNPRIVILEGED_USER = 65534;
bool running_as_root();

std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string const& bytes);
// An earlier run's KRONFIX.LST, longer than any test run's first write-out of its log: that
// write-out cuts it to length 0 first, a call a fault can be injected into (a log the first
// write-out covers whole is written over instead).
void write_long_earlier_log(std::filesystem::path const& dir);

// One WP.SYS record: `ident` at offset 0 (the rest of the 7 bytes NUL), the two stamps
// little-endian at 24 and 28, and every other byte a pattern that shows any change.
std::string make_record(std::string const& ident, std::int32_t first_date, std::int32_t second_date,
                        unsigned char pattern = 0xA5);
std::int32_t stamp_at(std::string const& file, std::size_t record_index, std::size_t offset);

// Whether a program is on PATH; tests that need one are skipped visibly without it.
bool have_program(std::string const& name);
