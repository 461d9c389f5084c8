// child_run.h -- a sanitized kronfix run as a child process in a scratch directory.
#pragma once

#include <string>
#include <string_view>

// Set for the sanitizers of the child, so their reports are told from the program's own
// statuses (none of which is 99).
inline constexpr int SANITIZER_STATUS = 99;

struct Outcome {
    int wait_status = 0;
    bool wp_exists = false;
    bool log_exists = false;
    std::string wp, log, out, err;
};

// Makes the scratch directory (under TMPDIR) and checks that `subject` can run; exits the
// process when either fails. The directory is removed at exit.
void prepare_child_runs(char const* subject);
// The run directory: WP.SYS and KRONFIX.LST, and nothing else after a run.
std::string const& run_directory();
// Removes WP.SYS and KRONFIX.LST, then writes `wp` as WP.SYS unless it is empty.
void start_afresh(std::string_view wp);
// Runs kronfix once in the run directory, its output and error to files, and reads back
// everything it left.
Outcome run_kronfix();
