// console_driver.cpp -- drives the console on the terminal it runs on, one action per
// argument, so the terminal tests can lay out screens the real run never makes.
//
//   clear            clear_text_area
//   at:ROW:COLUMN    locate_cursor
//   text:TEXT        TEXT as a text item, followed by nothing
//   line:TEXT        TEXT as a text item, followed by a line end
//   repeat:N:C       N copies of the character C as one text item, followed by nothing
//   lines:N          N lines "line 1", "line 2" ..., numbered on across actions, each
//                    followed by a line end
//   progress:VALUE   show_progress, as the run shows a record number
//   show             draw what the console holds now
//   await:NAME       wait until a file NAME exists in the current directory
#include "output/channel.h"
#include "output/console.h"
#include "output/run_report.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

void await_file(std::string const& name) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(name) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void act(std::string_view action) {
    auto const colon = action.find(':');
    std::string_view const verb = action.substr(0, colon);
    std::string const rest(colon == std::string_view::npos ? "" : action.substr(colon + 1));
    if (verb == "clear") {
        clear_text_area();
    } else if (verb == "at") {
        std::size_t split = 0;
        int const row = std::stoi(rest, &split);
        locate_cursor(row, std::stoi(rest.substr(split + 1)));
    } else if (verb == "text") {
        print_item(OutputChannel::console, std::string_view(rest), Separator::nothing);
    } else if (verb == "line") {
        print_item(OutputChannel::console, std::string_view(rest), Separator::line_end);
    } else if (verb == "repeat") {
        std::size_t split = 0;
        auto const count = static_cast<std::size_t>(std::stoi(rest, &split));
        std::string const text(count, rest.at(split + 1));
        print_item(OutputChannel::console, std::string_view(text), Separator::nothing);
    } else if (verb == "lines") {
        static int number = 0;
        for (int count = std::stoi(rest); count > 0; --count) {
            std::string const text = "line " + std::to_string(++number);
            print_item(OutputChannel::console, std::string_view(text), Separator::line_end);
        }
    } else if (verb == "progress") {
        show_progress(std::stof(rest));
    } else if (verb == "show") {
        standard_output_write(""); // draws first, to keep the order of the bytes
        standard_output_flush();
    } else if (verb == "await") {
        await_file(rest);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    console_start(::isatty(STDOUT_FILENO) == 1);
    console_output_checked(); // no run file here for standard output to be
    for (int index = 1; index < argc; ++index) {
        act(argv[index]);
    }
    console_finish();
    standard_output_flush();
}
