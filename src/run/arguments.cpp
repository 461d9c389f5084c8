// arguments.cpp -- usage, version and the refusal of anything else.
#include "run/arguments.h"

#include "output/run_report.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr int USAGE_ERROR = 2;

constexpr std::string_view USAGE =
    "Usage: kronfix [--help | --version]\n"
    "Repair the first time stamp of the records of WP.SYS in the current directory.\n"
    "\n"
    "Every 194-byte record whose second stamp lies more than 30 days after its first\n"
    "gets its first stamp set to 20 days before the second, rewritten in place, and a\n"
    "line in the run log KRONFIX.LST, which is replaced on every run. WP.SYS is created\n"
    "empty when it is absent. A trailing partial record is left untouched.\n"
    "\n"
    "Exit status:\n"
    "  0    the run completed\n"
    "  1    --help or --version could not write its text\n"
    "  2    the command line was not understood; no file was touched\n"
    "  5, 7, 53, 57, 61, 63, 67, 68, 70, 75, 76\n"
    "       the run stopped at the failure of that number, named on standard error\n"
    "  255  a failure was reported on standard output while the program ended\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

} // namespace

std::optional<int> handle_arguments(int argc, char const* const* argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    std::string_view const first = argv[1];
    if (argc == 2 && first == "--help") {
        write_text(stdout, USAGE);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && first == "--version") {
        write_text(stdout, BANNER_TITLE);
        write_text(stdout, "\n");
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Only one argument is ever understood: after a valid one, the next is the stray one.
    bool const first_understood = first == "--help" || first == "--version";
    std::string unexpected = argv[argc > 2 && first_understood ? 2 : 1];
    // A control byte in the word (a line break, an escape) must not break or redraw the line.
    for (char& byte : unexpected) {
        if (static_cast<unsigned char>(byte) < 32 || byte == 127) {
            byte = '?';
        }
    }
    std::fprintf(stderr, "kronfix: unexpected argument '%s' (try 'kronfix --help')\n",
                 unexpected.c_str());
    return USAGE_ERROR;
}
