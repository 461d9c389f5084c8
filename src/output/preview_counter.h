// preview_counter.h -- the record counter of a preview, on standard error when that is a
// terminal: standard output carries the preview's text.
#pragma once

#include <cstdint>

// Decides once whether to draw: standard error a terminal, standard output not one (the
// counter would be drawn over the preview's lines).
void preview_counter_start();
// Drawn in place at most every 50 ms.
void preview_counter_show(std::int64_t record_number);
// Erases the counter's line, so that a message or the shell starts on a clean one.
void preview_counter_erase();
