// print_test.cpp -- items, separators and template lines on the run log and the console.
#include "output/channel.h"
#include "output/console.h"
#include "support/console_capture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::literals;

namespace {

// Feeds items and separators through print_item, and template lines through print_using, then
// compares what a capture object collected with exact expectations. The log and redirected-console
// tests compare bytes, while the screen tests compare rows and the cursor. The output functions
// are given only a channel, never the capture, so the capture has to be constructed before the
// first print and stay alive until its result is read. The column carries over from one print to
// the next, which makes the order of the items in a case part of what is tested.
struct Print {
    PrintItem item;
    Separator separator;
};

constexpr Separator SEMICOLON = Separator::nothing;
// Zones start at multiples of 14, counting columns from 0. The move is at least one column: 13
// goes to 14, 14 goes to 28, and 20 goes to 28.
constexpr Separator COMMA = Separator::next_zone;
constexpr Separator END = Separator::line_end;

std::string repeated(std::size_t count, char byte) {
    // Parentheses select the count-and-character constructor; braces would ask for a list of
    // characters.
    return std::string(count, byte);
}

// Prints in table order, since each item starts at the column the one before it left.
void print_all(OutputChannel channel, std::vector<Print> const& prints) {
    for (Print const& print : prints) {
        print_item(channel, print.item, print.separator);
    }
}

struct LogCase {
    char const* what;
    std::vector<Print> prints;
    std::string expected;
};

// Kept alive for the string_views of the table below.
std::string const HUNDRED_A = repeated(100, 'a');

// Defined after HUNDRED_A because statics in one file are initialised in order, and this table
// both views and copies that string. Texts holding a NUL need the sv and s suffixes, which keep
// the full length; a plain literal would be cut at the NUL.
std::vector<LogCase> const LOG_CASES{
    {"the time after \"Finished: \" and a date starts at column 28",
     {{"Finished: "sv, SEMICOLON}, {"03-01-1997"sv, COMMA}, {"12:34:56"sv, END}},
     "Finished: 03-01-1997        12:34:56\r\n"},
    {"a column at a zone start moves on to the next zone",
     {{""sv, COMMA}, {"abcdefghijklmn"sv, COMMA}, {"|"sv, END}},
     repeated(14, ' ') + "abcdefghijklmn" + repeated(14, ' ') + "|\r\n"},
    {"one column before a zone start gets one space",
     {{"abcdefghijklm"sv, COMMA}, {"|"sv, END}},
     "abcdefghijklm |\r\n"},
    {"a log line is never broken, and its zones go on past column 80",
     {{std::string_view(HUNDRED_A), SEMICOLON}, {"bbbbbbbbbb"sv, COMMA}, {"c"sv, END}},
     HUNDRED_A + "bbbbbbbbbb  c\r\n"},
    {"a NUL byte is written and does not advance the column",
     {{"A\0"sv, COMMA}, {"|"sv, END}},
     "A\0"s + repeated(13, ' ') + "|\r\n"},
    {"a carriage return sets the column to 0, a line feed leaves it",
     {{"abc\rde"sv, COMMA}, {"x\n"sv, COMMA}, {"|"sv, END}},
     "abc\rde" + repeated(12, ' ') + "x\n" + repeated(13, ' ') + "|\r\n"},
    {"a number carries its sign position and a trailing space",
     {{"Number of records checked: "sv, SEMICOLON}, {12.0F, END}, {-3.0F, SEMICOLON}, {"x"sv, END}},
     "Number of records checked:  12 \r\n-3 x\r\n"},
    {"a number's trailing space counts toward its zone",
     {{7.0F, COMMA}, {"|"sv, END}},
     " 7 " + repeated(11, ' ') + "|\r\n"},
    {"an empty text followed by a line end writes the line end alone",
     {{""sv, END}, {""sv, END}},
     "\r\n\r\n"},
    {"the column carries over from a print whose last item is followed by nothing",
     {{"abc"sv, SEMICOLON}, {"de"sv, COMMA}, {"|"sv, END}, {""sv, COMMA}, {"|"sv, END}},
     "abcde" + repeated(9, ' ') + "|\r\n" + repeated(14, ' ') + "|\r\n"},
};

} // namespace

TEST(PrintItem, lays_out_items_and_separators_on_the_run_log) {
    for (LogCase const& test : LOG_CASES) {
        RunLogCapture log;
        print_all(OutputChannel::run_log, test.prints);
        EXPECT_EQ(log.bytes(), test.expected) << test.what;
    }
}

namespace {

// Only the ident and the difference vary; the two dates are fixed in the test body. The ident is a
// view with its own length, so NUL bytes in it reach the field.
struct DetailCase {
    std::string_view ident;
    float difference;
    std::string expected;
};

// Halves round away from zero, not to even: 2.5 gives 3 and 32.5 gives 33. Rounding comes before
// the width check, so 99.5 becomes 100 and just fits three positions, while 999.5 becomes 1000 and
// gets the percent sign. Idents are padded or cut to six bytes, and a NUL counts as one of them.
std::vector<DetailCase> const DETAIL_CASES{
    {"AB12"sv, 59.0F, "AB12    1997-01-01  1997-03-01   59 \r\n"},
    {"AB12"sv, 1247.0F, "AB12    1997-01-01  1997-03-01  %1247 \r\n"},
    {"AB12"sv, 30.5F, "AB12    1997-01-01  1997-03-01   31 \r\n"},
    {"AB12"sv, 32.5F, "AB12    1997-01-01  1997-03-01   33 \r\n"},
    {"AB12"sv, 99.5F, "AB12    1997-01-01  1997-03-01  100 \r\n"},
    {"AB12"sv, 999.5F, "AB12    1997-01-01  1997-03-01  %1000 \r\n"},
    {"AB12"sv, 2.5F, "AB12    1997-01-01  1997-03-01    3 \r\n"},
    // The exact value decides, not its seven-digit text (which reads 30.5 and .5).
    {"AB12"sv, std::nextafter(30.5F, 0.0F), "AB12    1997-01-01  1997-03-01   30 \r\n"},
    {"AB12"sv, std::nextafter(0.5F, 0.0F), "AB12    1997-01-01  1997-03-01    0 \r\n"},
    {"\0\0"sv, 59.0F, "\0\0      1997-01-01  1997-03-01   59 \r\n"s},
    {"A\0"sv, 59.0F, "A\0      1997-01-01  1997-03-01   59 \r\n"s},
    {"ABCDEF"sv, 59.0F, "ABCDEF  1997-01-01  1997-03-01   59 \r\n"},
    {"ABCDEFGH"sv, 59.0F, "ABCDEF  1997-01-01  1997-03-01   59 \r\n"},
};

// In the string itself each escaped pair is one backslash, and a text field is as wide as its two
// backslashes and the spaces between them. The widths are 6, 10, 10 and 3, with two spaces between
// fields and one at the end: 6+2+10+2+10+2+3+1 = 36.
constexpr std::string_view DETAIL_LAYOUT = "\\    \\  \\        \\  \\        \\  ### ";

} // namespace

TEST(PrintUsing, writes_the_detail_line_through_its_four_fields) {
    ASSERT_EQ(DETAIL_LAYOUT.size(), 36U);
    for (DetailCase const& test : DETAIL_CASES) {
        RunLogCapture log;
        // The items fill the fields from left to right, so their order must follow the layout.
        std::vector<PrintItem> const items{test.ident, "1997-01-01"sv, "1997-03-01"sv,
                                           test.difference};
        print_using(OutputChannel::run_log, DETAIL_LAYOUT, items);
        EXPECT_EQ(log.bytes(), test.expected)
            << "ident of " << test.ident.size() << " bytes, difference " << test.difference;
    }
}

TEST(PrintUsing, cuts_a_long_date_field_and_starts_the_next_line_at_column_0) {
    RunLogCapture log;
    std::vector<PrintItem> const items{"AB12"sv, "1997-01-01XYZ"sv, "1997-03-01"sv, 59.0F};
    print_using(OutputChannel::run_log, DETAIL_LAYOUT, items);
    // An empty item with a zone move makes the column visible. From column 0 it writes 14 spaces;
    // had the column stayed at 36 after the template line, it would write only 6, up to 42.
    print_item(OutputChannel::run_log, ""sv, COMMA);
    print_item(OutputChannel::run_log, "|"sv, END);
    EXPECT_EQ(log.bytes(),
              "AB12    1997-01-01  1997-03-01   59 \r\n" + repeated(14, ' ') + "|\r\n");
}

// The minus takes one of the positions: -99 fills three exactly, while -99.5 rounds to -100, needs
// four and is widened. A widened field grows to hold all the digits, so nothing is cut off.
TEST(NumericField, widens_with_a_percent_sign_and_keeps_the_minus_in_its_own_position) {
    struct Case {
        float value;
        int positions;
        char const* expected;
    };
    // The first large value is 2^53 - 2^29, the nearest float below 2^53. Its 16 digits in 17
    // positions leave one leading space.
    for (Case const& test :
         {Case{-5.0F, 3, " -5"}, Case{-99.0F, 3, "-99"}, Case{-99.5F, 3, "%-100"},
          Case{-100.0F, 3, "%-100"}, Case{24999.4F, 3, "%24999"}, Case{0.0F, 3, "  0"},
          Case{7.5F, 1, "8"}, Case{10.0F, 1, "%10"},
          // Each side of 2^53, where the digits stop coming from the integer, and the largest
          // float: every digit exact (worked out apart from the code).
          Case{9007198717870080.0F, 17, " 9007198717870080"},
          Case{-9007199254740992.0F, 3, "%-9007199254740992"},
          Case{3.4028235e38F, 3, "%340282346638528859811704183484516925440"}}) {
        EXPECT_EQ(numeric_field_text(test.value, test.positions), test.expected)
            << test.value << " in " << test.positions;
    }
}

namespace {

std::string const SEVENTY_X = repeated(70, 'x');
std::string const SEVENTY_FIVE_X = repeated(75, 'x');
std::string const EIGHTY_X = repeated(80, 'x');

struct ConsoleLineCase {
    char const* what;
    std::vector<Print> prints;
    std::string expected;
};

// A text breaks the line first when the current column is above 0 and column plus length exceeds
// 80. After 75 characters, " 123 " ends at exactly 80 and stays, but " 1234 " would end at 81 and
// moves down. Filling the line does not itself write a line end, so the next separator or text
// supplies the only one.
std::vector<ConsoleLineCase> const STREAM_CASES{
    {"a text exactly as long as the rest of the line stays on it",
     {{std::string_view(SEVENTY_X), SEMICOLON}, {"yyyyyyyyyy"sv, END}},
     SEVENTY_X + "yyyyyyyyyy\r\n"},
    {"a text one longer than the rest of the line starts a new line",
     {{std::string_view(SEVENTY_X), SEMICOLON}, {"yyyyyyyyyyy"sv, END}},
     SEVENTY_X + "\r\nyyyyyyyyyyy\r\n"},
    {"a text at column 0 is never preceded by a line end, however long",
     {{std::string_view(HUNDRED_A), END}},
     HUNDRED_A + "\r\n"},
    {"a number's text counts with its sign position and trailing space",
     {{std::string_view(SEVENTY_FIVE_X), SEMICOLON},
      {123.0F, SEMICOLON},
      {"|"sv, END},
      {std::string_view(SEVENTY_FIVE_X), SEMICOLON},
      {1234.0F, END}},
     SEVENTY_FIVE_X + " 123 \r\n|\r\n" + SEVENTY_FIVE_X + "\r\n 1234 \r\n"},
    {"a line end after a line filled exactly ends it once",
     {{std::string_view(EIGHTY_X), END}, {"a"sv, END}},
     EIGHTY_X + "\r\na\r\n"},
    {"an empty text fits even on a full line",
     {{std::string_view(EIGHTY_X), SEMICOLON}, {""sv, SEMICOLON}, {"a"sv, END}},
     EIGHTY_X + "\r\na\r\n"},
};

} // namespace

TEST(PrintItem, breaks_console_lines_by_the_column_on_a_redirected_console) {
    for (ConsoleLineCase const& test : STREAM_CASES) {
        ConsoleCapture console(ConsoleMode::stream);
        print_all(OutputChannel::console, test.prints);
        EXPECT_EQ(console.bytes(), test.expected) << test.what;
    }
}

// Cursor positioning adds no bytes to a redirected console and does not reset its column, so the
// pairs pile up on one line.
TEST(PrintItem, puts_progress_items_one_after_another_on_a_redirected_console) {
    ConsoleCapture console(ConsoleMode::stream);
    for (float record = 1.0F; record <= 8.0F; record += 1.0F) {
        locate_cursor(23, 1);
        print_item(OutputChannel::console, "Record: "sv, SEMICOLON);
        print_item(OutputChannel::console, record, SEMICOLON);
    }
    // Seven pairs of 11 characters fill 77 columns; the eighth label does not fit.
    std::string expected;
    for (int record = 1; record <= 7; ++record) {
        expected += "Record:  " + std::to_string(record) + " ";
    }
    // The label needs 8 columns and 77 + 8 = 85 is past 80, so the break comes before the label
    // and its number follows on the new line.
    expected += "\r\nRecord:  8 ";
    EXPECT_EQ(console.bytes(), expected);
}

namespace {

// Here the expectation is the final picture, not the bytes that drew it. Cursor rows and columns
// count from 1.
struct ScreenCase {
    char const* what;
    std::vector<Print> prints;
    std::vector<std::string> rows; // rows 1, 2, ...; the rest blank
    ConsoleCursor cursor;
};

// After the 80th character the cursor stays in column 80 with the wrap pending. A line end then
// moves down one row, not two, and a further text starts on the next row. A text begun at column 0
// is left to wrap by itself: 100 characters fill row 1 and 20 columns of row 2, leaving the cursor
// in column 21.
std::vector<ScreenCase> const SCREEN_CASES{
    {"a text exactly as long as the rest of the line leaves a wrap pending",
     {{std::string_view(SEVENTY_X), SEMICOLON}, {"yyyyyyyyyy"sv, SEMICOLON}},
     {SEVENTY_X + "yyyyyyyyyy"},
     {1, 80, true}},
    {"a line end after a line filled exactly moves down one row",
     {{std::string_view(SEVENTY_X), SEMICOLON}, {"yyyyyyyyyy"sv, END}, {"a"sv, END}},
     {SEVENTY_X + "yyyyyyyyyy", "a"},
     {3, 1, false}},
    {"a text one longer than the rest of the line goes to the next row whole",
     {{std::string_view(SEVENTY_X), SEMICOLON}, {"yyyyyyyyyyy"sv, SEMICOLON}},
     {SEVENTY_X, "yyyyyyyyyyy"},
     {2, 12, false}},
    {"a text after a full line starts the next row",
     {{std::string_view(EIGHTY_X), SEMICOLON}, {"b"sv, SEMICOLON}},
     {EIGHTY_X, "b"},
     {2, 2, false}},
    {"a text at column 0 runs on across the row end",
     {{std::string_view(HUNDRED_A), SEMICOLON}},
     {repeated(80, 'a'), repeated(20, 'a')},
     {2, 21, false}},
};

} // namespace

TEST(PrintItem, breaks_console_lines_by_the_cursor_column_on_a_screen) {
    for (ScreenCase const& test : SCREEN_CASES) {
        ConsoleCapture console(ConsoleMode::screen);
        // The expected rows and cursor count from the top left corner, so each case needs an empty
        // area and a cursor at the start.
        clear_text_area();
        print_all(OutputChannel::console, test.prints);
        for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
            auto const index = static_cast<std::size_t>(row - 1);
            // Rows beyond the listed ones must be blank, which catches text that lands or scrolls
            // where it should not.
            std::string const expected = index < test.rows.size() ? test.rows[index] : "";
            EXPECT_EQ(screen_row(row), expected) << test.what << ", row " << row;
        }
        ConsoleCursor const cursor = console_cursor();
        EXPECT_EQ(cursor.row, test.cursor.row) << test.what;
        EXPECT_EQ(cursor.column, test.cursor.column) << test.what;
        EXPECT_EQ(cursor.wrap_pending, test.cursor.wrap_pending) << test.what;
    }
}

TEST(PrintItem, shows_the_progress_items_from_row_23_and_leaves_the_cursor_in_column_12) {
    ConsoleCapture console(ConsoleMode::screen);
    clear_text_area();
    // The longer number comes first so that the second pass has something to leave behind.
    // "Record:  1000 " covers 14 columns and "Record:  7 " overwrites 11 of them, so the zeros in
    // columns 12 and 13 remain.
    for (float const record : {1000.0F, 7.0F}) {
        locate_cursor(23, 1);
        print_item(OutputChannel::console, "Record: "sv, SEMICOLON);
        print_item(OutputChannel::console, record, SEMICOLON);
    }
    // Writing never blanks: the tail of the longer, earlier line stays.
    EXPECT_EQ(screen_row(23), "Record:  7 00");
    EXPECT_EQ(console_cursor().row, 23);
    EXPECT_EQ(console_cursor().column, 12);
    // This column counts from 0, so 11 is the same place as cursor column 12.
    EXPECT_EQ(console_column(), 11);
}
