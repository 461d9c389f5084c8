/*
 * Runs the program twice in one directory, first with its output captured, then in a tmux
 * terminal.
 */
#include "support/kronfix_run.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

TEST(Smoke, runs_on_an_absent_file_and_on_a_terminal) {
    TempDir dir;
    auto const result = run_kronfix(dir.path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.back(), '\a');
    EXPECT_TRUE(std::filesystem::exists(dir / "WP.SYS"));

    // Starts with the WP.SYS that the first run left behind.
    TmuxTerminal terminal(dir.path, KRONFIX_PATH);
    EXPECT_EQ(terminal.wait_for_exit(), 0);
    EXPECT_EQ(terminal.screen().at(0).substr(0, 7), "KRONFIX");
}
