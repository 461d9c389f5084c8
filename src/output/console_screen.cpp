// console_screen.cpp -- the screen model, drawn with cursor positioning and text alone.
#include "output/console_screen.h"

#include "output/standard_output.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Keeps a picture of the text area in memory and sends the terminal only the parts that changed.
// Writing, scrolling and blanking alter the cells and widen a dirty span per row; screen_draw
// later positions the cursor, emits each span and empties it. All functions share one static
// Screen, whose cells hold NUL bytes rather than blanks until screen_reset or screen_clear has
// run. Rows and columns count from 1, and the offset is taken off only where an array is indexed.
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

Screen screen;

auto& cells_of(int row) {
    return screen.cells[static_cast<std::size_t>(row - 1)];
}

void blank_all() {
    for (auto& row : screen.cells) {
        row.fill(' ');
    }
}

// A row has one span, so changes at columns 3 and 70 make 3 to 70 dirty and the unchanged cells
// between are sent again.
void mark_dirty(int row, int first, int last) {
    auto& span = screen.dirty[static_cast<std::size_t>(row - 1)];
    span.first = std::min(span.first, first);
    span.last = std::max(span.last, last);
}

// The usual text fits in the rest of its row: one copy, one dirty span.
bool write_in_row(std::string_view text) {
    auto& cursor = screen.cursor;
    // At column 75 there is room for 80 - 75 + 1 = 6 bytes. A pending wrap needs a line end first,
    // so it goes to the byte loop.
    if (cursor.wrap_pending || text.empty() ||
        text.size() > static_cast<std::size_t>(SCREEN_COLUMNS - cursor.column + 1)) {
        return false;
    }
    int const last = cursor.column + static_cast<int>(text.size()) - 1;
    std::copy(text.begin(), text.end(), cells_of(cursor.row).begin() + cursor.column - 1);
    mark_dirty(cursor.row, cursor.column, last);
    // Column 80 filled leaves the wrap pending, so text that ends exactly at the edge of row 24
    // does not scroll until another byte comes.
    if (last == SCREEN_COLUMNS) {
        cursor.column = SCREEN_COLUMNS;
        cursor.wrap_pending = true;
    } else {
        cursor.column = last + 1;
    }
    return true;
}

} // namespace

void screen_reset() {
    screen = Screen{};
    blank_all();
}

void screen_clear() {
    blank_all();
    screen_redraw_all();
    screen.cursor = ConsoleCursor{};
}

void screen_write(std::string_view text) {
    screen.cursor_moved = true;
    if (write_in_row(text)) {
        return;
    }
    for (char const byte : text) {
        // This must precede reading the row and column, since the line end changes both.
        if (screen.cursor.wrap_pending) {
            screen_line_end();
        }
        int const row = screen.cursor.row;
        int const column = screen.cursor.column;
        cells_of(row)[static_cast<std::size_t>(column - 1)] = byte;
        mark_dirty(row, column, column);
        if (column == SCREEN_COLUMNS) {
            screen.cursor.wrap_pending = true;
        } else {
            ++screen.cursor.column;
        }
    }
}

bool screen_line_end() {
    screen.cursor.wrap_pending = false;
    screen.cursor.column = 1;
    screen.cursor_moved = true;
    if (screen.cursor.row < TEXT_AREA_ROWS) {
        ++screen.cursor.row;
        return false;
    }
    // Scroll the text area only; row 25 is outside it.
    std::move(screen.cells.begin() + 1, screen.cells.end(), screen.cells.begin());
    screen.cells.back().fill(' ');
    // Every row now holds its neighbour's text, and spans noted before the shift belong to the old
    // rows.
    screen_redraw_all();
    return true;
}

void screen_locate(int row, int column) {
    // Row 25 becomes 24 and column 0 becomes 1; a pending wrap is dropped.
    screen.cursor = ConsoleCursor{std::clamp(row, 1, TEXT_AREA_ROWS),
                                  std::clamp(column, 1, SCREEN_COLUMNS), false};
    screen.cursor_moved = true;
}

void screen_blank(int row, int first, int last) {
    // Nothing is clamped here: the row must be 1 to 24 and the columns within 1 to 80.
    std::fill(cells_of(row).begin() + first - 1, cells_of(row).begin() + last, ' ');
    mark_dirty(row, first, last);
}

void screen_redraw_all() {
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        mark_dirty(row, 1, SCREEN_COLUMNS);
    }
    screen.cursor_moved = true;
}

void screen_place_terminal_cursor(int row, int column) {
    char sequence[16];
    // The returned length is usable only while the sequence fits the buffer; row 24, column 80
    // takes 8 characters.
    int const length = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    output_stream_write(std::string_view(sequence, static_cast<std::size_t>(length)));
}

void screen_draw() {
    for (int row = 1; row <= TEXT_AREA_ROWS; ++row) {
        auto& span = screen.dirty[static_cast<std::size_t>(row - 1)];
        if (span.first > span.last) {
            continue;
        }
        screen_place_terminal_cursor(row, span.first);
        output_stream_write(std::string_view(cells_of(row).data() + span.first - 1,
                                             static_cast<std::size_t>(span.last - span.first + 1)));
        span = DirtySpan{};
        // Sending the span moved the terminal's own cursor, so it must be put back even when the
        // model's never moved, as after screen_blank.
        screen.cursor_moved = true;
    }
    if (screen.cursor_moved) {
        screen_place_terminal_cursor(screen.cursor.row, screen.cursor.column);
        screen.cursor_moved = false;
    }
}

ConsoleCursor const& screen_cursor() {
    return screen.cursor;
}

// The view points into the model, so later writes and scrolls show through it.
std::string_view screen_row(int row) {
    return std::string_view(cells_of(row).data(), SCREEN_COLUMNS);
}

int screen_lowest_text_row() {
    for (int row = TEXT_AREA_ROWS; row >= 1; --row) {
        if (screen_row(row).find_first_not_of(' ') != std::string_view::npos) {
            return row;
        }
    }
    return 0;
}
