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

// Ignored by the caller, they stay ignored: a stop that would stop the run, a resize or a
// continue that would redraw it, as well as the ending signals.
TEST(TerminalJob, signals_that_the_caller_ignores_stay_ignored) {
    TempDir dir;
    make_long_file(dir, 4'000'000);
    TmuxTerminal terminal(dir.path,
                          "sh -c 'echo $$ > pid; trap \"\" HUP TERM TSTP CONT WINCH; exec " +
                              std::string(KRONFIX_PATH) + "'");
    ASSERT_TRUE(terminal.wait_for_text("Record:"));
    pid_t const pid = std::stoi(read_file(dir / "pid"));
    for (int const signal_number : {SIGHUP, SIGTERM, SIGTSTP, SIGCONT, SIGWINCH}) {
        ASSERT_EQ(kill(pid, signal_number), 0);
    }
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

TEST(TerminalJob, a_run_stopped_and_continued_keeps_keys_unechoed_and_redraws_its_text_area) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TempDir dir;
    make_long_file(dir, 6'000'000);
    TmuxTerminal terminal(dir.path, "bash --norc --noprofile -i");
    ASSERT_TRUE(terminal.wait_for_text("bash"));
    terminal.send_keys(quoted_binary(), true);
    terminal.send_keys("Enter");
    ASSERT_TRUE(terminal.wait_for_text("Record:"));
    terminal.send_keys("C-z");
    ASSERT_TRUE(terminal.wait_for_text("Stopped"));
    terminal.send_keys("fg", true);
    terminal.send_keys("Enter");

    // Rows 1 to 24 as the run draws them: the shell's lines are gone from them.
    auto redrawn = [&] {
        auto const rows = terminal.screen();
        if (rows.size() != 25 || rows[0].rfind("KRONFIX version 1.21", 0) != 0 ||
            rows[22].rfind("Record:  ", 0) != 0) {
            return false;
        }
        for (std::size_t row = 8; row < 24; ++row) {
            if (row != 22 && rows[row].find_first_not_of(' ') != std::string::npos) {
                return false;
            }
        }
        return true;
    };
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!redrawn() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(redrawn()) << terminal.screen().at(23);
    EXPECT_FALSE(screen_holds(terminal, "Stopped"));

    // Keys typed now are not echoed while the counter goes on.
    terminal.send_keys("#typed", true);
    std::string const counter = terminal.screen().at(22);
    for (int change = 0; change < 3; ++change) {
        std::string const before = terminal.screen().at(22);
        while (terminal.screen().at(22) == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_NE(terminal.screen().at(22), counter) << "the run did not go on";
    EXPECT_FALSE(screen_holds(terminal, "#typed"));

    // At the end the shell reads the keys on a fresh line below the counter.
    EXPECT_TRUE(terminal.wait_for_text("Record:  6000000 ", 60s));
    EXPECT_TRUE(terminal.wait_for_text("#typed"));
    std::string const prompt = terminal.screen().at(23);
    EXPECT_EQ(prompt.rfind("bash", 0), 0U) << prompt;
    EXPECT_NE(prompt.find(" #typed"), std::string::npos) << prompt;
}

TEST(TerminalJob, a_run_on_a_terminal_resized_under_it_leaves_the_shell_a_fresh_line) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    struct Size {
        int columns;
        int rows;
    };
    for (Size const size : {Size{40, 10}, Size{79, 30}, Size{100, 24}}) {
        std::string const shape = std::to_string(size.columns) + "x" + std::to_string(size.rows);
        SCOPED_TRACE(shape);
        TempDir dir;
        make_long_file(dir, 2'000'000);
        // The pane's own shell resizes it once the test says so.
        std::string const resize = "tmux resize-window -x " + std::to_string(size.columns) +
                                   " -y " + std::to_string(size.rows);
        TmuxTerminal terminal(dir.path, "(while [ ! -e resize ]; do sleep 0.02; done; " + resize +
                                            "; touch resized) & " + quoted_binary() +
                                            "; printf DONE");
        ASSERT_TRUE(terminal.wait_for_text("Record:"));
        write_file(dir / "resize", "");
        ASSERT_EQ(terminal.wait_for_exit(60s), 0);
        ASSERT_TRUE(std::filesystem::exists(dir / "resized")) << "the run ended first";
        ASSERT_TRUE(terminal.wait_for_text("DONE"));

        // The counter shows the last record, and the shell's text starts the next row.
        auto const rows = terminal.screen();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(size.rows));
        std::size_t counter = 0;
        while (counter < rows.size() && rows[counter].rfind("Record:  2000000 ", 0) != 0) {
            ++counter;
        }
        ASSERT_LT(counter + 1, rows.size()) << terminal.screen().at(0);
        EXPECT_EQ(rows[counter + 1].rfind("DONE", 0), 0U) << rows[counter + 1];
    }
}
