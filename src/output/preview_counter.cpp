// preview_counter.cpp -- a one-line counter on standard error, drawn at a bounded rate.
#include "output/preview_counter.h"

#include "platform/standard_streams.h"
#include "platform/user_files.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>
#include <unistd.h>

namespace {

constexpr long DRAW_INTERVAL_NS = 50'000'000L;

bool drawing = false;
bool shown = false;
std::size_t shown_length = 0; // of the last drawing, its leading CR not counted
timespec last_draw{};

bool draw_due() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long const elapsed =
        (now.tv_sec - last_draw.tv_sec) * 1'000'000'000L + (now.tv_nsec - last_draw.tv_nsec);
    if (shown && elapsed < DRAW_INTERVAL_NS) {
        return false;
    }
    last_draw = now;
    return true;
}

} // namespace

void preview_counter_start() {
    drawing = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1;
    shown = false;
}

void preview_counter_show(std::int64_t record_number) {
    if (!drawing || !draw_due()) {
        return;
    }
    char line[48] = "\rPreview: record ";
    std::size_t used = std::string_view(line).size();
    used = static_cast<std::size_t>(
        std::to_chars(line + used, line + sizeof line, record_number).ptr - line);
    write_to_standard_error(std::string_view(line, used));
    shown = true;
    shown_length = used - 1;
}

void preview_counter_erase() {
    if (shown) {
        // Spaces, not an erase sequence: a terminal that knows none (TERM=dumb) shows no junk.
        char blank[48];
        std::fill_n(blank, sizeof blank, ' ');
        blank[0] = '\r';
        std::size_t const size = std::min(shown_length + 1, sizeof blank - 1);
        blank[size] = '\r';
        write_to_standard_error(std::string_view(blank, size + 1));
        shown = false;
    }
}
