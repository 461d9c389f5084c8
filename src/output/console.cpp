// console.cpp -- the console's three forms: the screen model drawn onto a terminal, a
// compact form for small terminals, and the plain stream for files and pipes.
#include "output/console.h"

#include "output/channel.h"
#include "output/console_screen.h"
#include "output/standard_output.h"
#include "platform/job_control.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A person sees the latest progress value; drawing more often only costs time.
constexpr long DRAW_INTERVAL_NANOSECONDS = 50'000'000;

// The compact form's current line: what it shows, or is to show once drawn.
struct CompactLine {
    std::string text;
    bool dirty = false;
    bool drawn = false; // some of it is on the terminal: a drawing starts at the line's start
};

// The latest counter value, composed only when a drawing is due.
struct HeldProgress {
    bool held = false;
    int row = 1;
    int column = 1;
    std::string_view label;
    float value = 0.0F;
    // Just past the last counter text composed, so that a shorter one blanks the rest. The
    // row counts in the screen form; the compact form forgets the column at a line end.
    int end_row = 0;
    int end_column = 0;
};

ConsoleMode mode = ConsoleMode::stream;
int descriptor_in_use = STDOUT_FILENO;
CompactLine line;
HeldProgress progress;
int stream_column = 0; // stream and compact forms: characters since the last line end
bool finished = false;
int terminal_rows = SCREEN_ROWS; // where the last cursor move must stay
timespec last_draw{};

// The rows of a terminal that can show the text area (row 25 is never written, so 24 rows
// suffice), or 0 for a smaller one.
int rows_for_screen(int descriptor) {
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return SCREEN_ROWS; // a terminal that does not tell its size counts as the standard one
    }
    return size.ws_row >= TEXT_AREA_ROWS && size.ws_col >= SCREEN_COLUMNS ? size.ws_row : 0;
}

// A terminal that TERM calls dumb, or does not name, may not know cursor positioning: it gets
// the compact form, which only returns to a line's start.
bool terminal_positions_cursor() {
    char const* const term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void compose_progress();

// The screen's cursor row becomes the compact line, the cursor staying where it is on it:
// after a shrink the terminal keeps the cursor's row, whatever it did to the others.
void switch_to_compact() {
    ConsoleCursor const& cursor = screen_cursor();
    std::string_view const row = screen_row(cursor.row);
    std::size_t const used = row.find_last_not_of(' ') + 1; // 0 for a blank row
    stream_column = cursor.wrap_pending ? SCREEN_COLUMNS : cursor.column - 1;
    line.text = row.substr(0, std::max(used, static_cast<std::size_t>(stream_column)));
    line.dirty = true;
    line.drawn = true;
    progress.end_column = static_cast<int>(line.text.size());
    mode = ConsoleMode::compact;
}

// After a stop or a resize the terminal may show anything and have any size. A terminal
// grown back from a small one keeps the compact form: its lines are not ours to clear.
void catch_up_with_terminal() {
    JobControlEvents const events = take_job_control_events();
    if (!events.continued && !events.resized) {
        return;
    }
    if (mode == ConsoleMode::compact) {
        line.dirty = true;
        line.drawn = true;
        return;
    }
    int const rows = rows_for_screen(descriptor_in_use);
    if (rows == 0) {
        switch_to_compact();
        return;
    }
    terminal_rows = rows;
    screen_redraw_all();
}

void draw_line() {
    if (!line.dirty) {
        return;
    }
    line.dirty = false;
    if (line.drawn) {
        output_stream_write("\r");
    }
    output_stream_write(line.text);
    auto const column = static_cast<std::size_t>(stream_column);
    if (column < line.text.size()) {
        output_stream_write("\r");
        output_stream_write(std::string_view(line.text).substr(0, column));
    }
    line.drawn = line.drawn || !line.text.empty();
}

// Brings the terminal up to date: the changed cells of the screen model, or the compact line.
void draw() {
    if (job_control_attention) {
        catch_up_with_terminal();
    }
    compose_progress();
    if (mode == ConsoleMode::screen) {
        screen_draw();
    } else {
        draw_line();
    }
    output_stream_flush();
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_draw);
}

// The coarse clock costs a few nanoseconds beside a record's read.
void draw_when_due() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    long const elapsed =
        (now.tv_sec - last_draw.tv_sec) * 1'000'000'000L + (now.tv_nsec - last_draw.tv_nsec);
    if (elapsed >= DRAW_INTERVAL_NANOSECONDS || job_control_attention) {
        draw();
    }
}

void compact_line_end() {
    draw_line();
    output_stream_write("\r\n");
    line = CompactLine{};
    stream_column = 0;
    progress.end_column = 0;
}

// Blanks, without moving the cursor, what the previous counter text left beyond this one.
void blank_progress_rest() {
    int const end = console_column();
    if (mode == ConsoleMode::screen) {
        int const row = screen_cursor().row;
        if (progress.end_row == row && progress.end_column > end) {
            screen_blank(row, end + 1, progress.end_column);
        }
        progress.end_row = row;
    } else {
        auto const from = static_cast<std::size_t>(end);
        auto const to = std::min(static_cast<std::size_t>(std::max(progress.end_column, end)),
                                 line.text.size());
        line.text.replace(from, to - from, to - from, ' ');
    }
    progress.end_column = end;
}

void compose_progress() {
    if (!progress.held) {
        return;
    }
    progress.held = false;
    locate_cursor(progress.row, progress.column);
    print_item(OutputChannel::console, progress.label, Separator::nothing);
    print_item(OutputChannel::console, progress.value, Separator::nothing);
    blank_progress_rest();
}

bool on_terminal() {
    return mode != ConsoleMode::stream && !finished;
}

} // namespace

void console_start_mode(ConsoleMode chosen, int descriptor) {
    mode = chosen;
    descriptor_in_use = descriptor;
    output_stream_target(descriptor);
    screen_reset();
    line = CompactLine{};
    progress = HeldProgress{};
    stream_column = 0;
    finished = false;
    last_draw = timespec{};
    terminal_rows = SCREEN_ROWS;
}

void console_start(bool stdout_is_terminal) {
    ConsoleMode chosen = ConsoleMode::stream;
    int const rows =
        stdout_is_terminal && terminal_positions_cursor() ? rows_for_screen(STDOUT_FILENO) : 0;
    if (stdout_is_terminal) {
        chosen = rows > 0 ? ConsoleMode::screen : ConsoleMode::compact;
    }
    console_start_mode(chosen, STDOUT_FILENO);
    if (!stdout_is_terminal) {
        struct stat status {};
        // A status that cannot be had cannot tell a run file from another either.
        if (::fstat(STDOUT_FILENO, &status) != 0 || S_ISREG(status.st_mode)) {
            output_stream_hold();
        }
    }
    if (rows > 0) {
        terminal_rows = rows;
    }
    start_job_control();
}

ConsoleMode console_mode() {
    return mode;
}

void console_write(std::string_view text) {
    switch (mode) {
    case ConsoleMode::screen:
        compose_progress();
        screen_write(text);
        return;
    case ConsoleMode::compact:
        compose_progress();
        line.text.replace(static_cast<std::size_t>(stream_column), text.size(), text);
        line.dirty = line.dirty || !text.empty();
        break;
    case ConsoleMode::stream:
        output_stream_write(text);
        break;
    }
    stream_column += static_cast<int>(text.size());
}

void console_stream_items(std::string_view first, std::string_view second) {
    auto const item = [](std::string_view text) {
        if (stream_column != 0 && static_cast<int>(text.size()) > SCREEN_COLUMNS - stream_column) {
            output_stream_write("\r\n");
            stream_column = 0;
        }
        output_stream_write(text);
        stream_column += static_cast<int>(text.size());
    };
    item(first);
    item(second);
}

void console_line_end() {
    switch (mode) {
    case ConsoleMode::screen:
        compose_progress();
        if (screen_line_end()) {
            progress.end_row = 0;
        }
        return;
    case ConsoleMode::compact:
        compose_progress();
        compact_line_end();
        return;
    case ConsoleMode::stream:
        output_stream_write("\r\n");
        stream_column = 0;
        return;
    }
}

int console_column() {
    compose_progress();
    if (mode == ConsoleMode::screen) {
        ConsoleCursor const& cursor = screen_cursor();
        return cursor.wrap_pending ? SCREEN_COLUMNS : cursor.column - 1;
    }
    return stream_column;
}

void clear_text_area() {
    if (mode != ConsoleMode::screen) {
        return;
    }
    compose_progress();
    screen_clear();
    progress.end_row = 0;
}

void locate_cursor(int row, int column) {
    compose_progress();
    if (mode == ConsoleMode::compact) {
        // Only the line's start can be reached again on a terminal we do not lay out.
        stream_column = 0;
    } else if (mode == ConsoleMode::screen) {
        screen_locate(row, column);
    }
}

void console_progress(int row, int column, std::string_view label, float value) {
    progress.held = true;
    progress.row = row;
    progress.column = column;
    progress.label = label;
    progress.value = value;
    if (!finished) {
        draw_when_due();
    }
}

void console_finish() {
    if (finished) {
        return;
    }
    if (mode == ConsoleMode::stream) {
        finished = true;
        output_stream_flush();
        return;
    }
    draw(); // the final state, in the terminal's present size and form
    finished = true;
    if (mode == ConsoleMode::screen) {
        ConsoleCursor const& cursor = screen_cursor();
        int const below_cursor =
            cursor.column > 1 || cursor.wrap_pending ? cursor.row + 1 : cursor.row;
        int const below_text = std::max(screen_lowest_text_row() + 1, below_cursor);
        if (below_text > terminal_rows) {
            // Text on the last row of a 24-row terminal: only a line feed there makes a
            // fresh line below it.
            screen_place_terminal_cursor(terminal_rows, 1);
            output_stream_write("\n");
        } else {
            screen_place_terminal_cursor(below_text, 1);
        }
    } else if (!line.text.empty()) {
        output_stream_write("\r\n");
    }
    output_stream_flush();
}

void console_update() {
    if (on_terminal()) {
        draw_when_due();
    }
}

void console_show() {
    if (on_terminal()) {
        draw();
    }
}

void console_abandon() {
    output_stream_abandon();
    finished = true;
}

void console_output_checked() {
    output_stream_release();
}

void console_settle_held_output(bool may_be_a_run_file) {
    if (!output_stream_held()) {
        return;
    }
    if (may_be_a_run_file) {
        output_stream_abandon();
    } else {
        output_stream_release();
    }
}

bool console_output_held() {
    return output_stream_held();
}

void standard_output_write(std::string_view bytes) {
    if (on_terminal()) {
        draw(); // keep the byte order of what the program wrote
    }
    output_stream_write(bytes);
}

void standard_output_flush() {
    output_stream_flush();
}

int standard_output_lost_error() {
    return output_stream_lost_error();
}

ConsoleCursor console_cursor() {
    compose_progress();
    return screen_cursor();
}

char console_cell(int row, int column) {
    compose_progress();
    return screen_row(row)[static_cast<std::size_t>(column - 1)];
}
