// hostile_wp.h -- large varied WP.SYS fixtures, a record-by-record check of what a disturbed
// run left behind, and the program started in the background so it can be signalled mid-run.
#pragma once

#include "support/kronfix_run.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZER_BUILD = true;
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif

inline constexpr std::size_t RECORD_SIZE = 194;

// For a run under strace: the leak checker of a sanitizer build cannot work in a traced process.
inline constexpr char const* LEAK_CHECK_OFF = "ASAN_OPTIONS=detect_leaks=0";

struct WpFixture {
    std::size_t records = 0;          // full records; a partial one of 100 bytes follows
    std::vector<std::size_t> repairs; // 0-based indices of the records that need repair
    std::string original;
    std::string repaired; // every record that needs it repaired, nothing else changed
};

// `records` full records with one record in every `repair_every` needing repair, at a varied
// place in its block. Idents, stamps and opaque bytes vary; the same variant gives the same file.
// Stamps cover exactly 30 days and 30 days and 1 second, negative and zero spans, and idents
// with NUL bytes at offsets 0 and 1 or bytes after the ending NUL.
WpFixture make_wp_fixture(std::size_t records, std::size_t repair_every, std::uint32_t variant);

struct WpState {
    std::string problem;      // empty when every byte is the original or a correct repair
    std::size_t repaired = 0; // records found in their repaired form
    bool in_order = true;     // those are the first `repaired` records that need repair
};

// Compares `now` record by record with the original and with the fully repaired file.
WpState inspect_wp(WpFixture const& fixture, std::string const& now);

// The detail lines of a log (each with its CR LF), up to the summary's separator line.
std::vector<std::string> detail_lines(std::string const& log);

// The last complete record number on a redirected console, 0 when none was shown.
std::size_t last_progress_shown(std::string const& console);

struct StartOptions {
    std::filesystem::path out = "/dev/null"; // standard output goes to this file
    std::filesystem::path err = "/dev/null";
    bool out_closed_pipe = false; // standard output a pipe whose reader is gone already
    int out_descriptor = -1;      // else, when not -1, standard output is this descriptor
    int err_descriptor = -1;      // when not -1, standard error is this descriptor, not `err`
    std::vector<std::string> wrapper;
    std::vector<std::string> args; // the program's own arguments
    std::vector<ResourceLimit> limits;
    std::vector<std::string> extra_env; // "NAME=value", added to the small environment
    std::vector<int> held_signals;      // blocked in the signal mask it starts with
};

// Forks and execs the program in `dir` with SIGINT, SIGQUIT and SIGPIPE at their defaults,
// no signal blocked but `held_signals`,
// standard input /dev/null and the same small environment as run_kronfix.
pid_t start_kronfix(std::filesystem::path const& dir, StartOptions const& options = {});
// Reaps the program: its exit status, or 128 + the number of the signal that ended it.
int wait_kronfix(pid_t pid);
// Whether the program has ended (it stays reapable).
bool has_ended(pid_t pid);

// A whole file at once (empty when it does not exist): quick enough for files of many MB.
std::string read_bytes(std::filesystem::path const& path);
