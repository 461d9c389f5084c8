// console.h -- the console: a 25x80 text screen on a terminal, or a plain stream when
// standard output is redirected. Everything on standard output passes through here.
#pragma once

#include <string_view>

inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SCREEN_COLUMNS = 80;
inline constexpr int TEXT_AREA_ROWS = 24; // row 25 is never written, cleared or scrolled

enum class ConsoleMode {
    screen,  // a terminal of at least 24x80: a screen model of our own, drawn in place
    compact, // a smaller terminal: lines as in the stream, the last line redrawn in place from
             // its start, shown at the drawing rate
    stream,  // a file or a pipe: line ends are CR LF, clearing and positioning add nothing
};

struct ConsoleCursor {
    int row = 1;
    int column = 1;
    bool wrap_pending = false;
};

// Chooses the mode from what standard output is. On a terminal the console follows its
// size, and redraws after the job was stopped and continued.
void console_start(bool stdout_is_terminal);
// For tests: a given mode writing to a given descriptor.
void console_start_mode(ConsoleMode mode, int descriptor);
ConsoleMode console_mode();

// Draws printable bytes at the cursor, wrapping after column 80.
void console_write(std::string_view text);
void console_line_end();
// The column the print rules use: 0 at the left edge, 80 while a wrap is pending.
int console_column();
void clear_text_area();
void locate_cursor(int row, int column);

// A counter on a terminal: a label and a number as two items followed by nothing from
// (row, column), where only the latest value is ever seen. It is composed when a drawing is
// due, and blanks what is left of a longer earlier one.
void console_progress(int row, int column, std::string_view label, float value);
// The stream form's progress items: the print rule for texts followed by nothing (a line
// end first when the item would pass column 80), without the general path's cost per record.
void console_stream_items(std::string_view first, std::string_view second);

// Brings a terminal up to date when the last drawing is long enough ago. Called after a
// complete line, so a person never sees half of one while the program waits.
void console_update();
// Brings a terminal up to date now, whatever the drawing rate.
void console_show();

// Brings the terminal up to date and leaves its cursor on a fresh line below the text.
// Afterwards standard output takes plain bytes only.
void console_finish();

// Standard output turned out to write into a run file: nothing more reaches it.
void console_abandon();
// A redirected standard output that is a regular file holds everything back until it is
// known not to be WP.SYS or the log: written into them, the banner would damage them.
void console_output_checked();
// At the ending, for output still held: written out when `may_be_a_run_file` is false,
// else dropped.
void console_settle_held_output(bool may_be_a_run_file);
bool console_output_held();

// Plain bytes on standard output after the console's text (the beep, messages).
void standard_output_write(std::string_view bytes);
void standard_output_flush();
// Why standard output lost text, when not for a reader that went away; 0 if it lost none.
int standard_output_lost_error();

// The screen model, for tests.
ConsoleCursor console_cursor();
char console_cell(int row, int column);
