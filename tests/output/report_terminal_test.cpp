// report_terminal_test.cpp -- the run report on a real 80x25 terminal: banner, progress
// line, where the cursor is left, a caught failure's line, and the key prompt.
#include "support/kronfix_run.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t JAN_1_1997 = 852076800;
constexpr std::int32_t MAR_1_1997 = 857174400;

std::vector<std::string> const BANNER{
    "KRONFIX version 1.21 (17 Feb, 1997)",
    "Written and maintained by the KRONFIX developers",
    "Report problems on the KRONFIX issue tracker",
    "",
    "See if primary date and secondary date differs more then 30 days",
    "",
    "If so set difference to 20 days and note record in KRONFIX.LST",
    "",
};

std::string padded(std::string text) {
    text.resize(80, ' ');
    return text;
}

std::string two_rows(std::string text) {
    text.resize(160, ' ');
    return text;
}

std::string blank_row() {
    return std::string(80, ' ');
}

std::string kronfix_command() {
    return std::string("'") + KRONFIX_PATH + "'";
}

// A sanitized build cannot check for leaks under ptrace.
std::string const FAULTY_CUT =
    "ASAN_OPTIONS=detect_leaks=0 "
    "strace -f -o /dev/null -e trace=ftruncate -e inject=ftruncate:error=EIO ";

bool strace_can_inject() {
    return have_program("strace") &&
           std::system("strace -f -o /dev/null -e trace=ftruncate "
                       "-e inject=ftruncate:error=EIO /bin/true >/dev/null 2>&1") == 0;
}

// The pane may still be catching up with the last bytes when the command's status lands.
bool wait_for_cursor(TmuxTerminal& terminal, int row, int column) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        PaneCursor const cursor = terminal.cursor();
        if (cursor.row == row && cursor.column == column) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// 1-based number of the first row starting with `start`, 0 when there is none.
// The caught failure's line: longer than a row, so the terminal folds it onto the next.
std::string const CAUGHT_LINE = "kronfix: WP.SYS record 3: Illegal function call (taking the "
                                "identifier: no NUL byte at offsets 2 to 6)";

int row_starting_with(std::vector<std::string> const& screen, std::string const& start) {
    for (std::size_t index = 0; index < screen.size(); ++index) {
        if (screen[index].compare(0, start.size(), start) == 0) {
            return static_cast<int>(index) + 1;
        }
    }
    return 0;
}

bool is_address(std::string const& text) {
    std::string const hex = "0123456789ABCDEF";
    if (text.size() != 9 || text[4] != ':') {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (index != 4 && hex.find(text[index]) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Two records repaired into the log's buffer, then one that needs repair and has no ident
// text: the trap ends the run at record 3.
std::string records_failing_at_the_third() {
    return make_record("R1", JAN_1_1997, MAR_1_1997) + make_record("R2", JAN_1_1997, MAR_1_1997) +
           make_record("ABCDEFG", JAN_1_1997, MAR_1_1997);
}

// A run that stops at the third record, beside an earlier log longer than its own: the log's
// only write-out, while ending, cuts it first, and that is the call FAULTY_CUT fails.
void write_failing_ending_files(std::filesystem::path const& dir) {
    write_file(dir / "WP.SYS", records_failing_at_the_third());
    write_long_earlier_log(dir);
}

std::string const DEVICE_ERROR_MESSAGE_START =
    "Device I/O error in line No line number in module KRONFIX  at address ";

} // namespace

TEST(TerminalReport, draws_the_banner_and_the_last_counter_and_leaves_row_25_alone) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // Many records as well as few: the last count must be drawn however the drawing was
    // paced before it.
    for (int const records : {3, 20000}) {
        SCOPED_TRACE(std::to_string(records) + " records");
        TempDir dir;
        std::string file = make_record("AB12", JAN_1_1997, MAR_1_1997);
        for (int record = 2; record <= records; ++record) {
            file += make_record("OK", JAN_1_1997, JAN_1_1997 + 86400);
        }
        write_file(dir / "WP.SYS", file);
        // Marks the text area must lose to the clearing, and row 25 must keep.
        TmuxTerminal terminal(dir.path,
                              "printf '\\033[12;1HMARK12\\033[25;1HMARK25'; " + kronfix_command());

        ASSERT_EQ(terminal.wait_for_exit(), 0);
        std::string const progress = "Record:  " + std::to_string(records);
        ASSERT_TRUE(terminal.wait_for_text(progress));
        // The cursor stands on a fresh line below the text.
        EXPECT_TRUE(wait_for_cursor(terminal, 24, 1))
            << terminal.cursor().row << "," << terminal.cursor().column;

        auto const screen = terminal.screen();
        ASSERT_EQ(screen.size(), 25U);
        for (std::size_t row = 0; row < BANNER.size(); ++row) {
            EXPECT_EQ(screen[row], padded(BANNER[row])) << "row " << row + 1;
        }
        for (std::size_t row = 8; row < 22; ++row) {
            EXPECT_EQ(screen[row], blank_row()) << "row " << row + 1;
        }
        EXPECT_EQ(screen[22], padded(progress));
        EXPECT_EQ(screen[23], blank_row());
        EXPECT_EQ(screen[24], padded("MARK25"));
    }
}

TEST(TerminalReport, puts_a_caught_failure_on_its_own_line_below_the_text) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", records_failing_at_the_third());
    TmuxTerminal terminal(dir.path, kronfix_command());

    ASSERT_EQ(terminal.wait_for_exit(), 5);
    ASSERT_TRUE(terminal.wait_for_text("Illegal function call"));
    EXPECT_TRUE(wait_for_cursor(terminal, 25, 1));
    auto const screen = terminal.screen();
    ASSERT_EQ(screen.size(), 25U);
    // The folded line's second row scrolled the screen up by one.
    EXPECT_EQ(screen[0], padded(BANNER[1]));
    EXPECT_EQ(screen[21], padded("Record:  2"));
    EXPECT_EQ(screen[22] + screen[23], two_rows(CAUGHT_LINE));
    EXPECT_EQ(screen[24], blank_row());
}

TEST(TerminalReport, waits_for_a_key_after_a_failure_of_the_ending) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot inject faults here";
    }
    TempDir dir;
    write_failing_ending_files(dir.path);
    TmuxTerminal terminal(dir.path, FAULTY_CUT + kronfix_command());

    ASSERT_TRUE(terminal.wait_for_text("Hit any key to return to system"));
    // Still waiting a second later.
    EXPECT_FALSE(terminal.wait_for_exit(std::chrono::seconds(1)).has_value());

    auto const screen = terminal.screen();
    int const progress = row_starting_with(screen, "Record:  2");
    int const caught = row_starting_with(screen, "kronfix: WP.SYS record 3: ");
    int const message = row_starting_with(screen, DEVICE_ERROR_MESSAGE_START);
    int const prompt = row_starting_with(screen, "Hit any key to return to system");
    ASSERT_NE(progress, 0);
    EXPECT_EQ(caught, progress + 1);
    ASSERT_LT(static_cast<std::size_t>(caught), screen.size());
    EXPECT_EQ(screen[static_cast<std::size_t>(caught - 1)] +
                  screen[static_cast<std::size_t>(caught)],
              two_rows(CAUGHT_LINE));
    // The message and the prompt each begin with a line break of their own.
    ASSERT_EQ(message, caught + 3);
    std::string const message_row = screen[static_cast<std::size_t>(message - 1)];
    EXPECT_TRUE(is_address(message_row.substr(DEVICE_ERROR_MESSAGE_START.size(), 9)))
        << message_row;
    EXPECT_EQ(message_row.substr(DEVICE_ERROR_MESSAGE_START.size() + 9),
              std::string(80 - DEVICE_ERROR_MESSAGE_START.size() - 9, ' '));
    // Standard error tells the ending's failure too, folded over two rows, and the repairs
    // whose lines the log lacks; then the prompt.
    ASSERT_EQ(prompt, message + 5);
    EXPECT_EQ(screen[static_cast<std::size_t>(message)] +
                  screen[static_cast<std::size_t>(message + 1)],
              two_rows("kronfix: KRONFIX.LST: Device I/O error (cutting the file to length 0: "
                       "Input/output error)"));
    EXPECT_EQ(screen[static_cast<std::size_t>(message + 2)],
              padded("kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS records 1 "
                     "to 2"));

    terminal.send_keys("x", true);
    EXPECT_EQ(terminal.wait_for_exit(), 255);
    // The key is not echoed, and the prompt's line is ended.
    EXPECT_TRUE(wait_for_cursor(terminal, 25, 1));
    auto const after = terminal.screen();
    int const prompt_after = row_starting_with(after, "Hit any key to return to system");
    ASSERT_NE(prompt_after, 0);
    EXPECT_EQ(after[static_cast<std::size_t>(prompt_after - 1)],
              padded("Hit any key to return to system"));
}

TEST(TerminalReport, asks_for_no_key_when_standard_input_is_not_the_terminal) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot inject faults here";
    }
    TempDir dir;
    write_failing_ending_files(dir.path);
    TmuxTerminal terminal(dir.path, FAULTY_CUT + kronfix_command() + " </dev/null");

    ASSERT_EQ(terminal.wait_for_exit(), 255);
    ASSERT_TRUE(terminal.wait_for_text(DEVICE_ERROR_MESSAGE_START));
    EXPECT_EQ(row_starting_with(terminal.screen(), "Hit any key"), 0);
}

// The prompt reads single keys with the terminal's signal keys off: Ctrl-C and Ctrl-Z are keys
// like any other, and end the wait with the run's status.
TEST(TerminalReport, ctrl_c_and_ctrl_z_end_the_key_prompt_as_any_key_does) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot inject faults here";
    }
    for (std::string const key : {"C-c", "C-z"}) {
        TempDir dir;
        write_failing_ending_files(dir.path);
        TmuxTerminal terminal(dir.path, FAULTY_CUT + kronfix_command());
        ASSERT_TRUE(terminal.wait_for_text("Hit any key to return to system")) << key;

        // Keys typed while the prompt appears are dropped: the key is sent until it is taken.
        std::optional<int> status;
        for (int attempt = 0; attempt < 40 && !status; ++attempt) {
            terminal.send_keys(key);
            status = terminal.wait_for_exit(std::chrono::milliseconds(500));
        }
        EXPECT_EQ(status, 255) << key;
    }
}

// A job in the background cannot read a key: it ends at once, neither stopped nor waiting.
TEST(TerminalReport, asks_for_no_key_in_the_background) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot inject faults here";
    }
    TempDir dir;
    write_failing_ending_files(dir.path);
    TmuxTerminal terminal(dir.path, "bash --norc --noprofile -i");
    ASSERT_TRUE(terminal.wait_for_text("bash"));
    terminal.send_keys(FAULTY_CUT + kronfix_command() +
                           " & wait $!; echo \"status $?\" > job-status.tmp; "
                           "mv job-status.tmp job-status",
                       true);
    terminal.send_keys("Enter");

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir / "job-status") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read_file(dir / "job-status"), "status 255\n");
    ASSERT_TRUE(terminal.wait_for_text(DEVICE_ERROR_MESSAGE_START));
    EXPECT_EQ(row_starting_with(terminal.screen(), "Hit any key"), 0);
}
