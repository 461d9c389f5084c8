// console_screen.h -- the model behind the console's screen form: rows 1 to 24 of 80 cells,
// the cursor, and the cells that changed since the last drawing.
#pragma once

#include "output/console.h"

#include <string_view>

// Blank, the cursor at the top left, nothing to draw.
void screen_reset();
// Blank, the cursor at the top left, every cell to draw.
void screen_clear();
// Printable bytes at the cursor, wrapping after column 80.
void screen_write(std::string_view text);
// Moves to the next row's start; true when the text area scrolled up to make room.
bool screen_line_end();
void screen_locate(int row, int column);
// Blanks columns first to last of a row; the cursor stays.
void screen_blank(int row, int first, int last);
// Every cell and the cursor are drawn again at the next drawing.
void screen_redraw_all();
// Writes the changed cells and then the cursor onto the output stream.
void screen_draw();
// Puts the terminal's cursor at a place of its own, outside the model.
void screen_place_terminal_cursor(int row, int column);

ConsoleCursor const& screen_cursor();
// The 80 cells of a row.
std::string_view screen_row(int row);
// The lowest row that holds anything but blanks, or 0.
int screen_lowest_text_row();
