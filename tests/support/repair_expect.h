// repair_expect.h -- what a run should leave behind, worked out without the program's code.
#pragma once

#include "support/kronfix_run.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::int32_t DAY = 86400;
inline constexpr std::int32_t TWENTY_DAYS = 20 * DAY;
inline constexpr std::int32_t Y2000_01_01 = 946684800; // 2000-01-01 00:00:00

// One detail line of the log: dates by the C library's UTC calendar (years 1980 to 2099
// only), a whole day difference below 1000.
std::string detail_line(std::string const& ident, std::int32_t first_date, std::int32_t second_date,
                        int day_difference);
// The summary up to "Finished: " (the clock part varies).
std::string summary_start(long checked, long updated);
// Whether `log` is `detail_lines` followed by a complete summary with these counts.
bool is_completed_log(std::string const& log, std::string const& detail_lines, long checked,
                      long updated);

// The progress items on standard output from the first "Record: " on, line ends removed.
std::string progress_items(std::string const& out);
// "Record:  1 Record:  2 ... Record:  n " for counts below 10,000,000.
std::string expected_progress(long last_record);

std::size_t count_bytes(std::string const& text, char byte);

// A caught failure: one beep as the last byte and none else on standard output, no message
// there, the one line on standard error ("kronfix: SUBJECT: TEXT (REASON)"), and the
// failure's number as the status. An empty `reason` accepts any.
void expect_stopped(RunResult const& result, int number, std::string const& subject,
                    std::string const& text, std::string const& reason = {});
// The REASON of a stopped line on standard error; a test failure when it is not one.
std::string stopped_line_reason(std::string const& err, std::string const& subject,
                                std::string const& text);

// Options for a run that must meet permissions: the unprivileged user when we are root
// (root would pass every permission check).
RunOptions as_unprivileged(RunOptions options = {});
// strace works here (installed, and tracing is allowed).
bool strace_usable();
// Runs under strace with these options first. Leak checking is switched off for the traced
// program: a sanitizer build cannot check for leaks under ptrace and would fail the run.
RunOptions under_strace(std::vector<std::string> const& strace_options, RunOptions options = {});
inline constexpr char const* NO_LEAK_CHECK = "ASAN_OPTIONS=detect_leaks=0";

// Whether this build runs under AddressSanitizer, whose runtime needs file handles of its own
// before main.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
