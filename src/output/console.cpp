// console.cpp -- the console's three forms: a screen model drawn onto a terminal, a
// compact form for small terminals, and the plain stream for files and pipes.
#include "output/console.h"

#include "output/standard_output.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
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

ConsoleMode mode = ConsoleMode::stream;
Screen screen;
int stream_column = 0;      // stream and compact forms: characters since the last line end
bool line_has_text = false; // compact form: the line shows text, even after a return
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
}

void emit_position(int row, int column) {
    char sequence[16];
    int const length = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    output_stream_write(std::string_view(sequence, static_cast<std::size_t>(length)));
}

// Brings the terminal up to date: the changed cells of the screen model, or in the compact
// form the bytes waiting in the buffer.
void draw() {
    for (int row = 1; row <= TEXT_AREA_ROWS && mode == ConsoleMode::screen; ++row) {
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
    if (mode == ConsoleMode::screen && screen.cursor_moved) {
        emit_position(screen.cursor.row, screen.cursor.column);
        screen.cursor_moved = false;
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
    if (elapsed >= DRAW_INTERVAL_NANOSECONDS) {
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
}

// The usual text (a progress line) fits in the rest of its row: one copy, one dirty span.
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

int lowest_text_row() {
    for (int row = TEXT_AREA_ROWS; row >= 1; --row) {
        auto const& cells = screen.cells[static_cast<std::size_t>(row - 1)];
        if (std::any_of(cells.begin(), cells.end(), [](char cell) { return cell != ' '; })) {
            return row;
        }
    }
    return 0;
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

} // namespace

void console_start_mode(ConsoleMode chosen, int descriptor) {
    mode = chosen;
    output_stream_target(descriptor);
    screen = Screen{};
    blank_screen();
    stream_column = 0;
    line_has_text = false;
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
}

ConsoleMode console_mode() {
    return mode;
}

void console_write(std::string_view text) {
    if (mode == ConsoleMode::screen) {
        screen_write(text);
        return;
    }
    output_stream_write(text);
    stream_column += static_cast<int>(text.size());
    if (mode == ConsoleMode::compact) {
        line_has_text = line_has_text || !text.empty();
    }
}

void console_line_end() {
    if (mode == ConsoleMode::screen) {
        screen_line_end();
        return;
    }
    output_stream_write("\r\n");
    stream_column = 0;
    line_has_text = false;
}

int console_column() {
    if (mode == ConsoleMode::screen) {
        return screen.cursor.wrap_pending ? SCREEN_COLUMNS : screen.cursor.column - 1;
    }
    return stream_column;
}

void clear_text_area() {
    if (mode != ConsoleMode::screen) {
        return;
    }
    blank_screen();
    mark_all_dirty();
    screen.cursor = ConsoleCursor{};
    screen.cursor_moved = true;
}

void locate_cursor(int row, int column) {
    if (mode == ConsoleMode::compact) {
        // Only the row's start can be reached again on a terminal we do not lay out.
        output_stream_write("\r");
        stream_column = 0;
    }
    if (mode != ConsoleMode::screen) {
        return;
    }
    screen.cursor = ConsoleCursor{std::clamp(row, 1, TEXT_AREA_ROWS),
                                  std::clamp(column, 1, SCREEN_COLUMNS), false};
    screen.cursor_moved = true;
}

void console_finish() {
    if (finished) {
        return;
    }
    finished = true;
    if (mode == ConsoleMode::screen) {
        auto const& cursor = screen.cursor;
        int const below_cursor =
            cursor.column > 1 || cursor.wrap_pending ? cursor.row + 1 : cursor.row;
        int const below_text = std::max(lowest_text_row() + 1, below_cursor);
        draw();
        if (below_text > terminal_rows) {
            // Text on the last row of a 24-row terminal: only a line feed there makes a
            // fresh line below it.
            emit_position(terminal_rows, 1);
            output_stream_write("\n");
        } else {
            emit_position(below_text, 1);
        }
    } else if (mode == ConsoleMode::compact && line_has_text) {
        output_stream_write("\r\n");
    }
    output_stream_flush();
}

void console_update() {
    if (mode != ConsoleMode::stream && !finished) {
        draw_when_due();
    }
}

void console_show() {
    if (mode != ConsoleMode::stream && !finished) {
        draw();
    }
}

void console_abandon() {
    output_stream_abandon();
    finished = true;
}

void standard_output_write(std::string_view bytes) {
    if (mode == ConsoleMode::screen && !finished) {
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
    return screen.cursor;
}

char console_cell(int row, int column) {
    return screen.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
}
