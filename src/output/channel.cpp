// channel.cpp -- the print rules shared by the console and the run log.
#include "output/channel.h"

#include "output/console.h"
#include "output/number_text.h"
#include "output/run_log.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

void channel_write(OutputChannel channel, std::string_view bytes) {
    if (channel == OutputChannel::console) {
        console_write(bytes);
    } else {
        run_log_write(bytes);
    }
}

int channel_column(OutputChannel channel) {
    return channel == OutputChannel::console ? console_column() : run_log_column();
}

// The run log takes CR LF as plain bytes, while the console's line end depends on its mode and
// also resets its column.
void channel_line_end(OutputChannel channel) {
    if (channel == OutputChannel::console) {
        console_line_end();
    } else {
        run_log_write("\r\n");
    }
}

// Fills exactly `width` columns: longer text is cut, shorter text is padded on the right.
void write_string_field(OutputChannel channel, std::string_view text, std::size_t width) {
    channel_write(channel, text.substr(0, width));
    if (text.size() < width) {
        channel_write(channel, std::string(width - text.size(), ' '));
    }
}

// The text of the item a field takes, whatever its kind: a mismatched item is shown as it
// would print rather than dropped.
std::string item_as_text(PrintItem const& item) {
    if (auto const* text = std::get_if<std::string_view>(&item)) {
        return std::string(*text);
    }
    return number_text(std::get<float>(item));
}

} // namespace

std::string numeric_field_text(float value, int positions) {
    // Rounding the exact binary value, not its seven-digit text: 999.5 gives 1000.
    double const rounded = std::round(std::fabs(static_cast<double>(value)));
    // The largest float has 39 digits before the point, so the conversion cannot run out of room
    // and its error code needs no test.
    char digits[64];
    // A whole number below 2^53 is exactly its integer, whose digits cost a tenth of the
    // double's; larger ones (up to about 3.4e38) keep the double's exact digits.
    constexpr double EXACT_INTEGERS = 9007199254740992.0;
    auto const result =
        rounded < EXACT_INTEGERS
            ? std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(rounded))
            : std::to_chars(digits, digits + sizeof digits, rounded, std::chars_format::fixed, 0);
    std::string_view const magnitude(digits, static_cast<std::size_t>(result.ptr - digits));
    // Tested after rounding, so -0.4 prints as 0 without a sign.
    bool const negative = value < 0.0F && rounded != 0.0;
    int const width = static_cast<int>(magnitude.size()) + (negative ? 1 : 0);

    std::string text;
    // The sign takes one of the positions: -5 in three gives " -5", but -100 needs four and gives
    // "%-100".
    if (width <= positions) {
        text.append(static_cast<std::size_t>(positions - width), ' ');
    } else {
        text += '%';
    }
    if (negative) {
        text += '-';
    }
    text += magnitude;
    return text;
}

void print_item(OutputChannel channel, PrintItem item, Separator separator) {
    // Declared out here because `text` may view it until the item is written.
    std::string number;
    std::string_view text;
    if (auto const* bytes = std::get_if<std::string_view>(&item)) {
        text = *bytes;
    } else {
        number = number_text(std::get<float>(item));
        text = number;
    }

    if (channel == OutputChannel::console) {
        // Asking for the column first prints a progress value still held back, so the test sees
        // where that text ended. That printing comes through this function again, but the hold is
        // cleared beforehand, so it does not recurse further. An item too long for the rest of the
        // line moves whole to the next; the run log is not wrapped.
        int const column = console_column();
        if (column != 0 && static_cast<int>(text.size()) > SCREEN_COLUMNS - column) {
            console_line_end();
        }
    }
    channel_write(channel, text);

    switch (separator) {
    case Separator::nothing:
        break;
    case Separator::next_zone: {
        // Gives 1 to 14 spaces, never none: column 5 gets 9, and column 14, already at a zone
        // start, gets 14 more.
        int const spaces = PRINT_ZONE_WIDTH - channel_column(channel) % PRINT_ZONE_WIDTH;
        channel_write(channel, std::string(static_cast<std::size_t>(spaces), ' '));
        break;
    }
    case Separator::line_end:
        channel_line_end(channel);
        break;
    }
}

void print_using(OutputChannel channel, std::string_view layout, std::span<PrintItem const> items) {
    std::size_t position = 0;
    auto write_literals = [&] {
        std::size_t const next_field = layout.find_first_of("\\#", position);
        std::size_t const stop = next_field == std::string_view::npos ? layout.size() : next_field;
        channel_write(channel, layout.substr(position, stop - position));
        position = stop;
    };

    // Before each item `position` must stand on a field character or at the layout's end; this
    // call and the one closing the loop keep that true.
    write_literals();
    for (PrintItem const& item : items) {
        if (position >= layout.size()) {
            break;
        }
        if (layout[position] == '\\') {
            std::size_t const closing = layout.find('\\', position + 1);
            std::size_t const last = closing == std::string_view::npos ? position : closing;
            write_string_field(channel, item_as_text(item), last - position + 1);
            position = last + 1;
        } else {
            std::size_t const after = layout.find_first_not_of('#', position);
            std::size_t const stop = after == std::string_view::npos ? layout.size() : after;
            // A text given to a numeric field prints as 0, whereas a number given to a string
            // field prints as its text.
            float const value = std::holds_alternative<float>(item) ? std::get<float>(item) : 0.0F;
            channel_write(channel, numeric_field_text(value, static_cast<int>(stop - position)));
            position = stop;
        }
        write_literals();
    }
    channel_line_end(channel);
}
