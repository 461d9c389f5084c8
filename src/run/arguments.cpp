// arguments.cpp -- usage, version and the refusal of anything else.
#include "run/arguments.h"

#include "output/run_report.h"
#include "platform/fixed_text.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr int USAGE_ERROR = 2;

constexpr std::string_view USAGE =
    "Usage: kronfix [--dry-run | --undo-file FILE | --undo FILE | --help | --version]\n"
    "Repair the first time stamp of the records of WP.SYS in the current directory.\n"
    "\n"
    "Every 194-byte record whose second stamp lies more than 30 days after its first\n"
    "gets its first stamp set to 20 days before the second (bytes 24-27 rewritten in\n"
    "place) and a line in the run log KRONFIX.LST, which is replaced on every run.\n"
    "A record to repair needs a NUL byte at one of offsets 2 to 6 to end its\n"
    "identifier, or the run stops with status 5. WP.SYS is created empty when it is\n"
    "absent; a trailing partial record is left untouched. See kronfix(1).\n"
    "\n"
    "  -n, --dry-run     write nothing: print on standard output the log a run\n"
    "                    would write, its last line a preview line\n"
    "  --undo-file FILE  run, and write into FILE (which must not exist) what each\n"
    "                    repair overwrote, each line before its rewrite\n"
    "  --undo FILE       give back the first stamps that run changed, where both\n"
    "                    stamps are still those it left; refused whole unless\n"
    "                    WP.SYS is the file it ran on (device, inode and, where\n"
    "                    the file system keeps one, birth time)\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "  kronfix -n > plan.lst              see what a run would do\n"
    "  kronfix --undo-file ../run1.undo   run, keeping what it overwrites\n"
    "  kronfix --undo ../run1.undo        take that run back\n"
    "\n"
    "Exit status:\n"
    "  0      completed (an undo: every entry restored or found as before)\n"
    "  1      --help or --version could not write its text\n"
    "  2      the command line was not understood; no file was touched\n"
    "  3      --undo left records changed since the run; named on standard output\n"
    "  4      --undo found lines in FILE it could not read; named on standard error\n"
    "  5, 7, 52, 53, 57, 61, 63, 67, 68, 70, 75, 76\n"
    "         the run stopped at the failure of that number, named on standard error\n"
    "  255    a stopped run could not close a file while ending; see standard output\n"
    "  128+N  stopped between two records by signal N (SIGTERM, SIGHUP, ...)\n";

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// One line on standard error, with any control byte of a word made harmless: a line break
// or an escape in it must not break or redraw the line. Put together in place, without
// allocating, so that it is told even when memory has run out.
int refuse(std::string_view text, std::string_view word = {}, std::string_view after = {},
           std::string_view second_word = {}, std::string_view tail = {}) {
    constexpr std::string_view HINT = " (try 'kronfix --help')\n";
    FixedText<1024> line;
    line.put("kronfix: ").put(text).put_shown(word).put(after).put_shown(second_word).put(tail);
    line.cut_to_leave(HINT.size()).put(HINT);
    std::fwrite(line.view().data(), 1, line.view().size(), stderr);
    return USAGE_ERROR;
}

} // namespace

std::optional<int> handle_arguments(int argc, char const* const* argv, Command& command) {
    command = Command{};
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
    if (first == "--help" || first == "--version") {
        // Only alone: after one of them, the next word is the stray one.
        return refuse("unexpected argument '", argv[2], "'");
    }
    std::string_view preview_option;
    std::string_view file_option;
    for (int index = 1; index < argc; ++index) {
        std::string_view const word = argv[index];
        if (word == "--dry-run" || word == "-n") {
            if (!preview_option.empty()) {
                return refuse("'", word, "' given twice");
            }
            preview_option = word;
        } else if (word == "--undo-file" || word == "--undo") {
            if (!file_option.empty()) {
                return refuse("'", word, "' and '", file_option, "' cannot be combined");
            }
            // A FILE that looks like an option is a missing FILE: "--undo -n" would
            // otherwise name a file "-n".
            if (index + 1 >= argc || argv[index + 1][0] == '\0' || argv[index + 1][0] == '-') {
                return refuse("'", word, "' needs a FILE");
            }
            file_option = word;
            command.file = argv[++index];
        } else {
            return refuse("unexpected argument '", word, "'");
        }
    }
    if (!preview_option.empty() && !file_option.empty()) {
        return refuse("'", preview_option, "' and '", file_option,
                      "' cannot be combined: a preview writes nothing");
    }
    command.mode = !preview_option.empty()   ? Mode::preview
                   : file_option == "--undo" ? Mode::undo
                                             : Mode::run;
    return std::nullopt;
}
