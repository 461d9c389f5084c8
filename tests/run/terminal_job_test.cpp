// terminal_job_test.cpp -- a run on a terminal among the shell's jobs and signals, and a
// screen that keeps up with a slow file.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string quoted_binary() {
    return std::string("'") + KRONFIX_PATH + "'";
}

// Enough all-zero records (none needing repair) that a run lasts a few seconds.
void make_long_file(TempDir const& dir, long records) {
    write_file(dir / "WP.SYS", "");
    ASSERT_EQ(truncate((dir / "WP.SYS").c_str(), records * 194), 0);
}

bool screen_holds(TmuxTerminal& terminal, std::string const& text) {
    for (auto const& row : terminal.screen()) {
        if (row.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(TerminalJob, a_run_moved_to_the_background_ends_and_leaves_the_terminal_to_the_front_job) {
    TempDir dir;
    make_long_file(dir, 4'000'000);
    TmuxTerminal terminal(dir.path, "bash --norc --noprofile -i");
    ASSERT_TRUE(terminal.wait_for_text("bash"));
    terminal.send_keys(quoted_binary(), true);
    terminal.send_keys("Enter");
    ASSERT_TRUE(terminal.wait_for_text("Record:"));
    terminal.send_keys("C-z");
    ASSERT_TRUE(terminal.wait_for_text("Stopped"));
    // The shell in front turns echo off while the run ends behind it; bash's wait also returns
    // when the job stops again, and a job still there has not ended.
    terminal.send_keys("bg; stty -echo; wait; stty -a > modes.tmp; stty echo; "
                       "if kill -0 %1 2>/dev/null; then echo stopped; else echo ended; fi "
                       "> job-status.tmp; mv modes.tmp modes; mv job-status.tmp job-status",
                       true);
    terminal.send_keys("Enter");

    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dir / "job-status") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Not stopped for good by restoring the keyboard settings from the background...
    EXPECT_EQ(read_file(dir / "job-status"), "ended\n");
    // ...and not restoring them over those of the job in front.
    EXPECT_NE(read_file(dir / "modes").find(" -echo "), std::string::npos);
    EXPECT_NE(read_file(dir / "KRONFIX.LST").find("Number of records checked:  4000000 "),
              std::string::npos);
}

TEST(TerminalJob, hangup_and_termination_that_the_caller_ignores_stay_ignored) {
    TempDir dir;
    make_long_file(dir, 4'000'000);
    TmuxTerminal terminal(dir.path, "sh -c 'echo $$ > pid; trap \"\" HUP TERM; exec " +
                                        std::string(KRONFIX_PATH) + "'");
    ASSERT_TRUE(terminal.wait_for_text("Record:"));
    pid_t const pid = std::stoi(read_file(dir / "pid"));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(terminal.wait_for_exit(60s), 0);
    EXPECT_NE(read_file(dir / "KRONFIX.LST").find("Number of records checked:  4000000 "),
              std::string::npos);
}

TEST(TerminalJob, the_banner_and_each_count_show_while_the_file_is_slow_to_read) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", make_record("AB", 0, 0) + make_record("CD", 0, 0));
    // Every read of WP.SYS takes two seconds.
    TmuxTerminal terminal(dir.path, std::string(NO_LEAK_CHECK) +
                                        " strace -f -o /dev/null -P WP.SYS -e trace=pread64 -e "
                                        "inject=pread64:delay_enter=2000000 " +
                                        quoted_binary());
    EXPECT_TRUE(terminal.wait_for_text("KRONFIX version 1.21", 1500ms));
    EXPECT_FALSE(screen_holds(terminal, "Record:"));
    EXPECT_TRUE(terminal.wait_for_text("Record:  1 ", 3500ms));
    EXPECT_FALSE(terminal.wait_for_exit(0ms).has_value());
    EXPECT_EQ(terminal.wait_for_exit(20s), 0);
    EXPECT_TRUE(screen_holds(terminal, "Record:  2 "));
}
