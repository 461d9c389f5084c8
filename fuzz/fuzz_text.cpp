// fuzz_text.cpp -- libFuzzer target, in process: the text of numbers and dates, and items
// and template lines on the console and the run log, against independent references.
//
// The input, read front to back (fuzz_input.h):
//   4 bytes  a float's bits, for number_text and numeric_field_text
//   1 byte   the numeric field's positions (1 to 12)
//   4 bytes  a stamp, for date_text
//   1 byte   the channel of the items: even console (a plain stream), odd run log
//   1 byte   the number of items (up to 15), then each item:
//            1 byte tag (tag % 3: nothing, next zone, line end; bit 2: a number, else a text)
//            a number: 4 bytes; a text: 1 byte length (up to 99), the bytes
//   a template line on the run log: 1 byte field count (up to 4), a literal, then per
//            field 1 byte (bit 0: numeric, else string; the rest the width), its item as
//            above without the tag, and the literal after it. A literal is 1 byte length
//            (up to 7) and its bytes, with field marks replaced.
// Non-finite numbers are made finite: the program never prints one.
#include "byte_report.h"
#include "fuzz_input.h"
#include "record_reference.h"

#include "dates/date_text.h"
#include "output/channel.h"
#include "output/number_text.h"
#include "output/run_log.h"
#include "support/civil_date_reference.h"
#include "support/number_text_reference.h"

#include <bit>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr Separator SEPARATORS[] = {Separator::nothing, Separator::next_zone, Separator::line_end};

float finite_float(std::uint32_t bits) {
    float const value = std::bit_cast<float>(bits);
    return std::isfinite(value) ? value : std::bit_cast<float>(bits & ~0x40000000U);
}

std::string float_name(float value) {
    return "bits " + std::to_string(std::bit_cast<std::uint32_t>(value)) + " (" +
           std::to_string(static_cast<double>(value)) + ")";
}

// What a channel must have received: its bytes and its column, by the print rules.
struct ChannelModel {
    bool console = false;
    std::string bytes;
    int column = 0;

    void write(std::string_view text) {
        bytes += text;
        for (char const byte : text) {
            if (!console && byte == '\r') {
                column = 0;
            } else if (console || static_cast<unsigned char>(byte) >= 32) {
                ++column;
            }
        }
    }
    void line_end() {
        bytes += "\r\n";
        column = 0;
    }
    void item(std::string_view text, Separator separator) {
        if (console && column != 0 && static_cast<int>(text.size()) > 80 - column) {
            line_end();
        }
        write(text);
        if (separator == Separator::next_zone) {
            write(std::string(static_cast<std::size_t>(14 - column % 14), ' '));
        } else if (separator == Separator::line_end) {
            line_end();
        }
    }
};

void check_number_texts(InputReader& input) {
    float const value = finite_float(input.word());
    int const positions = 1 + input.byte() % 12;
    expect_equal("number_text of " + float_name(value), number_reference::reference_text(value),
                 number_text(value));
    expect_equal("numeric_field_text of " + float_name(value) + " in " + std::to_string(positions) +
                     " positions",
                 record_reference::numeric_field(value, positions),
                 numeric_field_text(value, positions));
    auto const stamp = static_cast<std::int32_t>(input.word());
    expect_equal("date_text of " + std::to_string(stamp), date_reference::stamp_text(stamp),
                 date_text(stamp));
}

// Reads one item; texts live in `texts` so the views stay valid. Console texts are made
// printable, as every console text of the program is.
PrintItem read_item(InputReader& input, bool number, bool console, std::size_t longest,
                    std::deque<std::string>& texts) {
    if (number) {
        return finite_float(input.word());
    }
    std::string text(input.take(input.byte() % longest));
    if (console) {
        for (char& byte : text) {
            byte = static_cast<char>(32 + static_cast<unsigned char>(byte) % 95);
        }
    }
    return std::string_view(texts.emplace_back(std::move(text)));
}

std::string item_text(PrintItem const& item) {
    if (auto const* text = std::get_if<std::string_view>(&item)) {
        return std::string(*text);
    }
    return number_reference::reference_text(std::get<float>(item));
}

std::string read_literal(InputReader& input) {
    std::string literal(input.take(input.byte() % 8));
    for (char& byte : literal) {
        if (byte == '\\' || byte == '#') {
            byte = '.';
        }
    }
    return literal;
}

// A template line of well-formed fields, each given an item of its kind.
void print_template_line(InputReader& input, ChannelModel& log) {
    int const fields = input.byte() % 5;
    std::string layout = read_literal(input);
    log.write(layout);
    std::vector<PrintItem> items;
    std::deque<std::string> texts;
    for (int field = 0; field < fields; ++field) {
        std::uint8_t const shape = input.byte();
        bool const numeric = (shape & 1) != 0;
        if (numeric) {
            int const positions = 1 + (shape >> 1) % 8;
            layout.append(static_cast<std::size_t>(positions), '#');
            items.push_back(finite_float(input.word()));
            log.write(record_reference::numeric_field(std::get<float>(items.back()), positions));
        } else {
            std::size_t const width = 2 + (shape >> 1) % 9;
            layout += '\\' + std::string(width - 2, ' ') + '\\';
            items.push_back(read_item(input, false, false, 16, texts));
            std::string text = item_text(items.back()).substr(0, width);
            text.append(width - text.size(), ' ');
            log.write(text);
        }
        std::string literal = read_literal(input);
        if (numeric && literal.empty()) {
            literal = " "; // a numeric field right after would join this one
        }
        layout += literal;
        log.write(literal);
    }
    log.line_end();
    print_using(OutputChannel::run_log, layout, items);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    enter_scratch_directory();
    InputReader input(data, size);
    check_number_texts(input);

    bool const on_console = input.byte() % 2 == 0;
    ChannelModel console{true, {}, 0};
    ChannelModel log{false, {}, 0};
    ChannelModel& model = on_console ? console : log;
    OutputChannel const channel = on_console ? OutputChannel::console : OutputChannel::run_log;
    start_console_capture();
    open_run_log();
    begin_run_log();

    std::string described;
    std::deque<std::string> texts;
    for (int count = input.byte() % 16; count > 0; --count) {
        std::uint8_t const tag = input.byte();
        Separator const separator = SEPARATORS[tag % 3];
        PrintItem const item = read_item(input, (tag & 4) != 0, on_console, 100, texts);
        described += " [" + escaped(item_text(item), 40) + "]" + ";,E"[tag % 3];
        model.item(item_text(item), separator);
        print_item(channel, item, separator);
    }
    print_template_line(input, log);

    close_run_log();
    if (on_console) {
        expect_equal("the console after the items" + described, console.bytes, captured_console());
    }
    expect_equal("the run log after the items" + described + " and a template line", log.bytes,
                 read_run_log());
    leave_scratch_directory();
    return 0;
}
