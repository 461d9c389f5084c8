// console_model_test.cpp -- the console's screen model and the bytes each mode writes.
#include "output/console.h"
#include "support/console_capture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::literals;

namespace {

// The cursor is fetched once, so the three checks judge the same moment, and a failed one does not
// hide the others. `what` tells which call failed, since the reported line is in this helper.
void expect_cursor(int row, int column, bool wrap_pending, char const* what) {
    ConsoleCursor const cursor = console_cursor();
    EXPECT_EQ(cursor.row, row) << what;
    EXPECT_EQ(cursor.column, column) << what;
    EXPECT_EQ(cursor.wrap_pending, wrap_pending) << what;
}

// Both ends are included, and the last line is ended too, so the cursor finishes at the start of
// the row after the text.
void write_numbered_lines(int first, int last) {
    for (int number = first; number <= last; ++number) {
        console_write("line " + std::to_string(number));
        console_line_end();
    }
}

// A terminal that knows cursor positioning (ESC [ row ; column H) and printable bytes and
// nothing else, so any other byte the console sends shows up as a failure.
struct PositioningTerminal {
    // Starts blank, with one row more than the text area, so that a byte drawn on row 25 can be
    // recorded and reported instead of falling outside the model.
    std::vector<std::string> rows = std::vector<std::string>(25, std::string(80, ' '));
    int row = 1;
    int column = 1;
    bool drew_outside_text_area = false;

    // A failed ASSERT leaves this function but not the calling test, which goes on with a
    // half-replayed screen and is still marked as failed.
    void replay(std::string const& bytes) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            char const byte = bytes[at];
            if (byte == '\x1b') {
                ASSERT_EQ(bytes.at(at + 1), '[') << "at byte " << at;
                std::size_t const end = bytes.find('H', at);
                ASSERT_NE(end, std::string::npos);
                // For ESC [ 23;1H starting at byte 0, `end` is 6 and the four bytes from 2 are
                // "23;1": row 23, column 1. Setting `at` to the H lets the loop step past it.
                std::string const numbers = bytes.substr(at + 2, end - at - 2);
                std::size_t const split = numbers.find(';');
                ASSERT_NE(split, std::string::npos) << numbers;
                row = std::stoi(numbers.substr(0, split));
                column = std::stoi(numbers.substr(split + 1));
                at = end;
                continue;
            }
            ASSERT_TRUE(byte >= 32 && byte <= 126) << "byte " << int(byte) << " at " << at;
            // Guards the indexing below. A position is checked when a byte is printed there, not
            // when the cursor moves, so a cursor merely parked on row 25 passes.
            ASSERT_TRUE(row >= 1 && row <= 25 && column >= 1 && column <= 80) << row << column;
            drew_outside_text_area = drew_outside_text_area || row > 24;
            rows[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] = byte;
            column = std::min(column + 1, 80); // a drawn span never runs past column 80
        }
    }
};

} // namespace

TEST(ConsoleScreen, holds_a_wrap_after_column_80_until_the_next_byte) {
    ConsoleCapture console(ConsoleMode::screen);
    console_write(std::string(80, 'a'));
    expect_cursor(1, 80, true, "after 80 bytes");
    EXPECT_EQ(console_column(), 80);

    console_write("b");
    EXPECT_EQ(console_cell(1, 80), 'a');
    EXPECT_EQ(console_cell(2, 1), 'b');
    expect_cursor(2, 2, false, "after the next byte");

    // With the 'b' already on row 2, 79 more bytes fill it exactly and leave a second wrap
    // pending. The line end then uses up that wrap: the cursor goes to row 3, not row 4.
    console_write(std::string(79, 'c'));
    expect_cursor(2, 80, true, "row 2 full");
    console_line_end();
    expect_cursor(3, 1, false, "a line end during a pending wrap moves one row");
    EXPECT_EQ(screen_row(3), "");
}

TEST(ConsoleScreen, scrolls_rows_1_to_24_at_a_line_end_on_row_24) {
    ConsoleCapture console(ConsoleMode::screen);
    write_numbered_lines(1, 24);
    expect_cursor(24, 1, false, "the 24th line end scrolls");
    EXPECT_EQ(screen_row(1), "line 2");
    EXPECT_EQ(screen_row(23), "line 24");
    EXPECT_EQ(screen_row(24), "");

    write_numbered_lines(25, 30);
    EXPECT_EQ(screen_row(1), "line 8");
    EXPECT_EQ(screen_row(23), "line 30");
    EXPECT_EQ(screen_row(24), "");

    // A wrap pending on row 24 scrolls when the next byte comes.
    console_write(std::string(81, 'z'));
    EXPECT_EQ(screen_row(1), "line 9");
    EXPECT_EQ(screen_row(23), std::string(80, 'z'));
    EXPECT_EQ(screen_row(24), "z");
    expect_cursor(24, 2, false, "after the scroll");
}

TEST(ConsoleScreen, clearing_blanks_the_text_area_and_homes_the_cursor) {
    ConsoleCapture console(ConsoleMode::screen);
    write_numbered_lines(1, 23);
    // The 23 line ends bring the cursor to row 24 without a scroll, so clearing meets text on all
    // 24 rows and a wrap it has to drop.
    console_write(std::string(80, 'q')); // row 24 full, wrap pending
    clear_text_area();
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        EXPECT_EQ(screen_row(row), "") << "row " << row;
    }
    expect_cursor(1, 1, false, "after clearing");
    // console_column() counts the bytes on the line, so it is 0 where the cursor's own column is
    // 1.
    EXPECT_EQ(console_column(), 0);
}

TEST(ConsoleScreen, locating_moves_the_cursor_and_blanks_nothing) {
    ConsoleCapture console(ConsoleMode::screen);
    console_write("first row");
    console_line_end();
    console_write(std::string(80, 'w'));
    locate_cursor(23, 1);
    expect_cursor(23, 1, false, "a pending wrap is dropped");
    console_write("Record:  1000 ");
    locate_cursor(23, 1);
    console_write("Record:  7 ");
    // The shorter text covers columns 1 to 11 of "Record:  1000 ", so the last two zeros, in
    // columns 12 and 13, remain. The run's progress line depends on this overwriting without
    // blanking.
    EXPECT_EQ(screen_row(23), "Record:  7 00");
    expect_cursor(23, 12, false, "after the shorter text");
    locate_cursor(1, 7);
    console_write("R");
    EXPECT_EQ(screen_row(1), "first Row");
    EXPECT_EQ(screen_row(2), std::string(80, 'w'));
}

TEST(ConsoleScreen, is_drawn_with_cursor_positions_and_text_only_and_never_below_row_24) {
    ConsoleCapture console(ConsoleMode::screen);
    clear_text_area();
    write_numbered_lines(1, 30);
    // 80 bytes fill row 24 and the other five scroll it up to row 23, where the progress text then
    // overwrites the first 11. The drawing thus has to follow scrolls, a wrap and an overwrite.
    console_write(std::string(85, 'z'));
    locate_cursor(23, 1);
    console_write("Record:  7 ");
    console_finish();

    PositioningTerminal terminal;
    terminal.replay(console.bytes());
    EXPECT_FALSE(terminal.drew_outside_text_area);
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        // screen_row() gives a row without its trailing blanks, so it is laid over 80 spaces to
        // compare with the terminal's full row.
        EXPECT_EQ(terminal.rows[static_cast<std::size_t>(row - 1)],
                  std::string(80, ' ').replace(0, screen_row(row).size(), screen_row(row)))
            << "row " << row;
    }
    // The last rows written reach row 24, so the cursor is left at row 25.
    EXPECT_EQ(terminal.row, 25);
    EXPECT_EQ(terminal.column, 1);
}

TEST(ConsoleScreen, leaves_the_cursor_on_the_row_below_the_text_when_finished) {
    struct Case {
        char const* what;
        void (*write)();
        int row;
    };
    // `row` is the one below the lowest row holding text, wherever the cursor stands: 12 lines
    // with the cursor sent back to row 2 still give 13. A pending wrap adds no row, and an empty
    // screen gives row 1.
    Case const cases[] = {
        {"a banner of lines", [] { write_numbered_lines(1, 8); }, 9},
        {"the progress line on row 23",
         [] {
             write_numbered_lines(1, 7);
             locate_cursor(23, 1);
             console_write("Record:  3 ");
         },
         24},
        {"text above a cursor sent back up",
         [] {
             write_numbered_lines(1, 12);
             locate_cursor(2, 1);
         },
         13},
        {"a full row with its wrap pending", [] { console_write(std::string(80, 'a')); }, 2},
        {"nothing at all", [] {}, 1},
    };
    for (Case const& test : cases) {
        ConsoleCapture console(ConsoleMode::screen);
        clear_text_area();
        test.write();
        console_finish();
        std::string const bytes = console.bytes();
        std::string const park = "\x1b[" + std::to_string(test.row) + ";1H";
        // Without this check a shorter output would make the subtraction below wrap round, and
        // substr would throw. Being an ASSERT, it ends the test and skips the remaining cases.
        ASSERT_GE(bytes.size(), park.size()) << test.what;
        EXPECT_EQ(bytes.substr(bytes.size() - park.size()), park) << test.what;
    }
}

TEST(ConsoleScreen, draws_at_a_bounded_rate_and_always_draws_the_final_state) {
    ConsoleCapture console(ConsoleMode::screen);
    clear_text_area();
    auto const start = std::chrono::steady_clock::now();
    constexpr int RECORDS = 200'000;
    for (int record = 1; record <= RECORDS; ++record) {
        locate_cursor(23, 1);
        console_write("Record: ");
        console_write(" " + std::to_string(record) + " ");
    }
    // Taken before console_finish(), so the final draw is not in `elapsed`; the 3 added to the
    // intervals below allows for it, for the first draw and for the part interval lost in the
    // division.
    auto const elapsed = std::chrono::steady_clock::now() - start;
    console_finish();
    std::string const bytes = console.bytes();

    // One draw every 50 ms at most: a first one, the final one and one per interval, each a
    // positioned progress line (the clearing adds its 24 blank rows once).
    auto const intervals = elapsed / std::chrono::milliseconds(50);
    // The widest record number is used, so earlier draws with fewer digits stay under this size.
    // It comes to 31 bytes and the clearing to 24 * 87 = 2088; a loop of 120 ms would allow 2088 +
    // 5 * 31 = 2243 bytes.
    std::size_t const per_draw = "\x1b[23;1HRecord:  200000 \x1b[23;16H"sv.size();
    std::size_t const clearing = 24 * ("\x1b[24;1H"sv.size() + 80);
    EXPECT_LE(bytes.size(), clearing + (static_cast<std::size_t>(intervals) + 3) * per_draw);
    PositioningTerminal terminal;
    terminal.replay(bytes);
    EXPECT_EQ(terminal.rows[22].substr(0, 16), "Record:  200000 ");
}

TEST(ConsoleOnATerminal, shows_a_finished_line_at_once_and_holds_the_rest_to_the_rate) {
    for (ConsoleMode const mode : {ConsoleMode::screen, ConsoleMode::compact}) {
        std::string const name = mode == ConsoleMode::screen ? "screen" : "compact";
        ConsoleCapture console(mode);
        clear_text_area();
        console_write("first");
        // Writes alone are held: a person would see half a line while the program waits.
        EXPECT_EQ(console.written().find("first"), std::string::npos) << name;
        console_update();
        EXPECT_NE(console.written().find("first"), std::string::npos) << name;
        // Straight after a drawing the next update waits for the rate; showing does not.
        console_write("second");
        // Relies on coming within the rate interval of the drawing just made by the update above.
        console_update();
        EXPECT_EQ(console.written().find("second"), std::string::npos) << name;
        console_show();
        EXPECT_NE(console.written().find("second"), std::string::npos) << name;
    }
}

TEST(ConsoleStream, ends_lines_with_cr_lf_and_counts_the_column_since_the_last_line_end) {
    ConsoleCapture console(ConsoleMode::stream);
    clear_text_area();
    console_write("abc");
    EXPECT_EQ(console_column(), 3);
    locate_cursor(23, 1);
    console_write(std::string(100, 'd'));
    // Neither the locate nor passing column 80 touches the count in this mode: 3 + 100 = 103. The
    // bytes checked at the end likewise hold nothing for the clear or the locate.
    EXPECT_EQ(console_column(), 103);
    console_line_end();
    EXPECT_EQ(console_column(), 0);
    console_write("e");
    console_finish();
    // Finishing adds no line end here, even after an unfinished line.
    EXPECT_EQ(console.bytes(), "abc" + std::string(100, 'd') + "\r\ne");
}

TEST(ConsoleCompact, sends_what_its_line_shows_when_drawn_and_ends_on_a_fresh_line) {
    ConsoleCapture console(ConsoleMode::compact);
    clear_text_area();
    console_write("banner");
    console_line_end();
    for (char const* record : {"Record:  1 ", "Record:  2 "}) {
        locate_cursor(23, 1);
        EXPECT_EQ(console_column(), 0);
        console_write(record);
    }
    // The second record replaced the first on the same line, so the column is the length of
    // "Record:  2 " alone. Record 1 was never drawn and must not appear in the output.
    EXPECT_EQ(console_column(), 11);
    // Only the line as it stands is sent; the first drawing of a line needs no return.
    console_show();
    EXPECT_EQ(console.written(), "banner\r\nRecord:  2 ");
    // A shorter text leaves the line's rest, and the cursor goes back to the text's end.
    locate_cursor(23, 1);
    console_write("Rec");
    console_show();
    // Sent back to the line start, the cursor still stands on a line that shows text.
    locate_cursor(23, 1);
    console_finish();
    // The second drawing returns and sends the whole line, still "Record:  2 " under the "Rec",
    // then returns again and sends "Rec" to leave the cursor after it. Finishing adds just the
    // line end, although the cursor was back at column 0.
    EXPECT_EQ(console.bytes(), "banner\r\nRecord:  2 \rRecord:  2 \rRec\r\n");
}
