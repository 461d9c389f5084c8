// channel.h -- printing items and template lines on the console and the run log.
#pragma once

#include <span>
#include <string_view>
#include <variant>

enum class OutputChannel { console, run_log };

// What follows an item on its channel.
enum class Separator {
    nothing,   // the next item continues where this one ended
    next_zone, // spaces to the start of the next 14-column print zone
    line_end,  // the channel's line end
};

inline constexpr int PRINT_ZONE_WIDTH = 14;

// A text (bytes, written unchanged) or a single-precision number.
using PrintItem = std::variant<std::string_view, float>;

void print_item(OutputChannel channel, PrintItem item, Separator separator);

// Writes the items through the fields of `layout` ("\  \" string fields, "###" numeric
// fields, anything else literal), then the line end.
void print_using(OutputChannel channel, std::string_view layout, std::span<PrintItem const> items);

// The numeric field's text: rounded half away from zero, right-aligned in `positions`,
// or "%" and every digit when it does not fit.
std::string numeric_field_text(float value, int positions);
