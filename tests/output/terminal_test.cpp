// terminal_test.cpp -- the console on a real terminal emulator: the run itself, and the
// console driven through layouts the run never makes.
#include "output/run_report.h"
#include "support/kronfix_run.h"
#include "support/tmux_terminal.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr char const* CONSOLE_DRIVER = CONSOLE_DRIVER_BINARY;

struct PaneSize {
    int columns;
    int rows;
};

std::string quoted(std::string const& text) {
    std::string result = "'";
    for (char const byte : text) {
        result += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    }
    return result + "'";
}

std::string padded(std::string text, int columns) {
    text.resize(static_cast<std::size_t>(columns), ' ');
    return text;
}

std::string blank(int columns) {
    return std::string(static_cast<std::size_t>(columns), ' ');
}

bool wait_until(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string dump(std::vector<std::string> const& rows) {
    std::string text;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        text += std::to_string(index + 1) + "|" + rows[index] + "|\n";
    }
    return text;
}

// Puts text in the rows the program clears, and markers where it must not write (row 25,
// and on a larger pane beyond column 80 and below row 25), so a test can see them survive.
std::string markers(PaneSize size) {
    std::string text = "printf '\\033[10;1HSTALE\\033[24;1HSTALE";
    if (size.rows > 24) {
        text += "\\033[25;1HROW25";
    }
    if (size.columns > 80) {
        text += "\\033[3;100HWIDE\\033[30;1HROW30";
    }
    return text + "\\033[1;1H'";
}

// The rows a pane should show: `text_area` for rows 1..24 in columns 1..80, the markers,
// and blanks everywhere else.
std::vector<std::string> expected_pane(PaneSize size, std::vector<std::string> const& text_area) {
    std::vector<std::string> rows(static_cast<std::size_t>(size.rows), blank(size.columns));
    for (std::size_t index = 0; index < text_area.size(); ++index) {
        rows[index] = padded(text_area[index], size.columns);
    }
    if (size.rows > 24) {
        rows[24] = padded("ROW25", size.columns);
    }
    if (size.columns > 80) {
        rows[2].replace(99, 4, "WIDE");
        rows[29] = padded("ROW30", size.columns);
    }
    return rows;
}

std::string many_records(int count) {
    std::string file;
    for (int record = 0; record < count; ++record) {
        // 10 days apart: nothing to repair, so the run is all reading and progress.
        file += make_record("R" + std::to_string(record), 852076800, 852076800 + 864000);
    }
    return file;
}

bool have_tmux() {
    return have_program("tmux");
}

} // namespace

TEST(Terminal, a_run_draws_banner_and_progress_in_place_and_leaves_the_terminal_as_found) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (PaneSize const size : {PaneSize{80, 24}, PaneSize{80, 25}, PaneSize{120, 40}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        TempDir dir;
        write_file(dir / "WP.SYS", many_records(3000));
        std::string const command =
            markers(size) + "; stty -g > stty.before; " + quoted(KRONFIX_PATH) +
            "; echo $? > kronfix.status; stty -g > stty.after; printf DONE;" +
            " while [ ! -e go ]; do sleep 0.02; done; printf '%0" + std::to_string(size.columns) +
            "d' 0";
        TmuxTerminal terminal(dir.path, command, size.columns, size.rows);
        ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());

        std::vector<std::string> text_area(24);
        text_area[0] = std::string(BANNER_TITLE);
        text_area[4] = "See if primary date and secondary date differs more then 30 days";
        text_area[6] = "If so set difference to 20 days and note record in KRONFIX.LST";
        text_area[22] = "Record:  3000 ";
        text_area[23] = "DONE";
        std::vector<std::string> rows = terminal.screen();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(size.rows));
        // The author's lines are the program's own business; they must be there.
        EXPECT_NE(rows[1].substr(0, 80), blank(80));
        EXPECT_NE(rows[2].substr(0, 80), blank(80));
        text_area[1] = rows[1].substr(0, 80);
        text_area[2] = rows[2].substr(0, 80);
        EXPECT_EQ(rows, expected_pane(size, text_area)) << dump(rows);
        // The cursor was left at the start of the row below the text.
        EXPECT_EQ(terminal.cursor().row, 24);
        EXPECT_EQ(terminal.cursor().column, 5);
        EXPECT_EQ(read_file(dir / "kronfix.status"), "0\n");
        EXPECT_EQ(read_file(dir / "stty.after"), read_file(dir / "stty.before"));

        // A later command's text still wraps at the pane's right edge (on 24 rows the pane
        // scrolls to make room for it).
        write_file(dir / "go", "");
        std::size_t const done_row = size.rows == 24 ? 22 : 23;
        ASSERT_TRUE(wait_until([&] {
            return terminal.screen().at(done_row + 1).substr(0, 4) == "0000" &&
                   terminal.cursor().column == 5;
        })) << dump(terminal.screen());
        rows = terminal.screen();
        EXPECT_EQ(rows[done_row],
                  "DONE" + std::string(static_cast<std::size_t>(size.columns - 4), '0'));
        EXPECT_EQ(terminal.cursor().row, static_cast<int>(done_row) + 2);
    }
}

TEST(Terminal, a_run_on_a_terminal_smaller_than_24x80_prints_plain_lines_and_one_progress_line) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (PaneSize const size : {PaneSize{60, 20}, PaneSize{79, 30}, PaneSize{100, 23}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        TempDir dir;
        write_file(dir / "WP.SYS", many_records(3000));
        // The banner as a redirected run prints it: its first eight lines.
        std::string const redirected = run_kronfix(dir.path).out;
        std::string const command = "stty -g > stty.before; " + quoted(KRONFIX_PATH) +
                                    "; echo $? > kronfix.status; stty -g > stty.after; printf DONE";
        TmuxTerminal terminal(dir.path, command, size.columns, size.rows);
        ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());
        ASSERT_TRUE(terminal.wait_for_exit().has_value());

        // Each banner line on rows of its own, folded by the terminal where it is wider, then
        // the last progress line and the fresh line below it.
        auto const width = static_cast<std::size_t>(size.columns);
        std::vector<std::string> expected;
        std::size_t start = 0;
        for (int line = 0; line < 8; ++line) {
            std::size_t const end = redirected.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << redirected.substr(0, 200);
            std::string const text = redirected.substr(start, end - start);
            for (std::size_t at = 0; at == 0 || at < text.size(); at += width) {
                expected.push_back(
                    padded(text.substr(std::min(at, text.size()), width), size.columns));
            }
            start = end + 2;
        }
        expected.push_back(padded("Record:  3000 ", size.columns));
        expected.push_back(padded("DONE", size.columns));
        expected.resize(static_cast<std::size_t>(size.rows), blank(size.columns));
        std::vector<std::string> const rows = terminal.screen();
        EXPECT_EQ(rows, expected) << dump(rows);
        EXPECT_EQ(rows[0], padded(std::string(BANNER_TITLE), size.columns));
        EXPECT_EQ(read_file(dir / "kronfix.status"), "0\n");
        EXPECT_EQ(read_file(dir / "stty.after"), read_file(dir / "stty.before"));
    }
}

// A terminal that TERM calls dumb, or does not name, may not know cursor positioning or an
// erase sequence: the run takes the compact form there and the preview's counter is blanked
// with spaces, so not one escape byte reaches it.
TEST(Terminal, a_dumb_or_unnamed_terminal_gets_no_escape_sequence_from_a_run_or_a_preview) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (std::string const term : {"env TERM=dumb", "env -u TERM"}) {
        SCOPED_TRACE(term);
        TempDir dir;
        write_file(dir / "WP.SYS", many_records(3000));
        std::string const redirected = run_kronfix(dir.path).out;
        std::string const command =
            "tmux pipe-pane -o \"cat > " + quoted((dir / "sent.bytes").string()) + "\"; " + term +
            " " + quoted(KRONFIX_PATH) + "; echo $? > run.status; tmux pipe-pane; " +
            "tmux pipe-pane -o \"cat > " + quoted((dir / "preview.bytes").string()) + "\"; " +
            term + " " + quoted(KRONFIX_PATH) +
            " -n > plan.lst; echo $? > preview.status; tmux pipe-pane; printf DONE";
        TmuxTerminal terminal(dir.path, command, 80, 25);
        ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());
        ASSERT_TRUE(terminal.wait_for_exit().has_value());
        ASSERT_TRUE(wait_until([&] {
            return std::filesystem::exists(dir / "sent.bytes") &&
                   std::filesystem::exists(dir / "preview.bytes");
        }));
        EXPECT_EQ(read_file(dir / "run.status"), "0\n");
        EXPECT_EQ(read_file(dir / "preview.status"), "0\n");

        std::string const sent = read_file(dir / "sent.bytes");
        EXPECT_EQ(sent.find('\x1b'), std::string::npos) << sent.substr(0, 300);
        EXPECT_NE(sent.find("Record:  3000 "), std::string::npos) << sent;
        // The preview's counter on standard error, blanked at the end.
        std::string const preview = read_file(dir / "preview.bytes");
        EXPECT_EQ(preview.find('\x1b'), std::string::npos) << preview;
        EXPECT_EQ(preview.rfind("\rPreview: record 1", 0), 0u) << preview;
        std::size_t const last = preview.rfind("\rPreview: record ");
        std::size_t const shown = preview.find('\r', last + 1) - last - 1;
        EXPECT_EQ(preview.substr(preview.size() - shown - 2), "\r" + std::string(shown, ' ') + "\r")
            << preview;
        // The banner lines as a redirected run prints them, the counter's line, nothing of
        // the preview's counter left.
        std::vector<std::string> expected;
        for (std::size_t start = 0; expected.size() < 8;) {
            std::size_t const end = redirected.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            expected.push_back(padded(redirected.substr(start, end - start), 80));
            start = end + 2;
        }
        expected.push_back(padded("Record:  3000 ", 80));
        expected.push_back(padded("DONE", 80));
        expected.resize(25, blank(80));
        std::vector<std::string> const rows = terminal.screen();
        EXPECT_EQ(rows, expected) << dump(rows);
        EXPECT_EQ(rows[0], padded(std::string(BANNER_TITLE), 80));
    }
}

// An identifier's control bytes reach a terminal as '?', one for one, so that ESC c (a
// terminal reset) does nothing there; the redirected preview keeps the bytes, as the log does.
TEST(Terminal, a_preview_on_a_terminal_shows_the_control_bytes_of_an_identifier_as_question_marks) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", make_record("\x1b"
                                           "c",
                                           852076800, 857174400) +
                                   make_record(std::string("\0A", 2), 852076800, 857174400) +
                                   make_record("\x7f\x01Z", 852076800, 857174400));
    std::string const command = "printf 'MARKER\\n'; tmux pipe-pane -o \"cat > " +
                                quoted((dir / "sent.bytes").string()) + "\"; " +
                                quoted(KRONFIX_PATH) +
                                " -n; echo $? > preview.status; tmux pipe-pane; printf DONE";
    TmuxTerminal terminal(dir.path, command, 80, 25);
    ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "sent.bytes"); }));
    EXPECT_EQ(read_file(dir / "preview.status"), "0\n");

    std::vector<std::string> const rows = terminal.screen();
    EXPECT_EQ(rows[0], padded("MARKER", 80)) << dump(rows);
    EXPECT_EQ(rows[1], padded("?c      1997-01-01  1997-03-01   59", 80)) << dump(rows);
    EXPECT_EQ(rows[2], padded("?A      1997-01-01  1997-03-01   59", 80)) << dump(rows);
    EXPECT_EQ(rows[3], padded("??Z     1997-01-01  1997-03-01   59", 80)) << dump(rows);
    std::string const sent = read_file(dir / "sent.bytes");
    for (char const control : {'\x1b', '\0', '\x7f', '\x01'}) {
        EXPECT_EQ(sent.find(control), std::string::npos) << static_cast<int>(control);
    }

    RunOptions redirected;
    redirected.args = {"-n"};
    std::string const plan = run_kronfix(dir.path, redirected).out;
    EXPECT_EQ(plan.rfind("\x1b"
                         "c      1997-01-01  1997-03-01   59 \r\n" +
                             std::string("\0A", 2) +
                             "      1997-01-01  1997-03-01   59 \r\n\x7f\x01Z     1997-01-01",
                         0),
              0u)
        << plan;
}

namespace {

struct DriverCase {
    char const* what;
    std::vector<std::string> actions;
    std::vector<std::string> text_area; // rows 1.. as the program leaves them, then "DONE"
    PaneCursor cursor_at_show;          // where the pane's cursor stands at "show"
    std::vector<std::string> rows_at_show;
};

// Rows 1 to 24 holding `texts` at the given rows, blank elsewhere.
std::vector<std::string> rows_with(std::vector<std::pair<int, std::string>> const& texts) {
    std::vector<std::string> rows(24);
    for (auto const& [row, text] : texts) {
        rows[static_cast<std::size_t>(row - 1)] = text;
    }
    return rows;
}

std::vector<std::string> numbered_lines(int first, int last) {
    std::vector<std::string> lines;
    for (int number = first; number <= last; ++number) {
        lines.push_back("line " + std::to_string(number));
    }
    return lines;
}

std::vector<std::string> and_then(std::vector<std::string> rows, std::string const& row) {
    rows.push_back(row);
    return rows;
}

std::vector<DriverCase> const DRIVER_CASES{
    {"a pending wrap, then text",
     {"clear", "repeat:100:a", "line:", "repeat:80:c", "line:", "text:d", "repeat:79:e", "show",
      "await:go", "text:f"},
     {std::string(80, 'a'), std::string(20, 'a'), std::string(80, 'c'), "d" + std::string(79, 'e'),
      "f", "DONE"},
     {4, 80},
     {std::string(80, 'a'), std::string(20, 'a'), std::string(80, 'c'),
      "d" + std::string(79, 'e')}},
    {"scrolling at row 24",
     {"clear", "lines:23", "show", "await:go", "lines:7"},
     and_then(numbered_lines(8, 30), "DONE"),
     {24, 1},
     numbered_lines(1, 23)},
    {"overwriting in place",
     {"clear", "line:first", "at:23:1", "text:Record:  1000 ", "show", "await:go", "at:23:1",
      "text:Record:  7 "},
     rows_with({{1, "first"}, {23, "Record:  7 00"}, {24, "DONE"}}),
     {23, 15},
     rows_with({{1, "first"}, {23, "Record:  1000"}})},
};

} // namespace

TEST(Terminal, the_console_wraps_scrolls_and_overwrites_within_rows_1_to_24_and_columns_1_to_80) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (PaneSize const size : {PaneSize{80, 24}, PaneSize{80, 25}, PaneSize{120, 40}}) {
        for (DriverCase const& test : DRIVER_CASES) {
            SCOPED_TRACE(std::string(test.what) + " at " + std::to_string(size.columns) + "x" +
                         std::to_string(size.rows));
            TempDir dir;
            std::string command = markers(size) + "; " + quoted(CONSOLE_DRIVER);
            for (std::string const& action : test.actions) {
                command += " " + quoted(action);
            }
            command += "; printf DONE";
            TmuxTerminal terminal(dir.path, command, size.columns, size.rows);

            // Part way: the drawn state, with the cursor where the console has it.
            ASSERT_TRUE(wait_until([&] {
                PaneCursor const cursor = terminal.cursor();
                return cursor.row == test.cursor_at_show.row &&
                       cursor.column == test.cursor_at_show.column;
            })) << dump(terminal.screen());
            std::vector<std::string> rows = terminal.screen();
            EXPECT_EQ(rows, expected_pane(size, test.rows_at_show)) << dump(rows);

            write_file(dir / "go", "");
            ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());
            rows = terminal.screen();
            EXPECT_EQ(rows, expected_pane(size, test.text_area)) << dump(rows);
            EXPECT_EQ(terminal.wait_for_exit(), 0);
        }
    }
}

TEST(Terminal, text_on_the_last_row_of_a_24_row_terminal_is_followed_by_a_fresh_line) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TempDir dir;
    std::string const command =
        quoted(CONSOLE_DRIVER) + " clear lines:23 text:last; echo $? > driver.status; printf DONE";
    TmuxTerminal terminal(dir.path, command, 80, 24);
    ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());

    // The pane scrolled once: line 1 is gone, nothing of the text is overwritten.
    std::vector<std::string> expected;
    for (int number = 2; number <= 23; ++number) {
        expected.push_back(padded("line " + std::to_string(number), 80));
    }
    expected.push_back(padded("last", 80));
    expected.push_back(padded("DONE", 80));
    EXPECT_EQ(terminal.screen(), expected) << dump(terminal.screen());
    EXPECT_EQ(read_file(dir / "driver.status"), "0\n");
}

TEST(Terminal, a_long_run_sends_a_small_terminal_about_as_little_as_a_full_sized_one) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (PaneSize const size : {PaneSize{60, 20}, PaneSize{80, 25}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        TempDir dir;
        // All-zero records: nothing to repair, so the run is all reading and progress.
        write_file(dir / "WP.SYS", "");
        ASSERT_EQ(truncate((dir / "WP.SYS").c_str(), 1'000'000L * 194), 0);
        // The pane's output is copied into a file, as the terminal received it.
        std::string const command = "tmux pipe-pane -o \"cat > " +
                                    quoted((dir / "sent.bytes").string()) + "\"; " +
                                    quoted(KRONFIX_PATH) + "; tmux pipe-pane; printf DONE";
        TmuxTerminal terminal(dir.path, command, size.columns, size.rows);
        ASSERT_TRUE(terminal.wait_for_text("DONE", std::chrono::seconds(120)))
            << dump(terminal.screen());
        EXPECT_TRUE(terminal.wait_for_text("Record:  1000000 "));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "sent.bytes"); }));
        // A drawing every 50 ms at most, of the counter only: a few kilobytes. Each record's
        // text sent would make about 17 MB.
        EXPECT_LT(std::filesystem::file_size(dir / "sent.bytes"), 32U * 1024U);
    }
}

TEST(Terminal, a_shorter_counter_blanks_what_is_left_of_a_longer_one_on_a_terminal_only) {
    if (!have_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // Past 9,999,999 the counter takes the exponent form, and its text gets shorter.
    std::string const actions = "clear line:banner progress:9999999 show progress:10000000 show "
                                "await:go progress:11999990 show progress:12000000";
    struct Case {
        PaneSize size;
        std::size_t counter_row; // 0-based
    };
    for (Case const test : {Case{{80, 25}, 22}, Case{{60, 20}, 1}}) {
        SCOPED_TRACE(std::to_string(test.size.columns) + "x" + std::to_string(test.size.rows));
        TempDir dir;
        TmuxTerminal terminal(dir.path, quoted(CONSOLE_DRIVER) + " " + actions + "; printf DONE",
                              test.size.columns, test.size.rows);
        // "Record:  1E+07 ", the cursor just past it, nothing of "9999999 " left.
        ASSERT_TRUE(wait_until([&] {
            PaneCursor const cursor = terminal.cursor();
            return cursor.row == static_cast<int>(test.counter_row) + 1 && cursor.column == 16;
        })) << dump(terminal.screen());
        EXPECT_EQ(terminal.screen().at(test.counter_row),
                  padded("Record:  1E+07", test.size.columns))
            << dump(terminal.screen());

        write_file(dir / "go", "");
        ASSERT_TRUE(terminal.wait_for_text("DONE")) << dump(terminal.screen());
        std::vector<std::string> const rows = terminal.screen();
        EXPECT_EQ(rows.at(0), padded("banner", test.size.columns));
        EXPECT_EQ(rows.at(test.counter_row), padded("Record:  1.2E+07", test.size.columns))
            << dump(rows);
        EXPECT_EQ(rows.at(test.counter_row + 1), padded("DONE", test.size.columns)) << dump(rows);
    }

    // A redirected stream keeps every counter text as it was written.
    TempDir dir;
    std::string const command =
        "touch go && " + quoted(CONSOLE_DRIVER) + " " + actions + " > stream.out";
    ASSERT_EQ(std::system(("cd " + quoted(dir.path.string()) + " && " + command).c_str()), 0);
    EXPECT_EQ(read_file(dir / "stream.out"), "banner\r\nRecord:  9999999 Record:  1E+07 Record:  "
                                             "1.199999E+07 Record:  1.2E+07 ");
}
