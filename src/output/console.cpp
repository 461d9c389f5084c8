// console.cpp -- the console's three forms: a screen model drawn onto a terminal, a
// compact form for small terminals, and the plain stream for files and pipes.
#include "output/console.h"

#include "output/channel.h"
#include "output/standard_output.h"
#include "platform/job_control.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A person sees the latest progress value; drawing more often only costs time.
constexpr long DRAW_INTERVAL_NANOSECONDS = 50'000'000;

struct DirtySpan {
    int first = SCREEN_COLUMNS + 1; // empty when first > last
    int last = 0;
};

struct Screen {
    std::array<std::array<char, SCREEN_COLUMNS>, TEXT_AREA_ROWS> cells{};
    std::array<DirtySpan, TEXT_AREA_ROWS> dirty{};
    ConsoleCursor cursor;
    bool cursor_moved = false;
};

// The compact form's current line: what it shows, or is to show once drawn.
struct CompactLine {
    std::string text;
    bool dirty = false;
    bool drawn = false; // some of it is on the terminal: a drawing starts at the line's start
};

// The latest counter value, laid out only when a drawing is due.
struct HeldProgress {
    bool held = false;
    int row = 1;
    int column = 1;
    std::string_view label;
    float value = 0.0F;
    int end_row = 0; // the row and column just past the counter's last text, to blank its rest
    int end_column = 0;
};

ConsoleMode mode = ConsoleMode::stream;
int descriptor_in_use = STDOUT_FILENO;
Screen screen;
CompactLine line;
HeldProgress progress;
int stream_column = 0; // stream and compact forms: characters since the last line end
bool finished = false;
int terminal_rows = SCREEN_ROWS; // where the last cursor move must stay
timespec last_draw{};

void blank_screen() {
    for (auto& row : screen.cells) {
        row.fill(' ');
    }
}

void mark_dirty(int row, int first, int last) {
    auto& span = screen.dirty[static_cast<std::size_t>(row - 1)];
    span.first = std::min(span.first, first);
    span.last = std::max(span.last, last);
}

void mark_all_dirty() {
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        mark_dirty(row, 1, SCREEN_COLUMNS);
    }
    screen.cursor_moved = true;
}

void emit_position(int row, int column) {
    char sequence[16];
    int const length = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    output_stream_write(std::string_view(sequence, static_cast<std::size_t>(length)));
}

// The rows of a terminal that can show the text area (row 25 is never written, so 24 rows
// suffice), or 0 for a smaller one.
int rows_for_screen(int descriptor) {
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return SCREEN_ROWS; // a terminal that does not tell its size counts as the standard one
    }
    return size.ws_row >= TEXT_AREA_ROWS && size.ws_col >= SCREEN_COLUMNS ? size.ws_row : 0;
}

void lay_out_progress();

// The screen's cursor row becomes the compact line, the cursor staying where it is on it.
void switch_to_compact() {
    auto const& cursor = screen.cursor;
    auto const& cells = screen.cells[static_cast<std::size_t>(cursor.row - 1)];
    std::string_view const row(cells.data(), cells.size());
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
    mark_all_dirty();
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
    if (static_cast<std::size_t>(stream_column) < line.text.size()) {
        output_stream_write("\r");
        output_stream_write(
            std::string_view(line.text).substr(0, static_cast<std::size_t>(stream_column)));
    }
    line.drawn = line.drawn || !line.text.empty();
}

void draw_screen() {
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        auto& span = screen.dirty[static_cast<std::size_t>(row - 1)];
        if (span.first > span.last) {
            continue;
        }
        emit_position(row, span.first);
        auto const& cells = screen.cells[static_cast<std::size_t>(row - 1)];
        output_stream_write(std::string_view(cells.data() + span.first - 1,
                                             static_cast<std::size_t>(span.last - span.first + 1)));
        span = DirtySpan{};
        screen.cursor_moved = true;
    }
    if (screen.cursor_moved) {
        emit_position(screen.cursor.row, screen.cursor.column);
        screen.cursor_moved = false;
    }
}

// Brings the terminal up to date: the changed cells of the screen model, or the compact line.
void draw() {
    if (job_control_attention) {
        catch_up_with_terminal();
    }
    lay_out_progress();
    if (mode == ConsoleMode::screen) {
        draw_screen();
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

void screen_line_end() {
    screen.cursor.wrap_pending = false;
    screen.cursor.column = 1;
    screen.cursor_moved = true;
    if (screen.cursor.row < TEXT_AREA_ROWS) {
        ++screen.cursor.row;
        return;
    }
    // Scroll the text area only; row 25 is outside it.
    std::move(screen.cells.begin() + 1, screen.cells.end(), screen.cells.begin());
    screen.cells.back().fill(' ');
    mark_all_dirty();
    progress.end_row = 0;
}

// The usual text fits in the rest of its row: one copy, one dirty span.
bool screen_write_in_row(std::string_view text) {
    auto& cursor = screen.cursor;
    if (cursor.wrap_pending || text.empty() ||
        text.size() > static_cast<std::size_t>(SCREEN_COLUMNS - cursor.column + 1)) {
        return false;
    }
    int const last = cursor.column + static_cast<int>(text.size()) - 1;
    std::copy(text.begin(), text.end(),
              screen.cells[static_cast<std::size_t>(cursor.row - 1)].begin() + cursor.column - 1);
    mark_dirty(cursor.row, cursor.column, last);
    if (last == SCREEN_COLUMNS) {
        cursor.column = SCREEN_COLUMNS;
        cursor.wrap_pending = true;
    } else {
        cursor.column = last + 1;
    }
    return true;
}

void screen_write(std::string_view text) {
    if (screen_write_in_row(text)) {
        screen.cursor_moved = true;
        return;
    }
    for (char const byte : text) {
        if (screen.cursor.wrap_pending) {
            screen_line_end();
        }
        int const row = screen.cursor.row;
        int const column = screen.cursor.column;
        screen.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] =
            byte;
        mark_dirty(row, column, column);
        if (column == SCREEN_COLUMNS) {
            screen.cursor.wrap_pending = true;
        } else {
            ++screen.cursor.column;
        }
    }
    screen.cursor_moved = true;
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
        int const row = screen.cursor.row;
        if (progress.end_row == row && progress.end_column > end) {
            auto& cells = screen.cells[static_cast<std::size_t>(row - 1)];
            std::fill(cells.begin() + end, cells.begin() + progress.end_column, ' ');
            mark_dirty(row, end + 1, progress.end_column);
        }
        progress.end_row = row;
    } else {
        auto const stop = std::min(static_cast<std::size_t>(std::max(progress.end_column, end)),
                                   line.text.size());
        if (stop > static_cast<std::size_t>(end)) {
            line.text.replace(static_cast<std::size_t>(end), stop - static_cast<std::size_t>(end),
                              stop - static_cast<std::size_t>(end), ' ');
        }
    }
    progress.end_column = end;
}

void lay_out_progress() {
    if (!progress.held) {
        return;
    }
    progress.held = false;
    locate_cursor(progress.row, progress.column);
    print_item(OutputChannel::console, progress.label, Separator::semicolon);
    print_item(OutputChannel::console, progress.value, Separator::semicolon);
    blank_progress_rest();
}

int lowest_text_row() {
    for (int row = TEXT_AREA_ROWS; row >= 1; --row) {
        auto const& cells = screen.cells[static_cast<std::size_t>(row - 1)];
        if (std::any_of(cells.begin(), cells.end(), [](char cell) { return cell != ' '; })) {
            return row;
        }
    }
    return 0;
}

bool on_terminal() {
    return mode != ConsoleMode::stream && !finished;
}

} // namespace

void console_start_mode(ConsoleMode chosen, int descriptor) {
    mode = chosen;
    descriptor_in_use = descriptor;
    output_stream_target(descriptor);
    screen = Screen{};
    blank_screen();
    line = CompactLine{};
    progress = HeldProgress{};
    stream_column = 0;
    finished = false;
    last_draw = timespec{};
    terminal_rows = SCREEN_ROWS;
}

void console_start(bool stdout_is_terminal) {
    ConsoleMode chosen = ConsoleMode::stream;
    int const rows = stdout_is_terminal ? rows_for_screen(STDOUT_FILENO) : 0;
    if (stdout_is_terminal) {
        chosen = rows > 0 ? ConsoleMode::screen : ConsoleMode::compact;
    }
    console_start_mode(chosen, STDOUT_FILENO);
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
        lay_out_progress();
        screen_write(text);
        return;
    case ConsoleMode::compact:
        lay_out_progress();
        line.text.replace(static_cast<std::size_t>(stream_column), text.size(), text);
        line.dirty = line.dirty || !text.empty();
        break;
    case ConsoleMode::stream:
        output_stream_write(text);
        break;
    }
    stream_column += static_cast<int>(text.size());
}

void console_line_end() {
    switch (mode) {
    case ConsoleMode::screen:
        lay_out_progress();
        screen_line_end();
        return;
    case ConsoleMode::compact:
        lay_out_progress();
        compact_line_end();
        return;
    case ConsoleMode::stream:
        output_stream_write("\r\n");
        stream_column = 0;
        return;
    }
}

int console_column() {
    if (mode == ConsoleMode::screen) {
        lay_out_progress();
        return screen.cursor.wrap_pending ? SCREEN_COLUMNS : screen.cursor.column - 1;
    }
    lay_out_progress();
    return stream_column;
}

void clear_text_area() {
    if (mode != ConsoleMode::screen) {
        return;
    }
    lay_out_progress();
    blank_screen();
    mark_all_dirty();
    screen.cursor = ConsoleCursor{};
    progress.end_row = 0;
}

void locate_cursor(int row, int column) {
    lay_out_progress();
    if (mode == ConsoleMode::compact) {
        // Only the line's start can be reached again on a terminal we do not lay out.
        stream_column = 0;
    }
    if (mode != ConsoleMode::screen) {
        return;
    }
    screen.cursor = ConsoleCursor{std::clamp(row, 1, TEXT_AREA_ROWS),
                                  std::clamp(column, 1, SCREEN_COLUMNS), false};
    screen.cursor_moved = true;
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
        auto const& cursor = screen.cursor;
        int const below_cursor =
            cursor.column > 1 || cursor.wrap_pending ? cursor.row + 1 : cursor.row;
        int const below_text = std::max(lowest_text_row() + 1, below_cursor);
        if (below_text > terminal_rows) {
            // Text on the last row of a 24-row terminal: only a line feed there makes a
            // fresh line below it.
            emit_position(terminal_rows, 1);
            output_stream_write("\n");
        } else {
            emit_position(below_text, 1);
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

void standard_output_write(std::string_view bytes) {
    if (on_terminal()) {
        draw(); // keep the byte order of what the program wrote
    }
    output_stream_write(bytes);
}

void standard_output_flush() {
    output_stream_flush();
}

ConsoleCursor console_cursor() {
    lay_out_progress();
    return screen.cursor;
}

char console_cell(int row, int column) {
    lay_out_progress();
    return screen.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
}
